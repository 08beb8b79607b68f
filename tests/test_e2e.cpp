// End to end: the real daemon, the real library through the host's entry
// points, and the real command-line tool.

#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "rdbms/src/hdir/skgxn.h"
#include "tests/support/testdaemon.h"
#include "tests/support/testenv.h"
#include "tests/support/vorcmd_process.h"
#include "tools/common/json.h"
#include "tools/vorcmd/admin.h"
#include "tools/vorcmd/refusals.h"

using namespace std::chrono_literals;

namespace {

// Runs the daemon, the command-line tool and the library's entry points against each other and
// checks what each one reports. EndToEnd gives a test its own run directory with a real daemon for
// three configured nodes, and points the library there through CMRunDirectory; Open must come
// before the calls that use the context. ToolAgainstAScript puts a scripted daemon in its place,
// which can refuse a chosen type of request or stay silent. Tool holds a vorcmctl in the
// background, and tests wait for its lines to know that a membership exists before they act on it.
text *T(const char *s) { return reinterpret_cast<text *>(const_cast<char *>(s)); }

// Turns a member map into text such as "1 3", so that a failed comparison can be read. Number n is
// bit n % 8 of element n / 8: member 9 is bit 1 of element 1. It looks at numbers 0 to 63, so the
// array must have at least eight elements.
std::string Members(const bitvec *bits)
{
    std::string out;
    for (unsigned n = 0; n < 64; n++)
        if (bits[n / 8] & (1u << (n % 8)))
            out += (out.empty() ? "" : " ") + std::to_string(n);
    return out;
}

// vorcmctl running in the background, its output gathered line by line.
struct Tool {
    // SpawnProgram puts standard output and standard error on the one descriptor, so table rows
    // and error messages arrive here as a single text.
    explicit Tool(const std::vector<std::string> &args) { pid = vt::SpawnProgram(VORCMCTL_PATH, args, &fd); }
    ~Tool()
    {
        // Wait and WaitBounded set pid to -1 once the child is reaped, so this ends only a tool
        // that is still running. A number kept after the reap could by then belong to another
        // process.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(fd);
    }
    // The lines so far, waiting up to 10 s for at least n of them.
    std::vector<std::string> Lines(size_t n)
    {
        auto until = std::chrono::steady_clock::now() + 10s;
        // The count covers everything gathered since the start, not just this call: after
        // Lines(1), a call of Lines(2) waits for one more line. If enough lines are already in
        // out, nothing is read.
        while (std::count(out.begin(), out.end(), '\n') < static_cast<long>(n) &&
               std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            // The 100 ms limit brings the loop back to its deadline. A plain read would block for
            // as long as the tool stays silent.
            if (poll(&p, 1, 100) > 0) {
                char buf[1024];
                ssize_t got = read(fd, buf, sizeof buf);
                // Zero is the end of file: no process holds the writing end any more, so no
                // further line can come and waiting out the 10 s would gain nothing.
                if (got <= 0)
                    break;
                out.append(buf, static_cast<size_t>(got));
            }
        }
        std::vector<std::string> lines;
        size_t start = 0, end;
        // Only text closed by a newline counts as a line. An unfinished tail stays in out and is
        // returned by a later call once its newline has arrived.
        while ((end = out.find('\n', start)) != std::string::npos) {
            lines.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    // All it wrote, once it has ended.
    std::string Output()
    {
        // Lines compares the count as a long, and LONG_MAX is the largest value that survives that
        // cast. SIZE_MAX would turn into -1 and end the loop before the first read.
        Lines(static_cast<size_t>(LONG_MAX));  // up to its end of file
        return out;
    }
    // Blocks until the tool ends, with no limit of its own. A tool ended by a signal gives -1,
    // which no exit status can equal.
    int Wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Its exit status, or -2 when it has not ended within 10 s: a hang.
    int WaitBounded()
    {
        // With WNOHANG, waitpid returns 0 while the tool still runs, so the loop looks again every
        // 5 ms. On the -2 path pid keeps its value: the caller may wait once more, and the
        // destructor can still kill the tool.
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        return -2;
    }
    pid_t pid = -1;
    int fd = -1;
    // All that Lines has read so far, the unfinished tail included. Text the tool wrote after the
    // last read is not in it yet, so a check of the complete output has to read to the end of file
    // first.
    std::string out;
};

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd()
    {
        config = dir.path() + "/vorcm.conf";
        // HostName is in capitals while the node list has beta in small letters. The tests expect
        // node number 1, so the two must match regardless of case.
        std::ofstream(config) << "ClusterName=e2e\nPublicNodeNames=alpha beta gamma\nHostName=BETA\n";
        // The constructor returns when the daemon answers or when its wait has run out, so a test
        // has to check ready(), directly or through Open.
        daemon = std::make_unique<vt::VorcmdProcess>(dir.path(),
                                                     std::vector<std::string>{"--config", config});
        CMRunDirectory = dir.path().c_str();
    }
    // This body runs before the members are destroyed, so the library's global no longer names the
    // run directory by the time dir goes.
    ~EndToEnd() override { CMRunDirectory = nullptr; }

    // An ASSERT that fails in here ends only this function, not the test that called it; the
    // test's own checks then go on against a context that was not set up.
    void Open()
    {
        ASSERT_TRUE(daemon->ready());
        ASSERT_EQ(skgxncin(&ose, Ctx(), nullptr, nullptr, nullptr, 0), 1) << ose.otherinfo_slos;
    }
    // The fixture owns the storage as an IMPLCONTEXT, while the entry points take a pointer of
    // their own handle type. The cast changes the type and leaves the address as it is; Primary
    // does the same for the group handle.
    skgxncx *Ctx() { return reinterpret_cast<skgxncx *>(&ctx); }
    skgxnghdl *Primary() { return reinterpret_cast<skgxnghdl *>(&primary); }
    // The next event on the primary handle within a few seconds.
    skgxnge NextEvent(bitvec *bits)
    {
        // The map wraps the caller's array, so the members that come with a reconfiguration land
        // in bits, ready for Members.
        skgxnmap map{bits};
        // A single poll may come back without an event, so up to 50 are made. If all of them are
        // empty the caller gets skgxngeNUL, and its comparison fails instead of the test hanging.
        for (int i = 0; i < 50; i++) {
            skgxnge e = skgxnpstat(&ose, Primary(), &map, 10, nullptr, 0);
            if (e != skgxngeNUL)
                return e;
        }
        return skgxngeNUL;
    }
    std::vector<std::string> ToolArgs(std::vector<std::string> args)
    {
        // The run directory goes in front of everything else, so {"--json", "info"} reaches the
        // tool as --rundir DIR --json info.
        args.insert(args.begin(), {"--rundir", dir.path()});
        return args;
    }
    int RunTool(const std::vector<std::string> &args, std::string *out)
    {
        return vt::RunProgram(VORCMCTL_PATH, ToolArgs(args), out);
    }

    vt::RunDir dir;
    std::string config;
    // Declared after dir and so destroyed before it: the daemon is stopped while the object of its
    // run directory still exists.
    std::unique_ptr<vt::VorcmdProcess> daemon;
    IMPLCONTEXT ctx{};
    IMPLGRPHANDLE primary{}, secondary{};
    slos ose{};
};

}  // namespace

// Walks one context through its whole life: the node queries, a primary membership with its data,
// a clash over its number, a secondary membership, and then their release. The order matters,
// since the later queries are judged by what the earlier steps left in group db.
TEST_F(EndToEnd, EveryRequestTypeThroughTheHostsEntryPoints)
{
    Open();
    // 99 is not the number of any configured node, so the check below proves that the call wrote
    // to me.
    ub4 me = 99;
    ASSERT_EQ(skgxnqcnum(&ose, Ctx(), &me, nullptr, 0), 1);
    EXPECT_EQ(me, 1u) << "HostName names the second configured node";
    EXPECT_STREQ(reinterpret_cast<char *>(CMDllInfo.clusterName), "e2e");
    // The answer is the return value itself, 3 for the three configured names, and not the 1 by
    // which the other calls report success.
    EXPECT_EQ(skgxnqat(&ose, Ctx(), skgxnatrMCS, nullptr, 0), 3);
    const char *names[] = {"alpha", "beta", "gamma"};
    for (ub4 n = 0; n < 3; n++) {
        text name[16];
        size_t length = 0;
        ASSERT_EQ(skgxnqname(&ose, Ctx(), n, name, sizeof name, &length, nullptr, 0), 1);
        EXPECT_STREQ(reinterpret_cast<char *>(name), names[n]);
        // The length counts the terminating zero: alpha gives 6.
        EXPECT_EQ(length, strlen(names[n]) + 1);
    }
    ub4 nodes[3];
    size_t active = 0;
    ASSERT_EQ(skgxnqvnds(&ose, Ctx(), nodes, 3, &active, nullptr, 0), 1);
    // One daemon runs, yet all three nodes count as active. That agrees with the status test,
    // where the local backend shows every configured node as up.
    EXPECT_EQ(active, 3u);
    ub4 found = 0;
    // The configuration spells the name gamma, so finding node 2 under GAMMA shows that the lookup
    // ignores case.
    ASSERT_EQ(skgxnqanum(&ose, Ctx(), T("GAMMA"), &found, nullptr, 0), 1);
    EXPECT_EQ(found, 2u);

    ub4 member = 4;
    // The lengths, 6 for secret and 4 for open, leave out the terminating zero. That is why the
    // checks below build their strings from the returned length instead of reading up to a zero.
    ASSERT_EQ(skgxnreg(&ose, Ctx(), T("db"), &member, const_cast<char *>("secret"), 6,
                       const_cast<char *>("open"), 4, Primary(), nullptr, 0),
              1)
        << ose.otherinfo_slos;
    EXPECT_EQ(member, 4u);
    bitvec bits[8] = {};
    skgxnmap map{bits};
    ASSERT_EQ(skgxnqgrp(&ose, Ctx(), T("db"), &map, nullptr, 0), 1);
    EXPECT_EQ(Members(bits), "4");
    char data[16] = {};
    size_t len = 0;
    // Public data is asked for by group and member number through the context, whereas the private
    // data below is asked for through the handle of a membership.
    ASSERT_EQ(skgxnpbdata(&ose, Ctx(), T("db"), 4, data, sizeof data, &len, nullptr, 0), 1);
    EXPECT_EQ(std::string(data, len), "open");
    ASSERT_EQ(skgxnprdata(&ose, Primary(), 4, data, sizeof data, &len, nullptr, 0), 1);
    EXPECT_EQ(std::string(data, len), "secret");
    EXPECT_EQ(skgxnpbdata(&ose, Ctx(), T("db"), 5, data, sizeof data, &len, nullptr, 0), 0);
    EXPECT_EQ(ose.category_slos, CMERRCAT_NOTFOUND);

    // Number 4 is held by the membership above, so this must fail with the category for a number
    // in use. The attempt gets a handle of its own, which leaves the primary handle with the live
    // membership.
    ub4 taken = 4;
    IMPLGRPHANDLE other{};
    EXPECT_EQ(skgxnreg(&ose, Ctx(), T("db"), &taken, nullptr, 0, nullptr, 0,
                       reinterpret_cast<skgxnghdl *>(&other), nullptr, 0),
              0);
    EXPECT_EQ(ose.category_slos, CMERRCAT_INUSE);

    auto sh = reinterpret_cast<skgxnshdl *>(&secondary);
    // The secondary registers under 9, a number that no primary holds. It and the primary are both
    // given up before the next query, which must then find the group empty.
    ASSERT_EQ(skgxnsrg(&ose, Ctx(), T("db"), 9, sh, nullptr, 0), 1);
    ASSERT_EQ(skgxnsdr(&ose, sh, nullptr, 0), 1);
    ASSERT_EQ(skgxndrg(&ose, Primary(), nullptr, 0), 1);
    // Every bit is set beforehand, so an empty result proves that the query cleared the map and
    // did not merely leave it alone.
    memset(bits, 0xff, sizeof bits);
    ASSERT_EQ(skgxnqgrp(&ose, Ctx(), T("db"), &map, nullptr, 0), 1);
    EXPECT_EQ(Members(bits), "");
    EXPECT_EQ(skgxncdel(&ose, Ctx(), nullptr, 0), 1);
}

// Member 1, held by the test process through the library, is the observer: each change made by a
// tool in another process must reach it as a reconfiguration with the new member list.
TEST_F(EndToEnd, AMembersJoinExitAndDeathReachTheOthers)
{
    Open();
    ub4 member = 1;
    ASSERT_EQ(skgxnreg(&ose, Ctx(), T("demo"), &member, nullptr, 0, nullptr, 0, Primary(), nullptr, 0),
              1);
    bitvec bits[8] = {};

    // A second member in a process of its own joins, sees its join, and leaves.
    {
        // With --count 1 the tool leaves after one event, its own join. Member 1 must therefore
        // see two reconfigurations, first with 1 2 and then with 1 alone.
        Tool leaving(ToolArgs({"join", "demo", "--member", "2", "--count", "1"}));
        EXPECT_EQ(NextEvent(bits), skgxngeRCFG);
        EXPECT_EQ(Members(bits), "1 2");
        EXPECT_EQ(leaving.Wait(), 0);
        EXPECT_EQ(NextEvent(bits), skgxngeRCFG);
        EXPECT_EQ(Members(bits), "1");
        std::vector<std::string> lines = leaving.Lines(2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find("reconfiguration  1 2"), std::string::npos) << lines[1];
    }
    // A third one is killed: its memberships go with its process.
    Tool killed(ToolArgs({"join", "demo", "--member", "3", "--watch"}));
    EXPECT_EQ(NextEvent(bits), skgxngeRCFG);
    EXPECT_EQ(Members(bits), "1 3");
    // SIGKILL leaves the tool no chance to send a leave, so the next reconfiguration can come only
    // from the daemon noticing that the process is gone.
    kill(killed.pid, SIGKILL);
    killed.Wait();
    EXPECT_EQ(NextEvent(bits), skgxngeRCFG);
    EXPECT_EQ(Members(bits), "1");
    ASSERT_EQ(skgxndrg(&ose, Primary(), nullptr, 0), 1);
}

// vorcmctl evict kills a member through the daemon for root or the member's
// own user, says why it will not for anyone else or for a member that is not
// there, and the number is free once the process is gone.
TEST_F(EndToEnd, EvictKillsAMemberForRootOrItsOwnUserAlone)
{
    // The assignment alone would not do: its right-hand side starts the new daemon before the old
    // one is destroyed.
    daemon.reset();  // before its successor starts on the same socket
    // The user nobody joins a group further down. Without --group-users the daemon admits only
    // root and its own user, as its refusal in the table of refusals says.
    daemon = std::make_unique<vt::VorcmdProcess>(
        dir.path(), std::vector<std::string>{"--config", config, "--group-users", "all"});
    Open();
    ub4 member = 1;
    ASSERT_EQ(skgxnreg(&ose, Ctx(), T("demo"), &member, nullptr, 0, nullptr, 0, Primary(), nullptr, 0),
              1);
    bitvec bits[8] = {};
    Tool stuck(ToolArgs({"join", "demo", "--member", "3", "--watch"}));
    EXPECT_EQ(NextEvent(bits), skgxngeRCFG);
    ASSERT_EQ(Members(bits), "1 3");
    std::string out;
    int status = 0;
    EXPECT_EQ(RunTool({"evict", "demo", "4"}, &out), 1);
    EXPECT_NE(out.find("evict failed: there is no member 4 of group demo"), std::string::npos) << out;
    // As another user, where this one may run the tool (a build in a folder
    // closed to nobody keeps it out of its reach).
    const bool nobodyRuns = geteuid() == 0 && vt::AsNobody([] {
        std::string said;
        return vt::RunProgram(VORCMCTL_PATH, {"--version"}, &said);
    }) == 0;
    if (nobodyRuns) {
        // The user nobody must be able to enter the folder to reach the socket. The sticky bit
        // keeps users from removing one another's entries although all may write there.
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);  // as a run directory is
        // Two results are packed into the one number that comes back: the tool's exit status times
        // 10, plus 1 if the expected reason is missing. Status 1 with the right reason gives 10,
        // without it 11.
        const int asNobody = vt::AsNobody([&] {
            std::string said;
            const int exit = vt::RunProgram(VORCMCTL_PATH, ToolArgs({"evict", "demo", "3"}), &said);
            const bool named =
                said.find("only root or the member's own user (uid 0) may evict member 3 of group demo") !=
                std::string::npos;
            return exit * 10 + (named ? 0 : 1);
        });
        EXPECT_EQ(asNobody, 10) << "exit status 1 and the refusal's reason";
        // Its own member, though, it may evict.
        const std::string rundir = dir.path();
        // The child turns into the tool itself instead of starting it through RunProgram, so own
        // is the pid of the member and the waitpid below can tell how that process died.
        const pid_t own = vt::StartAsNobody([&rundir] {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // execl returns only when it fails, so the 127 after it is never the status of a tool
            // that ran.
            execl(VORCMCTL_PATH, "vorcmctl", "--rundir", rundir.c_str(), "join", "demo", "--member", "5", "--watch",
                  static_cast<char *>(nullptr));
            return 127;
        });
        ASSERT_GT(own, 0);
        EXPECT_EQ(NextEvent(bits), skgxngeRCFG);
        EXPECT_EQ(Members(bits), "1 3 5");
        EXPECT_EQ(vt::AsNobody([&] {
            std::string said;
            return vt::RunProgram(VORCMCTL_PATH, ToolArgs({"evict", "demo", "5"}), &said);
        }),
                  0);
        // Evicting must kill the process, not ask it to leave, so an end by SIGKILL is required
        // and an ordinary exit would fail the test.
        ASSERT_EQ(waitpid(own, &status, 0), own);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(NextEvent(bits), skgxngeRCFG);
        EXPECT_EQ(Members(bits), "1 3");
    }
    EXPECT_EQ(RunTool({"evict", "demo", "3"}, &out), 0) << out;
    EXPECT_NE(out.find("evicted member 3 of group demo: pid " + std::to_string(stuck.pid) + " killed"),
              std::string::npos)
        << out;
    // Reaped directly and not through Wait, which folds every signal into -1: this test needs to
    // know which signal it was.
    ASSERT_EQ(waitpid(stuck.pid, &status, 0), stuck.pid);
    // Tells the Tool that its child is already reaped, so that its destructor does not signal a
    // number the system may have given to another process.
    stuck.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(NextEvent(bits), skgxngeRCFG);
    EXPECT_EQ(Members(bits), "1");
    Tool again(ToolArgs({"join", "demo", "--member", "3", "--count", "1"}));
    EXPECT_EQ(again.Wait(), 0) << again.Output();
    ASSERT_EQ(RunTool({"--json", "events"}, &out), 0);
    EXPECT_NE(out.find("\"kind\":\"fence\",\"what\":\"evicted: the process of the member killed\""), std::string::npos)
        << out;
    ASSERT_EQ(skgxndrg(&ose, Primary(), nullptr, 0), 1);
}

TEST_F(EndToEnd, ADaemonRestartIsSurvivedByTheNextExchange)
{
    Open();
    ub4 nodes[3];
    size_t active = 0;
    // An exchange that works before the restart, so that the failure after it can be put down to
    // the restart.
    ASSERT_EQ(skgxnqvnds(&ose, Ctx(), nodes, 3, &active, nullptr, 0), 1);
    // Stopped first because make_unique starts the successor while the old object still exists,
    // and both use the same socket path.
    daemon->Stop();
    daemon = std::make_unique<vt::VorcmdProcess>(dir.path(), std::vector<std::string>{"--config", config});
    ASSERT_TRUE(daemon->ready());
    // The old connection is gone: one exchange finds that out and closes it,
    // the next one connects to the new daemon.
    EXPECT_EQ(skgxnqvnds(&ose, Ctx(), nodes, 3, &active, nullptr, 0), 0);
    // The record keeps two numbers apart: 1 for the exchange that broke, and 0 where a refusal by
    // the daemon would show its own status, such as -11 for want of quorum.
    EXPECT_STREQ(ose.otherinfo_slos, "RPC failed status(1) respMsg->status(0)");
    EXPECT_EQ(skgxnqvnds(&ose, Ctx(), nodes, 3, &active, nullptr, 0), 1);
    EXPECT_EQ(active, 3u);
    EXPECT_EQ(skgxncdel(&ose, Ctx(), nullptr, 0), 1);
}

TEST_F(EndToEnd, AMalformedClientLeavesTheOthersServed)
{
    Open();
    {
        // The raw connection sends a message with 300 bytes of 0xee as its body, then five stray
        // bytes, and closes at the end of the block. The library's context was opened before that
        // and must still get its answer.
        vt::WireConnection bad(daemon->socketPath());
        ASSERT_TRUE(bad.ok());
        bad.Send(vt::Message(77, 0, getpid(), 1, 0, vt::Bytes(300, 0xee), 24));
        bad.Send(vt::Bytes(5, 0xff));
    }
    ub4 nodes[3];
    size_t active = 0;
    EXPECT_EQ(skgxnqvnds(&ose, Ctx(), nodes, 3, &active, nullptr, 0), 1);
    EXPECT_EQ(active, 3u);
}

// Compares most outputs in full, in text and in JSON, so a change of a column, a field or its
// order fails here. The member held by a background tool gives the group commands something to
// show.
TEST_F(EndToEnd, EveryToolCommandAgainstTheDaemon)
{
    ASSERT_TRUE(daemon->ready());
    std::string out;
    ASSERT_EQ(RunTool({"info"}, &out), 0) << out;
    EXPECT_NE(out.find("cluster        e2e"), std::string::npos) << out;
    EXPECT_NE(out.find("node           1 (beta)"), std::string::npos) << out;
    ASSERT_EQ(RunTool({"--json", "info"}, &out), 0);
    // Node 1 is the position of beta in the configured list, counted from 0. max_members is 64, in
    // step with the hints below that member numbers run from 0 to 63.
    EXPECT_EQ(out, "{\"cluster\":\"e2e\",\"node\":1,\"node_name\":\"beta\",\"max_nodes\":3,"
                   "\"max_members\":64,\"max_node_name\":5,\"version\":\"2.1\","
                   "\"vendor\":\"Vorbex K2 Reference CM\"}\n");
    ASSERT_EQ(RunTool({"nodes"}, &out), 0);
    EXPECT_EQ(out, "NODE  NAME\n0     alpha\n1     beta\n2     gamma\n");
    // The answer carries the configured spelling, gamma, not the one that was typed.
    ASSERT_EQ(RunTool({"node-number", "GaMmA"}, &out), 0);
    EXPECT_EQ(out, "NODE  NAME\n2     gamma\n");
    EXPECT_EQ(RunTool({"node-number", "delta"}, &out), 1);
    // A failure has two lines: the reason in words, then, indented, the record with the operation,
    // its category and the location.
    EXPECT_EQ(out, "vorcmctl: node-number failed: no node is named delta ('vorcmctl nodes' lists them)\n"
                   "  skgxnqanum (category 7, location \"skgxnqanum3\")\n");

    Tool member(ToolArgs({"join", "grp", "--member", "6", "--public", "six", "--watch"}));
    // Two lines, the heading and the join's event, mean that the membership exists. Without this
    // wait the group query could run before the join.
    ASSERT_EQ(member.Lines(2).size(), 2u);
    ASSERT_EQ(RunTool({"group", "grp"}, &out), 0);
    EXPECT_EQ(out, "MEMBER  PUBLIC DATA (BYTES)\n6       3\n");
    ASSERT_EQ(RunTool({"--json", "group", "grp"}, &out), 0);
    EXPECT_EQ(out, "{\"group\":\"grp\",\"members\":[{\"member\":6,\"public_data_size\":3}]}\n");
    ASSERT_EQ(RunTool({"public-data", "grp", "6"}, &out), 0);
    EXPECT_EQ(out, "six");
    ASSERT_EQ(RunTool({"register", "grp", "--member", "9"}, &out), 0);
    EXPECT_NE(out.find("grp    9       secondary"), std::string::npos) << out;
    // A member the group lacks, and a group nobody is in, told apart.
    EXPECT_EQ(RunTool({"public-data", "grp", "7"}, &out), 1);
    EXPECT_EQ(out, "vorcmctl: public-data failed: group grp has no member 7 (its members: 6)\n"
                   "  CMGetMemberPublicInfo (category 7, location \"3\"): member(7) not found\n");
    EXPECT_EQ(RunTool({"public-data", "nosuchgroup", "5"}, &out), 1);
    EXPECT_EQ(out, "vorcmctl: public-data failed: no group named nosuchgroup: no member has joined it\n"
                   "  CMGetMemberPublicInfo (category 7, location \"3\"): member(5) not found\n");
    kill(member.pid, SIGINT);
    EXPECT_EQ(member.Wait(), 0) << "an interrupted watch leaves the group cleanly";
    ASSERT_EQ(RunTool({"group", "grp"}, &out), 0);
    EXPECT_EQ(out, "MEMBER  PUBLIC DATA (BYTES)\n");

    // Values the daemon would refuse are refused before anything is sent.
    const std::string longest(127, 'n'), tooLong(128, 'n');
    // 127 characters are the most a group name may have, so this one must reach the daemon and
    // give an empty group. The name with 128 is refused in the table below.
    ASSERT_EQ(RunTool({"group", longest}, &out), 0) << out;
    // The limits are tried from just outside: member 64 where 63 is the last, 128 characters where
    // 127 are allowed, 86400.001 as a time-out. 4294967295, the largest 32-bit number, must be
    // refused as out of range like any other.
    struct Usage {
        std::vector<std::string> args;
        const char *hint;
    } usages[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command"},
        {{"--bogus", "info"}, "unknown option '--bogus'"},
        {{"group"}, "wrong number of operands"},
        {{"info", "extra"}, "no operands expected"},
        {{"register", "grp"}, "--member is required"},
        {{"join", "grp", "--member", "x"}, "bad --member"},
        {{"join", "grp", "--member"}, "--member needs a value"},
        {{"join", "grp", "--count", "0"}, "bad --count"},
        {{"public-data", "grp", "one"}, "MEMBER must be a number"},
        {{"join", "grp", "--member", "64"}, "member numbers run from 0 to 63"},
        {{"register", "grp", "--member", "4294967295"}, "member numbers run from 0 to 63"},
        {{"public-data", "grp", "64"}, "member numbers run from 0 to 63"},
        {{"join", ""}, "the group name is empty"},
        {{"group", ""}, "the group name is empty"},
        {{"register", tooLong, "--member", "1"}, "at most 127 characters"},
        {{"public-data", tooLong, "1"}, "at most 127 characters"},
        {{"nodes", "--watch"}, "--watch is not an option of nodes"},
        {{"register", "grp", "--member", "1", "--public", "x"}, "--public is not an option of register"},
        {{"status", "--watch", "--groups"}, "--watch follows the nodes and the quorum, not --groups"},
        {{"--timeout", "x", "info"}, "bad --timeout"},
        {{"info", "--timeout", "86400.001"}, "bad --timeout"},
        {{"info", "--timeout", "1."}, "bad --timeout"},
        {{"info", "--timeout", "-1"}, "bad --timeout"},
    };
    // RunTool puts --rundir in front of each row, so the empty first row reaches the tool as an
    // option without a command.
    for (const Usage &u : usages) {
        SCOPED_TRACE(u.hint);
        // Wrong usage has a status of its own, 64, which a script can tell from 1 for a failed
        // request and 3 for a daemon that cannot be reached.
        EXPECT_EQ(RunTool(u.args, &out), 64);
        EXPECT_NE(out.find(u.hint), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "a one-line hint";
    }
}

// The daemon-only status request: the backend and every node, and a state
// dump that keeps what only members may read to its size.
TEST_F(EndToEnd, StatusShowsTheBackendTheNodesAndTheGroupsWithoutSecrets)
{
    ASSERT_TRUE(daemon->ready());
    std::string out;
    ASSERT_EQ(RunTool({"status"}, &out), 0) << out;
    // Two votes are the majority of three: 3 / 2 + 1 = 2. The NODEID column holds a dash because
    // the local backend gives its nodes no such number.
    const std::string nodes = "quorum: 2 votes needed\n"
                              "NODE  NODEID  NAME   STATE  REASON\n"
                              "0     -       alpha  up     -\n"
                              "1     -       beta   up     -\n"
                              "2     -       gamma  up     -\n";
    EXPECT_EQ(out, "backend local, cluster e2e, this node 1 (beta): up; quorate, votes 3 of 3\n" + nodes);
    Tool member(ToolArgs({"join", "grp", "--member", "6", "--public", "six", "--private",
                          "hush-hush", "--watch"}));
    ASSERT_EQ(member.Lines(2).size(), 2u);
    const std::string pid = std::to_string(member.pid);
    std::string dump;
    ASSERT_EQ(RunTool({"--json", "status", "--groups"}, &dump), 0) << dump;
    // The public data is shown in full, 736978 being the hex of six, while the private data
    // appears only as its size, 9 for hush-hush. The group is the first of this daemon and took id
    // 1, so the next one is 2.
    EXPECT_NE(dump.find("\"next_group_id\":2,\"groups\":[{\"group\":\"grp\",\"id\":1,\"primaries\":[{\"member\":6,"
                        "\"node\":1,\"pid\":" + pid +
                        ",\"private_data_size\":9,\"public_data_size\":3,\"public_data_hex\":\"736978\"}],"
                        "\"secondaries\":[]}],\"invariants\":\"hold\"}\n"),
              std::string::npos)
        << dump;
    // The same as tables, and nothing but tables.
    ASSERT_EQ(RunTool({"status", "--groups"}, &out), 0) << out;
    // Pads a cell to the width of the PID column, which is 3 for the heading or the length of a
    // longer pid. With pid 12345 the heading is followed by two extra spaces, so the expected
    // table fits whatever pid the tool got.
    auto padded = [&](std::string cell) { return cell + std::string(std::max<size_t>(3, pid.size()) - cell.size(), ' '); };
    EXPECT_EQ(out, "backend local, cluster e2e, this node 1 (beta): up; quorate, votes 3 of 3\n" + nodes +
                       "\nGROUP  ID  MEMBER  KIND     NODE  " + padded("PID") +
                       "  PRIVATE DATA (BYTES)  PUBLIC DATA (BYTES)\n"
                       "grp    1   6       primary  1     " + padded(pid) + "  9                     3\n"
                       "next group id 2; invariants hold\n");
    EXPECT_NE(dump.find("\"invariants\":\"hold\"}\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("token"), std::string::npos) << dump;
    // The dump writes public data in hex, so private data could slip out in that form as well. The
    // plain text and its hex are both looked for, since either search alone would miss the other.
    EXPECT_EQ(dump.find("hush"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("687573682d68757368"), std::string::npos) << dump;  // its hex
    kill(member.pid, SIGINT);
    EXPECT_EQ(member.Wait(), 0);
}

TEST_F(EndToEnd, TheToolsVersionAndHelp)
{
    std::string out;
    EXPECT_EQ(RunTool({"--version"}, &out), 0);
    EXPECT_EQ(out, "vorcmctl " VORCM_VERSION "\n");
    for (const char *help : {"-h", "--help"}) {
        EXPECT_EQ(RunTool({help}, &out), 0);
        EXPECT_EQ(out.rfind("Usage: vorcmctl", 0), 0u) << out;
        EXPECT_NE(out.find("3 the daemon cannot be reached"), std::string::npos) << out;
        // After a command's name the same option must give that command's own help, with its
        // operands and options, and must not run the command.
        EXPECT_EQ(RunTool({"join", help}, &out), 0);
        EXPECT_NE(out.find("join GROUP [--member N]"), std::string::npos) << out;
        EXPECT_NE(out.find("implies --watch"), std::string::npos) << out;
    }
}

// A membership the library keeps after a failure stays linked to the context
// until the context goes: the tool reports the failure and exits 1. When the
// daemon is gone the context cannot go either, and the tool releases the
// membership's pipe and buffers itself (a leak the sanitizer build reports).
TEST_F(EndToEnd, AMembershipThatFailsEndsTheToolWithStatusOne)
{
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        ASSERT_TRUE(daemon->ready());
        std::vector<std::string> args = {"join", "g", "--member", "2", "--watch"};
        if (json)
            args.insert(args.begin(), "--json");
        Tool member(ToolArgs(args));
        // Text output has a heading above the first event and JSON has none, so the join has shown
        // up after two lines in one form and one in the other.
        ASSERT_EQ(member.Lines(json ? 1 : 2).size(), json ? 1u : 2u);
        daemon->Stop();
        EXPECT_EQ(member.Wait(), 1) << member.out;
        // In JSON three lines are due: the event, then one object each for the watch and the leave
        // that failed.
        std::vector<std::string> lines = member.Lines(json ? 3 : 4);
        std::string failures;
        for (const std::string &l : lines)
            failures += l + "\n";
        // Stopping the daemon makes two steps fail in turn. The watch loses its connection, and
        // the leave that follows finds no daemon to answer it, so both must be reported.
        if (json) {
            EXPECT_NE(failures.find("{\"error\":\"failed\",\"step\":\"watch\""), std::string::npos) << failures;
            EXPECT_NE(failures.find("{\"error\":\"failed\",\"step\":\"leave\",\"reason\":\"the connection to "
                                    "the daemon broke before its answer (did vorcmd stop or restart?); the "
                                    "membership ends with this process\",\"daemon_status\":null,\"category\":12,"
                                    "\"operation\":\"CMGroupExit\",\"location\":\"2\","
                                    "\"message\":\"RPC failed status(1)\",\"os_error\":0}"),
                      std::string::npos)
                << failures;
        } else {
            EXPECT_NE(failures.find("vorcmctl: watch failed"), std::string::npos) << failures;
            EXPECT_NE(failures.find("vorcmctl: leave failed"), std::string::npos) << failures;
        }
        // A sanitizer writes its leak report as the process ends, after the tool's own messages,
        // so the output has to be read up to its end of file before the search.
        std::string all = member.Output();
        EXPECT_EQ(all.find("Sanitizer"), std::string::npos) << all;
        // The next round needs a running daemon. The old one was stopped above, so the socket path
        // is free when this one starts.
        daemon = std::make_unique<vt::VorcmdProcess>(dir.path(), std::vector<std::string>{"--config", config});
    }

    // A join the daemon accepted whose first event is not the reconfiguration.
    vt::RunDir other;
    vt::DaemonConfig quiet;
    // The scripted daemon then accepts the join without sending the usual reconfiguration, which
    // leaves it to the test to choose the first event the tool sees.
    quiet.reconfigOnJoin = false;
    vt::TestDaemon scripted(other.path(), quiet);
    Tool joining({"--rundir", other.path(), "join", "g", "--member", "5"});
    auto until = std::chrono::steady_clock::now() + 10s;
    // The path stays empty until the daemon has taken the join, and the event below can be written
    // only once the member's pipe is known.
    while (scripted.PipePath(0).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(scripted.WriteEvent(0, vt::Event(CMGROUPEVENT_SUSPEND, vt::Map({5}))));
    EXPECT_EQ(joining.Wait(), 1) << joining.out;
    EXPECT_NE(joining.Lines(1).front().find("vorcmctl: join failed"), std::string::npos) << joining.out;
}

// Goes through four reasons why the daemon cannot be reached: nobody listens, the folder is
// missing, the listener hangs up, and access is denied. Each must end with status 3 and a message
// that names its reason, so the parts differ in what they set up at the socket path.
TEST_F(EndToEnd, AnUnreachableDaemonIsNamedWithTheReason)
{
    daemon->Stop();
    const std::string socket = dir.path() + "/VorbexCMSocketK2";
    const std::string hint = "(is vorcmd running? --rundir names the folder of its socket)";
    struct Case {
        std::string rundir;
        bool json;
        std::string expected;
    } cases[] = {
        {dir.path(), false,
         "vorcmctl: cannot reach the cluster manager at " + socket + ": nothing listens there " + hint + "\n"},
        {dir.path() + "/gone", false,
         "vorcmctl: cannot reach the cluster manager at " + dir.path() + "/gone/VorbexCMSocketK2: the folder " +
             dir.path() + "/gone does not exist " + hint + "\n"},
        {dir.path(), true,
         "{\"error\":\"unreachable\",\"socket\":\"" + socket + "\",\"reason\":\"nothing listens there\"}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rundir);
        std::vector<std::string> args = {"--rundir", c.rundir, "info"};
        if (c.json)
            args.insert(args.begin(), "--json");
        std::string out;
        // RunProgram is called directly because RunTool would add the fixture's own run directory,
        // while here each row brings its own.
        EXPECT_EQ(vt::RunProgram(VORCMCTL_PATH, args, &out), 3);
        EXPECT_EQ(out, c.expected);
    }

    // Something that is not a cluster manager listens there: it closes every
    // connection it takes.
    {
        std::string path = dir.path() + "/VorbexCMSocketK2";
        LISTENPORT lp = OpenListenPort(path.data());
        ASSERT_NE(lp, nullptr);
        std::atomic<bool> stop{false};
        // Takes each connection and closes it at once, so the tool can connect but never gets an
        // answer. The thread spends its time waiting for a client, so the flag alone cannot end
        // it.
        std::thread closer([&] {
            while (!stop)
                if (COMMPORT c = ConnectCommPort(lp))
                    CloseCommPort(c);
        });
        std::string out;
        EXPECT_EQ(RunTool({"info"}, &out), 3);
        EXPECT_EQ(out, "vorcmctl: cannot reach the cluster manager at " + socket +
                           ": it accepts connections but does not answer as a cluster manager " + hint + "\n");
        // The flag must be set before the connection made next, which wakes the thread so that it
        // sees the flag. The other way round it could go back to waiting, and join would hang.
        stop = true;
        CloseCommPort(OpenCommPort(path.data()));  // ends the closer's wait
        // The listening port is closed only after the thread has ended, for until then the thread
        // may still be using it.
        closer.join();
        CloseListenPort(lp);
        unlink(path.c_str());
    }

    // A daemon in a folder this user may not enter.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to run the tool as another user";
    // A build in a folder closed to nobody (a checkout in root's home) keeps
    // the tool out of its reach too.
    if (vt::AsNobody([] {
            std::string out;
            return vt::RunProgram(VORCMCTL_PATH, {"--version"}, &out);
        }) != 0)
        GTEST_SKIP() << "the user nobody cannot run " VORCMCTL_PATH
                        " (a folder on its way is closed to that user)";
    daemon = std::make_unique<vt::VorcmdProcess>(dir.path(), std::vector<std::string>{"--config", config});
    ASSERT_TRUE(daemon->ready());
    // Mode 0700 leaves the folder open to its owner and shuts out the user nobody. It is set once
    // the daemon is ready, so the refusal comes from the folder and not from a missing listener.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    int result = vt::AsNobody([&] {
        std::string out;
        int status = vt::RunProgram(VORCMCTL_PATH, ToolArgs({"info"}), &out);
        bool named = out == "vorcmctl: cannot reach the cluster manager at " + socket +
                                ": permission was refused " + hint + "\n";
        // Status 3 with exactly the expected text gives 30; the right status with another text
        // would give 31.
        return status * 10 + (named ? 0 : 1);
    });
    EXPECT_EQ(result, 30) << "exit status 3 and the message naming the refusal";
}

TEST_F(EndToEnd, FailuresInJsonAreObjectsWithTheirStatus)
{
    ASSERT_TRUE(daemon->ready());
    std::string out;
    // Quote, backslash, newline, a control byte and a byte that is not UTF-8.
    EXPECT_EQ(RunTool({"--json", "node-number", "q\"b\\n\n\x01\xff\xc3\xa9"}, &out), 1);
    EXPECT_EQ(out, "{\"error\":\"failed\",\"step\":\"node-number\","
                   "\"reason\":\"no node is named q\\\"b\\\\n\\n\\u0001\\ufffd\xc3\xa9 ('vorcmctl nodes' lists them)\","
                   "\"daemon_status\":null,\"category\":7,\"operation\":\"skgxnqanum\",\"location\":\"skgxnqanum3\","
                   "\"message\":\"\",\"os_error\":0}\n");
    // Here --json stands after the command and must count there too. A mistake in usage is then an
    // object as well, with the same status 64 as in text.
    EXPECT_EQ(RunTool({"public-data", "--json", "grp", "64"}, &out), 64);
    EXPECT_EQ(out, "{\"error\":\"usage\",\"command\":\"public-data\","
                   "\"reason\":\"member numbers run from 0 to 63\"}\n");
    // The command is null because frobnicate is not one; the word that was typed appears only in
    // the reason.
    EXPECT_EQ(RunTool({"--json", "frobnicate"}, &out), 64);
    EXPECT_EQ(out, "{\"error\":\"usage\",\"command\":null,\"reason\":\"unknown command 'frobnicate'\"}\n");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer by a macro, Clang through __has_feature. The feature test sits in an
// #if of its own because a preprocessor without __has_feature could not parse it as part of a
// larger condition.
#define VORCM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORCM_SANITIZED 1
#endif
#endif

#ifndef VORCM_SANITIZED
namespace {

// Runs the tool with its address space limited to limit bytes.
int RunToolLimited(const std::vector<std::string> &args, rlim_t limit, std::string *out)
{
    // The limit is set in the child just before it becomes the tool. Resource limits survive exec,
    // so the tool starts under it while the test process keeps its own.
    return vt::RunProgram(VORCMCTL_PATH, args, out, [limit] {
        struct rlimit rl{limit, limit};
        // The child must not go on when the limit cannot be set: the tool would run with all the
        // memory it wants, and the test would say nothing about running out.
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(127);
    });
}

}  // namespace
#endif

TEST_F(EndToEnd, TheToolOutOfMemoryReportsAndExitsOne)
{
#ifdef VORCM_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
#else
    // Public data far larger than the address space the tool may use.
    std::string big = dir.path() + "/big";
    {
        // Opening the stream creates an empty file, which truncate needs, since it only changes
        // the size of a file that exists.
        std::ofstream f(big);
    }
    // Extends the file to 512 MiB without writing any data, so it takes up hardly any disk space.
    // That is four times the 128 MiB the tool is allowed below.
    ASSERT_EQ(truncate(big.c_str(), 512 << 20), 0);
    std::string out;
    // The @ makes the tool take the public data from the file. It has to report the lack of memory
    // itself and exit with 1; a death by signal would give -1.
    EXPECT_EQ(RunToolLimited(ToolArgs({"join", "g", "--public", "@" + big}), 128 << 20, &out), 1) << out;
    EXPECT_EQ(out, "vorcmctl: out of memory\n");
#endif
}

// Health checks read the status's exit; --watch prints a line at each change,
// a daemon that stops answering included.
TEST_F(EndToEnd, StatusShowsTheQuorumAndWatchFollowsTheDaemon)
{
    ASSERT_TRUE(daemon->ready());
    std::string out;
    ASSERT_EQ(RunTool({"status"}, &out), 0) << out;
    EXPECT_NE(out.find("(beta): up; quorate, votes 3 of 3\n"), std::string::npos) << out;
    ASSERT_EQ(RunTool({"--json", "status"}, &out), 0);
    // The local backend has neither a ring nor a quorum device, so both must be present as null
    // and not be left out.
    EXPECT_NE(out.find("\"quorum\":{\"quorate\":true,\"votes\":3,\"expected\":3,\"quorum\":2,\"ring\":null,\"device\":null,\"flags\":[]}"),
              std::string::npos)
        << out;

    Tool watch(ToolArgs({"status", "--watch"}));
    std::vector<std::string> lines = watch.Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("  this node up; nodes up: 0 1 2; quorate, votes 3 of 3"),
              std::string::npos)
        << lines[0];
    usleep(500000);
    EXPECT_EQ(watch.Lines(1).size(), 1u) << "no line without a change";
    daemon->Stop();
    lines = watch.Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    // This is the second line of the whole output, so nothing was printed between the first state
    // and the loss of the daemon.
    EXPECT_NE(lines[1].find("daemon: cannot connect"), std::string::npos) << lines[1];
    kill(watch.pid, SIGINT);
    EXPECT_EQ(watch.Wait(), 3) << "interrupted while the daemon is gone: unreachable";
}

namespace {

// The tool against the scriptable daemon: what the real one cannot be made
// to do on one node (refuse for want of quorum, stay silent).
class ToolAgainstAScript : public ::testing::Test {
protected:
    void Start(std::map<uint16_t, vt::Answer> answers)
    {
        vt::DaemonConfig config;
        config.answers = std::move(answers);
        // emplace destroys the daemon of the previous round before it builds the next, so every
        // round can use the same socket path.
        daemon.emplace(dir.path(), config);
    }
    std::vector<std::string> Args(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--rundir", dir.path()});
        return args;
    }
    int Run(const std::vector<std::string> &args, std::string *out)
    {
        return vt::RunProgram(VORCMCTL_PATH, Args(args), out);
    }
    // Waits until the daemon has read a request of the type.
    bool Asked(uint16_t type)
    {
        // Tests send their signal only once this returns true: the request has then been read, so
        // the tool is waiting for an answer and is no longer starting up. After 10 s without such
        // a request the result is false.
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            for (const vt::Received &r : daemon->Requests())
                if (r.header().type == type)
                    return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::vector<std::string> Pipes() const
    {
        std::vector<std::string> pipes;
        // Event pipes are told from the other entries by the start of their name. An empty list
        // after the tool has ended shows that it removed what its join had made.
        for (const std::string &name : dir.Entries())
            if (name.rfind(CM_GROUP_EVENT_NAME, 0) == 0)
                pipes.push_back(name);
        return pipes;
    }

    vt::RunDir dir;
    // Optional because each round builds a daemon of its own, and some tests end it early to look
    // at what is left in the folder. It is declared after dir, so it goes first.
    std::optional<vt::TestDaemon> daemon;
};

// A status object as the daemon writes it, with the given state and, if
// not empty, a quorum device's object.
std::string StatusObject(bool up, bool quorate, const std::string &device = "")
{
    // One node up, one down and 1 of 2 votes, whatever the two flags say: the exit status can then
    // be tested against the flags alone. The closing newline belongs to the text, since the JSON
    // output is later compared with this string as a whole.
    return std::string("{\"backend\":\"corosync\",\"cluster\":\"c\",\"node\":0,\"node_name\":\"n0\",\"up\":") +
           (up ? "true" : "false") +
           ",\"nodes\":[{\"node\":0,\"name\":\"n0\",\"state\":\"up\",\"reason\":null,\"nodeid\":1},"
           "{\"node\":1,\"name\":\"n1\",\"state\":\"down\",\"reason\":\"daemon_stopped\",\"nodeid\":2}],"
           "\"quorum\":{\"quorate\":" +
           (quorate ? "true" : "false") + ",\"votes\":1,\"expected\":2,\"quorum\":2,\"ring\":\"1.1c\"" +
           (device.empty() ? "" : ",\"device\":" + device) + ",\"flags\":[" + (quorate ? "\"Quorate\"" : "") +
           "]},\"engine\":{\"answering\":true,\"votes_age_ms\":120,\"state_transfer\":false,\"epoch\":\"1.1c\"}}\n";
}

vt::Answer StatusReply(const std::string &text)
{
    // The payload is exactly the bytes of the text, with no terminating zero, so broken JSON can
    // be sent just as well.
    return vt::Answer::Payload(vt::Bytes(text.begin(), text.end()));
}

}  // namespace

// What a refusal means, in words, per command; the record stays under them
// (a second line, or its fields in JSON with the daemon's status).
TEST_F(ToolAgainstAScript, EachRefusalOfTheDaemonIsToldInWords)
{
    const std::string noQuorum = "this node's partition has no quorum: ";
    const std::string inUse = "member 3 of group g is already in use: choose another number with --member";
    struct Case {
        std::vector<std::string> args;
        uint16_t type;  // the request refused
        int32_t status;
        std::string words;   // the first line
        std::string record;  // in the second
    } cases[] = {
        {{"join", "g", "--member", "3"}, CMMSGTYPE_GROUPJOIN, kStatusNoQuorum,
         "join failed: " + noQuorum + "joins are refused until it is back ('vorcmctl status' shows the quorum)",
         "CMGroupJoin (category 12, location \"7\"): RPC failed status(0) respMsg->status(-11)"},
        {{"register", "g", "--member", "3"}, CMMSGTYPE_GROUPREGISTER, kStatusNoQuorum,
         "register failed: " + noQuorum + "registrations are refused until it is back",
         "respMsg->status(-11)"},
        {{"join", "g", "--member", "3"}, CMMSGTYPE_GROUPJOIN, CMREPLY_MEMBERINUSE, "join failed: " + inUse,
         "CMGroupJoin (category 8, location \"6\"): Member number 3 in group g is already in use"},
        {{"register", "g", "--member", "3"}, CMMSGTYPE_GROUPREGISTER, CMREPLY_MEMBERINUSE,
         "register failed: " + inUse, "respMsg->status(-10)"},
        {{"join", "g"}, CMMSGTYPE_GROUPJOIN, kStatusInvalid,
         "join failed: the daemon refused the join's values: --private and --public hold at most 7960 bytes",
         "respMsg->status(-22)"},
        {{"join", "g"}, CMMSGTYPE_GROUPJOIN, kStatusResource,
         "join failed: the daemon cannot take the membership now: this process or this user holds as many "
         "memberships or as much member data as vorcmd allows (--max-memberships-per-process, "
         "--max-memberships-per-user, --max-data-per-user)",
         "respMsg->status(-12)"},
        {{"register", "g", "--member", "3"}, CMMSGTYPE_GROUPREGISTER, kStatusNotHolder,
         "register failed: this user may not join groups on this node: vorcmd admits root, its own user "
         "and the users of its --group-users",
         "respMsg->status(-13)"},
        {{"join", "g"}, CMMSGTYPE_GROUPEXIT, CMREPLY_MEMBERNOTFOUND,
         "leave failed: the daemon holds no such membership of this process",
         "CMGroupExit (category 12, location \"2\"): RPC failed status(-7)"},
        {{"register", "g", "--member", "3"}, CMMSGTYPE_GROUPDEREGISTER, kStatusNotHolder,
         "deregister failed: the daemon does not take this process for the holder of the membership",
         "RPC failed status(-13)"},
        {{"nodes"}, CMMSGTYPE_NODENAMES, kStatusMalformed,
         "nodes failed: the daemon did not understand the request (does vorcmd run this tool's version?)",
         "respMsg->status(-1)"},
        {{"group", "g"}, CMMSGTYPE_GROUPINFO, -5, "group failed: the daemon refused the request with status -5",
         "respMsg->status(-5)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        // Only the row's own type of request is refused. The row that refuses the exit therefore
        // joins as usual, prints its event and fails only when it leaves.
        Start({{c.type, vt::Answer::Status(c.status)}});
        std::string out;
        EXPECT_EQ(Run(c.args, &out), 1);
        size_t first = out.find("vorcmctl: " + c.words);  // a join's events may come before
        ASSERT_NE(first, std::string::npos) << out;
        // The search for the record starts behind the reason, at the next indented line, so the
        // two must also come in this order.
        size_t second = out.find("\n  ", first);
        ASSERT_NE(second, std::string::npos) << out;
        EXPECT_NE(out.find(c.record, second), std::string::npos) << out;

        std::vector<std::string> json = c.args;
        json.insert(json.begin(), "--json");
        EXPECT_EQ(Run(json, &out), 1);
        // A join may print the object of its event first, so the failure is looked for by its
        // opening field and not taken from the start of the output.
        size_t failure = out.find("{\"error\"");
        ASSERT_NE(failure, std::string::npos) << out;
        std::optional<json::Value> v = json::Parse(out.substr(failure));
        ASSERT_TRUE(v.has_value()) << out;
        // A status that is null or no number is read as 0. No row expects 0, so a daemon status
        // that got lost in the output fails here.
        EXPECT_EQ(v->Find("daemon_status")->Int() ? *v->Find("daemon_status")->Int() : 0, c.status) << out;
        ASSERT_NE(v->Find("reason"), nullptr) << out;
        // Puts the text form together from the step and the reason and requires the same opening
        // words, so the two kinds of output cannot drift apart.
        EXPECT_NE(("vorcmctl: " + *v->Find("step")->String() + " failed: " + *v->Find("reason")->String())
                      .rfind("vorcmctl: " + c.words, 0),
                  std::string::npos)
            << out;
        EXPECT_NE(v->Find("message")->String(), nullptr) << out;
    }
}

// status exits as corosync-quorumtool -s does: 0 up and quorate, 2 not; 1
// for a failed request, 3 for a daemon that cannot be reached in time.
TEST_F(ToolAgainstAScript, StatusExitsWithTheStateOfThisNode)
{
    struct Case {
        const char *name;
        std::string object;  // the daemon's status, or "" for none
        // Used only where object is empty: broken JSON in one row and silence in the other.
        vt::Answer answer;
        std::vector<std::string> extra;
        int exit;
        std::string shown;
    } cases[] = {
        {"up and quorate", StatusObject(true, true), {}, {}, 0,
         "backend corosync, cluster c, this node 0 (n0, nodeid 1): up; quorate, votes 1 of 2, ring 1.1c\n"
         "quorum: 2 votes needed; flags Quorate\n"
         "engine: answering, last answer 120 ms ago; no state transfer; epoch 1.1c\n"
         "NODE  NODEID  NAME  STATE  REASON\n"
         "0     1       n0    up     -\n"
         "1     2       n1    down   its daemon is not running\n"},
        {"up without quorum", StatusObject(true, false), {}, {}, 2, "up; no quorum, votes 1 of 2"},
        {"not in the cluster", StatusObject(false, true), {}, {}, 2, "(n0, nodeid 1): not in the cluster; quorate"},
        {"a device's vote cast here",
         StatusObject(true, true, "{\"name\":\"Qdevice\",\"votes\":1,\"alive\":true,\"voting\":true}"), {}, {},
         0, "ring 1.1c, quorum device Qdevice (1 vote, cast here)\n"},
        {"a device's votes not cast here",
         StatusObject(true, false, "{\"name\":\"Qdevice\",\"votes\":2,\"alive\":true,\"voting\":false}"), {},
         {}, 2, "ring 1.1c, quorum device Qdevice (2 votes, not cast here)\n"},
        {"a device whose daemon does not run",
         StatusObject(true, false, "{\"name\":\"Qdevice\",\"votes\":1,\"alive\":false,\"voting\":false}"), {},
         {}, 2, "quorum device Qdevice (1 vote, its daemon here not running)\n"},
        {"no status", "", StatusReply("{\"up\":tru"), {}, 1,
         "vorcmctl: status failed: the daemon does not answer the status request (a vorcmd of another version?)\n"},
        {"silent", "", vt::Answer::Silence(), {"--timeout", "0.2"}, 3,
         "vorcmctl: the cluster manager at " + dir.path() + "/VorbexCMSocketK2 did not answer within 0.2 s\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start({{kAdminStatusType, c.object.empty() ? c.answer : StatusReply(c.object)}});
        std::vector<std::string> args = {"status"};
        // The extra words follow the command, as in status --timeout 0.2, which keeps the silent
        // row from waiting for the default bound.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string out;
        EXPECT_EQ(Run(args, &out), c.exit);
        EXPECT_NE(out.find(c.shown), std::string::npos) << out;
        args.insert(args.begin(), "--json");
        EXPECT_EQ(Run(args, &out), c.exit);
        if (!c.object.empty()) {
            EXPECT_EQ(out, c.object) << "as the daemon wrote it";
        } else {
            // Where the daemon gave no usable object the tool must write one of its own: failed
            // for the broken answer with status 1, unreachable for the silence with status 3.
            EXPECT_EQ(out.rfind(c.exit == 1 ? "{\"error\":\"failed\",\"step\":\"status\"" : "{\"error\":\"unreachable\"", 0),
                      0u)
                << out;
        }
    }
}

// --timeout bounds every command's wait on the daemon: the command ends
// with status 3, and leaves no pipe behind.
TEST_F(ToolAgainstAScript, ADaemonThatDoesNotAnswerInTimeEndsTheCommand)
{
    struct Case {
        uint16_t silent;
        std::vector<std::string> args;
    } cases[] = {
        {CMMSGTYPE_IDINFO, {"info"}},
        {CMMSGTYPE_NODENAMES, {"nodes"}},
        {CMMSGTYPE_GROUPJOIN, {"join", "g", "--member", "2"}},
        {CMMSGTYPE_GROUPINFO, {"join", "g", "--member", "2"}},  // the join's first reconfiguration
        {CMMSGTYPE_GROUPEXIT, {"join", "g", "--member", "2"}},  // after the join's line
        {CMMSGTYPE_MEMBERPUBLIC, {"public-data", "g", "1"}},
        {kAdminStatusType, {"status"}},
    };
    const std::string socket = dir.path() + "/VorbexCMSocketK2";
    for (const Case &c : cases) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(c.args[0] + (json ? " json" : " text") + ", silent to type " + std::to_string(c.silent));
            Start({{c.silent, vt::Answer::Silence()}});
            std::vector<std::string> args = Args(c.args);
            // Each insertion goes to the front, so the tool is called as --json --timeout 0.3
            // --rundir DIR followed by the command.
            args.insert(args.begin(), {"--timeout", "0.3"});
            if (json)
                args.insert(args.begin(), "--json");
            Tool tool(args);
            // The bounded wait turns a tool that ignores its time-out into a failure with -2,
            // where Wait would hang the whole test.
            EXPECT_EQ(tool.WaitBounded(), 3);
            // Asks for far more lines than the tool prints, so the reading goes on to the end of
            // file and out is complete for the checks below.
            tool.Lines(100);
            const std::string said = json ? "{\"error\":\"unreachable\",\"socket\":\"" + socket +
                                                "\",\"reason\":\"it did not answer within 0.3 s\"}\n"
                                          : "vorcmctl: the cluster manager at " + socket +
                                                " did not answer within 0.3 s\n";
            // When only the exit goes unanswered the join has already worked, so its event stands
            // before the message. In the other rows the message must be all there is.
            if (c.silent == CMMSGTYPE_GROUPEXIT) {
                EXPECT_NE(tool.out.find("reconfiguration"), std::string::npos) << tool.out;
            } else {
                EXPECT_EQ(tool.out, said);
            }
            // Compares the end of the output with the message. The min matters when the output is
            // the shorter one: the unsigned subtraction would wrap round, and substr would throw.
            EXPECT_EQ(tool.out.substr(tool.out.size() - std::min(tool.out.size(), said.size())), said);
            daemon.reset();
            // The tool and the daemon have both ended by now, so a pipe still in the folder would
            // be one that nobody is left to remove.
            EXPECT_EQ(Pipes(), std::vector<std::string>{});
        }
    }
}

// SIGINT and SIGTERM end a command at once, also while the library waits
// for a daemon that does not answer; an interrupted watch leaves within
// its bound, and a second signal ends that too.
TEST_F(ToolAgainstAScript, ASignalEndsTheCommandAtOnce)
{
    struct Case {
        uint16_t silent;
        std::vector<std::string> args;
        int signal;
    } cases[] = {
        {CMMSGTYPE_IDINFO, {"info"}, SIGTERM},
        {CMMSGTYPE_GROUPJOIN, {"join", "g", "--watch"}, SIGINT},
        {CMMSGTYPE_GROUPINFO, {"group", "g"}, SIGTERM},
        {kAdminStatusType, {"status"}, SIGINT},
        {kAdminStatusType, {"status", "--watch"}, SIGTERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Start({{c.silent, vt::Answer::Silence()}});
        Tool tool(Args(c.args));
        // The signal has to meet the tool while it waits for the daemon. Sent any earlier, it
        // could end the process before its handling is set up, and waitpid would report a signal
        // instead of an exit status.
        ASSERT_TRUE(Asked(c.silent));
        kill(tool.pid, c.signal);
        // 128 plus the signal's number is the convention of the shells: 130 for SIGINT, 143 for
        // SIGTERM.
        EXPECT_EQ(tool.WaitBounded(), 128 + c.signal);
        daemon.reset();
        EXPECT_EQ(Pipes(), std::vector<std::string>{});
    }

    // The watch's member leaves; a daemon that does not take the leave
    // gets its bound, or a second signal.
    for (int signals : {1, 2}) {
        SCOPED_TRACE(signals);
        // The join and its first event work as usual; only the request to leave goes unanswered.
        Start({{CMMSGTYPE_GROUPEXIT, vt::Answer::Silence()}});
        Tool member(Args({"join", "g", "--watch"}));
        ASSERT_EQ(member.Lines(2).size(), 2u) << member.out;
        kill(member.pid, SIGINT);
        // The second signal is meant for the leave, so it is held back until the daemon has read
        // that request. Two signals in quick succession could otherwise be taken together.
        ASSERT_TRUE(Asked(CMMSGTYPE_GROUPEXIT));
        if (signals == 2)
            kill(member.pid, SIGTERM);
        // With one signal the leave runs into its bound and the status is 3. With two it is 128 +
        // 2 = 130, the number of the first signal, although the second one was SIGTERM.
        EXPECT_EQ(member.WaitBounded(), signals == 1 ? 3 : 128 + SIGINT);
        member.Lines(100);
        if (signals == 1) {
            EXPECT_NE(member.out.find("did not answer the leave within 2 s\n"), std::string::npos) << member.out;
        }
    }
}

// Output that cannot be written is a failure, said on standard error; a
// join whose line could not be written still leaves its group.
TEST_F(EndToEnd, OutputThatCannotBeWrittenIsAFailure)
{
    ASSERT_TRUE(daemon->ready());
    // Member 6 stays for the whole test, so that the group and public-data commands have something
    // to print and fail for their output alone.
    Tool member(ToolArgs({"join", "grp", "--member", "6", "--public", "six", "--watch"}));
    ASSERT_EQ(member.Lines(2).size(), 2u);
    const std::vector<std::string> commands[] = {
        {"info"}, {"--json", "nodes"}, {"node-number", "beta"}, {"group", "grp"},
        {"public-data", "grp", "6"}, {"status", "--groups"}, {"--json", "status"},
        {"join", "other", "--count", "1"}, {"register", "grp", "--member", "1"}, {"--help"},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0] + " " + args.back());
        std::string out;
        int status = vt::RunProgram(VORCMCTL_PATH, ToolArgs(args), &out, [] {
            // Every write to /dev/full fails with ENOSPC, which gives the expected message its
            // text. Only standard output is moved there, so what the tool says on standard error
            // still reaches out.
            int full = open("/dev/full", O_WRONLY);
            if (full < 0 || dup2(full, STDOUT_FILENO) < 0)
                _exit(127);
        });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, "vorcmctl: cannot write to standard output: No space left on device\n");
    }
    std::string out;
    // The join of group other ran in the loop with its output broken. An empty member list shows
    // that the tool did not skip the leave on its way out.
    ASSERT_EQ(RunTool({"group", "other"}, &out), 0);
    EXPECT_EQ(out, "MEMBER  PUBLIC DATA (BYTES)\n") << "the join whose output failed left";
}

// Every line of a watch has its time, in JSON too.
TEST_F(EndToEnd, EveryWatchLineHasItsTime)
{
    ASSERT_TRUE(daemon->ready());
    auto timed = [&](const std::string &line) {
        std::optional<json::Value> v = json::Parse(line);
        // The checks stand in this order so that neither a line that does not parse, nor a missing
        // field, nor a value that is not a string is dereferenced below.
        if (!v || !v->Find("time") || !v->Find("time")->String())
            return false;
        const std::string &t = *v->Find("time")->String();
        // The form is YYYY-MM-DDTHH:MM:SS.mmmZ, 24 characters: a dash at 4, the T at 10, the point
        // before the milliseconds at 19 and the Z at 23.
        return t.size() == 24 && t[4] == '-' && t[10] == 'T' && t[19] == '.' && t[23] == 'Z';
    };
    Tool watch(ToolArgs({"--json", "status", "--watch"}));
    Tool member(ToolArgs({"--json", "join", "grp", "--member", "1", "--watch"}));
    std::vector<std::string> lines = watch.Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(timed(lines[0])) << lines[0];
    // The offset follows from the time in front: 9 characters for {"time":" and 24 for the value,
    // then a quotation mark and a comma, 35 in all. The state must come directly after it.
    EXPECT_EQ(lines[0].find("\"up\":true,\"nodes\":[{\"node\":0,\"name\":\"alpha\",\"state\":\"up\",\"reason\":null,"), 35u)
        << lines[0];
    lines = member.Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(timed(lines[0])) << lines[0];
    EXPECT_NE(lines[0].find(",\"group\":\"grp\",\"member\":1,\"event\":\"reconfiguration\",\"members\":[1]}"),
              std::string::npos)
        << lines[0];
    Tool plain(ToolArgs({"join", "grp", "--member", "2", "--count", "1"}));
    EXPECT_EQ(plain.Wait(), 0);
    lines = plain.Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "TIME          GROUP             MEMBER  EVENT            MEMBERS");
    // In text the time is HH:MM:SS.mmm, 12 characters, so the gap before the group's name begins
    // at 12. The colon at index 2 in the next check confirms that the hours come first.
    EXPECT_EQ(lines[1].find("  grp               2       reconfiguration  1 2"), 12u) << lines[1];
    EXPECT_EQ(lines[1][2], ':') << lines[1];
    kill(member.pid, SIGINT);
    kill(watch.pid, SIGINT);
    // An interrupted watch ends with 0 as long as the daemon still answers; the quorum test shows
    // the 3 it gives when the daemon is gone.
    EXPECT_EQ(member.Wait(), 0);
    EXPECT_EQ(watch.Wait(), 0);
}

// Without --timeout every command's wait still has a bound, the default.
TEST_F(ToolAgainstAScript, EveryCommandHasADefaultBound)
{
    Start({{CMMSGTYPE_GROUPINFO, vt::Answer::Silence()}, {kAdminStatusType, vt::Answer::Silence()}});
    const std::string said = "vorcmctl: the cluster manager at " + dir.path() +
                             "/VorbexCMSocketK2 did not answer within 30 s\n";
    // Both tools start before either is waited for, so their bounds of 30 s run side by side and
    // the test takes about half a minute, not a whole one.
    Tool group(Args({"group", "g"}));
    Tool status(Args({"status"}));
    for (Tool *tool : {&group, &status}) {
        int exit = -2;
        // WaitBounded gives up with -2 after 10 s, well before the default bound of 30 s, so it is
        // called again for up to about 60 s. A tool that never ends leaves -2, which fails the
        // check.
        for (auto until = std::chrono::steady_clock::now() + 60s; exit == -2 && std::chrono::steady_clock::now() < until;)
            exit = tool->WaitBounded();
        EXPECT_EQ(exit, 3);
        EXPECT_EQ(tool->Output(), said);
    }
}

// A member the cluster aborts is gone: the watch says so and ends with a
// status of its own, and no exit names the membership again.
TEST_F(ToolAgainstAScript, AnAbortedMemberEndsTheWatchWithoutLeaving)
{
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        // Nothing is scripted, so the join succeeds with the daemon's ordinary answers and the
        // abort below is the only unusual event.
        Start({});
        std::vector<std::string> args = Args({"join", "g", "--member", "2", "--watch"});
        if (json)
            args.insert(args.begin(), "--json");
        Tool member(args);
        ASSERT_EQ(member.Lines(json ? 1 : 2).size(), json ? 1u : 2u) << member.out;
        // The map names member 2, the tool's own number, so the event says that this very
        // membership is gone.
        ASSERT_TRUE(daemon->WriteEvent(0, vt::Event(CMGROUPEVENT_ABORT, vt::Map({2}))));
        // Status 4 sets an abort apart from a failed request, 1, an unreachable daemon, 3, and a
        // watch that was interrupted.
        EXPECT_EQ(member.WaitBounded(), 4);
        const std::string out = member.Output();
        EXPECT_NE(out.find(json ? "\"event\":\"abort\"" : "abort"), std::string::npos) << out;
        if (!json) {
            EXPECT_NE(out.find("vorcmctl: member 2 of group g was aborted"), std::string::npos) << out;
        }
        std::this_thread::sleep_for(300ms);  // what the tool sent on its way out has arrived
        for (const vt::Received &r : daemon->Requests())
            EXPECT_NE(r.header().type, CMMSGTYPE_GROUPEXIT) << "an exit for the aborted membership";
        daemon.reset();
        EXPECT_EQ(Pipes(), std::vector<std::string>{});
    }
}

// The daemon's history, oldest first, and its metrics in the text format
// (a label's quotation mark escaped).
TEST_F(EndToEnd, EventsAndMetricsTellWhatTheDaemonDid)
{
    ASSERT_TRUE(daemon->ready());
    // The quotation mark in the group's name tests the output forms: plain in the text of events,
    // escaped as a label in the metrics.
    Tool member(ToolArgs({"join", "q\"g", "--member", "1", "--watch"}));
    ASSERT_EQ(member.Lines(2).size(), 2u);
    std::string out;
    // This command registers member 3 and gives it up again before it ends. Together with the join
    // above that makes two joins and one leave, which the history and the counters below must both
    // show.
    ASSERT_EQ(RunTool({"register", "q\"g", "--member", "3"}, &out), 0) << out;
    ASSERT_EQ(RunTool({"events"}, &out), 0) << out;
    const std::string pid = std::to_string(member.pid);
    EXPECT_EQ(out.rfind("TIME          KIND   EVENT\n", 0), 0u) << out;
    EXPECT_NE(out.find("  join   group q\"g member 1 (node 1, pid " + pid + ") joined as member\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  leave  group q\"g member 3 (node 1, pid "), std::string::npos) << out;
    ASSERT_EQ(RunTool({"--json", "events", "--since", "60"}, &out), 0) << out;
    std::vector<std::string> kinds;
    // Cuts the output at its newlines, at being the start of the current line and end its newline,
    // so that each line is parsed as an object of its own.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        std::optional<json::Value> e = json::Parse(out.substr(at, end - at));
        ASSERT_TRUE(e && e->Find("time") && e->Find("kind")) << out;
        kinds.push_back(*e->Find("kind")->String());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"join", "join", "leave"})) << out;

    ASSERT_EQ(RunTool({"metrics"}, &out), 0) << out;
    // The group counts one member because the registration has already been given up. Fragments
    // that include the TYPE line also check that it stands directly above its value.
    for (const char *line : {"# TYPE vorcm_quorate gauge\nvorcm_quorate 1\n", "vorcm_nodes_up 3\n",
                             "vorcm_node_up{node=\"2\",name=\"gamma\"} 1\n", "vorcm_group_members{group=\"q\\\"g\"} 1\n",
                             "# TYPE vorcm_joins_total counter\nvorcm_joins_total 2\n", "vorcm_leaves_total 1\n",
                             "vorcm_refusals_total 0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    kill(member.pid, SIGINT);
    EXPECT_EQ(member.Wait(), 0);
    ASSERT_EQ(RunTool({"metrics"}, &out), 0) << out;
    // The interrupted member has left too, so the counter goes from 1 to 2.
    EXPECT_NE(out.find("vorcm_leaves_total 2\n"), std::string::npos) << out;
}
