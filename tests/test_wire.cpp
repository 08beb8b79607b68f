// The member records of a state transfer on the wire: what a member costs,
// and that each part stands alone.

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
    State state;
    state.up = {0, 1};
    for (uint32_t i = 0; i < members; i++) {
        Operation op;
        op.kind = OpKind::kJoin;
        op.node = 1;
        op.holder = {1, 100 + int32_t(i % processes), 7};
        op.group = "p" + std::to_string(i % processes) + "." + std::to_string(i / processes);
        op.token = 1000 + i;
        op.primary = i % 100 == 0;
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
    EXPECT_EQ(totals, std::vector<uint32_t>(parts.size(), uint32_t(back.size())));
    return back;
}

// A transfer of a million members is that many records through corosync: a
// member costs its record and the end of its group name that the one before
// lacks, its holder once a part, and its data. Each part decodes alone.
TEST(Wire, AMemberCostsItsRecordAndTheEndOfItsName)
{
    const uint32_t members = 20000;
    const Message sync = Transfer(members, 8);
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
    for (size_t i = 0; i < unlike.members.size(); i++) {
        MemberRecord &r = unlike.members[i];
        r.member.holder.pid = int32_t(i);
        r.group = std::string(1, char('a' + i % 26)) + std::to_string(i) + std::string(i % 120, 'x');
    }
    EXPECT_EQ(DecodeEach(EncodeParts(unlike, unlike.members)), unlike.members);
}

template <typename T>
void Poke(Bytes *msg, size_t offset, T value)
{
    memcpy(msg->data() + offset, &value, sizeof value);
}

TEST(Wire, MalformedMemberRecordsAreRefused)
{
    Message sync;
    sync.kind = MsgKind::kSync;
    sync.members = {{"group", 1, true, {1, 5, {1, 7, 1}, {}, {9}}},
                    {"groups", 2, false, {2, 6, {1, 7, 1}, {}, {}}}};
    const Bytes good = Encode(sync);
    const size_t holders = 16 + 72;  // after the header and the sync's record
    const size_t first = holders + 16, second = first + 16 + 5 + 8 + 1;
    struct Spoilt {
        const char *name;
        std::function<void(Bytes *)> spoil;
        const char *why;
    };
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
