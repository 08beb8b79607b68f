// The daemons' messages on the wire: they come back as they went, what fails
// the checks is refused, and what a member of a state transfer costs.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/vorcmd/state.h"
#include "tools/vorcmd/wire.h"

namespace {

// A node's transfer as its daemon sends it: a few processes, each a member
// of groups of its own named like "p3.1207" (registrations), with joined
// members and their data among them.
Message Transfer(uint32_t members, int processes)
{
    // The records come from a state built by Apply, not by hand, so they have the order and
    // contents that TransferRecords gives a real transfer.
    State state;
    state.up = {0, 1};
    for (uint32_t i = 0; i < members; i++) {
        Operation op;
        op.kind = OpKind::kJoin;
        op.node = 1;
        // Members go round the processes in turn. With 8 of them, member 20 belongs to pid 104 and
        // joins "p4.2".
        op.holder = {1, 100 + int32_t(i % processes), 7};
        op.group = "p" + std::to_string(i % processes) + "." + std::to_string(i / processes);
        op.token = 1000 + i;
        op.primary = i % 100 == 0;
        // Only every hundredth member carries data, and as i is then a multiple of 100, i % 40 is
        // either 0 or 20 bytes. Primaries without data are covered as well.
        if (op.primary)
            op.publicData.assign(i % 40, uint8_t(i));
        Apply(state, op);
    }
    Message m;
    m.kind = MsgKind::kSync;
    m.node = 1;
    m.transfer = {{5, 1}, 0, 4242, 0};
    m.hasState = true;
    m.nextGroupId = state.nextGroupId;
    m.members = TransferRecords(state, 1, state.up, {});
    return m;
}

// The records of a transfer's parts, each decoded alone; each part says how
// many there are in all.
std::vector<MemberRecord> DecodeEach(const std::vector<Bytes> &parts)
{
    // A fresh Message for each part means that nothing can leak from one part into the next. A
    // name or holder that relied on an earlier part would fail here.
    std::vector<MemberRecord> back;
    std::vector<uint32_t> totals;
    for (const Bytes &p : parts) {
        Message m;
        const char *why = "";
        EXPECT_LE(p.size(), kMaxMessage);
        EXPECT_TRUE(Decode(p.data(), p.size(), &m, &why)) << why;
        back.insert(back.end(), m.members.begin(), m.members.end());
        totals.push_back(m.memberTotal);
    }
    // Compares the total each part declares with the number of records gathered from all of them,
    // so one wrong part is enough to fail.
    EXPECT_EQ(totals, std::vector<uint32_t>(parts.size(), uint32_t(back.size())));
    return back;
}

// Every message between the daemons comes back as it went, in parts where
// it is large; whatever fails its checks is refused.
TEST(Wire, MessagesComeBackAsTheyWent)
{
    // The fields get values that differ from each other and from their defaults, so that one
    // swapped, cut short or left out shows up.
    Message sync;
    sync.kind = MsgKind::kSync;
    sync.node = 3;
    sync.transfer = {{0x1234567890ull, 7}, 2, 4242, 9};
    sync.epoch = {0x99, 3};
    sync.hasState = true;
    sync.quorate = true;
    sync.nextGroupId = 77;
    sync.fence = {true, 12000, 1500, 2500, 2950};
    sync.appliedSeq = 0x55667788ull;
    sync.holdMs = 4321;
    for (uint32_t i = 0; i < 3000; i++) {
        MemberRecord r;
        // The name and the id both follow i % 17, so a name always goes with the same id, as it
        // would for a real group.
        r.group = "group" + std::to_string(i % 17);
        r.groupId = i % 17 + 1;
        r.primary = i % 3 != 0;
        // The pid differs in each record, so no two share a holder and the parts have to carry a
        // long list of them.
        r.member = {i % 64, 1000 + i, {3, int32_t(100 + i), i}, {}, {}};
        if (r.primary)
            r.member.publicData.assign(i % 50, uint8_t(i));
        sync.members.push_back(r);
    }
    std::vector<Bytes> parts = EncodeParts(sync, sync.members);
    // The test means little unless the 3000 records really are split.
    EXPECT_GT(parts.size(), 1u);
    std::vector<MemberRecord> back;
    for (size_t i = 0; i < parts.size(); i++) {
        EXPECT_LE(parts[i].size(), kMaxMessage);
        Message m;
        const char *why = "";
        ASSERT_TRUE(Decode(parts[i].data(), parts[i].size(), &m, &why)) << why;
        // Only the final part may say it is the last, while the fields of the transfer itself are
        // repeated in each.
        EXPECT_EQ(m.last, i + 1 == parts.size());
        EXPECT_EQ(m.transfer, sync.transfer);
        EXPECT_EQ(m.epoch, sync.epoch);
        EXPECT_TRUE(m.quorate);
        EXPECT_EQ(m.fence, sync.fence);
        EXPECT_EQ(m.appliedSeq, sync.appliedSeq);
        EXPECT_EQ(m.holdMs, sync.holdMs);
        // The count for the whole transfer, not for this part.
        EXPECT_EQ(m.memberTotal, sync.members.size());
        back.insert(back.end(), m.members.begin(), m.members.end());
    }
    // Joined in the order they were sent, the parts must give the same records in the same order,
    // with none lost or doubled at a boundary.
    EXPECT_EQ(back, sync.members);

    Message leave;
    leave.kind = MsgKind::kLeaveOut;
    leave.node = 1;
    leave.transfer = sync.transfer;
    leave.silent = {{4, 55, true}, {2, 66, false}};
    // Record 1 is a primary with one byte of data, so the leave-out carries a member with data
    // too.
    leave.members = {sync.members[1]};
    Message op;
    op.kind = MsgKind::kOp;
    op.node = 2;
    op.op.kind = OpKind::kAbort;
    op.op.node = 2;
    op.op.holder = {2, 0, 0};
    op.op.tokens = {5, 6, 7};
    Message quorum;
    quorum.kind = MsgKind::kQuorumChange;
    quorum.node = 0;
    quorum.epoch = {12, 1};
    quorum.quorate = true;
    Message ack;
    ack.kind = MsgKind::kEchoAck;
    ack.node = 4;
    ack.echoNode = 1;
    ack.echoPid = 4321;
    ack.nonce = 0x1122334455667788ull;
    // Each message fills different fields, and all of them are compared for each. A field that a
    // kind does not carry has to come back with its default.
    for (const Message &m : {leave, op, quorum, ack}) {
        Bytes b = Encode(m);
        Message d;
        const char *why = "";
        ASSERT_TRUE(Decode(b.data(), b.size(), &d, &why)) << why;
        EXPECT_EQ(d.kind, m.kind);
        EXPECT_EQ(d.silent, m.silent);
        EXPECT_EQ(d.members, m.members);
        EXPECT_EQ(d.op.tokens, m.op.tokens);
        EXPECT_EQ(d.epoch, m.epoch);
        EXPECT_EQ(d.quorate, m.quorate);
        EXPECT_EQ(d.echoNode, m.echoNode);
        EXPECT_EQ(d.echoPid, m.echoPid);
        EXPECT_EQ(d.nonce, m.nonce);
    }
}

// A single part re-encoded (a relay, a check) is the part it was: not the
// last one unless it said so, with every reservation it carried.
TEST(Wire, OnePartEncodesAsItDecoded)
{
    Message sync;
    sync.kind = MsgKind::kSync;
    sync.node = 2;
    sync.transfer = {{40, 1}, 2, 102, 0};
    sync.hasState = true;
    // Encode must keep this as given. Were it to mark every single message as the last, a part
    // passed on would end its transfer early.
    sync.last = false;
    sync.members = {{"g", 1, true, {1, 5, {2, 7, 1}, {1}, {2}}}};
    for (uint32_t i = 0; i < 1500; i++)
        sync.reserved.push_back({"r" + std::to_string(i), i % kMaxMembers, 100 + i});
    Message leave;
    leave.kind = MsgKind::kLeaveOut;
    leave.node = 1;
    leave.transfer = sync.transfer;
    leave.last = false;
    leave.silent = {{2, 102, true, 9}};
    leave.members = sync.members;
    for (const Message &m : {sync, leave}) {
        const Bytes b = Encode(m);
        Message d;
        const char *why = "";
        ASSERT_TRUE(Decode(b.data(), b.size(), &d, &why)) << why;
        EXPECT_FALSE(d.last);
        EXPECT_EQ(d.reserved.size(), m.reserved.size());
        // Equality covers the fields not named here. The size check above it merely gives a
        // clearer failure when reservations go missing.
        EXPECT_TRUE(d == m);
        // The encoding must also be repeatable: the same message gives the same bytes.
        EXPECT_EQ(Encode(d), b);
    }
}

// Overwrites sizeof(T) bytes in the host's byte order and never grows the message, so the caller
// must keep the offset inside it. memcpy is needed because some fields lie at odd offsets, such as
// member + 19. T is spelled out in the calls to fix the width of the field.
template <typename T>
void Poke(Bytes *msg, size_t offset, T value)
{
    memcpy(msg->data() + offset, &value, sizeof value);
}

TEST(Wire, MalformedMessagesAreRefused)
{
    Message join;
    join.kind = MsgKind::kOp;
    join.node = 1;
    join.op.kind = OpKind::kJoin;
    join.op.holder = {1, 7, 1};
    join.op.group = "g";
    join.op.number = 1;
    join.op.token = 5;
    join.op.primary = true;
    // Two valid messages serve as bases, and each case spoils a copy of one. The join has a
    // one-letter name and no data or tokens, which keeps the offsets below simple.
    const Bytes good = Encode(join);
    Message sync;
    sync.kind = MsgKind::kSync;
    sync.members = {{"g", 1, true, {1, 5, {1, 7, 1}, {}, {9}}}};
    const Bytes goodSync = Encode(sync);
    struct Spoilt {
        const char *name;
        const Bytes *base;
        std::function<void(Bytes *)> spoil;
    };
    // These offsets follow the wire layout by hand and must be changed along with it. Within the
    // operation, the name's length is at 28, the two data sizes at 32 and 36, the number of tokens
    // at 40, and the name itself starts at 56.
    const size_t op = 16;       // the operation's record follows the header
    // 16 of header, 96 of the sync's record and 16 for its one holder make 128.
    const size_t member = 16 + 96 + 16;  // a sync's first member record, after its holder
    const Spoilt cases[] = {
        {"shorter than the header", &good, [](Bytes *m) { m->resize(15); }},
        {"another magic", &good, [](Bytes *m) { Poke<uint32_t>(m, 0, 0x12345678); }},
        {"another version", &good, [](Bytes *m) { Poke<uint16_t>(m, 4, 1); }},
        {"an unknown kind", &good, [](Bytes *m) { Poke<uint8_t>(m, 6, 99); }},
        {"flags set", &good, [](Bytes *m) { Poke<uint8_t>(m, 7, 1); }},
        {"a size field that disagrees", &good, [](Bytes *m) { Poke<uint32_t>(m, 8, 1000); }},
        {"a byte more than it declares", &good, [](Bytes *m) {
             // The size field is brought up to date, so the sizes agree and only the byte that
             // nothing accounts for is left to refuse.
             m->push_back(0);
             Poke<uint32_t>(m, 8, uint32_t(m->size()));
         }},
        {"an unknown operation", &good, [&](Bytes *m) { Poke<uint8_t>(m, op + 30, 4); }},
        {"a flag out of range", &good, [&](Bytes *m) { Poke<uint8_t>(m, op + 31, 2); }},
        {"a group name longer than its field", &good, [&](Bytes *m) {
             // 200 more letters after the "g" make 201, and both the name's length and the total
             // are adjusted. The name's limit is then the only thing broken.
             m->insert(m->begin() + op + 56, 200, 'x');
             Poke<uint16_t>(m, op + 28, 201);
             Poke<uint32_t>(m, 8, uint32_t(m->size()));
         }},
        {"a terminator inside the name", &good, [&](Bytes *m) { (*m)[op + 56] = 0; }},
        {"private data larger than a reply holds", &good, [&](Bytes *m) {
             // One byte above the limit, with the bytes really present, so this is not refused
             // merely for being cut short.
             const uint32_t big = CMMSG_MEMBERINFO_MAX_DATA + 1;
             m->insert(m->end(), big, 0);
             Poke<uint32_t>(m, op + 32, big);
             Poke<uint32_t>(m, 8, uint32_t(m->size()));
         }},
        {"data sizes that overflow", &good, [&](Bytes *m) {
             // Added in 32 bits, 0xffffffff + 2 wraps round to 1, which would look like a tiny
             // message. The check has to add in a wider type or test each size first.
             Poke<uint32_t>(m, op + 32, 0xffffffffu);
             Poke<uint32_t>(m, op + 36, 2);
         }},
        {"more tokens than bytes", &good, [&](Bytes *m) { Poke<uint32_t>(m, op + 40, 0x40000000u); }},
        {"more member records than bytes", &goodSync, [](Bytes *m) { Poke<uint32_t>(m, 16 + 44, 1000000); }},
        {"a watchdog armed without a timeout", &goodSync, [](Bytes *m) { Poke<uint8_t>(m, 16 + 72, 1); }},
        {"a watchdog's timeout, not armed", &goodSync, [](Bytes *m) { Poke<uint32_t>(m, 16 + 76, 10000); }},
        {"a watchdog's flag out of range", &goodSync, [](Bytes *m) {
             // A timeout is set as well, because otherwise the flag might be refused for lacking
             // one and not for its value.
             Poke<uint8_t>(m, 16 + 72, 2);
             Poke<uint32_t>(m, 16 + 76, 10000);
         }},
        {"a member without a group name", &goodSync, [&](Bytes *m) { Poke<uint8_t>(m, member + 13, 0); }},
        {"a member's data past the message", &goodSync, [&](Bytes *m) { Poke<uint16_t>(m, member + 19, 7000); }},
    };
    Message d;
    const char *why = "";
    // Both bases must decode before they are spoilt, or the refusals below would prove nothing.
    ASSERT_TRUE(Decode(good.data(), good.size(), &d, &why)) << why;
    ASSERT_TRUE(Decode(goodSync.data(), goodSync.size(), &d, &why)) << why;
    for (const Spoilt &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes m = *c.base;
        c.spoil(&m);
        EXPECT_FALSE(Decode(m.data(), m.size(), &d, &why));
    }
    uint16_t version = 0;
    Bytes old = good;
    Poke<uint16_t>(&old, 4, 1);
    // The version can be read from a message that Decode refuses, as the "another version" case
    // above shows for the same change.
    EXPECT_TRUE(WireVersionOf(old.data(), old.size(), &version));
    EXPECT_EQ(version, 1);
}

// A transfer of a million members is that many records through corosync: a
// member costs its record and the end of its group name that the one before
// lacks, its holder once a part, and its data. Each part decodes alone.
TEST(Wire, AMemberCostsItsRecordAndTheEndOfItsName)
{
    // 20000 members over 8 processes gives each 2500 groups, enough for the cost of heads and
    // holders to be spread thin.
    const uint32_t members = 20000;
    const Message sync = Transfer(members, 8);
    // Application data is counted apart and taken off, since it has to travel whatever the
    // encoding is.
    size_t data = 0;
    for (const MemberRecord &r : sync.members)
        data += r.member.publicData.size() + r.member.privateData.size();
    const std::vector<Bytes> parts = EncodeParts(sync, sync.members);
    size_t bytes = 0;
    for (const Bytes &p : parts)
        bytes += p.size();
    // 16 bytes of record, 2 or 3 of name, the holders and heads of the parts.
    EXPECT_LE(double(bytes - data) / members, 20.0);
    EXPECT_GT(parts.size(), 1u);
    EXPECT_EQ(DecodeEach(parts), sync.members);

    // One holder for each member, names that share nothing: more bytes, the same records.
    Message unlike = sync;
    // The opposite of the transfer above. The first letter changes from one record to the next, so
    // neighbouring names have no common start, and the number keeps each name unique. Record 27 is
    // "b27" and 27 x's, 30 letters; the longest name has 125.
    for (size_t i = 0; i < unlike.members.size(); i++) {
        MemberRecord &r = unlike.members[i];
        // A holder of its own for each record, so the parts' lists cannot save anything.
        r.member.holder.pid = int32_t(i);
        r.group = std::string(1, char('a' + i % 26)) + std::to_string(i) + std::string(i % 120, 'x');
    }
    EXPECT_EQ(DecodeEach(EncodeParts(unlike, unlike.members)), unlike.members);
}

TEST(Wire, MalformedMemberRecordsAreRefused)
{
    Message sync;
    sync.kind = MsgKind::kSync;
    // The names are chosen for what they share: "groups" needs only its final "s" after the five
    // letters of "group". Both members have the same holder, so the part lists just one.
    sync.members = {{"group", 1, true, {1, 5, {1, 7, 1}, {}, {9}}},
                    {"groups", 2, false, {2, 6, {1, 7, 1}, {}, {}}}};
    const Bytes good = Encode(sync);
    const size_t holders = 16 + 96;  // after the header and the sync's record
    // The first record is followed by its 5 letters, 8 bytes for the sizes of its data and the one
    // private byte. That puts first at 128 and second at 128 + 30 = 158. A change to the first
    // member's name or data moves second.
    const size_t first = holders + 16, second = first + 16 + 5 + 8 + 1;
    struct Spoilt {
        const char *name;
        std::function<void(Bytes *)> spoil;
        // The reason is compared as well, since a spoilt byte could be refused by a different
        // check from the one the case is meant for.
        const char *why;
    };
    // In a record, the holder's index is at 8, the flags at 11, the letters shared with the name
    // before at 12 and the length of the rest at 13. With one holder listed, index 1 is already
    // past the end. The second member may share at most the 5 letters of "group", so 6 is refused.
    const Spoilt cases[] = {
        {"more holders than bytes", [&](Bytes *m) { Poke<uint16_t>(m, 16 + 54, 9000); }, "sizes disagree"},
        {"a holder the part does not list", [&](Bytes *m) { Poke<uint16_t>(m, first + 8, 1); },
         "a value out of range"},
        {"an unknown flag", [&](Bytes *m) { Poke<uint8_t>(m, first + 11, 4); }, "a value out of range"},
        {"a first member that shares the name before it",
         [&](Bytes *m) { Poke<uint8_t>(m, first + 12, 1); }, "a value out of range"},
        {"more shared than the name before has", [&](Bytes *m) { Poke<uint8_t>(m, second + 12, 6); },
         "a value out of range"},
        {"a name longer than its field", [&](Bytes *m) { Poke<uint8_t>(m, second + 13, 200); },
         "a value out of range"},
        {"a terminator in the end of a name", [&](Bytes *m) { (*m)[second + 16] = 0; },
         "a group name with a terminator inside"},
        {"data larger than a reply holds", [&](Bytes *m) { Poke<uint16_t>(m, first + 16 + 5 + 2, 8000); },
         "a value out of range"},
    };
    Message d;
    const char *why = "";
    ASSERT_TRUE(Decode(good.data(), good.size(), &d, &why)) << why;
    // The unspoilt message must also give back both members, which shows that the shortened second
    // name is put together again.
    ASSERT_EQ(d.members, sync.members);
    for (const Spoilt &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes m = good;
        c.spoil(&m);
        EXPECT_FALSE(Decode(m.data(), m.size(), &d, &why));
        EXPECT_STREQ(why, c.why);
    }
}

}  // namespace
