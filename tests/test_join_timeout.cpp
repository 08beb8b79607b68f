// A join that never sees its first reconfiguration gives up after 181
// status calls. Each call here finds a record that is no event, so the bound
// shows at once; the second each empty call waits is shown in test_join.cpp
// (TheReconfigurationOnTheThirdStatusCallCompletesTheJoin).

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

using vt::Event;
using vt::ExpectRecord;
using vt::Map;

namespace {
class Joining : public vt::MemberTest {
protected:
    IMPLGRPHANDLE hdl{};
};
}  // namespace

TEST_F(Joining, NoReconfigurationIn181StatusCallsTimesOut)
{
    vt::DaemonConfig config;
    config.reconfigOnJoin = false;
    Start(config);
    // 181 records without an event, then the reconfiguration a 182nd call would find.
    std::thread writer([&] {
        daemon->WaitRequest(requestsAtStart);  // the join
        for (int i = 0; i < 181; i++)
            ASSERT_TRUE(daemon->WriteEvent(0, Event(CMGROUPEVENT_NULL, Map({1}))));
        ASSERT_TRUE(daemon->WriteEvent(0, Event(CMGROUPEVENT_RECONFIG, Map({1}))));
    });
    err = vt::DirtyRecord();
    EXPECT_EQ(Join(hdl, "g", 1), 0);
    writer.join();
    ExpectRecord(err, CMERRCAT_RPC, "CMGroupJoin", "10", "Linux: Timeout for reconfiguration event");
    EXPECT_EQ(trace.Lines().back(), "CMCLI WARNING: Linux: Timeout for reconfiguration event");
    EXPECT_EQ(NewRequests(CMMSGTYPE_GROUPINFO).size(), 181u);
    EXPECT_EQ(ctx.grpHdlList.next, &hdl.listNode) << "the membership stays";
    CMGROUPMAP map;
    EXPECT_EQ(CMGroupGetStatus(&err, &hdl, &map, 0, nullptr, 0), CMGROUPEVENT_RECONFIG)
        << "the 182nd record is still unread";
}
