// A join that never sees its first reconfiguration gives up after 181
// status calls of one second each: about three minutes.

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

using vt::ExpectRecord;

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
    err = vt::DirtyRecord();
    EXPECT_EQ(Join(hdl, "g", 1), 0);
    ExpectRecord(err, CMERRCAT_RPC, "CMGroupJoin", "10", "Linux: Timeout for reconfiguration event");
    EXPECT_EQ(trace.Lines().back(), "CMCLI WARNING: Linux: Timeout for reconfiguration event");
    EXPECT_EQ(NewRequests(CMMSGTYPE_GROUPINFO).size(), 181u);
    EXPECT_EQ(ctx.grpHdlList.next, &hdl.listNode) << "the membership stays";
}
