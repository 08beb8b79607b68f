// The replicated state's view changes and merges, without an engine: what
// each member is told (and when it is valid), what is refused, what a view
// without quorum keeps, and what a merge of partitions leaves by the epochs
// of its senders. What a node's own members are told of quorum (SUSPEND,
// RESUME, ABORT at the grace) is the view's, tested in test_view.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osd/inc/vorccm.h"
#include "tools/common/events.h"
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

Operation Abort(uint32_t node, std::vector<uint32_t> tokens)
{
    Operation op = Op(OpKind::kAbort, node);
    op.tokens = std::move(tokens);
    return op;
}

std::set<uint32_t> Nodes(uint32_t n)
{
    std::set<uint32_t> s;
    for (uint32_t i = 0; i < n; i++)
        s.insert(i);
    return s;
}

// Nodes 0..n-1 up and quorate, each with one primary member of "g" whose
// number is its node and whose token is 10 + its node.
State WithMembers(uint32_t n, RingId epoch = {4, 1})
{
    State s;
    s.up = Nodes(n);
    s.epoch = epoch;
    for (uint32_t i = 0; i < n; i++)
        Apply(s, Join(i, i, 10 + i));
    return s;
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
        out.push_back(std::to_string(e.number) + ":" + GroupEventTag(e.event) +
                      (e.afterGrace ? "+grace" : "") + ":" + map);
    }
    return out;
}

using Told_ = std::vector<std::string>;

std::vector<uint32_t> Primaries(const State &s)
{
    std::vector<uint32_t> out;
    if (s.groups.count("g"))
        for (const auto &[n, m] : s.groups.at("g").primaries)
            out.push_back(n);
    return out;
}

struct Step {
    std::function<Effects(State &)> apply;
    Told_ told;
    int status = 1;  // of the outcome; 1: none expected
};

struct Case {
    const char *name;
    uint32_t nodes;
    std::vector<Step> steps;
    std::vector<uint32_t> after;  // the primaries of "g" at the end
};

Step Do(Operation op, Told_ told, int status = 1)
{
    return {[op](State &s) { return Apply(s, op); }, std::move(told), status};
}

Step View(std::set<uint32_t> up, bool quorate, Told_ told)
{
    return {[up, quorate](State &s) { return ApplyView(s, up, quorate, {16, 1}); }, std::move(told)};
}

TEST(StateViews, ViewsTellTheMembersAndRefuseWhatTheyMust)
{
    const std::vector<Case> cases = {
        {"a quorate view's reconfiguration for a node that left is valid after the grace",
         3,
         {View({0, 1}, true, {"0:RECONFIG+grace:01", "1:RECONFIG+grace:01"})},
         {0, 1}},
        {"one view takes several nodes and tells each member once",
         5,
         {View({2, 3, 4}, true, {"2:RECONFIG+grace:234", "3:RECONFIG+grace:234", "4:RECONFIG+grace:234"})},
         {2, 3, 4}},
        {"a process's end and an exit are not delayed",
         3,
         {Do(Op(OpKind::kProcessEnd, 2), {"0:RECONFIG:01", "1:RECONFIG:01"}),
          Do(Exit(1, 1, 11), {"0:RECONFIG:0"}, 0)},
         {0}},
        {"a view without quorum keeps the members of the nodes it cannot reach, untold",
         3,
         {View({0}, false, {}), View({0}, false, {})},
         {0, 1, 2}},
        {"without quorum joins are refused; exits and ends are carried out, untold",
         3,
         {View({0, 1, 2}, false, {}),
          Do(Join(0, 5, 50), {}, kStatusNoQuorum),
          Do(Exit(0, 0, 10), {}, 0),
          Do(Op(OpKind::kProcessEnd, 1), {})},
         {2}},
        {"an abort ends the members it names, of its own node only",
         3,
         {View({0}, false, {}),
          Do(Abort(0, {10, 11, 99}), {"0:ABORT:012"})},
         {1, 2}},
        {"quorum back without a node ends its members; the others' map waits for the grace",
         3,
         {View({0, 1}, false, {}), View({0, 1}, true, {"0:RECONFIG+grace:01", "1:RECONFIG+grace:01"})},
         {0, 1}},
        {"what a node that is not in the view sends is late",
         3,
         {View({0, 1}, true, {"0:RECONFIG+grace:01", "1:RECONFIG+grace:01"}),
          Do(Join(2, 7, 70), {})},
         {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        State s = WithMembers(c.nodes);
        for (const Step &step : c.steps) {
            Effects fx = step.apply(s);
            EXPECT_EQ(Told(fx), step.told);
            if (step.status != 1) {
                ASSERT_EQ(fx.outcomes.size(), 1u);
                EXPECT_EQ(fx.outcomes[0].status, step.status);
            }
            EXPECT_EQ(CheckState(s), "");
        }
        EXPECT_EQ(Primaries(s), c.after);
    }
}

// What a daemon sends of its own at a merge.
Transfer Send(const State &s, uint32_t node, const std::set<uint32_t> &up)
{
    Transfer t;
    t.node = node;
    t.hasState = true;
    t.epoch = s.epoch;
    t.nextGroupId = s.nextGroupId;
    t.members = TransferRecords(s, node, up, {});
    return t;
}

RebuildInput Merge(const std::vector<std::pair<const State *, uint32_t>> &senders, uint32_t n,
                   bool quorate, RingId ring)
{
    RebuildInput in;
    in.up = Nodes(n);
    in.quorate = quorate;
    in.ring = ring;
    for (const auto &[s, node] : senders)
        in.senders.push_back(Send(*s, node, in.up));
    return in;
}

// Five nodes split 2 | 3: the three go on (one of them has a member leave and
// a new one join), the two lost quorum. At the heal every node rebuilds from
// the same transfer: the state of the latest epoch wins on both sides alike,
// and a minority member that was not aborted yet is aborted now, never
// brought back.
TEST(StateViews, MergeTakesTheLatestEpochAndLeavesNoGhost)
{
    State minority = WithMembers(5), majority = WithMembers(5);
    ApplyView(minority, {0, 1}, false, {8, 1});
    Apply(minority, Abort(1, {11}));  // node 1's grace is over; node 0's not yet
    ApplyView(majority, {2, 3, 4}, true, {8, 3});  // the three's ring is their epoch
    Apply(majority, Exit(3, 3, 13));
    Apply(majority, Join(4, 7, 17));
    ASSERT_EQ(CheckState(minority), "");

    const RebuildInput in = Merge({{&minority, 0}, {&majority, 2}, {&minority, 1}, {&majority, 3}, {&majority, 4}},
                                  5, true, {12, 1});
    Effects onMinority = Rebuild(minority, in);
    Effects onMajority = Rebuild(majority, in);
    EXPECT_EQ(minority, majority);
    EXPECT_EQ(CheckState(minority), "");
    EXPECT_EQ(Primaries(minority), (std::vector<uint32_t>{2, 4, 7}));
    EXPECT_EQ(minority.epoch, (RingId{12, 1}));
    // Node 0's member hears ABORT; its number waits for the grace; the
    // majority's members, whose map did not change, hear nothing.
    EXPECT_EQ(Told(onMinority)[0], "0:ABORT:0234");
    bool departed = false;
    for (const MemberChange &c : onMinority.changes)
        departed = departed || (c.token == 10 && c.departed);
    EXPECT_TRUE(departed);
    EXPECT_TRUE(Told(onMajority).empty());
}

// A node whose corosync stalled comes back still claiming the quorate view
// it was in before; the others went on in a later one. The stale claim
// loses: its member is not brought back.
TEST(StateViews, AStaleQuorateClaimLoses)
{
    State stale = WithMembers(3, {4, 1}), fresh = WithMembers(3, {4, 1});
    ApplyView(fresh, {1, 2}, true, {8, 2});  // node 0 gone for the others
    Apply(fresh, Join(1, 0, 40));    // number 0 taken again on node 1
    const RebuildInput in = Merge({{&stale, 0}, {&fresh, 1}, {&fresh, 2}}, 3, true, {12, 1});
    Effects fx = Rebuild(stale, in);
    Rebuild(fresh, in);
    EXPECT_EQ(stale, fresh);
    EXPECT_EQ(stale.groups.at("g").primaries.at(0).holder.node, 1u);
    EXPECT_EQ(Told(fx)[0], "0:ABORT:012");
}

// Four nodes split 2 | 2: neither may go on. At the heal both are of the
// same epoch: the union is the state, and the maps did not change. A view
// that is still without quorum keeps the members of the nodes it does not
// see; one with quorum would not.
TEST(StateViews, MergeOfOneEpochIsTheUnion)
{
    State left = WithMembers(4), right = WithMembers(4);
    ApplyView(left, {0, 1}, false, {8, 1});
    ApplyView(right, {2, 3}, false, {8, 3});
    Apply(right, Exit(3, 3, 13));  // an exit without quorum is carried out
    const RebuildInput all = Merge({{&left, 0}, {&right, 2}, {&left, 1}, {&right, 3}}, 4, true, {12, 1});
    State a = left, b = right;
    EXPECT_EQ(Told(Rebuild(a, all)), (Told_{"0:RECONFIG:012", "1:RECONFIG:012", "2:RECONFIG:012"}));
    Rebuild(b, all);
    EXPECT_EQ(a, b);
    EXPECT_EQ(Primaries(a), (std::vector<uint32_t>{0, 1, 2}));

    // Three of five without quorum: node 4's member stays as last known.
    State five = WithMembers(5);
    ApplyView(five, {0, 1, 2}, false, {8, 1});
    RebuildInput three = Merge({{&five, 0}, {&five, 1}, {&five, 2}}, 3, false, {12, 1});
    three.up = {0, 1, 2};
    State kept = five;
    EXPECT_TRUE(Told(Rebuild(kept, three)).empty());
    EXPECT_EQ(Primaries(kept), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(kept.epoch, five.epoch);
    three.quorate = true;
    State gone = five;
    Rebuild(gone, three);
    EXPECT_EQ(Primaries(gone), (std::vector<uint32_t>{0, 1, 2}));
}

// A daemon that did not send its state keeps its members, as the others
// knew them, unreachable; a daemon that has just started brings none.
TEST(StateViews, SilentDaemonsKeepTheirMembers)
{
    State s = WithMembers(3);
    RebuildInput in = Merge({{&s, 0}}, 3, true, {12, 1});
    Transfer fresh;
    fresh.node = 1;
    in.senders.push_back(fresh);
    in.silent = {2};
    in.silentMembers = MembersOf(s, 2);
    State rebuilt = s;
    Rebuild(rebuilt, in);
    EXPECT_EQ(Primaries(rebuilt), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(rebuilt.unreachable, (std::set<uint32_t>{2}));
    EXPECT_EQ(CheckState(rebuilt), "");
}

}  // namespace
