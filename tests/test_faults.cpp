// Fault injection: every call of each kind that the code under test makes
// is failed in turn (tests/support/faultinject.cpp, preloaded), through a
// host's whole session (the CM* driver), every vorcmctl command, and the
// daemon itself. Each run must end on its own within its time, succeed or
// fail cleanly, leave no pipe file behind, and leave the daemon serving.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/bounded_run.h"
#include "tests/support/testenv.h"
#include "tests/support/vorcmd_process.h"

namespace {

constexpr int kRunLimitMs = 20000;  // far above a session's time; a hang is a fault

struct Tally {
    int runs = 0, successes = 0, cleanFailures = 0;
};

// The number of counted calls a run made, from the interposer's report.
long CountIn(const std::string &report)
{
    std::ifstream in(report);
    long n = -1;
    in >> n;
    return n;
}

vt::Environment Fault(const std::string &kind, long n, const std::string &scope,
                      const std::string &report = {}, bool persist = false)
{
    vt::Environment env = {{"LD_PRELOAD", FAULTINJECT_PATH},
                           {"VORCM_FAULT_CALL", kind},
                           {"VORCM_FAULT_N", std::to_string(n)},
                           {"VORCM_FAULT_SCOPE", scope}};
    if (!report.empty())
        env.push_back({"VORCM_FAULT_REPORT", report});
    if (persist)
        env.push_back({"VORCM_FAULT_PERSIST", "1"});
    return env;
}

// The daemon answers a new connection's identity request.
bool Serving(const vt::VorcmdProcess &daemon)
{
    vt::WireConnection c(daemon.socketPath());
    if (!c.ok())
        return false;
    vt::Bytes reply = c.Exchange(vt::Message(CMMSGTYPE_IDINFO, 1, 1, 1, 0));
    return !reply.empty() && vt::HeaderOf(reply).type == CMMSGTYPE_IDINFO + CMMSGTYPE_REPLYBASE;
}

std::string Joined(const std::vector<std::string> &args)
{
    std::string out;
    for (const std::string &a : args)
        out += (out.empty() ? "" : " ") + a;
    return out;
}

std::string Describe(const vt::RunResult &r)
{
    if (r.timedOut)
        return "hung (killed after " + std::to_string(kRunLimitMs) + " ms)";
    if (r.signal != 0)
        return std::string("ended by signal ") + strsignal(r.signal);
    return "exit " + std::to_string(r.exitStatus);
}

class FaultSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(FAULTINJECT_PATH, R_OK) != 0)
            GTEST_SKIP() << "no interposer";
    }

    std::vector<std::string> Pipes() const { return vt::FilesWithPrefix(dir.path(), CM_GROUP_EVENT_NAME); }

    // Runs program clean to count the calls of kind, then once with each of them failing
    // (with persist, each of them and every one after it).
    // accept(status, output) says whether an outcome is a success (1), a clean failure (0)
    // or a fault (-1).
    template <typename Accept>
    void Sweep(const std::string &program, const std::vector<std::string> &args,
               const std::string &kind, const std::string &scope, Accept accept, bool mustCall,
               bool persist = false)
    {
        const std::string report = dir.path() + "/count";
        vt::RunResult clean = vt::RunBounded(program, args, Fault(kind, 0, scope, report), kRunLimitMs);
        ASSERT_EQ(accept(clean), 1) << kind << " clean run: " << Describe(clean) << "\n" << clean.output;
        long calls = CountIn(report);
        unlink(report.c_str());
        EXPECT_TRUE(!mustCall || calls > 0) << kind << ": the interposer saw no call";
        for (long n = 1; n <= calls; n++) {
            vt::RunResult r = vt::RunBounded(program, args, Fault(kind, n, scope, {}, persist), kRunLimitMs);
            std::string where = Joined(args) + ": " + kind + (persist ? " calls from " : " call ") +
                                std::to_string(n) + " of " + std::to_string(calls);
            int verdict = accept(r);
            Count(verdict);
            EXPECT_GE(verdict, 0) << where << ": " << Describe(r) << "\n" << r.output;
            EXPECT_EQ(Pipes(), std::vector<std::string>{}) << where << ": pipe files left";
            for (const std::string &p : Pipes())
                unlink((dir.path() + "/" + p).c_str());
            EXPECT_TRUE(Serving(*daemon)) << where << ": the daemon stopped serving";
        }
    }

    void Count(int verdict)
    {
        tally.runs++;
        if (verdict == 1)
            tally.successes++;
        else if (verdict == 0)
            tally.cleanFailures++;
    }

    void TearDown() override
    {
        if (tally.runs > 0)
            printf("fault sweep: %d runs, %d successes, %d clean failures\n", tally.runs,
                   tally.successes, tally.cleanFailures);
    }

    vt::RunDir dir;
    std::optional<vt::VorcmdProcess> daemon;
    Tally tally;
};

// What the library's callers can meet: its own allocation, its sockets, its
// pipes, and every transfer on them.
const char *const kClientKinds[] = {"malloc", "socket", "connect", "mkfifo", "open",
                                    "send",   "recv",   "write",   "read"};

// The driver's verdicts: 0 success, 1 a failure with its error record filled.
int DriverVerdict(const vt::RunResult &r)
{
    if (r.timedOut || r.signal != 0)
        return -1;
    return r.exitStatus == 0 ? 1 : r.exitStatus == 1 ? 0 : -1;
}

TEST_F(FaultSweep, EveryCallOfTheLibraryInAHostSession)
{
    daemon.emplace(dir.path());
    ASSERT_TRUE(daemon->ready());
    for (const char *kind : kClientKinds) {
        // Kinds the session makes every time must show up in the count.
        bool always = strcmp(kind, "write") != 0;
        Sweep(FAULT_DRIVER_PATH, {dir.path()}, kind, "libvorcm", DriverVerdict, always);
        // A resource that stays gone (the daemon's socket, memory): every later step fails too.
        Sweep(FAULT_DRIVER_PATH, {dir.path()}, kind, "libvorcm", DriverVerdict, always, true);
    }
}

// The tool: success, or a message and status 1 (the cluster failed the
// request) or 3 (the daemon cannot be reached).
int ToolVerdict(const vt::RunResult &r)
{
    if (r.timedOut || r.signal != 0)
        return -1;
    if (r.exitStatus == 0)
        return 1;
    return (r.exitStatus == 1 || r.exitStatus == 3) && !r.output.empty() ? 0 : -1;
}

TEST_F(FaultSweep, EveryCallOfEveryToolCommand)
{
    daemon.emplace(dir.path());
    ASSERT_TRUE(daemon->ready());
    const std::vector<std::vector<std::string>> commands = {
        {"info"},
        {"nodes"},
        {"node-number", "nosuchnode"},
        {"group", "sweep"},
        {"join", "sweep", "--member", "2", "--private", "p", "--public", "q"},
        {"register", "sweep", "--member", "4"},
        {"public-data", "sweep", "0"},
        {"status", "--groups"},
        {"--json", "status"},
    };
    for (const auto &command : commands) {
        std::vector<std::string> args = {"--rundir", dir.path()};
        args.insert(args.end(), command.begin(), command.end());
        // node-number of an unknown node and public-data of an absent member fail by design.
        bool fails = command[0] == "node-number" || command[0] == "public-data";
        auto verdict = [fails](const vt::RunResult &r) {
            int v = ToolVerdict(r);
            return fails && v == 0 && r.exitStatus == 1 ? 1 : v;
        };
        for (const char *kind : kClientKinds)
            Sweep(VORCMCTL_PATH, args, kind, "libvorcm:vorcmctl", verdict, false);
    }
}

// A daemon started on dir: whether its socket answered before it ended, and
// how it ended (stopped with SIGTERM once it answered).
struct DaemonRun {
    bool served = false;
    vt::RunResult result;
};

DaemonRun RunDaemon(const std::string &dir, const vt::Environment &env)
{
    DaemonRun run;
    std::string socket = dir + "/" CM_SOCKET_NAME;
    int fd = -1;
    pid_t pid = vt::SpawnWith(VORCMD_PATH, {"--rundir", dir, "--foreground"}, env, &fd);
    if (pid < 0)
        return run;
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < kRunLimitMs && !ended && !run.served; waited += 10) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (COMMPORT c = ended ? nullptr : OpenCommPort(socket.data())) {
            CloseCommPort(c);
            run.served = true;
        } else if (!ended) {
            usleep(10000);
        }
    }
    if (!ended) {
        run.result.timedOut = !run.served;
        kill(pid, run.served ? SIGTERM : SIGKILL);
        waitpid(pid, &status, 0);
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        run.result.output.append(buf, static_cast<size_t>(n));
    close(fd);
    if (WIFEXITED(status))
        run.result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.result.signal = WTERMSIG(status);
    return run;
}

// The daemon's start-up, each of its allocations failing in turn: it serves,
// or it ends with status 1 and a line that says why, never with an abort,
// and leaves no socket behind.
TEST_F(FaultSweep, EveryAllocationOfTheDaemonsStartUp)
{
    const std::string report = dir.path() + "/count";
    // What a start, one connection and a stop allocate: the start-up and more.
    DaemonRun clean = RunDaemon(dir.path(), Fault("malloc", 0, "vorcmd:libvorcm", report));
    ASSERT_TRUE(clean.served && clean.result.exitStatus == 0) << Describe(clean.result) << "\n"
                                                              << clean.result.output;
    long calls = CountIn(report);
    unlink(report.c_str());
    EXPECT_GT(calls, 0);
    for (long n = 1; n <= calls; n++) {
        std::string where = "malloc call " + std::to_string(n) + " of " + std::to_string(calls);
        DaemonRun r = RunDaemon(dir.path(), Fault("malloc", n, "vorcmd:libvorcm"));
        const vt::RunResult &e = r.result;
        bool ok = (r.served && e.exitStatus == 0) ||
                  (e.exitStatus == 1 && e.output.find("vorcmd: error: ") != std::string::npos);
        Count(!ok ? -1 : r.served ? 1 : 0);
        EXPECT_TRUE(ok) << where << (r.served ? ", after it served: " : ": ") << Describe(e) << "\n"
                           << e.output;
        EXPECT_EQ(vt::FilesWithPrefix(dir.path(), CM_SOCKET_NAME), std::vector<std::string>{})
            << where << ": the socket was left";
    }
}

// The daemon's own calls: it may refuse or drop the client whose call
// failed, and must go on serving everyone else.
TEST_F(FaultSweep, EveryCallOfTheDaemon)
{
    const std::string report = dir.path() + "/daemon-count";
    const char *const kinds[] = {"accept", "epoll_wait", "open", "write", "send", "recv", "malloc"};
    for (const char *kind : kinds) {
        auto startDaemon = [&](long n, bool counting) {
            vt::Environment env = Fault(kind, n, "vorcmd:libvorcm", counting ? report : std::string());
            // Only the serving daemon's calls: once it has accepted its first connection.
            if (strcmp(kind, "accept") != 0)
                env.push_back({"VORCM_FAULT_ARM", "accept"});
            for (const auto &[name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            daemon.emplace(dir.path());
            for (const char *name : {"LD_PRELOAD", "VORCM_FAULT_CALL", "VORCM_FAULT_N",
                                     "VORCM_FAULT_SCOPE", "VORCM_FAULT_REPORT", "VORCM_FAULT_ARM"})
                unsetenv(name);
        };
        startDaemon(0, true);
        ASSERT_TRUE(daemon->ready());
        vt::RunResult clean = vt::RunBounded(FAULT_DRIVER_PATH, {dir.path()}, {}, kRunLimitMs);
        ASSERT_EQ(clean.exitStatus, 0) << clean.output;
        daemon.reset();
        long calls = CountIn(report);
        unlink(report.c_str());
        EXPECT_GT(calls, 0) << kind;
        for (long n = 1; n <= calls; n++) {
            std::string where = std::string(kind) + " call " + std::to_string(n) + " of " +
                                std::to_string(calls);
            startDaemon(n, false);
            ASSERT_TRUE(daemon->ready()) << where;
            vt::RunResult hit = vt::RunBounded(FAULT_DRIVER_PATH, {dir.path()}, {}, kRunLimitMs);
            vt::RunResult after = vt::RunBounded(FAULT_DRIVER_PATH, {dir.path()}, {}, kRunLimitMs);
            // The fault fires once. A session that made fewer such calls than the
            // counted one leaves it to the next client; the one after that must succeed.
            if (hit.exitStatus == 0 && after.exitStatus != 0)
                after = vt::RunBounded(FAULT_DRIVER_PATH, {dir.path()}, {}, kRunLimitMs);
            int verdict = DriverVerdict(hit);
            Count(verdict);
            EXPECT_GE(verdict, 0) << where << ": the client " << Describe(hit) << "\n" << hit.output;
            EXPECT_EQ(after.exitStatus, 0) << where << ": the next client " << Describe(after) << "\n"
                                           << after.output << "\ndaemon log:\n" << daemon->Log();
            EXPECT_TRUE(Serving(*daemon)) << where << ": the daemon stopped serving\n" << daemon->Log();
            EXPECT_EQ(Pipes(), std::vector<std::string>{}) << where << ": pipe files left";
            EXPECT_EQ(daemon->Stop(), 0) << where << ": the daemon did not stop cleanly\n" << daemon->Log();
            daemon.reset();
        }
    }
}

}  // namespace
