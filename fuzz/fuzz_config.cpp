// The configuration reader on a file of the input's bytes: every parameter
// read with its type into a buffer exactly as large as the reader is
// allowed to fill, then the whole table as the daemon reads it, then a list
// written back and read again. The reader ends the process with status 1
// on invalid content by design: that exit is caught here and the input
// counts as refused.
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "osd/cmsrvr/unixinc.h"

extern "C" [[noreturn]] void __real_exit(int status);

namespace {

jmp_buf Refused;
bool InReader = false;
std::string Home, File;

// A text or list buffer the reader may fill: CONFIG_LINE_SIZE bytes, on the heap so that
// one byte past it is caught.
struct Buffer {
    std::unique_ptr<char[]> bytes{new char[CONFIG_LINE_SIZE]()};
    char *get() { return bytes.get(); }
};

int TypeOf(const char *name)
{
    static const char *const numbers[] = {"MissCount", "PollInterval", "ServicePort", "HeartBeat",
                                          "WatchdogTimerMargin", "WatchdogSafetyMargin"};
    for (const char *n : numbers)
        if (strcmp(name, n) == 0)
            return REG_DWORD;
    if (strcmp(name, "PublicNodeNames") == 0 || strcmp(name, "PrivateNodeNames") == 0)
        return REG_MULTI_SZ;
    return REG_SZ;
}

// A list as the reader stores it: strings, each ended, then an empty one.
void CheckList(const char *list)
{
    size_t at = 0;
    while (list[at] != '\0') {
        at += strnlen(list + at, CONFIG_LINE_SIZE - at) + 1;
        if (at >= CONFIG_LINE_SIZE)
            abort();  // the list has no end within its buffer
    }
}

// Every buffer the reads fill, made before the reader runs: a refusal
// leaves the reading frames by longjmp, which runs no destructor.
struct Scratch {
    std::vector<Buffer> values{static_cast<size_t>(PARAMETER_LIST_SIZE)};
    std::unique_ptr<int[]> numbers{new int[PARAMETER_LIST_SIZE]()};
    Buffer cluster, nodes, host;
};

void ReadAll(Scratch &s)
{
    char key[] = "vorcm.conf";
    for (int i = 0; i < PARAMETER_LIST_SIZE; i++) {
        const char *name = PARAMETER_LIST[i];
        int type = TypeOf(name);
        void *value = type == REG_DWORD ? static_cast<void *>(&s.numbers[i]) : s.values[i].get();
        if (GetParameterValue(key, const_cast<char *>(name), value, nullptr, type) != 0)
            continue;
        if (type == REG_MULTI_SZ)
            CheckList(s.values[i].get());
        else if (type == REG_SZ && strnlen(s.values[i].get(), CONFIG_LINE_SIZE) == CONFIG_LINE_SIZE)
            abort();  // a text without its terminator
    }
    // The daemon's table; nothing is written back.
    strcpy(s.cluster.get(), "vorcm");
    REGVALUEINFO table[] = {
        {const_cast<char *>("ClusterName"), s.cluster.get(), FALSE, CONFIG_LINE_SIZE, REG_SZ, 0},
        {const_cast<char *>("PublicNodeNames"), s.nodes.get(), TRUE, CONFIG_LINE_SIZE - 1, REG_MULTI_SZ, 0},
        {const_cast<char *>("HostName"), s.host.get(), TRUE, CONFIG_LINE_SIZE, REG_SZ, 0},
        {nullptr, nullptr, FALSE, 0, 0, 0},
    };
    GetRegConfigValues(key, table);
    CheckList(s.nodes.get());
}

}  // namespace

// The reader's end of the process on a bad line comes back here.
extern "C" void __wrap_exit(int status)
{
    if (InReader && status == 1)
        longjmp(Refused, 1);
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/vorcm-fuzz-config-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    Home = dir;
    mkdir((Home + "/vorcm").c_str(), 0700);
    mkdir((Home + "/vorcm/admin").c_str(), 0700);
    File = Home + "/vorcm/admin/vorcm.conf";
    VCMS_HOME = Home.data();
    atexit([] {
        unlink(File.c_str());
        rmdir((Home + "/vorcm/admin").c_str());
        rmdir((Home + "/vorcm").c_str());
        rmdir(Home.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(File.c_str(), "w");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();
    // The reader closes the file before it ends the process; its own frames
    // hold nothing else, so leaving them with longjmp leaks nothing.
    Scratch scratch;
    InReader = true;
    if (setjmp(Refused) == 0)
        ReadAll(scratch);
    InReader = false;

    // A list of the input's names written as a line and read back whole.
    Buffer list;
    size_t n = 0;
    for (size_t i = 0; i < size && n + 2 < CONFIG_LINE_SIZE / 2; i++) {
        char c = static_cast<char>(data[i]);
        list.get()[n++] = c == ' ' || c == '\n' || c == '=' ? '\0' : c;
    }
    list.get()[n] = list.get()[n + 1] = '\0';
    if (truncate(File.c_str(), 0) != 0)
        abort();
    char key[] = "vorcm.conf", name[] = "PrivateNodeNames";
    Buffer back;
    if (WriteParameterValue(key, name, list.get(), nullptr, REG_MULTI_SZ) == 0) {
        InReader = true;
        if (setjmp(Refused) == 0) {
            if (GetParameterValue(key, name, back.get(), nullptr, REG_MULTI_SZ) == 0)
                CheckList(back.get());
        }
        InReader = false;
    }
    return 0;
}
