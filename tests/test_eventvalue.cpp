// Waitable event values, the serialised counter and the tri-state lock.

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osd/cmsrvr/unixinc.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// An event value created for the test and deleted after it.
class EventValueTest : public ::testing::Test {
protected:
    // Each test starts with the value 0, which several of them rely on when they wait for 1 or for
    // other nonzero values.
    void SetUp() override { ASSERT_EQ(CreateEventValue(&ev, 0, name), 1); }
    void TearDown() override { DeleteEventValue(&ev); }

    // The event value keeps this pointer rather than a copy, so the array is a member and lives as
    // long as ev does.
    char name[8] = "ev";
    EVENTVALUE ev;
};

// The cast drops fractions, so 1499.9 ms counts as 1499 and fails a check for at least 1500.
long Millis(Clock::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

TEST_F(EventValueTest, CreateKeepsTheValueAndTheCallersName)
{
    // SetUp has already created ev, so it is deleted before being created again with 77. TearDown
    // then deletes the second one, which keeps creates and deletes paired.
    DeleteEventValue(&ev);
    ASSERT_EQ(CreateEventValue(&ev, 77, name), 1);
    EXPECT_EQ(GetEventValue(&ev), 77);
    EXPECT_EQ(ev.name, name) << "the name is the caller's pointer, not a copy";
}

struct ImmediateCase {
    ULONG value;
    ULONG wanted;
    int timeout;
    // 1 when the wanted value was seen, 0 when the time ran out.
    int result;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ImmediateCase. Without it a failure would print the raw bytes of the case.
void PrintTo(const ImmediateCase &c, std::ostream *os)
{
    *os << "value " << c.value << ", wanted " << c.wanted << ", timeout " << c.timeout;
}

// WithParamInterface adds the parameter to a fixture that is already a Test; TestWithParam would
// bring in a second Test base.
class EventValueImmediate : public EventValueTest, public ::testing::WithParamInterface<ImmediateCase> {};

// -1 with an equal value must not wait at all; a negative time-out other
// than -1 counts as 0.
TEST_P(EventValueImmediate, ReturnsAtOnce)
{
    const ImmediateCase &c = GetParam();
    UpdateEventValue(&ev, c.value);
    EXPECT_EQ(WaitOnEventValue(&ev, c.wanted, c.timeout), c.result);
    // A wait only looks at the value; neither a match nor a time-out may alter it.
    EXPECT_EQ(GetEventValue(&ev), static_cast<int>(c.value));
}

INSTANTIATE_TEST_SUITE_P(Cases, EventValueImmediate,
                         ::testing::Values(ImmediateCase{7, 7, -1, 1}, ImmediateCase{7, 7, 0, 1},
                                           ImmediateCase{7, 8, 0, 0}, ImmediateCase{7, 8, -5, 0},
                                           ImmediateCase{7, 8, INT_MIN, 0}),
                         [](const auto &test) {
                             // Test names may not hold a minus sign, so it is spelled out: {7, 8,
                             // -5} becomes DiffersTimeoutMinus5. The cast to long comes before the
                             // negation because -INT_MIN does not fit an int; with a 64-bit long
                             // it gives 2147483648.
                             const ImmediateCase &c = test.param;
                             return std::string(c.value == c.wanted ? "Equal" : "Differs") + "Timeout" +
                                    (c.timeout < 0 ? "Minus" + std::to_string(-static_cast<long>(c.timeout))
                                                   : std::to_string(c.timeout));
                         });

// Started in the last half second of a clock second, the deadline's
// nanoseconds must carry into its seconds.
TEST_F(EventValueTest, TimesOutAfterItsTimeLateInASecond)
{
    // The 1500 ms time-out adds half a second to the fraction, so from 0.6 s on the sum is at
    // least 1.1 s and must carry. Stopping at 0.9 s leaves 100 ms for the wait to begin before the
    // clock second turns over, which would remove the carry.
    for (;;) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        if (now.tv_usec >= 600000 && now.tv_usec < 900000)
            break;
        std::this_thread::sleep_for(10ms);
    }
    // The wall clock only picks the moment to start; the steady clock measures, so a clock
    // adjustment cannot distort the result. It is read before the call so that the whole wait is
    // counted.
    auto start = Clock::now();
    EXPECT_EQ(WaitOnEventValue(&ev, 1, 1500), 0);
    EXPECT_GE(Millis(Clock::now() - start), 1500);
}

// Changes to other values wake the waiter again and again; its deadline
// stays where it was, so it ends while the changes still go on.
TEST_F(EventValueTest, ChangesDoNotStretchTheDeadline)
{
    std::atomic<bool> stop{false}, ranOut{false};
    std::thread changer([&] {
        // If each change restarted the deadline, the wait would go on as long as the changes do.
        // The 20 s cap ends them, so such a wait fails through ranOut instead of hanging the test.
        auto until = Clock::now() + 20s;
        // Counting from 100 keeps clear of the wanted value 1. At 5 ms or more a step, 20 s allow
        // about 4000 changes, so v never wraps round to it.
        for (ULONG v = 100; !stop; v++) {
            if (Clock::now() >= until) {
                ranOut = true;
                break;
            }
            UpdateEventValue(&ev, v);
            std::this_thread::sleep_for(5ms);
        }
    });
    auto start = Clock::now();
    int result = WaitOnEventValue(&ev, 1, 1000);
    auto waited = Clock::now() - start;
    // The changer is stopped and joined before anything is checked: ranOut is then final, and a
    // std::thread destroyed while still joinable would end the process.
    stop = true;
    changer.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(Millis(waited), 1000);
    EXPECT_FALSE(ranOut) << "the wait outlasted 20 s of changes";
}

TEST_F(EventValueTest, WaitsWithoutLimitUntilTheWantedValue)
{
    // The future from std::async blocks in its destructor until the call has returned, so TearDown
    // cannot delete ev while the waiter is still using it.
    auto waiter = std::async(std::launch::async, [&] { return WaitOnEventValue(&ev, 5, -1); });
    // It does not matter whether this lands before or after the waiter starts; 3 is not the wanted
    // value either way.
    UpdateEventValue(&ev, 3);
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "returned on another value";
    UpdateEventValue(&ev, 5);
    // The 30 s are only used up on failure, since wait_for returns as soon as the waiter does.
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
}

// Several threads wait on one record for different values. Each change
// must reach the one whose value it sets, not just any one of them: a
// waiter that missed its value sees the next one and times out with 0.
TEST_F(EventValueTest, EveryChangeReachesTheWaiterItConcerns)
{
    constexpr int kWaiters = 6;
    std::vector<std::future<int>> waiters;
    for (int k = 1; k <= kWaiters; k++)
        waiters.push_back(std::async(std::launch::async, [this, k] {
            // The value is 0 at this point and the waiters want 1 to 6, so none of them can return
            // before the updates begin.
            return WaitOnEventValue(&ev, static_cast<ULONG>(k), 15000);
        }));
    std::this_thread::sleep_for(200ms);  // let them all wait
    // The waiters were started from 1 to 6 and the values come from 6 to 1, so waking just the
    // longest waiting thread would tend to pick the wrong one.
    for (int k = kWaiters; k >= 1; k--) {
        UpdateEventValue(&ev, static_cast<ULONG>(k));
        // The value is held until its waiter has returned, or for 5 s at most. Without this pause
        // the next update could overwrite it before the woken thread had looked. The outcome is
        // not checked here but by get() below.
        waiters[k - 1].wait_for(5s);
    }
    for (int k = 1; k <= kWaiters; k++)
        EXPECT_EQ(waiters[k - 1].get(), 1) << "the waiter for " << k << " missed its value";
}

enum class Op { Increment, Decrement, Update };

struct ChangeCase {
    const char *name;
    Op op;
    ULONG before;
    // For Op::Update this is also the value passed in.
    ULONG after;
};

void PrintTo(const ChangeCase &c, std::ostream *os)
{
    *os << c.name << " from " << c.before;
}

class EventValueChange : public EventValueTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(EventValueChange, ChangesWrapAndAreCounted)
{
    const ChangeCase &c = GetParam();
    UpdateEventValue(&ev, c.before);
    // The count is taken after the update that sets the starting value, because that update is
    // counted too.
    ULONG changes = ev.changes;
    switch (c.op) {
    case Op::Increment: IncrementEventValue(&ev); break;
    case Op::Decrement: DecrementEventValue(&ev); break;
    case Op::Update: UpdateEventValue(&ev, c.after); break;
    }
    EXPECT_EQ(ev.val, c.after);
    EXPECT_EQ(GetEventValue(&ev), static_cast<int>(c.after));
    // The count goes up by one even when 5 is replaced by 5, so it tells of calls to change the
    // value, not of differences in it.
    EXPECT_EQ(ev.changes, changes + 1);
}

// The two wrapping rows go round the ends of a 32-bit unsigned value: 0xFFFFFFFF + 1 gives 0, and
// 0 - 1 gives 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Cases, EventValueChange,
                         ::testing::Values(ChangeCase{"IncrementWraps", Op::Increment, 0xFFFFFFFFu, 0},
                                           ChangeCase{"DecrementWraps", Op::Decrement, 0, 0xFFFFFFFFu},
                                           ChangeCase{"Increment", Op::Increment, 41, 42},
                                           ChangeCase{"UpdateToTheSameValue", Op::Update, 5, 5}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(EventValueTest, DecrementBelowZeroReadsAsMinusOne)
{
    // SetUp left 0, so the stored value wraps to 0xFFFFFFFF, which GetEventValue hands back as a
    // signed -1.
    DecrementEventValue(&ev);
    EXPECT_EQ(GetEventValue(&ev), -1);
}

struct CompareCase {
    ULONG value;
    BOOL result;
    ULONG after;
    // How much the change counter must grow: 1 for a replacement, 0 when the comparison fails.
    ULONG counted;
};

void PrintTo(const CompareCase &c, std::ostream *os)
{
    *os << "value " << c.value;
}

class EventValueCompare : public EventValueTest, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(EventValueCompare, ReplacesOnlyAnEqualValue)
{
    const CompareCase &c = GetParam();
    UpdateEventValue(&ev, c.value);
    ULONG changes = ev.changes;
    // Each row asks to replace 5 with 9. Starting at 5 this returns TRUE and leaves 9; starting at
    // 6 it returns FALSE, and both the value and the count stay as they were.
    EXPECT_EQ(UpdateCompareEventValue(&ev, 5, 9), c.result);
    EXPECT_EQ(GetEventValue(&ev), static_cast<int>(c.after));
    EXPECT_EQ(ev.changes, changes + c.counted);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventValueCompare,
                         ::testing::Values(CompareCase{5, TRUE, 9, 1}, CompareCase{6, FALSE, 6, 0}),
                         [](const auto &test) { return "Value" + std::to_string(test.param.value); });

TEST_F(EventValueTest, CompareSuccessWakesAWaiter)
{
    UpdateEventValue(&ev, 5);
    auto waiter = std::async(std::launch::async, [&] { return WaitOnEventValue(&ev, 9, -1); });
    // The pause gives the waiter time to be inside its wait. If it started later it would find 9
    // already there and return without having been woken, which would prove less.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(UpdateCompareEventValue(&ev, 5, 9));
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
}

// This uses no fixture, because TearDown would delete the value a second time.
TEST(EventValueDelete, LeavesAllBitsSet)
{
    EVENTVALUE ev;
    char name[] = "gone";
    ASSERT_EQ(CreateEventValue(&ev, 12, name), 1);
    DeleteEventValue(&ev);
    EXPECT_EQ(ev.val, 0xFFFFFFFFu);
    // A deleted value reads the same as a live one decremented below zero, so -1 alone does not
    // tell the two apart.
    EXPECT_EQ(GetEventValue(&ev), -1);
}

// ---- InterlockedIncrement -----------------------------------------------------------

TEST(InterlockedIncrement, NullGivesZero)
{
    EXPECT_EQ(InterlockedIncrement(nullptr), 0);
}

TEST(InterlockedIncrement, ReturnsAndLeavesTheNextValue)
{
    for (LONG before : {41, -1, INT32_MAX}) {
        LONG counter = before;
        // The wrapped result is written out because INT32_MAX + 1 would be signed overflow in the
        // test itself. The other rows give 41 to 42 and -1 to 0.
        LONG want = before == INT32_MAX ? INT32_MIN : before + 1;
        EXPECT_EQ(InterlockedIncrement(&counter), want) << before;
        EXPECT_EQ(counter, want) << before;
    }
}

// Every call gets a value of its own, and none is lost.
TEST(InterlockedIncrement, ConcurrentCallsAreSerialised)
{
    constexpr int kThreads = 8, kEach = 20000;
    LONG counter = 0;
    // The outer vector gets its full size before the threads start, and each thread appends only
    // to its own inner vector, so the results need no lock. The thread number t is captured by
    // value since the loop goes on changing it.
    std::vector<std::vector<LONG>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++)
                got[t].push_back(InterlockedIncrement(&counter));
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(counter, kThreads * kEach);
    // One more than the 160000 calls, so that a returned value, 1 to 160000, can serve directly as
    // the index.
    std::vector<bool> seen(kThreads * kEach + 1);
    int duplicates = 0;
    for (const auto &values : got)
        for (LONG v : values) {
            // These are ASSERTs because v indexes seen next, and a value out of range must stop
            // the test first.
            ASSERT_GE(v, 1);
            ASSERT_LE(v, kThreads * kEach);
            duplicates += seen[v] ? 1 : 0;
            seen[v] = true;
        }
    // 160000 results, all within 1 to 160000 and without a repeat, mean that each number was
    // handed out exactly once.
    EXPECT_EQ(duplicates, 0);
}

// ---- Tri-state lock --------------------------------------------------------------------

namespace {

// Reads the state under its mutex, because an Attempt may be changing it on another thread at the
// same moment.
TRILOCK_STATE State()
{
    pthread_mutex_lock(&TriLockMutex);
    TRILOCK_STATE s = TriLockState;
    pthread_mutex_unlock(&TriLockMutex);
    return s;
}

// One tri-state-lock call on a thread of its own. Whatever the test does,
// the thread is released before it is joined.
class Attempt {
public:
    // done_ is set only after op has returned, so a call still waiting for the lock leaves it
    // false.
    explicit Attempt(void (*op)()) : thread_([this, op] { op(); done_ = true; }) {}
    ~Attempt()
    {
        // The release is repeated because a single one may come before the thread has begun to
        // wait, or the lock it opens may be taken by another waiter. The call can then take the
        // lock as it leaves, so the next test has to set the state afresh.
        while (!done_) {
            TriGlobalUnlock();
            std::this_thread::sleep_for(1ms);
        }
        thread_.join();
    }
    // The running thread holds a pointer to this object, so it must not be copied; deleting the
    // copy operations rules out moves as well.
    Attempt(const Attempt &) = delete;
    Attempt &operator=(const Attempt &) = delete;

    // Polls every millisecond and returns as soon as the call has finished, so a long limit costs
    // nothing on success. False only means that the call has not finished yet.
    bool Done(Clock::duration within)
    {
        auto until = Clock::now() + within;
        while (!done_ && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return done_;
    }

private:
    // Declared before thread_ because members are initialised in this order, and the thread may
    // write the flag as soon as it starts.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

constexpr auto kBlocked = 100ms;  // how long a waiting call is watched not to return
constexpr auto kThrough = 30s;    // how long a call that may proceed is given

// Brings the lock to s from the MASTERUNLOCKED state that InitTriLock leaves, which is why that
// state needs no further step.
void Enter(TRILOCK_STATE s)
{
    InitTriLock();
    // A global lock waits in MASTERUNLOCKED, so without this release the TriGlobalLock below would
    // block the test's own thread for good.
    if (s == UNLOCKED || s == GLOBALLOCKED)
        TriGlobalUnlock();
    if (s == MASTERLOCKED)
        TriMasterLock();
    if (s == GLOBALLOCKED)
        TriGlobalLock();
    ASSERT_EQ(State(), s);
}

struct TriOp {
    const char *name;
    void (*call)();
    TRILOCK_STATE takes;  // the state a lock call sets; unused for releases
};

const TriOp kMasterLock{"MasterLock", TriMasterLock, MASTERLOCKED};
const TriOp kGlobalLock{"GlobalLock", TriGlobalLock, GLOBALLOCKED};
const TriOp kMasterUnlock{"MasterUnlock", TriMasterUnlock, MASTERUNLOCKED};
const TriOp kGlobalUnlock{"GlobalUnlock", TriGlobalUnlock, UNLOCKED};

// The names also become part of the test names, so they must be distinct and made of letters and
// digits.
const char *StateName(TRILOCK_STATE s)
{
    switch (s) {
    case UNLOCKED: return "Unlocked";
    case MASTERUNLOCKED: return "MasterUnlocked";
    case MASTERLOCKED: return "MasterLocked";
    case GLOBALLOCKED: return "GlobalLocked";
    }
    return "?";
}

struct TransitionCase {
    TRILOCK_STATE from;
    TriOp op;
    bool waits;
    // Rows that wait put {} here; for them the final state comes from op.takes.
    TRILOCK_STATE to;  // when it does not wait
};

void PrintTo(const TransitionCase &c, std::ostream *os)
{
    *os << StateName(c.from) << " " << c.op.name;
}

class TriLockTransition : public ::testing::TestWithParam<TransitionCase> {};

}  // namespace

// A call that waits stays inside until a release opens the lock to it; it
// then takes the lock. TriGlobalUnlock opens it to both kinds.
TEST_P(TriLockTransition, FollowsTheTable)
{
    const TransitionCase &c = GetParam();
    Enter(c.from);
    // The call runs on another thread so that one that waits cannot hang the test. The state may
    // have been set by this thread: a release works whichever thread took the lock.
    Attempt a(c.op.call);
    if (!c.waits) {
        ASSERT_TRUE(a.Done(kThrough));
        EXPECT_EQ(State(), c.to);
        // pthread_mutex_trylock gives 0 only if it got the mutex, so this shows that the call let
        // go of it on returning.
        EXPECT_EQ(pthread_mutex_trylock(&TriLockMutex), 0) << "the mutex stays held after the call";
        pthread_mutex_unlock(&TriLockMutex);
        return;
    }
    EXPECT_FALSE(a.Done(kBlocked));
    // A waiting call must leave the state alone; it changes it only once it gets through.
    EXPECT_EQ(State(), c.from);
    TriGlobalUnlock();
    ASSERT_TRUE(a.Done(kThrough));
    // From GLOBALLOCKED, for example, a waiting TriMasterLock sees UNLOCKED after the release and
    // moves the lock on to MASTERLOCKED.
    EXPECT_EQ(State(), c.op.takes);
}

// All 16 pairs of state and call. A master lock waits in the two locked states, and a global lock
// waits everywhere but in UNLOCKED. Releases never wait and set the same state wherever they
// start, even when nothing is held.
INSTANTIATE_TEST_SUITE_P(
    Table, TriLockTransition,
    ::testing::Values(TransitionCase{UNLOCKED, kMasterLock, false, MASTERLOCKED},
                      TransitionCase{UNLOCKED, kGlobalLock, false, GLOBALLOCKED},
                      TransitionCase{UNLOCKED, kMasterUnlock, false, MASTERUNLOCKED},
                      TransitionCase{UNLOCKED, kGlobalUnlock, false, UNLOCKED},
                      TransitionCase{MASTERUNLOCKED, kMasterLock, false, MASTERLOCKED},
                      TransitionCase{MASTERUNLOCKED, kGlobalLock, true, {}},
                      TransitionCase{MASTERUNLOCKED, kMasterUnlock, false, MASTERUNLOCKED},
                      TransitionCase{MASTERUNLOCKED, kGlobalUnlock, false, UNLOCKED},
                      TransitionCase{MASTERLOCKED, kMasterLock, true, {}},
                      TransitionCase{MASTERLOCKED, kGlobalLock, true, {}},
                      TransitionCase{MASTERLOCKED, kMasterUnlock, false, MASTERUNLOCKED},
                      TransitionCase{MASTERLOCKED, kGlobalUnlock, false, UNLOCKED},
                      TransitionCase{GLOBALLOCKED, kMasterLock, true, {}},
                      TransitionCase{GLOBALLOCKED, kGlobalLock, true, {}},
                      TransitionCase{GLOBALLOCKED, kMasterUnlock, false, MASTERUNLOCKED},
                      TransitionCase{GLOBALLOCKED, kGlobalUnlock, false, UNLOCKED}),
    [](const auto &test) { return std::string(StateName(test.param.from)) + test.param.op.name; });

TEST(TriLock, LoadedMasterUnlocked)
{
    // InitTriLock is left out on purpose, as it would hide the state the lock starts with. The
    // check therefore has to run before other tests in the same process move the lock.
    EXPECT_EQ(State(), MASTERUNLOCKED);
}

// After a master's release the lock stays closed to a global holder.
TEST(TriLock, OnlyAGlobalReleaseLetsAGlobalHolderPastAMaster)
{
    InitTriLock();
    // This passes at once because InitTriLock leaves MASTERUNLOCKED, which is open to masters.
    TriMasterLock();
    Attempt global(TriGlobalLock);
    EXPECT_FALSE(global.Done(kBlocked));
    TriMasterUnlock();
    // The master's release gives MASTERUNLOCKED, not UNLOCKED, so the global call must go on
    // waiting.
    EXPECT_FALSE(global.Done(kBlocked));
    EXPECT_EQ(State(), MASTERUNLOCKED);
    TriGlobalUnlock();
    ASSERT_TRUE(global.Done(kThrough));
    EXPECT_EQ(State(), GLOBALLOCKED);
}

// A global holder and a master wait; a master's release must reach the
// master even though the global holder waits too (and waited first).
TEST(TriLock, AMasterReleaseReachesAWaitingMaster)
{
    InitTriLock();
    // The lock must be fully open before it can be taken globally; InitTriLock alone leaves it
    // closed to TriGlobalLock.
    TriGlobalUnlock();
    TriGlobalLock();
    Attempt global(TriGlobalLock);
    // Gives the global call time to start waiting before the master does.
    std::this_thread::sleep_for(50ms);
    Attempt master(TriMasterLock);
    EXPECT_FALSE(master.Done(kBlocked));
    // This changes GLOBALLOCKED to MASTERUNLOCKED, which suits only the master. If the release
    // woke a single thread and that were the global one, it would go back to waiting and the
    // master would sleep on.
    TriMasterUnlock();
    ASSERT_TRUE(master.Done(kThrough)) << "the master missed the release";
    EXPECT_EQ(State(), MASTERLOCKED);
    EXPECT_FALSE(global.Done(kBlocked));
    // Opens the lock although the master has not released it, and the global call that has waited
    // since the start takes it.
    TriGlobalUnlock();
    ASSERT_TRUE(global.Done(kThrough));
    EXPECT_EQ(State(), GLOBALLOCKED);
}
