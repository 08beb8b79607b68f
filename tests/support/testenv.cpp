/*
 * Gives tests a private run directory, a capture of the library's trace calls, checks on error
 * records, and helpers that interrupt a wait or run code as another user. The base fixture points
 * the global CMRunDirectory at its own directory, and the daemon, the library and the trace table
 * are then set up against it in that order. The member fixture adds a context and notes how many
 * requests the daemon had received by then, so later queries skip the start-up traffic. Captured
 * calls are read and written only under the log's mutex.
 */
#include "tests/support/testenv.h"

#include <dirent.h>
#include <signal.h>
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
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp overwrites the six X's in
    // place, so templ must be writable and holds the real name afterwards.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorcm-test-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = templ;
}

RunDir::~RunDir()
{
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> RunDir::Entries() const
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    // The iterator's order is unspecified, so sorting lets a test compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

void TraceLog::Add(const char *format, va_list ap)
{
    // Text beyond 1023 characters is cut, while the format is kept whole.
    char text[1024];
    vsnprintf(text, sizeof text, format, ap);
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back({format, text});
}

ULONG TraceLog::Trace(OSDCALLBACKCTX ctx, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    static_cast<TraceLog *>(ctx)->Add(format, ap);
    va_end(ap);
    return 0;
}

size_t TraceLog::HostTrace(::skgcbctx *ctx, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    reinterpret_cast<TraceLog *>(ctx)->Add(format, ap);
    va_end(ap);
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
        // The format decides, not the text: calls "a", "b" and "\n" give the one line "ab". Text
        // with no closing "\n" call after it is left out.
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
    // The # flag adds 0x to every value but zero, so a null pointer gives plain "0".
    snprintf(buf, sizeof buf, "%#" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return buf;
}

static void ExpectField(const char *field, size_t size, const std::string &want, const char *name)
{
    // strnlen keeps the read inside a field that is filled to its last byte without a terminator.
    std::string got(field, strnlen(field, size));
    EXPECT_EQ(got, want) << name;
    for (size_t i = got.size(); i < size; i++)
        if (field[i] != 0) {
            ADD_FAILURE() << name << ": byte " << i << " after the text is not zero";
            break;
        }
}

void ExpectRecord(const VORERR &e, ULONG category, const std::string &operation,
                  const std::string &location, const std::string &message, ULONG osError)
{
    EXPECT_EQ(e.ErrorCategory, category);
    ExpectField(e.Operation, sizeof e.Operation, operation, "Operation");
    ExpectField(e.Location, sizeof e.Location, location, "Location");
    ExpectField(e.OtherInfo, sizeof e.OtherInfo, message, "OtherInfo");
    EXPECT_EQ(e.OSErrorCode, osError);
}

VORERR DirtyRecord()
{
    VORERR e;
    memset(&e, 0xA5, sizeof e);
    return e;
}

Interrupter::Interrupter(std::chrono::milliseconds delay)
{
    struct sigaction sa {};
    // The empty handler replaces SIGUSR1's default action, which would end the process.
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);
    // Taken before the thread starts, because inside the lambda pthread_self would name the new
    // thread.
    pthread_t waiter = pthread_self();
    thread_ = std::thread([waiter, delay] {
        std::this_thread::sleep_for(delay);
        pthread_kill(waiter, SIGUSR1);
    });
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

pid_t StartAsNobody(const std::function<int()> &body)
{
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group. Status 100 reports a failed switch, so body should not return 100 itself.
        if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
            _exit(100);
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(body());
    }
    return pid;
}

int AsNobody(const std::function<int()> &body)
{
    pid_t pid = StartAsNobody(body);
    if (pid < 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // Only the low eight bits of body's result survive, so 256 arrives as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ClientTest::ClientTest()
{
    // The global points into dir's own string and is valid only while dir lives.
    CMRunDirectory = dir.path().c_str();
}

ClientTest::~ClientTest()
{
    // This body runs before the members are destroyed, so the daemon stops while its directory
    // still exists and the global is cleared before the string it points into goes.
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

void ClientTest::NewContext(IMPLCONTEXT &ctx)
{
    VORERR e{};
    OSDCALLBACKS table = trace.Table();
    // A failed assertion returns from this helper only; the calling test carries on unless it
    // checks for the failure.
    ASSERT_EQ(CMInitContext(&e, &ctx, &table, &trace, nullptr, 0), 1) << e.OtherInfo;
}

void ClientTest::StartLibrary()
{
    if (!daemon)
        StartDaemon();
    ASSERT_EQ(InitCMLibrary(), 1);
    InstallTrace();
}

MemberTest::~MemberTest()
{
    if (CheckCtxIsValid(&ctx) == nullptr)
        return;
    // The list is circular with the context's own node as its head, so an empty list ends the loop
    // at once. The next link is read after JoinCleanup, so that call must leave the node's link
    // readable.
    for (LPLISTNODE n = ctx.grpHdlList.next; n != &ctx.grpHdlList; n = n->next)
        JoinCleanup(CONTAINING_RECORD(n, IMPLGRPHANDLE, listNode));
}

void MemberTest::Start(DaemonConfig config)
{
    StartDaemon(config);
    StartLibrary();
    NewContext(ctx);
    requestsAtStart = daemon->Requests().size();
}

CMSTATUS MemberTest::Join(IMPLGRPHANDLE &hdl, const char *group, CMMEMBERNUM member,
                          const Bytes &privateData, const Bytes &publicData)
{
    // The call takes the number by address; whatever it stores there stays in this copy and does
    // not reach the test.
    CMMEMBERNUM n = member;
    return CMGroupJoin(&err, &ctx, reinterpret_cast<CMGROUPNAME>(const_cast<char *>(group)), &n,
                       privateData.empty() ? nullptr : const_cast<uint8_t *>(privateData.data()),
                       static_cast<ULONG>(privateData.size()),
                       publicData.empty() ? nullptr : const_cast<uint8_t *>(publicData.data()),
                       static_cast<ULONG>(publicData.size()), &hdl, nullptr, 0);
}

CMSTATUS MemberTest::Register(IMPLGRPHANDLE &hdl, const char *group, CMMEMBERNUM member)
{
    return CMGroupRegister(&err, &ctx, reinterpret_cast<CMGROUPNAME>(const_cast<char *>(group)),
                           member, &hdl, nullptr, 0);
}

std::vector<Received> MemberTest::NewRequests(int type)
{
    std::vector<Received> all = daemon->Requests(), picked;
    // With 2 requests at start and 5 now, indexes 2 to 4 are looked at. A negative type picks them
    // all.
    for (size_t i = requestsAtStart; i < all.size(); i++)
        if (type < 0 || all[i].header().type == type)
            picked.push_back(all[i]);
    return picked;
}

std::string PipePathFor(const std::string &runDir, const IMPLCONTEXT &ctx, const void *handle)
{
    char buf[256];
    // The thread id is cut to 32 bits and printed signed, so 0xFFFFFFFF appears as -1. The
    // handle's address is hexadecimal without 0x.
    snprintf(buf, sizeof buf, "%s/VorbexCMGroupEvent%d_%d_%" PRIxPTR, runDir.c_str(),
             static_cast<int>(ctx.procId), static_cast<int>(static_cast<uint32_t>(ctx.threadId)),
             reinterpret_cast<uintptr_t>(handle));
    return buf;
}

}  // namespace vt
