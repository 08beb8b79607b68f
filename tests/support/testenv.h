// What every client test needs: a private run directory that the library
// and the test daemon use, and a capture of the library's diagnostic lines.
#pragma once

#include <functional>
#include <stdarg.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osd/cm/cmdll.h"
#include "rdbms/src/hdir/skg.h"
#include "tests/support/testdaemon.h"

namespace vt {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class RunDir {
public:
    RunDir();
    ~RunDir();
    const std::string &path() const { return path_; }
    std::vector<std::string> Entries() const;   // names in the directory, sorted

private:
    std::string path_;
};

// Receives the library's diagnostic lines through the host's Trace slot.
// Each Trace call is kept as it came: its format and its formatted text.
class TraceLog {
public:
    struct Call {
        std::string format;
        std::string text;
    };
    static ULONG Trace(OSDCALLBACKCTX ctx, const char *format, ...)
        __attribute__((format(printf, 2, 3)));
    // The host's trace slot as the host declares it; ctx is the TraceLog.
    static size_t HostTrace(::skgcbctx *ctx, const char *format, ...)
        __attribute__((format(printf, 2, 3)));
    std::vector<Call> Calls();
    // The lines: text calls joined with the "\n" calls that end them.
    std::vector<std::string> Lines();
    OSDCALLBACKS Table() const;

private:
    void Add(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// The library's address text for p: what "%#x" prints for a 32-bit address,
// the whole address where it is wider.
std::string HexAddr(const volatile void *p);

// Checks the whole error record: each text, the zero bytes after it to the
// end of its field, the category and the OS error code.
void ExpectRecord(const VORERR &e, ULONG category, const std::string &operation,
                  const std::string &location, const std::string &message, ULONG osError = 0);

// A record whose every byte is 0xA5, so that what a failure writes shows.
VORERR DirtyRecord();

// Interrupts the constructing thread's wait once, after delay: SIGUSR1, with a
// handler installed without SA_RESTART, from a thread of its own.
class Interrupter {
public:
    explicit Interrupter(std::chrono::milliseconds delay);
    ~Interrupter() { thread_.join(); }

private:
    std::thread thread_;
};

// Descriptors open in this process.
int OpenDescriptors();

// Runs body in a child process as the unprivileged user "nobody"; the
// child's exit status is body's result, -1 when there is no such user or
// the child ends abnormally. Needs the superuser.
int AsNobody(const std::function<int()> &body);
// The same without waiting: the child's pid, -1 without the user.
pid_t StartAsNobody(const std::function<int()> &body);

// Base fixture: a run directory the library uses, and a daemon on it.
class ClientTest : public ::testing::Test {
protected:
    ClientTest();
    ~ClientTest() override;
    void StartDaemon(DaemonConfig config = {});
    void StopDaemon() { daemon.reset(); }
    // Starts the library against the daemon and routes its lines into trace.
    void StartLibrary();
    void InstallTrace();
    // Creates a context through the library with trace's table installed.
    void NewContext(IMPLCONTEXT &ctx);

    RunDir dir;
    std::unique_ptr<TestDaemon> daemon;
    TraceLog trace;
};

// A started library with one context, for the group and member tests.
class MemberTest : public ClientTest {
protected:
    // Releases the pipes and buffers of memberships a test leaves behind in
    // ctx (their handles must outlive the test body: fixture members, or
    // Handle()).
    ~MemberTest() override;
    // A cleared handle that lives as long as the fixture: for a test body's
    // own memberships, which an assertion may leave linked when it returns.
    IMPLGRPHANDLE &Handle() { return handles_.emplace_back(); }
    void Start(DaemonConfig config = {});
    // Joins group as a primary member asking for member, with the given data.
    CMSTATUS Join(IMPLGRPHANDLE &hdl, const char *group, CMMEMBERNUM member,
                  const Bytes &privateData = {}, const Bytes &publicData = {});
    CMSTATUS Register(IMPLGRPHANDLE &hdl, const char *group, CMMEMBERNUM member);
    // Requests since Start, all or of one type.
    std::vector<Received> NewRequests(int type = -1);

    IMPLCONTEXT ctx{};
    VORERR err{};
    size_t requestsAtStart = 0;

private:
    std::deque<IMPLGRPHANDLE> handles_;  // stable addresses
};

// The group-event pipe's path for a handle of ctx, as the library names it.
std::string PipePathFor(const std::string &runDir, const IMPLCONTEXT &ctx, const void *handle);

}  // namespace vt
