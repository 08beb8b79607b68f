// The state machine's quorum transitions and merges, without an engine: what
// each member is told (and when it is valid), what is refused, and what a
// merge of partitions leaves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osd/inc/vorccm.h"
#include "tools/vorcmd/state.h"

namespace {

Holder H(uint32_t node) { return {node, int32_t(100 + node), 1}; }

Operation Op(OpKind kind, uint32_t node)
{
    Operation op;
    op.kind = kind;
    op.node = node;
    op.holder = H(node);
    return op;
}

Operation Join(uint32_t node, uint32_t number, uint32_t token)
{
    Operation op = Op(OpKind::kJoin, node);
    op.request = token;
    op.group = "g";
    op.number = number;
    op.token = token;
    op.primary = true;
    return op;
}

Operation Exit(uint32_t node, uint32_t number, uint32_t token)
{
    Operation op = Join(node, number, token);
    op.kind = OpKind::kExit;
    return op;
}

Operation Quorum(bool quorate)
{
    Operation op = Op(OpKind::kQuorum, 0);
    op.primary = quorate;
    return op;
}

// Nodes 0..n-1 up and quorate, each with one primary member of "g" whose
// number is its node and whose token is 10 + its node.
State WithMembers(uint32_t n)
{
    State s;
    for (uint32_t i = 0; i < n; i++)
        s.up.insert(i);
    for (uint32_t i = 0; i < n; i++)
        Apply(s, Join(i, i, 10 + i));
    return s;
}

const char *EventName(uint32_t event)
{
    switch (event) {
    case CMGROUPEVENT_RECONFIG: return "RECONFIG";
    case CMGROUPEVENT_SUSPEND: return "SUSPEND";
    case CMGROUPEVENT_RESUME: return "RESUME";
    case CMGROUPEVENT_ABORT: return "ABORT";
    }
    return "?";
}

// "member:EVENT[+grace]:map" for each event, map as the member numbers in it.
std::vector<std::string> Told(const Effects &fx)
{
    std::vector<std::string> out;
    for (const MapEvent &e : fx.events) {
        std::string map;
        for (uint32_t n = 0; n < kMaxMembers; n++)
            if (e.map.MemberBits[n / 8] & (1u << (n % 8)))
                map += std::to_string(n);
        out.push_back(std::to_string(e.number) + ":" + EventName(e.event) +
                      (e.afterGrace ? "+grace" : "") + ":" + map);
    }
    return out;
}

using Told_ = std::vector<std::string>;

struct Step {
    Operation op;
    Told_ told;
    int status = 1;  // of the outcome; 1: none expected
};

struct Case {
    const char *name;
    uint32_t nodes;
    std::vector<Step> steps;
    std::vector<uint32_t> after;  // the primaries of "g" at the end
};

TEST(Quorum, TransitionsTellTheMembersAndRefuseWhatTheyMust)
{
    const std::vector<Case> cases = {
        {"a quorate side's reconfiguration for a node that left is valid after the grace",
         3,
         {{Op(OpKind::kNodeDown, 2), {"0:RECONFIG+grace:01", "1:RECONFIG+grace:01"}}},
         {0, 1}},
        {"a process's end and an exit are not delayed",
         3,
         {{Op(OpKind::kProcessEnd, 2), {"0:RECONFIG:01", "1:RECONFIG:01"}},
          {Exit(1, 1, 11), {"0:RECONFIG:0"}, 0}},
         {0}},
        {"losing quorum suspends every primary at once; the nodes that left keep their members",
         3,
         {{Quorum(false), {"0:SUSPEND:012", "1:SUSPEND:012", "2:SUSPEND:012"}},
          {Op(OpKind::kNodeDown, 1), {}},
          {Op(OpKind::kNodeDown, 2), {}},
          {Quorum(false), {}}},
         {0, 1, 2}},
        {"without quorum joins are refused; exits and ends are carried out, untold",
         3,
         {{Quorum(false), {"0:SUSPEND:012", "1:SUSPEND:012", "2:SUSPEND:012"}},
          {Join(0, 5, 50), {}, kStatusNoQuorum},
          {Exit(0, 0, 10), {}, 0},
          {Op(OpKind::kProcessEnd, 1), {}}},
         {2}},
        {"the grace time over, a node aborts its own members only",
         3,
         {{Quorum(false), {"0:SUSPEND:012", "1:SUSPEND:012", "2:SUSPEND:012"}},
          {Op(OpKind::kNodeDown, 1), {}},
          {Op(OpKind::kNodeDown, 2), {}},
          {Op(OpKind::kAbort, 0), {"0:ABORT:012"}}},
         {1, 2}},
        {"quorum back with the same nodes resumes everyone at once",
         3,
         {{Quorum(false), {"0:SUSPEND:012", "1:SUSPEND:012", "2:SUSPEND:012"}},
          {Quorum(true),
           {"0:RESUME:012", "0:RECONFIG:012", "1:RESUME:012", "1:RECONFIG:012", "2:RESUME:012",
            "2:RECONFIG:012"}},
          {Op(OpKind::kAbort, 0), {}}},
         {0, 1, 2}},
        {"quorum back without a node ends its members; the others' map waits for the grace",
         3,
         {{Quorum(false), {"0:SUSPEND:012", "1:SUSPEND:012", "2:SUSPEND:012"}},
          {Op(OpKind::kNodeDown, 2), {}},
          {Quorum(true), {"0:RESUME:01", "0:RECONFIG+grace:01", "1:RESUME:01",
                          "1:RECONFIG+grace:01"}}},
         {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        State s = WithMembers(c.nodes);
        for (const Step &step : c.steps) {
            Effects fx = Apply(s, step.op);
            EXPECT_EQ(Told(fx), step.told);
            if (step.status != 1) {
                ASSERT_EQ(fx.outcomes.size(), 1u);
                EXPECT_EQ(fx.outcomes[0].status, step.status);
            }
            EXPECT_EQ(CheckState(s), "");
        }
        std::vector<uint32_t> after;
        if (s.groups.count("g"))
            for (const auto &[n, m] : s.groups.at("g").primaries)
                after.push_back(n);
        EXPECT_EQ(after, c.after);
    }
}

// What a daemon sends of its own at a merge, as the engine delivers it.
void Send(const State &s, uint32_t node, std::vector<Operation> *syncs)
{
    for (const auto &[name, g] : s.groups) {
        for (const auto &[n, m] : g.primaries) {
            if (m.holder.node != node)
                continue;
            Operation op = Join(node, n, m.token);
            op.kind = OpKind::kSyncMember;
            op.holder = m.holder;
            op.group = name;
            op.groupId = g.id;
            syncs->push_back(op);
        }
    }
    Operation done = Op(OpKind::kSyncDone, node);
    done.groupId = s.nextGroupId;
    done.primary = s.quorate;
    syncs->push_back(done);
}

// Five nodes split 2 | 3: the three go on (one of them has a member leave and
// a new one join), the two are suspended. At the heal every node rebuilds
// from the same transfer: the three's state wins, on both sides alike, and a
// minority member that was not aborted yet is aborted now, never resurrected.
TEST(Quorum, MergeTakesTheQuorateSideAndLeavesNoGhost)
{
    State minority = WithMembers(5), majority = WithMembers(5);
    Apply(minority, Quorum(false));
    for (uint32_t n : {2u, 3u, 4u})
        Apply(minority, Op(OpKind::kNodeDown, n));
    Apply(minority, Op(OpKind::kAbort, 1));  // node 1's grace is over; node 0's not yet
    for (uint32_t n : {0u, 1u})
        Apply(majority, Op(OpKind::kNodeDown, n));
    Apply(majority, Exit(3, 3, 13));
    Apply(majority, Join(4, 7, 17));
    ASSERT_EQ(CheckState(minority), "");

    for (State *s : {&minority, &majority})
        for (uint32_t n = 0; n < 5; n++)
            Apply(*s, Op(OpKind::kNodeUp, n));
    std::vector<Operation> syncs;
    Send(minority, 0, &syncs);
    Send(majority, 2, &syncs);
    Send(minority, 1, &syncs);
    Send(majority, 3, &syncs);
    Send(majority, 4, &syncs);

    Effects onMinority = Rebuild(minority, syncs, true);
    Effects onMajority = Rebuild(majority, syncs, true);
    EXPECT_EQ(minority, majority);
    EXPECT_EQ(CheckState(minority), "");
    std::vector<uint32_t> members;
    for (const auto &[n, m] : minority.groups.at("g").primaries)
        members.push_back(n);
    EXPECT_EQ(members, (std::vector<uint32_t>{2, 4, 7}));
    // Node 0's member hears ABORT; the majority's members, whose map did not
    // change, hear nothing.
    EXPECT_EQ(Told(onMinority)[0], "0:ABORT:0234");
    EXPECT_TRUE(Told(onMajority).empty());
}

// Four nodes split 2 | 2: no side may go on, both stay suspended with the
// last map. At the heal the union is rebuilt, and the quorate view resumes
// every member with the map it had.
TEST(Quorum, MergeWithoutAQuorateSideResumesTheSameMap)
{
    State left = WithMembers(4), right = WithMembers(4);
    Apply(left, Quorum(false));
    Apply(right, Quorum(false));
    for (uint32_t n : {2u, 3u})
        Apply(left, Op(OpKind::kNodeDown, n));
    for (uint32_t n : {0u, 1u})
        Apply(right, Op(OpKind::kNodeDown, n));
    for (State *s : {&left, &right})
        for (uint32_t n = 0; n < 4; n++)
            Apply(*s, Op(OpKind::kNodeUp, n));
    std::vector<Operation> syncs;
    Send(left, 0, &syncs);
    Send(right, 2, &syncs);
    Send(left, 1, &syncs);
    Send(right, 3, &syncs);

    // A view that is still without quorum (say a fifth node expected) only
    // gathers; the members stay suspended.
    State gathered = left;
    EXPECT_TRUE(Told(Rebuild(gathered, syncs, false)).empty());
    EXPECT_FALSE(gathered.quorate);

    Effects fx = Rebuild(left, syncs, true);
    Rebuild(right, syncs, true);
    EXPECT_EQ(left, right);
    EXPECT_EQ(CheckState(left), "");
    EXPECT_EQ(Told(fx), (Told_{"0:RESUME:0123", "0:RECONFIG:0123", "1:RESUME:0123",
                               "1:RECONFIG:0123", "2:RESUME:0123", "2:RECONFIG:0123",
                               "3:RESUME:0123", "3:RECONFIG:0123"}));
}

}  // namespace
