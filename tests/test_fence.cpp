// The daemon's fence (tools/vorcmd/fence.h) on real processes: a member
// told ABORT that is still alive at the safety margin is killed, stopped or
// not, and one that ends in time is not; the watchdog's rule; and the run
// directory's record, by which a daemon ends what its predecessor left
// running.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tools/common/clock.h"
#include "tools/vorcmd/cluster.h"
#include "tools/vorcmd/fence.h"

namespace {

// A backend whose members are active or not, as the test says.
class StandingBackend : public Backend {
public:
    bool active = true;
    const char *Name() const override { return "test"; }
    bool OneNode() const override { return false; }
    bool Submit(const Operation &) override { return true; }
    int Fd() const override { return -1; }
    bool Dispatch() override { return true; }
    bool Ready() const override { return true; }
    bool Active() const override { return active; }
    BackendStatus Status() const override { return {}; }
    // The view's rule in short (its table is in test_view.cpp).
    FeedRule MayFeed(bool membersAlive, bool abortedAlive) override
    {
        if ((active && !abortedAlive) || !membersAlive)
            return {true, ""};
        return {false, "this node's members are suspended"};
    }
};

enum class Child { kIgnores, kStopped, kExitsSoon };

struct Member {
    std::shared_ptr<Process> process;
    int64_t abortedAt = 0;
    int status = 0;
    int64_t endedAfterMs = -1;
};

class FenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/vorcm-fence-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        cluster_.config.nodeNames = {"a"};
        cluster_.fencing.on = true;
        cluster_.fencing.safetyMarginMs = kMarginMs;
        cluster_.fencing.recordPath = MemberRecordPath(dir_);
        auto backend = std::make_unique<StandingBackend>();
        backend_ = backend.get();
        cluster_.backend = std::move(backend);
    }
    void TearDown() override
    {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    std::shared_ptr<Process> Start(Child kind)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            if (kind == Child::kStopped)
                raise(SIGSTOP);
            if (kind == Child::kExitsSoon) {
                usleep(kMarginMs * 1000 / 4);
                _exit(0);
            }
            for (;;)
                pause();
        }
        children_.push_back(pid);
        if (kind == Child::kStopped) {
            int status = 0;
            EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
            EXPECT_TRUE(WIFSTOPPED(status));
        }
        return std::make_shared<Process>(pid, getuid(), pidfd_open(pid, 0));
    }
    // Reaps a child, noting when it ended.
    void Reap(Member &m)
    {
        const pid_t pid = m.process->pid;
        if (waitpid(pid, &m.status, WNOHANG) == pid) {
            m.endedAfterMs = MonotonicMs() - m.abortedAt;
            children_.erase(std::find(children_.begin(), children_.end(), pid));
        }
    }
    // Steps the fence as the loop does until it waits for nothing.
    void RunFence(std::vector<Member> &members, int64_t forMs)
    {
        const int64_t until = MonotonicMs() + forMs;
        while (MonotonicMs() < until) {
            for (Member &m : members)
                if (m.endedAfterMs < 0)
                    Reap(m);
            StepFencing(cluster_, MonotonicMs());
            if (cluster_.fencing.fence.Empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (Member &m : members)
            if (m.endedAfterMs < 0)
                Reap(m);
    }
    std::string Record() const
    {
        std::ifstream in(cluster_.fencing.recordPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static constexpr uint32_t kMarginMs = 400;
    std::string dir_;
    Cluster cluster_;
    StandingBackend *backend_ = nullptr;
    std::vector<pid_t> children_;
};

TEST_F(FenceTest, AMemberAliveAtTheMarginIsKilledStoppedOrNotAndOneThatEndsInTimeIsNot)
{
    std::vector<Member> members;
    for (Child kind : {Child::kIgnores, Child::kStopped, Child::kExitsSoon}) {
        Member m;
        m.process = Start(kind);
        m.abortedAt = MonotonicMs();
        DoomMember(cluster_, *m.process, "g", static_cast<uint32_t>(members.size()));
        members.push_back(std::move(m));
    }
    // A second membership of the same process keeps its first time and is killed once.
    DoomMember(cluster_, *members[0].process, "h", 7);
    RunFence(members, 10 * kMarginMs);
    EXPECT_TRUE(cluster_.fencing.fence.Empty());
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(WIFSIGNALED(members[i].status) && WTERMSIG(members[i].status) == SIGKILL);
        EXPECT_GE(members[i].endedAfterMs, kMarginMs);  // never before its margin
    }
    EXPECT_TRUE(WIFEXITED(members[2].status) && WEXITSTATUS(members[2].status) == 0);
    EXPECT_EQ(cluster_.counters.kills, 2u);
    EXPECT_EQ(cluster_.fencing.fence.Kills(), 2u);
    size_t fences = 0;
    for (const HistoryEntry &h : cluster_.history.Entries()) {
        if (h.kind != HistoryKind::kFence)
            continue;
        fences++;
        EXPECT_TRUE(h.pid == members[0].process->pid || h.pid == members[1].process->pid);
        if (h.pid == members[0].process->pid) {
            EXPECT_EQ(h.what, "killed the process of group g member 0, group h member 7");
        }
    }
    EXPECT_EQ(fences, 2u);
}

TEST_F(FenceTest, TheWatchdogIsFedWhileMembersAreActiveOrNoneCanRun)
{
    std::shared_ptr<Process> p = Start(Child::kIgnores);
    cluster_.local[1].process = p;
    EXPECT_TRUE(MayFeed(cluster_).may);  // (a)
    backend_->active = false;
    FeedRule rule = MayFeed(cluster_);
    EXPECT_FALSE(rule.may);
    EXPECT_NE(rule.why.find("member pid " + std::to_string(p->pid) + " runs"), std::string::npos) << rule.why;
    // Aborted, it is no member any more, but it runs until it is killed.
    DoomMember(cluster_, *p, "g", 1);
    cluster_.local.clear();
    rule = MayFeed(cluster_);
    EXPECT_FALSE(rule.may);
    EXPECT_NE(rule.why.find("told ABORT, has not ended"), std::string::npos) << rule.why;
    // Back in a quorate view, (a) holds again, but not while the process told
    // ABORT runs: were the daemon to freeze before its kill, that feed would
    // outlast the others' wait for the ring that lost this node.
    backend_->active = true;
    EXPECT_FALSE(MayFeed(cluster_).may);
    backend_->active = false;
    std::vector<Member> members(1);
    members[0].process = p;
    RunFence(members, 10 * kMarginMs);
    EXPECT_TRUE(MayFeed(cluster_).may);  // (b)
}

TEST_F(FenceTest, TheNextDaemonEndsTheMembersItsPredecessorLeftRunning)
{
    std::shared_ptr<Process> kept = Start(Child::kIgnores);
    std::shared_ptr<Process> aborted = Start(Child::kIgnores);
    cluster_.local[1].process = kept;
    cluster_.local[2].process = aborted;
    StepFencing(cluster_, MonotonicMs());
    // Aborted, still running: listed until it is gone.
    DoomMember(cluster_, *aborted, "g", 2);
    cluster_.local.erase(2);
    StepFencing(cluster_, MonotonicMs());
    const std::string record = Record();
    for (pid_t pid : {kept->pid, aborted->pid})
        EXPECT_NE(record.find("\n" + std::to_string(pid) + " "), std::string::npos) << record;
    struct stat st;
    ASSERT_EQ(stat(cluster_.fencing.recordPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // The daemon dies here, its record left behind; the next one starts.
    ASSERT_TRUE(EndPredecessorMembers(cluster_.fencing.recordPath));
    for (const auto &p : {kept, aborted}) {
        int status = 0;
        ASSERT_EQ(waitpid(p->pid, &status, 0), p->pid);
        children_.erase(std::find(children_.begin(), children_.end(), p->pid));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    EXPECT_NE(stat(cluster_.fencing.recordPath.c_str(), &st), 0);  // done with
}

// What the record lists is killed: a record that does not name this very
// process (another start time, another boot) or that another user could
// have written kills nothing.
TEST_F(FenceTest, ARecordKillsOnlyTheProcessesItNamesAndOnlyIfTrusted)
{
    struct Case {
        const char *label;
        std::function<void(std::string &text, const std::string &path)> spoil;
        bool readable;
    };
    const Case cases[] = {
        {"AnotherStartTime", [](std::string &t, const std::string &) { t.insert(t.size() - 1, "9"); }, true},
        {"AnotherBoot", [](std::string &t, const std::string &) { t.replace(t.find("boot ") + 5, 1, "x"); }, true},
        {"WritableByOthers", [](std::string &, const std::string &p) { chmod(p.c_str(), 0666); }, true},
        {"NotARecord", [](std::string &t, const std::string &) { t = "1 2\n"; }, false},
    };
    std::shared_ptr<Process> p = Start(Child::kIgnores);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        cluster_.local.clear();
        MembersChanged(cluster_.fencing);  // written again, although it lists the same
        cluster_.fencing.recorded.clear();
        unlink(cluster_.fencing.recordPath.c_str());
        cluster_.local[1].process = p;
        StepFencing(cluster_, MonotonicMs());
        std::string text = Record();
        ASSERT_NE(text.find("\n" + std::to_string(p->pid) + " "), std::string::npos) << text;
        {
            std::ofstream out(cluster_.fencing.recordPath, std::ios::trunc);
            c.spoil(text, cluster_.fencing.recordPath);
            out << text;
        }
        c.spoil(text, cluster_.fencing.recordPath);  // a mode survives the rewrite
        EXPECT_EQ(EndPredecessorMembers(cluster_.fencing.recordPath), c.readable);
        EXPECT_FALSE(ProcessGone(p->pidfd));
    }
}

}  // namespace
