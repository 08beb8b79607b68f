// Load and death: many host processes join, leave and are killed (SIGKILL)
// at random for a few seconds against the real daemon. Afterwards every
// group is empty, no pipe file is left, and the daemon holds as many
// descriptors as before.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/bounded_run.h"
#include "tests/support/testenv.h"
#include "tests/support/vorcmd_process.h"

using namespace std::chrono_literals;

namespace {

// Keeps 50 slots filled with short-lived host processes and then checks that the daemon has
// returned to its state before the load. Each pass of the main loop drains a child's output, reaps
// it if it has ended, refills an empty slot, or kills a running child at random. The descriptor
// baseline must be taken before the first child starts. After the load, conditions that depend on
// the daemon's own clean-up are polled.
constexpr int kProcesses = 50;
constexpr auto kLoadTime = 4s;
const char *const kGroups[] = {"load-a", "load-b", "load-c"};

// One slot. A pid of -1 means empty, fd is the read end of the child's output, and killed
// separates a kill sent by the test from an unexpected one.
struct Child {
    pid_t pid = -1;
    int fd = -1;
    bool killed = false;
};

// Asks the daemon directly over the wire. A failed exchange gives UINT32_MAX, so it cannot pass
// for an empty group.
uint32_t MembersOf(const vt::VorcmdProcess &daemon, const char *group)
{
    vt::WireConnection c(daemon.socketPath());
    GROUPINFO in{};
    strncpy(in.groupName, group, sizeof in.groupName - 1);
    vt::Bytes reply = c.Exchange(vt::Message(CMMSGTYPE_GROUPINFO, 1, 1, 1, 0, vt::AsBytes(in)));
    if (reply.empty() || vt::HeaderOf(reply).status < 0)
        return UINT32_MAX;
    return vt::PayloadOf<GROUPINFO>(reply).memberCount;
}

// Polls every 20 ms, with a last check after the deadline so that a change during the final sleep
// still counts.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

TEST(LoadAndDeath, ProcessesJoinLeaveAndDieWithoutTrace)
{
    vt::RunDir dir;
    vt::VorcmdProcess daemon(dir.path());
    ASSERT_TRUE(daemon.ready());
    // Once the start-up's probe connection is gone.
    std::this_thread::sleep_for(300ms);
    const int baseline = vt::DescriptorsOf(daemon.pid());
    ASSERT_GT(baseline, 0);

    std::mt19937 random(12345);
    std::vector<Child> children(kProcesses);
    std::map<std::string, int> outcomes;  // how the children ended
    auto reap = [&](Child &c, bool block) {
        int status = 0;
        pid_t got = waitpid(c.pid, &status, block ? 0 : WNOHANG);
        if (got != c.pid)
            return;
        char buf[4096];
        while (read(c.fd, buf, sizeof buf) > 0)
            ;
        close(c.fd);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && c.killed)
            outcomes["killed"]++;
        else if (WIFEXITED(status) && WEXITSTATUS(status) <= 1)
            outcomes[WEXITSTATUS(status) == 0 ? "succeeded" : "failed cleanly"]++;
        else
            ADD_FAILURE() << "a host process ended with status " << status;
        c = Child();
    };
    const auto end = std::chrono::steady_clock::now() + kLoadTime;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < kProcesses; i++) {
            Child &c = children[static_cast<size_t>(i)];
            if (c.pid > 0) {
                char buf[4096];
                while (read(c.fd, buf, sizeof buf) > 0)  // keep its output from filling the pipe
                    ;
                reap(c, false);
            }
            if (c.pid < 0) {
                // Slots 24 apart share a group and a member number, so that joins
                // also meet members in use.
                std::string member = std::to_string(i % 24), hold = std::to_string(random() % 150);
                c.pid = vt::SpawnWith(FAULT_DRIVER_PATH, {dir.path(), member, kGroups[i % 3], hold},
                                      {}, &c.fd);
                ASSERT_GT(c.pid, 0);
                fcntl(c.fd, F_SETFL, O_NONBLOCK);
            } else if (!c.killed && random() % 40 == 0) {
                kill(c.pid, SIGKILL);
                c.killed = true;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    for (Child &c : children)
        if (c.pid > 0)
            reap(c, true);
    for (const auto &[outcome, count] : outcomes)
        printf("load: %d host processes %s\n", count, outcome.c_str());
    EXPECT_GT(outcomes["killed"], 0);
    EXPECT_GT(outcomes["succeeded"], 0);

    for (const char *group : kGroups)
        EXPECT_TRUE(Eventually([&] { return MembersOf(daemon, group) == 0; }))
            << group << " keeps " << MembersOf(daemon, group) << " members";
    EXPECT_TRUE(Eventually([&] { return vt::DescriptorsOf(daemon.pid()) == baseline; }))
        << "the daemon holds " << vt::DescriptorsOf(daemon.pid()) << " descriptors, " << baseline
        << " before";
    // The pipes of processes killed before their join went out go with the
    // daemon's sweep of the run directory, a slice at a time.
    EXPECT_TRUE(Eventually([&] { return vt::FilesWithPrefix(dir.path(), CM_GROUP_EVENT_NAME).empty(); }))
        << "left: " << vt::FilesWithPrefix(dir.path(), CM_GROUP_EVENT_NAME).size() << " pipes";
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

}  // namespace
