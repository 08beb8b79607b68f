// Process and thread services: last error, time text, threads, thread
// slots, the program's name, exit and abnormal stop.

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osd/cmsrvr/unixinc.h"
#include "tests/support/testenv.h"

using namespace std::chrono_literals;

namespace {

// What a spawned thread saw of itself.
struct Seen {
    // Compared with the id that ThreadSpawn stored for its caller.
    pthread_t self;
    int detachState;
    int policy;
    int priority;
};

// Carries the result out of the thread, whose entry function takes just one untyped pointer.
struct Probe {
    std::promise<Seen> seen;
};

// Thread entry that records its own id, detach state and scheduling, then hands them to the
// spawner through the promise. The attributes must be read from inside, since a detached thread
// may be gone by the time another thread asks.
PVOID Report(PVOID arg)
{
    Seen s{};
    s.self = pthread_self();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &s.detachState);
        pthread_attr_destroy(&attr);
    }
    struct sched_param param;
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
    // Must stay the last use of arg: once the value is set, the spawner may return and its Probe,
    // a local variable, ceases to exist.
    static_cast<Probe *>(arg)->seen.set_value(s);
    return nullptr;
}

// Spawns Report and returns what it saw; fails the test when it never runs.
bool SpawnAndSee(tid_t *tidp, Seen *out)
{
    Probe probe;
    std::future<Seen> f = probe.seen.get_future();
    char name[] = "probe";
    // 1 is the success result; the caller may pass a null tidp when it wants no id back.
    if (ThreadSpawn(tidp, Report, &probe, name) != 1) {
        ADD_FAILURE() << "ThreadSpawn did not start the thread";
        return false;
    }
    if (f.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the spawned thread never ran";
        return false;
    }
    *out = f.get();
    return true;
}

// The time text ctime gives for t, without its newline.
std::string CtimeText(time_t t)
{
    // ctime_r needs 26 bytes: 24 characters, a newline and the terminator.
    char buf[26];
    ctime_r(&t, buf);
    return std::string(buf, strcspn(buf, "\n"));
}

// "Www Mmm dd hh:mm:ss yyyy": A upper case, a lower case, 9 a digit, _ a digit or a space.
bool IsCtimeForm(const std::string &text)
{
    // The day of the month is padded with a space, so "Thu Jan  1 00:00:00 1970" fits the form:
    // the underscore takes the space and the 9 after it takes the 1.
    const std::string form = "Aaa Aaa _9 99:99:99 9999";
    if (text.size() != form.size())
        return false;
    for (size_t i = 0; i < form.size(); i++) {
        // The character functions are undefined for negative values, which a plain char can hold.
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool ok = form[i] == 'A'   ? isupper(c)
                  : form[i] == 'a' ? islower(c)
                  : form[i] == '9' ? isdigit(c)
                  : form[i] == '_' ? (isdigit(c) || c == ' ')
                                   : c == static_cast<unsigned char>(form[i]);
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

TEST(LastError, IsTheCallingThreadsErrno)
{
    errno = EBADF;
    int other = -1;
    // errno is separate in each thread, so the ENOENT set here must not replace the caller's
    // EBADF.
    std::thread([&] {
        errno = ENOENT;
        other = GetLastError();
    }).join();
    EXPECT_EQ(other, ENOENT);
    EXPECT_EQ(GetLastError(), EBADF);
}

// Many threads at once: each result is the full date and time of its own
// call, 24 characters without the newline, and nothing past 26 bytes moves.
TEST(TimeText, StrtimeIsTheCurrentCtimeTextInEveryThread)
{
    std::vector<std::thread> threads;
    // One slot per thread, so no two threads write the same string and no lock is needed. A thread
    // stops at its first fault, and the slots are read only after the joins.
    std::vector<std::string> faults(8);
    for (size_t t = 0; t < faults.size(); t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200 && faults[t].empty(); i++) {
                char buf[40];
                memset(buf, '@', sizeof buf);
                // The second may change during the call, so the text may match the time taken
                // before it or the one taken after it.
                time_t before = time(nullptr);
                char *r = _strtime(buf);
                time_t after = time(nullptr);
                std::string shown(buf);
                if (r != buf)
                    faults[t] = "did not return its buffer";
                else if (!IsCtimeForm(shown))
                    faults[t] = "malformed: \"" + shown + "\"";
                else if (shown != CtimeText(before) && shown != CtimeText(after))
                    faults[t] = "not the current time: \"" + shown + "\"";
                else if (std::string(buf + 26, 14) != std::string(14, '@'))
                    faults[t] = "wrote past 26 bytes";
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (const std::string &f : faults)
        EXPECT_EQ(f, "");
}

TEST(TimeText, StrdateIsEmpty)
{
    // Starts out full with seven characters and a terminator, so an empty result proves that the
    // call wrote to it.
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(_strdate(buf), buf);
    EXPECT_STREQ(buf, "");
}

// ---- ThreadSpawn ---------------------------------------------------------------

TEST(ThreadSpawn, WithoutAnIdStartsADetachedThread)
{
    Seen s{};
    ASSERT_TRUE(SpawnAndSee(nullptr, &s));
    EXPECT_EQ(s.detachState, PTHREAD_CREATE_DETACHED);
}

TEST(ThreadSpawn, StoresTheNewThreadsId)
{
    tid_t tid{};
    Seen s{};
    ASSERT_TRUE(SpawnAndSee(&tid, &s));
    EXPECT_TRUE(pthread_equal(tid, s.self));
}

TEST(ThreadSpawn, SuperusersThreadRunsRoundRobinAtNinety)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs the superuser";
    int probe = 0;
    // Tries the policy in a throwaway thread, so the test's own thread keeps its scheduling.
    // EPERM, as some containers give even to the superuser, skips the test; with any other result
    // the check goes ahead.
    std::thread([&] {
        struct sched_param p = {};
        p.sched_priority = 90;
        probe = pthread_setschedparam(pthread_self(), SCHED_RR, &p);
    }).join();
    if (probe == EPERM)
        GTEST_SKIP() << "this system refuses real-time scheduling even to the superuser";
    Seen s{};
    ASSERT_TRUE(SpawnAndSee(nullptr, &s));
    EXPECT_EQ(s.policy, SCHED_RR);
    EXPECT_EQ(s.priority, 90);
}

// Run as the superuser, the check moves into a child that became "nobody".
TEST(ThreadSpawn, OtherUsersThreadKeepsTheDefaultPolicy)
{
    // Returns a number instead of asserting, because under the superuser it runs in a child
    // process and only an exit status comes back from there.
    auto check = [] {
        Seen s{};
        if (!SpawnAndSee(nullptr, &s))
            return 2;
        return s.policy == SCHED_OTHER && s.priority == 0 ? 0 : 1;
    };
    if (getuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    if (getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "no user nobody";
    EXPECT_EQ(vt::AsNobody(check), 0) << "1: a real-time policy, 2: no thread, 100: no setuid";
}

// ---- Thread slots ----------------------------------------------------------------

TEST(ThreadSlots, OneCellPerIndexSharedByAllThreads)
{
    DWORD a = TlsAlloc(), b = TlsAlloc();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(TlsGetValue(a), nullptr);
    // A whole pointer-sized word, high bits included.
    void *wide = reinterpret_cast<void *>(~static_cast<uintptr_t>(0) - 15);
    // The value is set in one thread and read in another: these slots are shared by the whole
    // process, not kept separately for each thread.
    std::thread([&] { EXPECT_TRUE(TlsSetValue(a, wide)); }).join();
    EXPECT_EQ(TlsGetValue(a), wide);
    EXPECT_EQ(TlsGetValue(b), nullptr) << "another index's cell changed";
    EXPECT_TRUE(TlsSetValue(a, nullptr));
    EXPECT_EQ(TlsGetValue(a), nullptr);
}

TEST(ThreadSlots, ManyIndicesKeepTheirOwnValues)
{
    std::vector<DWORD> idx(3000);
    // Gives every index an address of its own to store, so two indices sharing a cell would show
    // up as a wrong pointer in the second loop.
    std::vector<int> values(idx.size());
    for (size_t i = 0; i < idx.size(); i++) {
        idx[i] = TlsAlloc();
        ASSERT_NE(idx[i], 0u);
        ASSERT_TRUE(TlsSetValue(idx[i], &values[i]));
    }
    for (size_t i = 0; i < idx.size(); i++)
        ASSERT_EQ(TlsGetValue(idx[i]), &values[i]) << "index " << idx[i];
}

// Index 0 is TlsAlloc's failure result; an index never handed out designates
// no cell, and neither may reach memory.
TEST(ThreadSlots, IndicesNotHandedOutStoreNothing)
{
    DWORD last = TlsAlloc();
    ASSERT_NE(last, 0u);
    int x = 0;
    // Tries the failure value, the index just after the latest one, one far beyond it, and the
    // largest 32-bit value, where adding 1 in a bounds check would wrap to 0.
    for (DWORD idx : {0u, last + 1, last + 5000, 0xFFFFFFFFu}) {
        EXPECT_FALSE(TlsSetValue(idx, &x)) << idx;
        EXPECT_EQ(TlsGetValue(idx), nullptr) << idx;
    }
}

// ---- GetModuleFileName -----------------------------------------------------------------

struct NameCase {
    DWORD nSize;
    const char *stored;  // null: nothing stored
    // Counts the terminator: the 10 characters of the name give 11 when they fit, and a name that
    // is cut gives nSize itself.
    DWORD result;
};

// GoogleTest finds this function by its name and signature and uses it to describe a parameter;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << "nSize " << c.nSize;
}

class ModuleFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ModuleFileName, CutsTheRecordedNameToTheBuffer)
{
    char name[] = "./vorcmd01";  // 10 characters
    char *argv[] = {name, nullptr};
    // Points the global at a local array, so it must be set back to null before the test returns.
    Global_argv = argv;
    const NameCase &c = GetParam();
    char buf[80];
    memset(buf, '@', sizeof buf);
    EXPECT_EQ(GetModuleFileName(nullptr, buf, c.nSize), c.result);
    if (c.stored != nullptr)
        EXPECT_STREQ(buf, c.stored);
    else
        EXPECT_EQ(buf[0], '@');
    // Everything from nSize to the end must still be the fill character; for nSize 10 that is 70
    // bytes.
    EXPECT_EQ(std::string(buf + c.nSize, sizeof buf - c.nSize), std::string(sizeof buf - c.nSize, '@'))
        << "wrote past nSize";
    Global_argv = nullptr;
}

// Size 11 is the smallest that holds the whole name with its terminator. Size 10 leaves room for 9
// characters, so the last digit is lost, size 1 holds just the terminator, and size 0 must leave
// the buffer alone.
INSTANTIATE_TEST_SUITE_P(Sizes, ModuleFileName,
                         ::testing::Values(NameCase{64, "./vorcmd01", 11}, NameCase{11, "./vorcmd01", 11},
                                           NameCase{10, "./vorcmd0", 10}, NameCase{5, "./vo", 5},
                                           NameCase{1, "", 1}, NameCase{0, nullptr, 0}),
                         [](const auto &test) { return "Size" + std::to_string(test.param.nSize); });

TEST(ModuleFileNameUnrecorded, GivesAnEmptyName)
{
    char *argv[] = {nullptr};
    // Covers both ways of having no name: no argument vector at all, and one whose first entry is
    // null.
    for (char **recorded : {static_cast<char **>(nullptr), argv}) {
        Global_argv = recorded;
        char buf[16] = "untouched";
        EXPECT_EQ(GetModuleFileName(nullptr, buf, sizeof buf), 0u);
        EXPECT_STREQ(buf, "");
    }
    Global_argv = nullptr;
}

// ---- Exit and DebugBreak -------------------------------------------------------------------

static void SayAtExit()
{
    // The leading space makes this run on from the text already buffered, giving the single string
    // that the test matches, in that order.
    fputs(" handler ran", stderr);
}

// stderr made fully buffered: the text reaches the parent only if Exit flushes it.
TEST(ExitDeathTest, FlushesOutputAndRunsExitHandlers)
{
    // The statement runs in a child process, so neither the changed buffering nor the exit handler
    // touches the test program. The buffer is static because stderr still uses it while the
    // process exits.
    EXPECT_EXIT(
        {
            static char buf[BUFSIZ];
            setvbuf(stderr, buf, _IOFBF, sizeof buf);
            atexit(SayAtExit);
            fputs("buffered text", stderr);
            Exit(3);
        },
        ::testing::ExitedWithCode(3), "buffered text handler ran");
}

static void BreakWithoutCoreFile()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);  // no core file from the test
    DebugBreak();
}

TEST(DebugBreakDeathTest, StopsTheProcessAbnormally)
{
    // Expects death by SIGABRT rather than an exit code; the empty pattern accepts whatever the
    // child prints.
    EXPECT_EXIT(BreakWithoutCoreFile(), ::testing::KilledBySignal(SIGABRT), "");
}
