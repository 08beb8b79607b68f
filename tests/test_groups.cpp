// Group member maps and a primary handle's status: events read from its
// pipe, held back until their validity time.

#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

using vt::Answer;
using vt::Event;
using vt::ExpectRecord;
using vt::Map;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Runs the client's CMGroupGetList and CMGroupGetStatus against a test daemon and checks results,
// error records, trace lines and the requests that went out. A status test first joins hdl to
// group "g" through StartMember, then writes records into the member's pipe and calls Status to
// fetch them one at a time. Each status call first refreshes the group's map with a GROUPINFO
// request and only then looks at the pipe, so queued daemon answers act on the refresh. The
// fixture's err, hdl and map carry results from the call to the checks.
CMGROUPNAME Name(const char *s) { return reinterpret_cast<CMGROUPNAME>(const_cast<char *>(s)); }

// Compares whole structures, including any padding, so both maps must be fully initialised; the
// tests start theirs from {} or Map().
bool SameMap(const CMGROUPMAP &a, const CMGROUPMAP &b) { return memcmp(&a, &b, sizeof a) == 0; }

// Drops the fraction of a second: at 100.9 s it gives 100, so a record stamped Now() + 3 is then
// only 2.1 s away.
int32_t Now() { return static_cast<int32_t>(time(nullptr)); }

class Groups : public vt::MemberTest {
protected:
    // A primary member of "g" whose pipe is empty; the group's map is {1, 3}.
    void StartMember()
    {
        vt::DaemonConfig config;
        config.groupMaps["g"] = Map({1, 3});
        // The group's map is part of the configuration, so it has to be filled in before the
        // daemon starts.
        Start(config);
        ASSERT_EQ(Join(hdl, "g", 3), 1) << err.OtherInfo;
    }
    // Overwrites err before the call, so that an error record checked afterwards cannot be left
    // from an earlier one. The map lands in the fixture's map, replacing the previous call's.
    CMGROUPEVENT Status(CMTIME timeout)
    {
        err = vt::DirtyRecord();
        return CMGroupGetStatus(&err, &hdl, &map, timeout, nullptr, 0);
    }
    // While joined, this object is linked into the context's handle list by address, so it must
    // stay in place; as a fixture member it does.
    IMPLGRPHANDLE hdl{};
    CMGROUPMAP map{};
};

}  // namespace

TEST_F(Groups, ListAsksByNameAndCopiesTheMap)
{
    vt::DaemonConfig config;
    config.groupMaps["dbgroup"] = Map({0, 9, 63});
    Start(config);
    CMGROUPMAP got{};
    ASSERT_EQ(CMGroupGetList(&err, &ctx, Name("dbgroup"), &got, nullptr, 0), 1);
    EXPECT_TRUE(SameMap(got, Map({0, 9, 63})));
    vt::Received r = NewRequests().back();
    // Zeroed first, with seven characters copied in, so the byte comparison below also requires
    // every other payload byte to go out as zero.
    GROUPINFO sent{};
    memcpy(sent.groupName, "dbgroup", 7);
    // The sequence number is taken from the request itself because the test does not predict it;
    // process id, thread id and payload are checked in full.
    EXPECT_EQ(r.bytes, vt::Message(CMMSGTYPE_GROUPINFO, r.header().seqNo, getpid(),
                                   static_cast<uint32_t>(ctx.threadId), 0, vt::AsBytes(sent)));

    std::string longest(128, 'g');  // fills the field; the reply's echo has no terminator
    EXPECT_EQ(CMGroupGetList(&err, &ctx, Name(longest.c_str()), &got, nullptr, 0), 1);
}

TEST_F(Groups, ListRefusesAReplyForAnotherGroup)
{
    Start();
    GROUPINFO other{};
    strcpy(other.groupName, "other");
    daemon->Then(Answer::Payload(vt::AsBytes(other)));
    // A recognisable map, to show below that a refused reply leaves the caller's map alone.
    CMGROUPMAP got = Map({5});
    err = vt::DirtyRecord();
    EXPECT_EQ(CMGroupGetList(&err, &ctx, Name("mine"), &got, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGroupGetList", "3", "Bad Group return(other)");
    EXPECT_TRUE(SameMap(got, Map({5})));
    std::vector<std::string> lines = trace.Lines();
    EXPECT_EQ(lines.back(), "CMCLI ERROR: CMGroupGetList:  groupName(mine) != grpName(other)");

    std::string tooLong(200, 'x');   // goes out as its first 128 characters
    // The echo can hold only 128 of the 200 characters, so it never equals the name asked for and
    // the call fails at location 3, like the foreign group above.
    EXPECT_EQ(CMGroupGetList(&err, &ctx, Name(tooLong.c_str()), &got, nullptr, 0), 0);
    EXPECT_EQ(std::string(err.Location), "3");
    EXPECT_EQ(NewRequests().back().payload<GROUPINFO>().groupName[127], 'x');

    // The transport succeeds, status(0), and the daemon's own status is the failure, which is
    // reported at location 2 before any name is compared.
    daemon->Then(Answer::Status(-2));
    EXPECT_EQ(CMGroupGetList(&err, &ctx, Name("mine"), &got, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_RPC, "CMGroupGetList", "2", "RPC failed status(0) respMsg->status(-2)");
    IMPLCONTEXT bad{};
    EXPECT_EQ(CMGroupGetList(&err, &bad, Name("mine"), &got, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGroupGetList", "1",
                 "Bad Context[" + vt::HexAddr(&bad).substr(2) + "]");
}

TEST_F(Groups, AnEmptyPipeGivesNothingWithTheCurrentMap)
{
    StartMember();
    EXPECT_EQ(Status(0), CMGROUPEVENT_NULL);
    EXPECT_TRUE(SameMap(map, Map({1, 3})));
    auto start = Clock::now();
    EXPECT_EQ(Status(1000), CMGROUPEVENT_NULL);
    EXPECT_GE(Clock::now() - start, 950ms) << "waits its time-out";
    // Three requests: one from the status call inside Join that found the first reconfiguration,
    // and one from each of the two calls here.
    EXPECT_EQ(NewRequests(CMMSGTYPE_GROUPINFO).size(), 3u) << "one refresh per call";
}

TEST_F(Groups, RecordsAreDeliveredInOrderWithTheirOwnMaps)
{
    StartMember();
    ASSERT_TRUE(daemon->WriteEvent(0, Event(CMGROUPEVENT_SUSPEND, Map({7}))));
    ASSERT_TRUE(daemon->WriteEvent(0, Event(CMGROUPEVENT_RESUME, Map({8}), Now() - 1, 0)));
    EXPECT_EQ(Status(0), CMGROUPEVENT_SUSPEND);
    EXPECT_TRUE(SameMap(map, Map({7})));
    EXPECT_EQ(Status(0), CMGROUPEVENT_RESUME) << "a validity time in the past";
    EXPECT_TRUE(SameMap(map, Map({8})));
    EXPECT_EQ(Status(0), CMGROUPEVENT_NULL);
}

TEST_F(Groups, ARecordIsHeldBackUntilItsTime)
{
    StartMember();
    // Three whole seconds ahead: "now" may be nearly a second past Now(), and
    // the record must still be held after the first one-second wait.
    ASSERT_TRUE(daemon->WriteEvent(0, Event(CMGROUPEVENT_ABORT, Map({2}), Now() + 3, 0)));
    // This record carries no validity time and would be ready at once, but it must not overtake
    // the held one in front of it.
    ASSERT_TRUE(daemon->WriteEvent(0, Event(CMGROUPEVENT_RECONFIG, Map({4}))));
    auto start = Clock::now();
    EXPECT_EQ(Status(1000), CMGROUPEVENT_NULL);
    EXPECT_GE(Clock::now() - start, 950ms) << "sleeps the caller's time-out";
    // The record has already left the pipe and is kept in the handle, which this flag marks.
    EXPECT_EQ(hdl.groupEventPendingFlag, 1);
    EXPECT_TRUE(SameMap(map, Map({1, 3}))) << "the group's map while the record waits";
    EXPECT_EQ(Status(0), CMGROUPEVENT_NULL) << "no time-out: no sleep, still held";
    int calls = 0;
    CMGROUPEVENT e;
    // Makes at most eleven calls of about a second each, so a record that is never released fails
    // the check below instead of looping forever.
    while ((e = Status(1000)) == CMGROUPEVENT_NULL && calls < 10)
        calls++;
    EXPECT_EQ(e, CMGROUPEVENT_ABORT) << "the held record first, the newer one behind it";
    EXPECT_TRUE(SameMap(map, Map({2})));
    EXPECT_EQ(hdl.groupEventPendingFlag, 0);
    EXPECT_EQ(Status(0), CMGROUPEVENT_RECONFIG);
    EXPECT_TRUE(SameMap(map, Map({4})));
}

// A wait without limit (a time-out with its top bit set, as a host's -1
// arrives) waits for the event: a record held back ends the wait at its
// validity time, with the record, whether it was held already or arrives
// during the wait. A positive time-out keeps its sleep (above).
TEST_F(Groups, AWaitWithoutLimitEndsWithAHeldRecordAtItsTime)
{
    StartMember();
    struct Case {
        CMTIME timeout;
        bool heldBefore;
    } cases[] = {{0xFFFFFFFFu, true}, {0xFFFFFFF6u, false}, {0x80000000u, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeout);
        // Well within a second ahead, to the microsecond.
        struct timeval now;
        gettimeofday(&now, nullptr);
        // Microseconds since the epoch need 64 bits. The sum is split again below, so a start at
        // .6 s gives the next second and 300000.
        const int64_t validUs = int64_t{now.tv_sec} * 1000000 + now.tv_usec + 700000;
        // Neighbouring cases use different maps, 5, 6 and 5, so the map left by the last case
        // cannot pass for this one's.
        GROUPEVENT record = Event(CMGROUPEVENT_ABORT, Map({c.heldBefore ? 5u : 6u}),
                                  static_cast<int32_t>(validUs / 1000000),
                                  static_cast<int32_t>(validUs % 1000000));
        if (c.heldBefore) {
            // The zero time-out call moves the record from the pipe into the handle, so the long
            // wait starts with it already pending.
            ASSERT_TRUE(daemon->WriteEvent(0, record));
            ASSERT_EQ(Status(0), CMGROUPEVENT_NULL);
            ASSERT_EQ(hdl.groupEventPendingFlag, 1);
        }
        // The call runs on a thread of its own, so that a wait far past the
        // record's time fails the test instead of hanging it.
        auto done = std::make_shared<std::promise<std::pair<CMGROUPEVENT, int64_t>>>();
        // The thread shares ownership of the promise, since it is detached and may outlive this
        // loop round. Unlike a future from std::async, this one does not block when destroyed.
        std::future<std::pair<CMGROUPEVENT, int64_t>> result = done->get_future();
        std::thread([this, done, timeout = c.timeout] {
            CMGROUPEVENT e = Status(timeout);
            struct timeval at;
            gettimeofday(&at, nullptr);
            done->set_value({e, int64_t{at.tv_sec} * 1000000 + at.tv_usec});
        }).detach();
        if (!c.heldBefore) {
            // Gives the call time to start waiting on an empty pipe, and still leaves about 600 ms
            // before the record becomes valid.
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(daemon->WriteEvent(0, record));
        }
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "still waiting long after the record's time";
        auto [event, returnedUs] = result.get();
        EXPECT_EQ(event, CMGROUPEVENT_ABORT);
        EXPECT_TRUE(SameMap(map, record.memberMap)) << "the record's map";
        // Both times come from gettimeofday, because validity is a wall-clock time that
        // steady_clock could not be compared with.
        EXPECT_GE(returnedUs, validUs) << "delivered before its time";
        EXPECT_EQ(hdl.groupEventPendingFlag, 0);
    }
}

TEST_F(Groups, AShortRecordIsNeverDeliveredMixedWithTheLastOne)
{
    StartMember();
    ASSERT_TRUE(daemon->WriteRaw(0, vt::Bytes(20, 0x01)));
    // The fragment is dropped as a whole, so the next call starts at the first byte of the full
    // record and none of the 0x01 bytes reach its map.
    EXPECT_EQ(Status(0), CMGROUPEVENT_NULL);
    EXPECT_EQ(trace.Lines().back(),
              "CMCLI WARNING: CMGroupGetStatus:  dropped a short event record(20 bytes)");
    ASSERT_TRUE(daemon->WriteEvent(0, Event(CMGROUPEVENT_SUSPEND, Map({6}))));
    EXPECT_EQ(Status(0), CMGROUPEVENT_SUSPEND);
    EXPECT_TRUE(SameMap(map, Map({6})));
}

TEST_F(Groups, AFailedRefreshLeavesThePipeUnread)
{
    StartMember();
    ASSERT_TRUE(daemon->WriteEvent(0, Event(CMGROUPEVENT_SUSPEND, Map({6}))));
    // Answers the map refresh, which comes before the pipe is read. The error therefore names
    // CMGroupGetList, and the event is still there for the second call.
    daemon->Then(Answer::Status(-4));
    EXPECT_EQ(Status(0), CMGROUPEVENT_EINVAL);
    ExpectRecord(err, CMERRCAT_RPC, "CMGroupGetList", "2", "RPC failed status(0) respMsg->status(-4)");
    EXPECT_EQ(Status(0), CMGROUPEVENT_SUSPEND);
}

TEST_F(Groups, AnInterruptedWaitFails)
{
    StartMember();
    {
        vt::Interrupter interrupt(300ms);
        // As a signed number this is -10. Only the interruption can end the wait, since nothing is
        // written to the pipe.
        EXPECT_EQ(Status(0xFFFFFFF6u), CMGROUPEVENT_EINVAL) << "a negative time-out waits without limit";
    }
    ExpectRecord(err, CMERRCAT_RPC, "CMGroupGetStatus", "3", "ReadEventPort failed");
}

TEST_F(Groups, OnlyLivePrimaryHandlesHaveAStatus)
{
    StartMember();
    IMPLGRPHANDLE &secondary = Handle();
    ASSERT_EQ(Register(secondary, "g", 9), 1);
    size_t before = NewRequests().size();
    err = vt::DirtyRecord();
    EXPECT_EQ(CMGroupGetStatus(&err, &secondary, &map, 0, nullptr, 0), CMGROUPEVENT_EINVAL);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGroupGetStatus", "2", "not a primary member");
    EXPECT_EQ(NewRequests().size(), before) << "no request for a secondary handle";

    // The null handle is tried while the context still lives; the context is deleted only when the
    // loop reaches hdl, whose memory remains but whose membership is gone.
    for (CMPHANDLE h : {static_cast<CMPHANDLE>(nullptr), static_cast<CMPHANDLE>(&hdl)}) {
        if (h == &hdl) {
            ASSERT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 1);
        }
        err = vt::DirtyRecord();
        EXPECT_EQ(CMGroupGetStatus(&err, h, &map, 0, nullptr, 0), CMGROUPEVENT_EINVAL);
        ExpectRecord(err, CMERRCAT_BADARG, "CMGroupGetStatus", "1",
                     "Bad Group Handle[" + (h ? vt::HexAddr(h).substr(2) : "0") + "]");
    }
}
