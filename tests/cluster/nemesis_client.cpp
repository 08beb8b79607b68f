// The processes of the fault-injection test (nemesis.sh), hosts of the
// library. Each writes one line per step and per event it reads, every line
// one write(2) at once (a kill -9 loses nothing written) and stamped with
// CLOCK_MONOTONIC seconds, the clock every node's namespace shares:
//   TIME WHAT node=K pid=P [KEY=VALUE...]
// tests/nemesis/history.h reads them.
//
//   nemesis_client member RUNDIR NODE LOGDIR SEED [GROUPS NUMBERS]
//       joins numbers that collide on purpose (groups g0.., numbers 0..),
//       holds each for a random time and leaves, until SIGTERM, an ABORT or
//       its daemon's loss; once LOGDIR/quiet exists it finishes its step and
//       changes nothing more. Log LOGDIR/member-NODE-PID-SEED.log.
//   nemesis_client probe RUNDIR NODE LOGDIR VORCMCTL
//       asks for the nodes and a group every 100 ms and runs `vorcmctl
//       status` every 500 ms; logs each call slower than 500 ms. Log
//       LOGDIR/probe-NODE-PID.log.
//   nemesis_client log FILE WHAT [KEY=VALUE...]
//       appends one stamped line to FILE (the driver's faults).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

#include "osd/cm/cmdll.h"
#include "osd/cmsrvr/cmmsg.h"
#include "osd/inc/vorccm.h"
#include "tools/common/clock.h"
#include "tools/common/events.h"

namespace {

// A call slower than this is logged with its start and duration; the
// checker's bounds are seconds.
constexpr int64_t kSlowNs = 500'000'000;
// Status calls read with this time-out: a record not yet valid is held back
// for it on every call, so it bounds how late such a record is seen.
constexpr CMTIME kEventTimeoutMs = 20;

// Async-signal-safe formatting, for the line the SIGTERM handler writes.
struct Line {
    char text[1024];
    size_t n = 0;
    void Put(const char *s)
    {
        while (*s != '\0' && n < sizeof text - 1)
            text[n++] = *s++;
    }
    void PutInt(int64_t v, int minDigits = 1)
    {
        char digits[24];
        int d = 0;
        const bool negative = v < 0;
        uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        do {
            digits[d++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0 || d < minDigits);
        if (negative)
            Put("-");
        while (d > 0 && n < sizeof text - 1)
            text[n++] = digits[--d];
    }
    void PutTime(int64_t ns)
    {
        PutInt(ns / 1'000'000'000);
        Put(".");
        PutInt(ns / 1000 % 1'000'000, 6);
    }
};

int logFd = -1;
int myNode = 0;
// The call under way, for the line of a process ended in the middle of it.
std::atomic<const char *> pendingCall{nullptr};
std::atomic<int64_t> pendingSince{0};

void Write(Line &l)
{
    l.text[l.n++] = '\n';
    (void)!write(logFd, l.text, l.n);
}

Line Start(const char *what, int64_t at = MonotonicNs())
{
    Line l;
    l.PutTime(at);
    l.Put(" ");
    l.Put(what);
    l.Put(" node=");
    l.PutInt(myNode);
    l.Put(" pid=");
    l.PutInt(getpid());
    return l;
}

__attribute__((format(printf, 2, 3))) void Log(const char *what, const char *fmt, ...)
{
    Line l = Start(what);
    char rest[768];
    va_list args;
    va_start(args, fmt);
    vsnprintf(rest, sizeof rest, fmt, args);
    va_end(args);
    if (rest[0] != '\0') {
        l.Put(" ");
        l.Put(rest);
    }
    Write(l);
}

void OnTerm(int)
{
    Line l = Start("exit");
    l.Put(" why=signal");
    if (const char *call = pendingCall.load()) {
        l.Put(" pending=");
        l.Put(call);
        l.Put(" since=");
        l.PutTime(pendingSince.load());
    }
    Write(l);
    _exit(0);
}

// Runs one call, marked pending for the SIGTERM line and logged when slow.
template <typename F>
auto Timed(const char *call, F f)
{
    const int64_t t0 = MonotonicNs();
    pendingSince = t0;
    pendingCall = call;
    auto result = f();
    pendingCall = nullptr;
    const int64_t dur = MonotonicNs() - t0;
    if (dur > kSlowNs) {
        Line l = Start("slow", t0);
        l.Put(" call=");
        l.Put(call);
        l.Put(" dur=");
        l.PutTime(dur);
        Write(l);
    }
    return result;
}

// KIND-NODE-PID[-TAG].log: pids come round again within a run.
bool OpenLog(const char *dir, const char *kind, const char *tag)
{
    std::string path = std::string(dir) + "/" + kind + "-" + std::to_string(myNode) + "-" +
                       std::to_string(getpid()) + (tag ? std::string("-") + tag : "") + ".log";
    logFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
        fprintf(stderr, "nemesis_client: %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void CatchTerm()
{
    struct sigaction sa{};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

std::string MapText(const CMGROUPMAP &map)
{
    std::string s;
    for (int n = 0; n < 64; n++) {
        if (map.MemberBits[n / 8] & (1u << (n % 8)))
            s += (s.empty() ? "" : ",") + std::to_string(n);
    }
    return s.empty() ? "-" : s;
}

// The record's message without blanks, as one value.
std::string Why(const VORERR &err)
{
    std::string s = err.OtherInfo;
    for (char &c : s) {
        if (c == ' ' || c == '\n')
            c = '_';
    }
    return s.empty() ? "-" : s;
}

// A failed request: the channel's own failure (the daemon went away) or the
// daemon's refusal with its status.
struct Failure {
    bool transport = false;
    int status = 0;
};

Failure FailureOf(const VORERR &err)
{
    Failure f;
    if (err.ErrorCategory == CMERRCAT_INUSE) {
        f.status = CMREPLY_MEMBERINUSE;
        return f;
    }
    int rpc = 0, reply = 0;
    if (sscanf(err.OtherInfo, "RPC failed status(%d) respMsg->status(%d)", &rpc, &reply) == 2) {
        f.transport = rpc != 0;
        f.status = reply;
    } else if (sscanf(err.OtherInfo, "RPC failed status(%d)", &rpc) == 1) {
        // An exit's: the channel's 1, or the daemon's negative status.
        f.transport = rpc > 0;
        f.status = rpc;
    } else {
        f.transport = true;
    }
    return f;
}

struct Member {
    std::string quietPath;
    std::mt19937 rng;
    int groups = 2, numbers = 4;
    IMPLCONTEXT ctx{};
    IMPLGRPHANDLE hdl{};
    bool holding = false;   // a membership, suspended or not
    std::string group;
    CMMEMBERNUM number = 0;

    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool Quiet() const
    {
        struct stat st;
        return stat(quietPath.c_str(), &st) == 0;
    }
    [[noreturn]] void Exit(const char *why, int status = 0)
    {
        Log("exit", "why=%s", why);
        _exit(status);
    }
    [[noreturn]] void RpcError(const char *call, const VORERR &err)
    {
        Log("rpc-error", "group=%s number=%u call=%s why=%s", group.c_str(), number, call,
            Why(err).c_str());
        Exit("rpc-error");
    }

    void Join()
    {
        group = "g" + std::to_string(Uniform(0, groups - 1));
        number = static_cast<CMMEMBERNUM>(Uniform(0, numbers - 1));
        Log("join-start", "group=%s number=%u", group.c_str(), number);
        VORERR err{};
        CMMEMBERNUM granted = number;
        memset(&hdl, 0, sizeof hdl);
        CMSTATUS ok = Timed("join", [&] {
            return CMGroupJoin(&err, &ctx, reinterpret_cast<CMGROUPNAME>(group.data()), &granted,
                               nullptr, 0, nullptr, 0, &hdl, nullptr, 0);
        });
        // The join's first reconfiguration, which the join consumed, is
        // the last record read; a handle with a context was granted.
        auto last = static_cast<const GROUPEVENT *>(hdl.groupEvent);
        if (ok == 1) {
            Log("join-ok", "group=%s number=%u map=%s", group.c_str(), number,
                MapText(last->memberMap).c_str());
            holding = true;
            return;
        }
        Failure f = FailureOf(err);
        if (hdl.ctx == nullptr || last == nullptr) {
            if (f.transport)
                RpcError("join", err);
            Log("join-refused", "group=%s number=%u status=%d why=%s", group.c_str(), number,
                f.status, Why(err).c_str());
            return;
        }
        // Granted, but what came first was no reconfiguration: a member
        // that never held its number actively.
        const char *ev = GroupEventName(last->event);
        Log("join-failed", "group=%s number=%u event=%s map=%s why=%s", group.c_str(), number,
            ev ? ev : "none", MapText(last->memberMap).c_str(), Why(err).c_str());
        holding = true;
        if (last->event == CMGROUPEVENT_ABORT)
            Exit("abort");
        if (f.transport && ev == nullptr)
            RpcError("join", err);
        Leave();
    }

    void Leave()
    {
        Log("leave-start", "group=%s number=%u", group.c_str(), number);
        VORERR err{};
        CMSTATUS ok = Timed("leave", [&] { return CMGroupExit(&err, &hdl, nullptr, 0); });
        if (ok != 1) {
            Failure f = FailureOf(err);
            if (f.transport)
                RpcError("leave", err);
            Log("leave-failed", "group=%s number=%u status=%d why=%s", group.c_str(), number,
                f.status, Why(err).c_str());
            Exit("leave-failed");
        }
        Log("leave-ok", "group=%s number=%u", group.c_str(), number);
        holding = false;
    }

    // Reads the membership's events until the deadline or quiet, or with
    // 0 for ever.
    void Hold(int64_t until)
    {
        while (until == 0 || (MonotonicNs() < until && !Quiet())) {
            CMGROUPMAP map{};
            VORERR err{};
            CMGROUPEVENT ev = Timed("getstatus", [&] {
                return CMGroupGetStatus(&err, &hdl, &map, kEventTimeoutMs, nullptr, 0);
            });
            if (ev == CMGROUPEVENT_NULL)
                continue;
            if (ev == CMGROUPEVENT_EINVAL)
                RpcError("getstatus", err);
            const char *name = GroupEventName(ev);
            Log("event", "group=%s number=%u kind=%s map=%s", group.c_str(), number,
                name ? name : std::to_string(static_cast<unsigned>(ev)).c_str(),
                MapText(map).c_str());
            if (ev == CMGROUPEVENT_ABORT)
                Exit("abort");
        }
    }

    void Run()
    {
        VORERR err{};
        if (InitCMLibrary() != 1 || CMInitContext(&err, &ctx, nullptr, nullptr, nullptr, 0) != 1)
            Exit("no-daemon", 1);
        while (!Quiet()) {
            Join();
            if (holding) {
                Hold(MonotonicNs() + int64_t{Uniform(200, 3000)} * 1'000'000);
                if (Quiet())
                    break;
                Leave();
            }
            usleep(static_cast<useconds_t>(Uniform(50, 1000)) * 1000);
        }
        Log("quiet", "group=%s number=%u holding=%d", holding ? group.c_str() : "-",
            holding ? number : 0, holding ? 1 : 0);
        if (holding)
            Hold(0);
        for (;;)
            pause();
    }
};

// Runs `vorcmctl --rundir RUNDIR --json status`, its output dropped.
void RunStatus(const char *vorcmctl, const char *rundir)
{
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(vorcmctl, "vorcmctl", "--rundir", rundir, "--json", "status", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (child > 0) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

int Probe(const char *rundir, const char *vorcmctl)
{
    IMPLCONTEXT ctx{};
    VORERR err{};
    while (InitCMLibrary() != 1 || CMInitContext(&err, &ctx, nullptr, nullptr, nullptr, 0) != 1)
        usleep(200000);
    Log("probe-start", "rundir=%s", rundir);
    bool down = false;
    for (unsigned round = 0;; round++) {
        ULONG nodes[64];
        ULONG active = 0;
        CMGROUPMAP map{};
        bool ok = Timed("nodes", [&] {
            return CMGetNodeList(&err, &ctx, nodes, 64, &active, nullptr, 0) == 1;
        });
        ok = Timed("group", [&] {
            return CMGroupGetList(&err, &ctx, reinterpret_cast<CMGROUPNAME>(const_cast<char *>("g0")),
                                  &map, nullptr, 0) == 1;
        }) && ok;
        if (ok == down) {
            down = !ok;
            Log(down ? "probe-down" : "probe-up", "why=%s", down ? Why(err).c_str() : "-");
        }
        if (round % 5 == 0)
            Timed("status", [&] {
                RunStatus(vorcmctl, rundir);
                return 0;
            });
        usleep(100000);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "log" && argc >= 4) {
        logFd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) {
            fprintf(stderr, "nemesis_client: %s: %s\n", argv[2], strerror(errno));
            return 1;
        }
        Line l;
        l.PutTime(MonotonicNs());
        for (int i = 3; i < argc; i++) {
            l.Put(" ");
            l.Put(argv[i]);
        }
        Write(l);
        return 0;
    }
    if ((mode == "member" && (argc == 6 || argc == 8)) || (mode == "probe" && argc == 6)) {
        CMRunDirectory = argv[2];
        myNode = atoi(argv[3]);
        if (!OpenLog(argv[4], mode.c_str(), mode == "member" ? argv[5] : nullptr))
            return 1;
        CatchTerm();
        if (mode == "probe")
            return Probe(argv[2], argv[5]);
        Member m;
        m.quietPath = std::string(argv[4]) + "/quiet";
        m.rng.seed(static_cast<uint32_t>(strtoul(argv[5], nullptr, 10)));
        if (argc == 8) {
            m.groups = atoi(argv[6]);
            m.numbers = atoi(argv[7]);
        }
        Log("member-start", "seed=%s", argv[5]);
        m.Run();
    }
    fprintf(stderr,
            "usage: nemesis_client member RUNDIR NODE LOGDIR SEED [GROUPS NUMBERS]\n"
            "       nemesis_client probe RUNDIR NODE LOGDIR VORCMCTL\n"
            "       nemesis_client log FILE WHAT [KEY=VALUE...]\n");
    return 2;
}
