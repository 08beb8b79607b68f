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
#include <thread>

#include <gtest/gtest.h>

#include "rdbms/src/hdir/skgxn.h"
#include "tests/support/testdaemon.h"
#include "tests/support/testenv.h"
#include "tests/support/vorcmd_process.h"

using namespace std::chrono_literals;

namespace {

text *T(const char *s) { return reinterpret_cast<text *>(const_cast<char *>(s)); }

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
    explicit Tool(const std::vector<std::string> &args) { pid = vt::SpawnProgram(VORCMCTL_PATH, args, &fd); }
    ~Tool()
    {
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
        while (std::count(out.begin(), out.end(), '\n') < static_cast<long>(n) &&
               std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[1024];
                ssize_t got = read(fd, buf, sizeof buf);
                if (got <= 0)
                    break;
                out.append(buf, static_cast<size_t>(got));
            }
        }
        std::vector<std::string> lines;
        size_t start = 0, end;
        while ((end = out.find('\n', start)) != std::string::npos) {
            lines.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    // All it wrote, once it has ended.
    std::string Output()
    {
        Lines(SIZE_MAX);
        return out;
    }
    int Wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid = -1;
    int fd = -1;
    std::string out;
};

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd()
    {
        config = dir.path() + "/vorcm.conf";
        std::ofstream(config) << "ClusterName=e2e\nPublicNodeNames=alpha beta gamma\nHostName=BETA\n";
        daemon = std::make_unique<vt::VorcmdProcess>(dir.path(),
                                                     std::vector<std::string>{"--config", config});
        CMRunDirectory = dir.path().c_str();
    }
    ~EndToEnd() override { CMRunDirectory = nullptr; }

    void Open()
    {
        ASSERT_TRUE(daemon->ready());
        ASSERT_EQ(skgxncin(&ose, Ctx(), nullptr, nullptr, nullptr, 0), 1) << ose.otherinfo_slos;
    }
    skgxncx *Ctx() { return reinterpret_cast<skgxncx *>(&ctx); }
    skgxnghdl *Primary() { return reinterpret_cast<skgxnghdl *>(&primary); }
    // The next event on the primary handle within a few seconds.
    skgxnge NextEvent(bitvec *bits)
    {
        skgxnmap map{bits};
        for (int i = 0; i < 50; i++) {
            skgxnge e = skgxnpstat(&ose, Primary(), &map, 10, nullptr, 0);
            if (e != skgxngeNUL)
                return e;
        }
        return skgxngeNUL;
    }
    std::vector<std::string> ToolArgs(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--rundir", dir.path()});
        return args;
    }
    int RunTool(const std::vector<std::string> &args, std::string *out)
    {
        return vt::RunProgram(VORCMCTL_PATH, ToolArgs(args), out);
    }

    vt::RunDir dir;
    std::string config;
    std::unique_ptr<vt::VorcmdProcess> daemon;
    IMPLCONTEXT ctx{};
    IMPLGRPHANDLE primary{}, secondary{};
    slos ose{};
};

}  // namespace

TEST_F(EndToEnd, EveryRequestTypeThroughTheHostsEntryPoints)
{
    Open();
    ub4 me = 99;
    ASSERT_EQ(skgxnqcnum(&ose, Ctx(), &me, nullptr, 0), 1);
    EXPECT_EQ(me, 1u) << "HostName names the second configured node";
    EXPECT_STREQ(reinterpret_cast<char *>(CMDllInfo.clusterName), "e2e");
    EXPECT_EQ(skgxnqat(&ose, Ctx(), skgxnatrMCS, nullptr, 0), 3);
    const char *names[] = {"alpha", "beta", "gamma"};
    for (ub4 n = 0; n < 3; n++) {
        text name[16];
        size_t length = 0;
        ASSERT_EQ(skgxnqname(&ose, Ctx(), n, name, sizeof name, &length, nullptr, 0), 1);
        EXPECT_STREQ(reinterpret_cast<char *>(name), names[n]);
        EXPECT_EQ(length, strlen(names[n]) + 1);
    }
    ub4 nodes[3];
    size_t active = 0;
    ASSERT_EQ(skgxnqvnds(&ose, Ctx(), nodes, 3, &active, nullptr, 0), 1);
    EXPECT_EQ(active, 3u);
    ub4 found = 0;
    ASSERT_EQ(skgxnqanum(&ose, Ctx(), T("GAMMA"), &found, nullptr, 0), 1);
    EXPECT_EQ(found, 2u);

    ub4 member = 4;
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
    ASSERT_EQ(skgxnpbdata(&ose, Ctx(), T("db"), 4, data, sizeof data, &len, nullptr, 0), 1);
    EXPECT_EQ(std::string(data, len), "open");
    ASSERT_EQ(skgxnprdata(&ose, Primary(), 4, data, sizeof data, &len, nullptr, 0), 1);
    EXPECT_EQ(std::string(data, len), "secret");
    EXPECT_EQ(skgxnpbdata(&ose, Ctx(), T("db"), 5, data, sizeof data, &len, nullptr, 0), 0);
    EXPECT_EQ(ose.category_slos, CMERRCAT_NOTFOUND);

    ub4 taken = 4;
    IMPLGRPHANDLE other{};
    EXPECT_EQ(skgxnreg(&ose, Ctx(), T("db"), &taken, nullptr, 0, nullptr, 0,
                       reinterpret_cast<skgxnghdl *>(&other), nullptr, 0),
              0);
    EXPECT_EQ(ose.category_slos, CMERRCAT_INUSE);

    auto sh = reinterpret_cast<skgxnshdl *>(&secondary);
    ASSERT_EQ(skgxnsrg(&ose, Ctx(), T("db"), 9, sh, nullptr, 0), 1);
    ASSERT_EQ(skgxnsdr(&ose, sh, nullptr, 0), 1);
    ASSERT_EQ(skgxndrg(&ose, Primary(), nullptr, 0), 1);
    memset(bits, 0xff, sizeof bits);
    ASSERT_EQ(skgxnqgrp(&ose, Ctx(), T("db"), &map, nullptr, 0), 1);
    EXPECT_EQ(Members(bits), "");
    EXPECT_EQ(skgxncdel(&ose, Ctx(), nullptr, 0), 1);
}

TEST_F(EndToEnd, AMembersJoinExitAndDeathReachTheOthers)
{
    Open();
    ub4 member = 1;
    ASSERT_EQ(skgxnreg(&ose, Ctx(), T("demo"), &member, nullptr, 0, nullptr, 0, Primary(), nullptr, 0),
              1);
    bitvec bits[8] = {};

    // A second member in a process of its own joins, sees its join, and leaves.
    {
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
    kill(killed.pid, SIGKILL);
    killed.Wait();
    EXPECT_EQ(NextEvent(bits), skgxngeRCFG);
    EXPECT_EQ(Members(bits), "1");
    ASSERT_EQ(skgxndrg(&ose, Primary(), nullptr, 0), 1);
}

TEST_F(EndToEnd, ADaemonRestartIsSurvivedByTheNextExchange)
{
    Open();
    ub4 nodes[3];
    size_t active = 0;
    ASSERT_EQ(skgxnqvnds(&ose, Ctx(), nodes, 3, &active, nullptr, 0), 1);
    daemon->Stop();
    daemon = std::make_unique<vt::VorcmdProcess>(dir.path(), std::vector<std::string>{"--config", config});
    ASSERT_TRUE(daemon->ready());
    // The old connection is gone: one exchange finds that out and closes it,
    // the next one connects to the new daemon.
    EXPECT_EQ(skgxnqvnds(&ose, Ctx(), nodes, 3, &active, nullptr, 0), 0);
    EXPECT_STREQ(ose.otherinfo_slos, "RPC failed status(1) respMsg->status(0)");
    EXPECT_EQ(skgxnqvnds(&ose, Ctx(), nodes, 3, &active, nullptr, 0), 1);
    EXPECT_EQ(active, 3u);
    EXPECT_EQ(skgxncdel(&ose, Ctx(), nullptr, 0), 1);
}

TEST_F(EndToEnd, AMalformedClientLeavesTheOthersServed)
{
    Open();
    {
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

TEST_F(EndToEnd, EveryToolCommandAgainstTheDaemon)
{
    ASSERT_TRUE(daemon->ready());
    std::string out;
    ASSERT_EQ(RunTool({"info"}, &out), 0) << out;
    EXPECT_NE(out.find("cluster        e2e"), std::string::npos) << out;
    EXPECT_NE(out.find("node           1 (beta)"), std::string::npos) << out;
    ASSERT_EQ(RunTool({"--json", "info"}, &out), 0);
    EXPECT_EQ(out, "{\"cluster\":\"e2e\",\"node\":1,\"node_name\":\"beta\",\"max_nodes\":3,"
                   "\"max_members\":64,\"max_node_name\":5,\"version\":\"2.1\","
                   "\"vendor\":\"Vorbex K2 Reference CM\"}\n");
    ASSERT_EQ(RunTool({"nodes"}, &out), 0);
    EXPECT_EQ(out, "NODE  NAME\n0     alpha\n1     beta\n2     gamma\n");
    ASSERT_EQ(RunTool({"node-number", "GaMmA"}, &out), 0);
    EXPECT_EQ(out, "NODE  NAME\n2     gamma\n");
    EXPECT_EQ(RunTool({"node-number", "delta"}, &out), 1);
    EXPECT_NE(out.find("skgxnqanum (category 7, location \"skgxnqanum3\")"), std::string::npos) << out;

    Tool member(ToolArgs({"join", "grp", "--member", "6", "--public", "six", "--watch"}));
    ASSERT_EQ(member.Lines(2).size(), 2u);
    ASSERT_EQ(RunTool({"group", "grp"}, &out), 0);
    EXPECT_EQ(out, "MEMBER  PUBLIC DATA (BYTES)\n6       3\n");
    ASSERT_EQ(RunTool({"--json", "group", "grp"}, &out), 0);
    EXPECT_EQ(out, "{\"group\":\"grp\",\"members\":[{\"member\":6,\"public_data_size\":3}]}\n");
    ASSERT_EQ(RunTool({"public-data", "grp", "6"}, &out), 0);
    EXPECT_EQ(out, "six");
    ASSERT_EQ(RunTool({"register", "grp", "--member", "9"}, &out), 0);
    EXPECT_NE(out.find("grp    9       secondary"), std::string::npos) << out;
    EXPECT_EQ(RunTool({"public-data", "grp", "7"}, &out), 1);
    EXPECT_NE(out.find("member(7) not found"), std::string::npos) << out;
    kill(member.pid, SIGINT);
    EXPECT_EQ(member.Wait(), 0) << "an interrupted watch leaves the group cleanly";
    ASSERT_EQ(RunTool({"group", "grp"}, &out), 0);
    EXPECT_EQ(out, "MEMBER  PUBLIC DATA (BYTES)\n");

    // Values the daemon would refuse are refused before anything is sent.
    const std::string longest(127, 'n'), tooLong(128, 'n');
    ASSERT_EQ(RunTool({"group", longest}, &out), 0) << out;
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
    };
    for (const Usage &u : usages) {
        SCOPED_TRACE(u.hint);
        EXPECT_EQ(RunTool(u.args, &out), 2);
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
    EXPECT_EQ(out, "backend local, cluster e2e, this node 1 (beta): up; quorate, votes 3 of 3\n"
                   "NODE  NAME   STATE\n0     alpha  up\n1     beta   up\n2     gamma  up\n");
    Tool member(ToolArgs({"join", "grp", "--member", "6", "--public", "six", "--private",
                          "hush-hush", "--watch"}));
    ASSERT_EQ(member.Lines(2).size(), 2u);
    ASSERT_EQ(RunTool({"--json", "status", "--groups"}, &out), 0) << out;
    EXPECT_NE(out.find("\"groups\":[{\"name\":\"grp\",\"id\":1,\"primaries\":[{\"number\":6,"
                       "\"node\":1,\"pid\":" + std::to_string(member.pid) +
                       ",\"private_size\":9,\"public\":\"736978\"}],\"secondaries\":[]}]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"invariants\":\"hold\""), std::string::npos) << out;
    EXPECT_EQ(out.find("token"), std::string::npos) << out;
    EXPECT_EQ(out.find("hush"), std::string::npos) << out;
    EXPECT_EQ(out.find("687573682d68757368"), std::string::npos) << out;  // its hex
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
        ASSERT_EQ(member.Lines(json ? 1 : 2).size(), json ? 1u : 2u);
        daemon->Stop();
        EXPECT_EQ(member.Wait(), 1) << member.out;
        std::vector<std::string> lines = member.Lines(json ? 3 : 4);
        std::string failures;
        for (const std::string &l : lines)
            failures += l + "\n";
        if (json) {
            EXPECT_NE(failures.find("{\"error\":\"failed\",\"step\":\"watch\""), std::string::npos) << failures;
            EXPECT_NE(failures.find("{\"error\":\"failed\",\"step\":\"leave\",\"category\":12,"
                                    "\"operation\":\"CMGroupExit\",\"location\":\"2\","
                                    "\"message\":\"RPC failed status(1)\",\"os_error\":0}"),
                      std::string::npos)
                << failures;
        } else {
            EXPECT_NE(failures.find("vorcmctl: watch failed"), std::string::npos) << failures;
            EXPECT_NE(failures.find("vorcmctl: leave failed"), std::string::npos) << failures;
        }
        std::string all = member.Output();
        EXPECT_EQ(all.find("Sanitizer"), std::string::npos) << all;
        daemon = std::make_unique<vt::VorcmdProcess>(dir.path(), std::vector<std::string>{"--config", config});
    }

    // A join the daemon accepted whose first event is not the reconfiguration.
    vt::RunDir other;
    vt::DaemonConfig quiet;
    quiet.reconfigOnJoin = false;
    vt::TestDaemon scripted(other.path(), quiet);
    Tool joining({"--rundir", other.path(), "join", "g", "--member", "5"});
    auto until = std::chrono::steady_clock::now() + 10s;
    while (scripted.PipePath(0).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(scripted.WriteEvent(0, vt::Event(CMGROUPEVENT_SUSPEND, vt::Map({5}))));
    EXPECT_EQ(joining.Wait(), 1) << joining.out;
    EXPECT_NE(joining.Lines(1).front().find("vorcmctl: join failed"), std::string::npos) << joining.out;
}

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
         "{\"error\":\"unreachable\",\"socket\":\"" + socket + "\",\"message\":\"nothing listens there\"}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rundir);
        std::vector<std::string> args = {"--rundir", c.rundir, "info"};
        if (c.json)
            args.insert(args.begin(), "--json");
        std::string out;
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
        std::thread closer([&] {
            while (!stop)
                if (COMMPORT c = ConnectCommPort(lp))
                    CloseCommPort(c);
        });
        std::string out;
        EXPECT_EQ(RunTool({"info"}, &out), 3);
        EXPECT_EQ(out, "vorcmctl: cannot reach the cluster manager at " + socket +
                           ": it accepts connections but does not answer as a cluster manager " + hint + "\n");
        stop = true;
        CloseCommPort(OpenCommPort(path.data()));  // ends the closer's wait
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
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    int result = vt::AsNobody([&] {
        std::string out;
        int status = vt::RunProgram(VORCMCTL_PATH, ToolArgs({"info"}), &out);
        bool named = out == "vorcmctl: cannot reach the cluster manager at " + socket +
                                ": permission was refused " + hint + "\n";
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
    EXPECT_EQ(out, "{\"error\":\"failed\",\"step\":\"node-number\",\"category\":7,"
                   "\"operation\":\"skgxnqanum\",\"location\":\"skgxnqanum3\","
                   "\"message\":\"no node is named q\\\"b\\\\n\\n\\u0001\\ufffd\xc3\xa9\",\"os_error\":0}\n");
    EXPECT_EQ(RunTool({"public-data", "--json", "grp", "64"}, &out), 2);
    EXPECT_EQ(out, "{\"error\":\"usage\",\"command\":\"public-data\","
                   "\"message\":\"member numbers run from 0 to 63\"}\n");
    EXPECT_EQ(RunTool({"--json", "frobnicate"}, &out), 2);
    EXPECT_EQ(out, "{\"error\":\"usage\",\"command\":null,\"message\":\"unknown command 'frobnicate'\"}\n");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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
    return vt::RunProgram(VORCMCTL_PATH, args, out, [limit] {
        struct rlimit rl{limit, limit};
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
        std::ofstream f(big);
    }
    ASSERT_EQ(truncate(big.c_str(), 512 << 20), 0);
    std::string out;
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
    EXPECT_NE(out.find("\"quorum\":{\"quorate\":true,\"votes\":3,\"expected\":3}"),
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
    EXPECT_NE(lines[1].find("daemon: cannot connect"), std::string::npos) << lines[1];
    kill(watch.pid, SIGINT);
    EXPECT_EQ(watch.Wait(), 1) << "interrupted while the daemon is gone: not healthy";
}
