// The daemon's watchdog device handling (tools/vorcmd/watchdog.h) on the
// tests' stand-in device (support/watchdog_standin.cpp, preloaded by ctest):
// what it asks of the device, what it refuses, and when it feeds. The card's
// log says what the device saw.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tools/common/clock.h"
#include "tools/vorcmd/watchdog.h"

namespace {

class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/vorcm-watchdog-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/watchdog";
        setenv("VORCM_WATCHDOG_STANDIN", path_.c_str(), 1);
        // Tests may share a process, so a step or a missing magic set by an earlier test would
        // otherwise carry over into this one.
        unsetenv("VORCM_WATCHDOG_STEP");
        unsetenv("VORCM_WATCHDOG_NO_MAGIC");
        unsetenv("VORCM_WATCHDOG_RESET");
    }
    void TearDown() override
    {
        // A card a test left armed would kill the test's process.
        if (Log().find("watchdog-gone") == std::string::npos && Log().find("watchdog-reset") == std::string::npos) {
            // Arming takes the device over whatever state it was left in, and the Disarm after it
            // ends the card. A test that never opened the device has an empty log and passes
            // through here too, which does no harm.
            Watchdog w([] { return FeedRule{true, ""}; });
            std::string why;
            if (w.Arm(Settings(60000), MonotonicMs(), &why))
                w.Disarm(&why);
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    // With these defaults the margin must exceed 1000 + 500 = 1500 ms. A test that wants a shorter
    // one has to pass its own grace and safety margin.
    WatchdogSettings Settings(uint32_t marginMs, uint32_t graceMs = 1000, uint32_t safetyMs = 500,
                              uint32_t syncMs = 0) const
    {
        return {path_, marginMs, graceMs, safetyMs, syncMs};
    }
    std::string Log() const
    {
        // A log that does not exist yet reads as an empty string. The refusals that must not open
        // the device rely on this.
        std::ifstream in(path_ + ".log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The card writes from a process of its own.
    bool LogSoon(const std::string &what) const
    {
        // Waits 200 times 10 ms, about two seconds, before giving up.
        for (int i = 0; i < 200; i++) {
            if (Log().find(what) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    static size_t Count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    std::string dir_, path_;
};

TEST_F(WatchdogTest, ArmsWithTheMarginInWholeSecondsAndDisarmsByTheMagic)
{
    Watchdog w([] { return FeedRule{true, ""}; });
    std::string why;
    // 2500 ms is not a whole number of seconds, so 3 s is asked of the device.
    ASSERT_TRUE(w.Arm(Settings(2500), 1000, &why)) << why;
    EXPECT_EQ(w.TimeoutS(), 3u);
    WatchdogStatus s = w.Status(1000);
    EXPECT_TRUE(s.armed);
    EXPECT_EQ(s.identity, "vorcm stand-in");
    EXPECT_EQ(s.lastFeedAgeMs, 0);  // setting the timeout fed it
    ASSERT_TRUE(w.Disarm(&why)) << why;
    EXPECT_FALSE(w.Status(1000).armed);
    // The last line must be there before the log is copied, since the card may still be writing
    // when Disarm returns.
    ASSERT_TRUE(LogSoon("watchdog-gone")) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("watchdog-open armed-already=0"), std::string::npos) << log;
    EXPECT_NE(log.find("watchdog-timeout asked=3 set=3"), std::string::npos) << log;
    EXPECT_NE(log.find("watchdog-close disarmed=1"), std::string::npos) << log;
}

struct Refusal {
    const char *label;
    const char *step;  // the device's granularity; null: 1 s
    bool noMagic;
    uint32_t marginMs, graceMs, safetyMs;
    const char *says;
    bool opened;  // the device was opened, and is disarmed again
    // Last and with a default, so that the rows without a sync can leave it out.
    uint32_t syncMs = 0;
};

// GoogleTest finds this by the argument's type and prints the label for a failing row instead of
// the struct's raw bytes.
void PrintTo(const Refusal &r, std::ostream *os)
{
    *os << r.label;
}

class WatchdogRefusal : public WatchdogTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WatchdogRefusal, NamesTheSettingAndLeavesTheDeviceStopped)
{
    const Refusal &r = GetParam();
    // Both variables must be in place before Arm opens the device. SetUp clears them again for the
    // next row.
    if (r.step != nullptr)
        setenv("VORCM_WATCHDOG_STEP", r.step, 1);
    if (r.noMagic)
        setenv("VORCM_WATCHDOG_NO_MAGIC", "1", 1);
    Watchdog w([] { return FeedRule{true, ""}; });
    std::string why;
    EXPECT_FALSE(w.Arm(Settings(r.marginMs, r.graceMs, r.safetyMs, r.syncMs), 0, &why));
    EXPECT_NE(why.find(r.says), std::string::npos) << why;
    EXPECT_FALSE(w.Armed());
    // Where the device was opened, the card's end has to be awaited. Where it was not, there must
    // be no log at all, so it can be read at once.
    if (r.opened)
        EXPECT_TRUE(LogSoon("watchdog-gone")) << Log();
    else
        EXPECT_EQ(Log(), "");
}

// The first row sits exactly on its limit, 1000 + 500 = 1500, so being equal is not enough. In the
// second, 9000 is above both 1500 and the sync's 8800 and is still refused, so the sync is not
// compared alone. With a step of 4 s, 5 s becomes 8 s, which is why 8000 is the margin suggested.
const Refusal kRefusals[] = {
    {"MarginNotAboveGraceAndSafety", nullptr, false, 1500, 1000, 500,
     "WatchdogTimerMargin (1500 ms) must be above the grace (--grace-ms, 1000 ms) plus WatchdogSafetyMargin (500 ms)",
     false},
    // Corosync's defaults: four detections of 2.2 s.
    {"MarginNotAboveTheLongestSync", nullptr, false, 9000, 1000, 500,
     "WatchdogTimerMargin (9000 ms) must be above the longest sync of a quorate ring that holds the abort of a "
     "silent corosync's members back (8800 ms",
     false, 8800},
    {"RoundedPastTheMargin", "4", false, 5000, 1000, 500,
     "rounds a timeout of 5 s up to 8 s, past what WatchdogTimerMargin (5000 ms) allows", true},
    {"RoundingNamesTheMarginThatFits", "4", false, 5000, 1000, 500, "set WatchdogTimerMargin to 8000", true},
    {"StopsAtEveryClose", nullptr, true, 5000, 1000, 500, "stops whenever it is closed", true},
};

// The label becomes part of the test's name, so it must be unique and hold letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Settings, WatchdogRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto &test) { return std::string(test.param.label); });

TEST_F(WatchdogTest, RoundingThatStaysWithinTheMarginIsTaken)
{
    setenv("VORCM_WATCHDOG_STEP", "4", 1);
    Watchdog w([] { return FeedRule{true, ""}; });
    std::string why;
    // 7500 ms is 8 s in whole seconds, already a multiple of the 4 s step. The device adds
    // nothing, and 8 s is accepted although it is 500 ms above the margin.
    ASSERT_TRUE(w.Arm(Settings(7500), 0, &why)) << why;
    EXPECT_EQ(w.TimeoutS(), 8u);
    EXPECT_TRUE(w.Disarm(&why));
}

TEST_F(WatchdogTest, AMissingOrBusyDeviceIsRefusedWithWhy)
{
    Watchdog missing([] { return FeedRule{true, ""}; });
    std::string why;
    WatchdogSettings elsewhere = Settings(5000);
    elsewhere.path = dir_ + "/none";
    EXPECT_FALSE(missing.Arm(elsewhere, 0, &why));
    EXPECT_NE(why.find("cannot open the watchdog device " + elsewhere.path + " (--watchdog): No such file"),
              std::string::npos)
        << why;

    // This one has to stay armed while the second tries, since the device takes one opener at a
    // time.
    Watchdog first([] { return FeedRule{true, ""}; });
    ASSERT_TRUE(first.Arm(Settings(5000), 0, &why)) << why;
    Watchdog second([] { return FeedRule{true, ""}; });
    EXPECT_FALSE(second.Arm(Settings(5000), 0, &why));
    EXPECT_NE(why.find("it is busy"), std::string::npos) << why;
    EXPECT_NE(why.find("RuntimeWatchdogSec="), std::string::npos) << why;
    EXPECT_TRUE(first.Disarm(&why)) << why;
}

TEST_F(WatchdogTest, FeedsOnlyWhenTheRuleSaysSoAndNotTooOften)
{
    FeedRule rule{false, "the members are suspended"};
    // The rule is captured by reference, so the assignment further down changes what the next Step
    // sees.
    Watchdog w([&rule] { return rule; });
    std::string why;
    ASSERT_TRUE(w.Arm(Settings(4000), 0, &why)) << why;
    EXPECT_EQ(w.NextStepAt(), 1000);  // a quarter of the timeout
    w.Step(500);
    WatchdogStatus s = w.Status(600);
    EXPECT_FALSE(s.fed);
    EXPECT_EQ(s.notFedBecause, "the members are suspended");
    EXPECT_EQ(s.lastFeedAgeMs, 600);
    // A refused step still moves the schedule: 500 plus a quarter of 4000 is 1500.
    EXPECT_EQ(w.NextStepAt(), 1500);
    rule = {true, ""};
    w.Step(700);
    w.Step(700 + Watchdog::kMinFeedIntervalMs - 1);  // too soon
    w.Step(700 + Watchdog::kMinFeedIntervalMs);
    s = w.Status(900);
    EXPECT_TRUE(s.fed);
    EXPECT_EQ(s.notFedBecause, "");
    // The age tells which step fed last. Had the early one fed, the step 1 ms later would have
    // been too soon in turn, and the age would be 1 ms more.
    EXPECT_EQ(s.lastFeedAgeMs, 900 - 700 - Watchdog::kMinFeedIntervalMs);
    ASSERT_TRUE(w.Disarm(&why)) << why;
    ASSERT_TRUE(LogSoon("watchdog-gone"));
    EXPECT_EQ(Count(Log(), "watchdog-feed"), 3u) << Log();  // two, and the magic
}

// An opener that ends without the magic leaves the device armed, and the
// next open does not feed it: only setting the timeout does.
TEST_F(WatchdogTest, ADaemonThatEndsLeavesItArmedAndItsSuccessorDoesNotFeedByOpening)
{
    const pid_t child = fork();
    if (child == 0) {
        Watchdog w([] { return FeedRule{true, ""}; });
        std::string why;
        // _exit skips the destructor of w, so the kernel closes the device without the magic, as
        // when a daemon dies. It also keeps the child from running the rest of the tests.
        _exit(w.Arm(Settings(60000), 0, &why) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(LogSoon("watchdog-close disarmed=0")) << Log();
    // The bare device is used because Watchdog's Arm would set the timeout and so feed it, hiding
    // what the open alone does.
    WatchdogDevice d;
    std::string why;
    ASSERT_TRUE(d.Open(path_, &why)) << why;
    ASSERT_TRUE(LogSoon("watchdog-open armed-already=1")) << Log();
    uint32_t timeout = 0;
    EXPECT_TRUE(d.GetTimeout(&timeout, &why));
    // The child's 60 s, still in force after its end.
    EXPECT_EQ(timeout, 60u);
    EXPECT_TRUE(d.Disarm(&why));
    ASSERT_TRUE(LogSoon("watchdog-gone")) << Log();
    EXPECT_EQ(Count(Log(), "watchdog-feed"), 1u) << Log();  // the magic alone
}

// Unfed, the device fires a timeout after its last feed: the stand-in then
// kills its opener, as a reset would.
TEST_F(WatchdogTest, UnfedItFiresAfterTheTimeout)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        Watchdog w([] { return FeedRule{false, "never"}; });
        std::string why;
        // Grace 0 and safety 100 allow a margin of one second, which the defaults would refuse.
        // The clock is the real one here, because the device counts real time.
        const char ok = w.Arm(Settings(1000, 0, 100), MonotonicMs(), &why) ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        w.Step(MonotonicMs());
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that dies before writing makes the read return 0
    // instead of blocking for good.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    // Taken after the child has armed, so the wait measured can come out a little under the full
    // 1000 ms. The bound of 900 below leaves room for that.
    const int64_t armed = MonotonicMs();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_GE(MonotonicMs() - armed, 900);  // not before its timeout
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(LogSoon("watchdog-reset")) << Log();
    EXPECT_NE(Log().find("killed=opener"), std::string::npos) << Log();
}

}  // namespace
