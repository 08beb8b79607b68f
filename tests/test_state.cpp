// The daemon's replicated state machine on its own: sequences of operations,
// their outcomes and events, and the invariants after every operation.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "osd/inc/vorccm.h"
#include "tools/vorcmd/state.h"

namespace {

// A process is identified by all three values. The serial tells apart two processes that had the
// same pid one after the other.
Holder H(uint32_t node, int32_t pid, uint64_t serial = 1) { return {node, pid, serial}; }

// Builds a join request as the state machine sees it. Only a primary gets public data, and its
// first byte is the member number, so data filed under the wrong member would show when states are
// compared.
Operation Join(Holder h, const std::string &group, uint32_t number, uint32_t token,
               bool primary = true)
{
    Operation op;
    op.kind = OpKind::kJoin;
    op.node = h.node;
    op.request = token;  // any id that tells the requests apart
    op.holder = h;
    op.group = group;
    op.number = number;
    op.token = token;
    op.primary = primary;
    if (primary)
        op.publicData = {uint8_t(number), 1, 2};
    return op;
}

// No group is named: the member is found by holder, number and token. The request id is 1000 +
// token, so the exit of token 11 has id 1011 and cannot be mistaken for its join, which has id 11.
Operation Exit(Holder h, uint32_t number, uint32_t token)
{
    Operation op;
    op.kind = OpKind::kExit;
    op.node = h.node;
    op.request = 1000 + token;
    op.holder = h;
    op.number = number;
    op.token = token;
    return op;
}

// The operation's node is taken from the holder. One of the cases below overwrites it to announce
// the end from a node that is not the holder's.
Operation End(Holder h)
{
    Operation op;
    op.kind = OpKind::kProcessEnd;
    op.node = h.node;
    op.holder = h;
    return op;
}

// Operations from a node that is not in this set are ignored, so a test has to fill it before any
// join can succeed.
State ThreeNodes()
{
    State s;
    s.up = {0, 1, 2};
    return s;
}

// It differs from 0, the status of an accepted operation, so a step can tell "accepted" from
// "nobody is answered".
constexpr int kNoOutcome = 1;  // the operation answers no request

struct Step {
    Operation op;             // or, with `view` set, a view of those nodes
    int status;               // of the outcome, or kNoOutcome
    size_t events;            // map events, on every node together
    std::vector<uint32_t> map;  // the group's primaries afterwards ("g")
    std::set<uint32_t> view = {};
};

Step ViewOf(std::set<uint32_t> nodes, size_t events, std::vector<uint32_t> map)
{
    return {Operation(), kNoOutcome, events, std::move(map), std::move(nodes)};
}

struct Case {
    const char *name;
    std::vector<Step> steps;
};

// A group that does not exist gives the empty list, and so does one with secondaries only; a
// step's map cannot tell the two apart.
std::vector<uint32_t> Primaries(const State &s, const std::string &group)
{
    std::vector<uint32_t> out;
    auto g = s.groups.find(group);
    if (g != s.groups.end())
        for (const auto &[n, m] : g->second.primaries)
            out.push_back(n);
    return out;
}

TEST(State, SequencesGiveTheirOutcomesEventsAndMaps)
{
    const Holder a = H(0, 100), b = H(1, 200), c = H(2, 300), aAgain = H(0, 100, 2);
    const std::vector<Case> cases = {
        {"members of two nodes share a group; each primary is told",
         {{Join(a, "g", 1, 11), 0, 1, {1}}, {Join(b, "g", 2, 12), 0, 2, {1, 2}}}},
        {"a number held on another node is in use; a secondary may share it",
         {{Join(a, "g", 3, 11), 0, 1, {3}},
          {Join(b, "g", 3, 12), CMREPLY_MEMBERINUSE, 0, {3}},
          {Join(b, "g", 3, 13, false), 0, 0, {3}}}},
        {"a token already held is refused",
         {{Join(a, "g", 1, 11), 0, 1, {1}}, {Join(b, "g", 2, 11), kStatusResource, 0, {1}}}},
        {"only the holder exits, by its number and token; the group goes with its last member",
         {{Join(a, "g", 1, 11), 0, 1, {1}},
          {Join(b, "g", 2, 12), 0, 2, {1, 2}},
          {Exit(b, 1, 11), CMREPLY_MEMBERNOTFOUND, 0, {1, 2}},
          {Exit(aAgain, 1, 11), CMREPLY_MEMBERNOTFOUND, 0, {1, 2}},
          {Exit(a, 2, 11), CMREPLY_MEMBERNOTFOUND, 0, {1, 2}},
          {Exit(a, 1, 11), 0, 1, {2}},
          {Exit(b, 2, 12), 0, 0, {}}}},
        {"a process's end takes its memberships only, not a later process of its pid",
         {{Join(a, "g", 1, 11), 0, 1, {1}},
          {Join(a, "h", 1, 12), 0, 1, {1}},
          {Join(c, "g", 2, 13), 0, 2, {1, 2}},
          {End(aAgain), kNoOutcome, 0, {1, 2}},
          {End(a), kNoOutcome, 1, {2}}}},
        {"a node that goes takes its members; what it sent later is ignored",
         {{Join(a, "g", 1, 11), 0, 1, {1}},
          {Join(c, "g", 2, 12), 0, 2, {1, 2}},
          {Join(c, "g", 3, 13, false), 0, 0, {1, 2}},
          ViewOf({0, 1}, 1, {1}),
          {Join(c, "g", 4, 14), kNoOutcome, 0, {1}},
          ViewOf({0, 1, 2}, 0, {1}),
          {Join(c, "g", 2, 15), 0, 2, {1, 2}}}},
        {"an end announced by another node is not taken for this holder's",
         {{Join(a, "g", 1, 11), 0, 1, {1}},
          {[&] { Operation op = End(a); op.node = 1; return op; }(), kNoOutcome, 0, {1}}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        State s = ThreeNodes();
        for (size_t i = 0; i < k.steps.size(); i++) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step &step = k.steps[i];
            Effects fx = step.view.empty() ? Apply(s, step.op) : ApplyView(s, step.view, true, {16, 1});
            if (step.status == kNoOutcome) {
                EXPECT_TRUE(fx.outcomes.empty());
            } else {
                ASSERT_EQ(fx.outcomes.size(), 1u);
                EXPECT_EQ(fx.outcomes[0].status, step.status);
                EXPECT_EQ(fx.outcomes[0].node, step.op.node);
                EXPECT_EQ(fx.outcomes[0].request, step.op.request);
            }
            EXPECT_EQ(fx.events.size(), step.events);
            EXPECT_EQ(Primaries(s, "g"), step.map);
            for (const MapEvent &e : fx.events) {
                // Each event goes to the node that holds its member, with the map as it is now.
                const StateMember *m = MemberByToken(s, e.token);
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(m->holder.node, e.node);
                EXPECT_EQ(m->number, e.number);
            }
            EXPECT_EQ(CheckState(s), "");
        }
    }
}

TEST(State, GroupIdsComeFromTheOrderOfOperationsAlone)
{
    State s = ThreeNodes();
    Apply(s, Join(H(0, 1), "g", 1, 11));
    Apply(s, Join(H(1, 2), "h", 1, 12));
    Apply(s, Exit(H(0, 1), 1, 11));
    // The first g had id 1 and went with its only member; h took 2. This join therefore makes a
    // new group with id 3 and leaves 4 as the next id.
    Apply(s, Join(H(2, 3), "g", 1, 13));
    EXPECT_EQ(s.groups.at("h").id, 2u);
    EXPECT_EQ(s.groups.at("g").id, 3u);  // a group made anew gets a new id
    EXPECT_EQ(s.nextGroupId, 4u);
}

// A node that joins builds the state from what the others send of their own
// members and gets the same groups, ids and data as they hold.
TEST(State, StateTransferRebuildsTheSameState)
{
    State old = ThreeNodes();
    Apply(old, Join(H(0, 1), "g", 1, 11));
    Apply(old, Join(H(1, 2), "g", 2, 12));
    Apply(old, Join(H(1, 2), "dropped", 1, 13));
    Apply(old, Exit(H(1, 2), 1, 13));
    Apply(old, Join(H(0, 1), "h", 5, 14, false));
    old.epoch = {8, 1};

    RebuildInput in;
    in.up = {0, 1, 2};
    in.quorate = true;
    in.ring = {8, 1};
    for (uint32_t node : {0u, 1u}) {
        Transfer t;
        t.node = node;
        t.hasState = true;
        t.epoch = old.epoch;
        t.nextGroupId = old.nextGroupId;
        t.members = TransferRecords(old, node, in.up, {});
        in.senders.push_back(t);
    }
    in.senders.push_back({2, false, {}, 1, {}});  // the joiner, with nothing
    State joiner;
    Rebuild(joiner, in);
    EXPECT_EQ(CheckState(joiner), "");
    EXPECT_EQ(joiner, old);

    // A member that clashes with one known already is dropped alike everywhere.
    MemberRecord clash{"g", 1, true, {1, 99, H(0, 9), {}, {}}};
    in.senders[0].members.push_back(clash);
    State again;
    Rebuild(again, in);
    EXPECT_EQ(again, old);
}

// A rebuild finds each record's group from the record before: the records
// of each sender come in the state's order (by group, primaries first, by
// number; its own, then those of nodes outside the view). Records in any
// other order give the same state, and a node that holds it already is told
// nothing.
TEST(State, RebuildGivesOneStateWhateverTheOrderOfTheRecords)
{
    std::mt19937 rng(7);
    auto before = [](const MemberRecord &a, const MemberRecord &b) {
        return std::tie(a.group, b.primary, a.member.number) < std::tie(b.group, a.primary, b.member.number);
    };
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        State old = ThreeNodes();
        for (uint32_t token = 1; token <= 2000; token++) {
            // Names of unlike lengths, so that neighbours share starts of any length.
            const std::string group = std::string(rng() % 3, 'x') + std::to_string(rng() % 400);
            Apply(old, Join(H(rng() % 3, 10 + int32_t(rng() % 4)), group, rng() % kMaxMembers, token,
                            rng() % 2 != 0));
        }
        ApplyView(old, {0, 1}, false, {9, 1});  // node 2's members as last known
        RebuildInput in;
        in.up = old.up;
        in.ring = {9, 1};
        in.senders.push_back({0, true, old.epoch, old.nextGroupId, {}});
        in.senders.push_back({1, true, old.epoch, old.nextGroupId, {}});
        for (Transfer &t : in.senders) {
            t.members = TransferRecords(old, t.node, in.up, {});
            // Own members, then the others', each in the state's order.
            auto others = std::find_if(t.members.begin(), t.members.end(),
                                       [&](const MemberRecord &r) { return r.member.holder.node != t.node; });
            EXPECT_TRUE(std::is_sorted(t.members.begin(), others, before));
            EXPECT_TRUE(std::is_sorted(others, t.members.end(), before));
            EXPECT_TRUE(std::all_of(others, t.members.end(),
                                    [](const MemberRecord &r) { return r.member.holder.node == 2; }));
        }
        const RebuildInput sorted = in;
        for (int order = 0; order < 3; order++) {
            for (Transfer &t : in.senders) {
                if (order == 1)
                    std::reverse(t.members.begin(), t.members.end());
                else if (order == 2)
                    std::shuffle(t.members.begin(), t.members.end(), rng);
            }
            State joiner;
            Effects fx = Rebuild(joiner, in);
            EXPECT_EQ(CheckState(joiner), "") << "order " << order;
            EXPECT_EQ(joiner, old) << "order " << order;
            EXPECT_EQ(fx.changes.size(), old.tokens.size());
            in = sorted;
        }
        State same = old;
        Effects fx = Rebuild(same, in);
        EXPECT_EQ(same, old);
        EXPECT_TRUE(fx.changes.empty());
        EXPECT_TRUE(fx.events.empty());
    }
}

// Where two senders' records clash, the first sender's is kept, wherever
// the clashing records stand in the second one's list.
TEST(State, RebuildKeepsTheFirstOfClashingRecords)
{
    const std::vector<MemberRecord> first = {{"b", 1, true, {1, 5, H(0, 1), {}, {}}}};
    std::vector<MemberRecord> second = {
        {"a", 2, true, {1, 6, H(1, 2), {}, {}}},   // kept: another group
        {"b", 1, true, {1, 7, H(1, 2), {}, {}}},   // the number is taken
        {"c", 3, false, {2, 5, H(1, 2), {}, {}}},  // the token is taken
        {"d", 4, false, {2, 8, H(1, 2), {}, {}}},  // kept
        {"x", 5, false, {2, 5, H(1, 2), {}, {}}},  // the token is taken: its number stays free
        {"x", 5, false, {2, 9, H(1, 2), {}, {}}},  // kept
    };
    for (int reversed = 0; reversed < 2; reversed++) {
        SCOPED_TRACE(reversed ? "reversed" : "in order");
        if (reversed)
            std::reverse(second.begin(), second.end());
        RebuildInput in;
        in.up = {0, 1, 2};
        in.quorate = true;
        in.senders.push_back({0, true, {}, 5, first});
        in.senders.push_back({1, true, {}, 5, second});
        State r;
        Rebuild(r, in);
        EXPECT_EQ(CheckState(r), "");
        EXPECT_EQ(r.tokens.size(), 4u);
        EXPECT_EQ(MemberByToken(r, 5)->holder, H(0, 1));
        EXPECT_EQ(r.groups.count("c"), 0u);
        EXPECT_NE(MemberByToken(r, 6), nullptr);
        EXPECT_NE(MemberByToken(r, 8), nullptr);
        EXPECT_EQ(r.groups.at("x").secondaries.at(2).token, 9u);
    }
}

// Creating a group costs a lookup, however many there are: one that is made
// anew takes the id it is known by when it is free, else the next.
TEST(State, GroupIdsAreKeptWhereFree)
{
    State s = ThreeNodes();
    for (uint32_t i = 0; i < 20000; i++)
        Apply(s, Join(H(0, 1), "g" + std::to_string(i), 1, 100 + i));
    EXPECT_EQ(s.nextGroupId, 20001u);
    EXPECT_EQ(CheckState(s), "");
    RebuildInput in;
    in.up = s.up;
    in.quorate = true;
    Transfer t{0, true, {}, 3, {{"a", 2, true, {1, 5, H(0, 1), {}, {}}}, {"b", 2, true, {1, 6, H(0, 1), {}, {}}}}};
    in.senders.push_back(t);
    State r;
    Rebuild(r, in);
    EXPECT_EQ(r.groups.at("a").id, 2u);
    EXPECT_EQ(r.groups.at("b").id, 3u);  // 2 is taken by then
    EXPECT_EQ(GroupById(r, 3)->name, "b");
    EXPECT_EQ(CheckState(r), "");
}

// A peer's transfer may name any id or count: the last id is not taken, and
// a count at the top still leaves each new group an id of its own.
TEST(State, GroupIdsAtTheTopOfTheirRange)
{
    struct Top {
        uint32_t wantedId, nextGroupId;
    } cases[] = {{UINT32_MAX, 3}, {UINT32_MAX - 1, 3}, {2, UINT32_MAX}, {UINT32_MAX, UINT32_MAX}};
    for (const Top &c : cases) {
        SCOPED_TRACE(std::to_string(c.wantedId) + " " + std::to_string(c.nextGroupId));
        RebuildInput in;
        in.up = {0, 1, 2};
        in.quorate = true;
        in.senders.push_back({0, true, {}, c.nextGroupId, {{"a", c.wantedId, true, {1, 5, H(0, 1), {}, {}}}}});
        State r;
        Rebuild(r, in);
        EXPECT_EQ(CheckState(r), "");
        for (uint32_t i = 0; i < 3; i++) {
            Apply(r, Join(H(1, 2), "n" + std::to_string(i), 1, 10 + i));
            EXPECT_EQ(CheckState(r), "");
        }
        EXPECT_EQ(r.groups.size(), 4u);
    }
}

// Two nodes that apply the same random operations hold the same state, and
// the invariants hold after every one.
TEST(State, RandomSequencesKeepTheInvariantsAndAgree)
{
    std::mt19937 rng(12);
    for (int round = 0; round < 20; round++) {
        State a = ThreeNodes(), b = ThreeNodes();
        std::vector<std::pair<Holder, std::pair<uint32_t, uint32_t>>> held;  // holder, number, token
        uint32_t nextToken = 1;
        for (int i = 0; i < 300; i++) {
            const Holder h = H(rng() % 3, 10 + int32_t(rng() % 3), 1 + rng() % 2);
            Operation op;
            switch (rng() % 8) {
            case 0: case 1: case 2:
                op = Join(h, "g" + std::to_string(rng() % 3), rng() % 6, nextToken++, rng() % 3 != 0);
                break;
            case 3: case 4:
                if (!held.empty()) {
                    auto &[hh, nt] = held[rng() % held.size()];
                    op = Exit(rng() % 4 ? hh : h, nt.first, nt.second);
                } else {
                    op = End(h);
                }
                break;
            case 5:
                op = End(h);
                break;
            case 6: {
                std::set<uint32_t> up = a.up;
                if (!up.erase(h.node))
                    up.insert(h.node);
                ApplyView(a, up, true, {16, 1});
                ApplyView(b, up, true, {16, 1});
                continue;
            }
            default:
                op = Join(h, "g0", rng() % 6, uint32_t(1 + rng() % nextToken));  // tokens may clash
                break;
            }
            Effects fa = Apply(a, op);
            Apply(b, op);
            for (const Outcome &o : fa.outcomes)
                if (o.status == 0 && op.kind == OpKind::kJoin)
                    held.push_back({op.holder, {op.number, op.token}});
            ASSERT_EQ(CheckState(a), "") << "round " << round << " op " << i;
            ASSERT_EQ(a, b);
        }
    }
}

}  // namespace

