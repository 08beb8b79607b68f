#include "tests/support/testenv.h"

#include <dirent.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace vt {

RunDir::RunDir()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorcm-test-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = templ;
}

RunDir::~RunDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> RunDir::Entries() const
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ULONG TraceLog::Trace(OSDCALLBACKCTX ctx, const char *format, ...)
{
    auto *log = static_cast<TraceLog *>(ctx);
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> hold(log->mutex_);
    log->calls_.push_back({format, text});
    return 0;
}

std::vector<TraceLog::Call> TraceLog::Calls()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
}

std::vector<std::string> TraceLog::Lines()
{
    std::vector<std::string> lines;
    std::string pending;
    for (const Call &c : Calls()) {
        if (c.format == "\n") {
            lines.push_back(pending);
            pending.clear();
        } else {
            pending += c.text;
        }
    }
    return lines;
}

OSDCALLBACKS TraceLog::Table() const
{
    OSDCALLBACKS t{};
    t.Trace = &TraceLog::Trace;
    return t;
}

std::string HexAddr(const volatile void *p)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%#" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return buf;
}

int OpenDescriptors()
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n - 1;  // the iterator's own descriptor
}

int AsNobody(const std::function<int()> &body)
{
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
            _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ClientTest::ClientTest()
{
    CMRunDirectory = dir.path().c_str();
}

ClientTest::~ClientTest()
{
    daemon.reset();
    CMRunDirectory = nullptr;
}

void ClientTest::StartDaemon(DaemonConfig config)
{
    daemon = std::make_unique<TestDaemon>(dir.path(), config);
}

void ClientTest::InstallTrace()
{
    CMDllInfo.callBacks = trace.Table();
    CMDllInfo.callBackContext = &trace;
}

void ClientTest::StartLibrary()
{
    if (!daemon)
        StartDaemon();
    ASSERT_EQ(InitCMLibrary(), 1);
    InstallTrace();
}

}  // namespace vt
