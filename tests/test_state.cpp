// The daemon's replicated state machine on its own: sequences of operations,
// their outcomes and events, and the invariants after every operation; and
// the operations as they travel between the daemons.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "osd/inc/vorccm.h"
#include "tools/vorcmd/state.h"
#include "tools/vorcmd/wire.h"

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

Operation Node(OpKind kind, uint32_t node)
{
    Operation op;
    op.kind = kind;
    op.node = node;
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

// The event count sums over all primaries of the group: the join of a second primary gives 2, one
// for each of them, while the join of a secondary gives 0.
struct Step {
    Operation op;
    int status;               // of the outcome, or kNoOutcome
    size_t events;            // map events, on every node together
    std::vector<uint32_t> map;  // the group's primaries afterwards ("g")
};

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
    // aAgain has the node and pid of a with the next serial: a later process that was given the
    // same pid.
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
          {Node(OpKind::kNodeDown, 2), kNoOutcome, 1, {1}},
          {Join(c, "g", 4, 14), kNoOutcome, 0, {1}},
          {Node(OpKind::kNodeUp, 2), kNoOutcome, 0, {1}},
          {Join(c, "g", 2, 15), 0, 2, {1, 2}}}},
        {"an end announced by another node is not taken for this holder's",
         {{Join(a, "g", 1, 11), 0, 1, {1}},
          {[&] { Operation op = End(a); op.node = 1; return op; }(), kNoOutcome, 0, {1}}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Each case begins with an empty state on three nodes; within a case a step builds on what
        // the steps before it left.
        State s = ThreeNodes();
        for (size_t i = 0; i < k.steps.size(); i++) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step &step = k.steps[i];
            // Apply changes the state in place and returns what has to be sent because of it, so
            // the checks below see the state after the operation.
            Effects fx = Apply(s, step.op);
            if (step.status == kNoOutcome) {
                EXPECT_TRUE(fx.outcomes.empty());
            } else {
                // An ASSERT, because the following lines index the first outcome.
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
                // The token is looked up after the operation, so an event for a member that this
                // very operation removed fails here.
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(m->holder.node, e.node);
                EXPECT_EQ(m->number, e.number);
            }
            // CheckState returns an empty string when the invariants hold and a description
            // otherwise, which the failure message then prints.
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
    // This group takes id 2 and is gone again before the transfer, so the ids that are left, 1 and
    // 3, have a gap. A joiner that numbered the groups by itself would get h wrong.
    Apply(old, Join(H(1, 2), "dropped", 1, 13));
    Apply(old, Exit(H(1, 2), 1, 13));
    Apply(old, Join(H(0, 1), "h", 5, 14, false));

    State joiner;
    joiner.up = {0, 1, 2};
    for (const auto &[name, g] : old.groups) {
        for (bool primary : {true, false}) {
            for (const auto &[n, m] : primary ? g.primaries : g.secondaries) {
                // Join supplies the common fields. The kind, the id and both data parts are then
                // replaced by what the sending side holds.
                Operation op = Join(m.holder, name, n, m.token, primary);
                op.kind = OpKind::kSyncMember;
                op.groupId = g.id;
                op.privateData = m.privateData;
                op.publicData = m.publicData;
                EXPECT_TRUE(Apply(joiner, op).outcomes.empty());
                // The invariants have to hold while the transfer is still half done, not just at
                // its end.
                EXPECT_EQ(CheckState(joiner), "");
            }
        }
    }
    Operation done = Node(OpKind::kSyncDone, 1);
    // The next id has to be sent as well: the members alone cannot show an id that was given to a
    // group which has since gone.
    done.groupId = old.nextGroupId;
    Apply(joiner, done);
    EXPECT_EQ(joiner, old);

    // A member that clashes with one known already is dropped alike everywhere.
    Operation clash = Join(H(2, 9), "g", 1, 99);
    clash.kind = OpKind::kSyncMember;
    clash.groupId = 1;
    Apply(joiner, clash);
    EXPECT_EQ(joiner, old);
}

// Two nodes that apply the same random operations hold the same state, and
// the invariants hold after every one.
TEST(State, RandomSequencesKeepTheInvariantsAndAgree)
{
    // The fixed seed makes the round and operation number of a failure come back on the next run
    // of the same build.
    std::mt19937 rng(12);
    for (int round = 0; round < 20; round++) {
        State a = ThreeNodes(), b = ThreeNodes();
        // Entries are never removed, so later exits also name memberships that have already ended.
        std::vector<std::pair<Holder, std::pair<uint32_t, uint32_t>>> held;  // holder, number, token
        uint32_t nextToken = 1;
        for (int i = 0; i < 300; i++) {
            // Three nodes, three pids and two serials give 18 holders. So few of them make
            // repeated holders and clashes frequent.
            const Holder h = H(rng() % 3, 10 + int32_t(rng() % 3), 1 + rng() % 2);
            Operation op;
            // Of eight draws three are joins, two exits, one a process end, one a node going or
            // coming, and one a join with a doubtful token.
            switch (rng() % 8) {
            case 0: case 1: case 2:
                op = Join(h, "g" + std::to_string(rng() % 3), rng() % 6, nextToken++, rng() % 3 != 0);
                break;
            case 3: case 4:
                if (!held.empty()) {
                    auto &[hh, nt] = held[rng() % held.size()];
                    // Three times in four the true holder exits; otherwise a random one tries with
                    // the right number and token.
                    op = Exit(rng() % 4 ? hh : h, nt.first, nt.second);
                } else {
                    op = End(h);
                }
                break;
            case 5:
                op = End(h);
                break;
            case 6:
                // Toggles the node: one that is up goes down and one that is down comes back.
                // Asking state a is enough, since b equals it after each operation.
                op = Node(a.up.count(h.node) ? OpKind::kNodeDown : OpKind::kNodeUp, h.node);
                break;
            default:
                // The token lies between 1 and nextToken, so it is mostly one that was handed out
                // before, but it can also be the next fresh one.
                op = Join(h, "g0", rng() % 6, uint32_t(1 + rng() % nextToken));  // tokens may clash
                break;
            }
            Effects fa = Apply(a, op);
            Apply(b, op);
            for (const Outcome &o : fa.outcomes)
                if (o.status == 0 && op.kind == OpKind::kJoin)
                    held.push_back({op.holder, {op.number, op.token}});
            ASSERT_EQ(CheckState(a), "") << "round " << round << " op " << i;
            // Both states are compared after each operation, so a difference is reported at the
            // step that made it.
            ASSERT_EQ(a, b);
        }
    }
}

}  // namespace

namespace {

// The record's fields at their offsets, for making malformed messages.
template <typename T>
void Poke(Bytes *msg, size_t offset, T value)
{
    // Copies in the machine's byte order and without a bounds check: offset plus the size of T
    // must lie within the message. memcpy also serves offsets that are not aligned.
    memcpy(msg->data() + offset, &value, sizeof value);
}

TEST(Wire, AnOperationComesBackAsItWent)
{
    Operation op = Join(H(2, 4242, 77), "grp", 9, 0xdeadbeef);
    op.privateData = {1, 2, 3};
    op.request = 1234567890123ull;
    Bytes msg = EncodeOperation(op);
    // A fixed record of 64 bytes, then the name "grp", the 3 bytes of private data and the 3 bytes
    // of public data that Join put in: 73 in all.
    EXPECT_EQ(msg.size(), 64u + 3 + 3 + 3);
    Operation back;
    const char *why = "";
    ASSERT_TRUE(DecodeOperation(msg.data(), msg.size(), &back, &why)) << why;
    EXPECT_EQ(back.kind, op.kind);
    EXPECT_EQ(back.node, 2u);
    EXPECT_EQ(back.holder, op.holder);
    EXPECT_EQ(back.request, op.request);
    EXPECT_EQ(back.group, "grp");
    EXPECT_EQ(back.number, 9u);
    EXPECT_EQ(back.token, 0xdeadbeefu);
    EXPECT_TRUE(back.primary);
    EXPECT_EQ(back.privateData, op.privateData);
    EXPECT_EQ(back.publicData, op.publicData);

    // Operations that name no group travel too: an end, a state transfer's last word.
    for (OpKind kind : {OpKind::kProcessEnd, OpKind::kSyncDone, OpKind::kExit, OpKind::kAbort}) {
        Operation bare = End(H(1, 99, 3));
        bare.kind = kind;
        bare.groupId = 17;
        Bytes m = EncodeOperation(bare);
        ASSERT_TRUE(DecodeOperation(m.data(), m.size(), &back, &why)) << why;
        EXPECT_EQ(back.kind, kind);
        EXPECT_EQ(back.holder, bare.holder);
        EXPECT_EQ(back.groupId, 17u);
        // back still held "grp" from the first message, so decoding has to clear the fields that a
        // message leaves empty.
        EXPECT_TRUE(back.group.empty());
    }
}

// Whatever a peer sends is checked before it is believed; none of these is.
TEST(Wire, MalformedMessagesAreRefused)
{
    // The name "g" and three bytes of public data follow the 64-byte record, so the name's only
    // byte is at offset 64 and the message has 68 bytes.
    const Bytes good = EncodeOperation(Join(H(1, 7), "g", 1, 5));
    struct Spoilt {
        const char *name;
        std::function<void(Bytes *)> spoil;
    };
    // Where a case changes the length it mostly corrects the size field at offset 8 too, so that
    // the refusal comes from the check named in the case and not from the size check.
    const Spoilt cases[] = {
        {"shorter than the record", [](Bytes *m) { m->resize(63); }},
        {"another magic", [](Bytes *m) { Poke<uint32_t>(m, 0, 0x12345678); }},
        {"another version", [](Bytes *m) { Poke<uint16_t>(m, 4, 2); }},
        {"a node event from a peer", [](Bytes *m) { Poke<uint8_t>(m, 6, uint8_t(OpKind::kNodeDown)); }},
        {"a quorum change from a peer", [](Bytes *m) { Poke<uint8_t>(m, 6, uint8_t(OpKind::kQuorum)); }},
        {"an unknown kind", [](Bytes *m) { Poke<uint8_t>(m, 6, 99); }},
        {"a flag out of range", [](Bytes *m) { Poke<uint8_t>(m, 7, 2); }},
        {"a size field that disagrees", [](Bytes *m) { Poke<uint32_t>(m, 8, 1000); }},
        {"a byte more than it declares", [](Bytes *m) { m->push_back(0); Poke<uint32_t>(m, 8, uint32_t(m->size())); }},
        {"a group name longer than its field", [](Bytes *m) {
             m->insert(m->begin() + 64, 200, 'x');
             Poke<uint16_t>(m, 48, 201);
             Poke<uint32_t>(m, 8, uint32_t(m->size()));
         }},
        {"a terminator inside the name", [](Bytes *m) { (*m)[64] = 0; }},
        {"private data larger than a reply holds", [](Bytes *m) {
             // One byte more than the limit; the message is consistent in all its sizes, so only
             // the limit can refuse it.
             const uint32_t big = CMMSG_MEMBERINFO_MAX_DATA + 1;
             m->insert(m->end(), big, 0);
             Poke<uint32_t>(m, 52, big);
             Poke<uint32_t>(m, 8, uint32_t(m->size()));
         }},
        {"data sizes that overflow", [](Bytes *m) {
             // In 32 bits 0xffffffff + 2 is 1, a sum that looks small although each size was far
             // beyond the message.
             Poke<uint32_t>(m, 52, 0xffffffffu);
             Poke<uint32_t>(m, 56, 2);
         }},
    };
    Operation op;
    const char *why = "";
    // The unspoilt message must decode, or the refusals below would prove nothing about the
    // changes.
    ASSERT_TRUE(DecodeOperation(good.data(), good.size(), &op, &why)) << why;
    for (const Spoilt &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes m = good;
        c.spoil(&m);
        EXPECT_FALSE(DecodeOperation(m.data(), m.size(), &op, &why));
    }
}

}  // namespace
