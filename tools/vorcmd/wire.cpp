#include "tools/vorcmd/wire.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace {

// The records after the header (wire.h). Every record is a multiple of 8
// bytes, so the ones after it stay aligned for a reader that copies them out
// anyway.

// An operation: this record, then the group name, the private and the public
// data, then the tokens of an abort.
struct WireOp {
    uint64_t serial;
    uint64_t request;
    int32_t pid;
    uint32_t number;
    uint32_t token;
    uint16_t groupSize;
    uint8_t op;
    uint8_t primary;
    uint32_t privateSize;
    uint32_t publicSize;
    uint32_t tokenCount;
    uint32_t reserved;
    uint64_t seq;
};
static_assert(sizeof(WireOp) == 56 && offsetof(WireOp, pid) == 16 &&
              offsetof(WireOp, groupSize) == 28 && offsetof(WireOp, privateSize) == 32 &&
              offsetof(WireOp, tokenCount) == 40 && offsetof(WireOp, seq) == 48);

struct WireRing {
    uint64_t seq;
    uint32_t node;
    uint32_t reserved;
};
static_assert(sizeof(WireRing) == 16);

struct WireTransfer {
    uint64_t ringSeq;
    uint32_t ringNode;
    uint32_t node;
    uint32_t pid;
    uint32_t serial;
};
static_assert(sizeof(WireTransfer) == 24 && offsetof(WireTransfer, serial) == 20);

// A part of a daemon's state: this record, its members (below), then
// `reservedCount` reserved numbers (the first part only).
struct WireSync {
    WireTransfer transfer;
    WireRing epoch;
    uint32_t nextGroupId;
    uint32_t count;  // of member records
    uint8_t hasState;
    uint8_t last;
    uint16_t reservedCount;
    uint8_t quorate;  // the quorum the sender's state was last changed with
    uint8_t pad;
    uint16_t holderCount;
    uint64_t appliedSeq;
    uint32_t holdMs;       // how much longer a free number may be held on a node that left
    uint32_t memberTotal;  // of member records in all the sender's parts: room for them at once
    // What the sender relies on for the others' takeover (FenceValues).
    uint8_t watchdogArmed;
    uint8_t pad2[3];
    uint32_t watchdogTimeoutMs;  // 0 unless armed
    uint32_t safetyMarginMs;
    uint32_t graceMs;
    uint32_t proofDeadlineMs;
    uint32_t pad3;
};
static_assert(sizeof(WireSync) == 96 && offsetof(WireSync, epoch) == 24 &&
              offsetof(WireSync, count) == 44 && offsetof(WireSync, hasState) == 48 &&
              offsetof(WireSync, reservedCount) == 50 && offsetof(WireSync, quorate) == 52 &&
              offsetof(WireSync, holderCount) == 54 && offsetof(WireSync, appliedSeq) == 56 &&
              offsetof(WireSync, holdMs) == 64 && offsetof(WireSync, memberTotal) == 68 &&
              offsetof(WireSync, watchdogArmed) == 72 && offsetof(WireSync, watchdogTimeoutMs) == 76 &&
              offsetof(WireSync, proofDeadlineMs) == 88);

// A reserved number: this record, then its group name.
struct WireReserved {
    uint32_t number;
    uint32_t remainingMs;
    uint16_t groupSize;
    uint8_t reserved[6];
};
static_assert(sizeof(WireReserved) == 16);
// As many as a first part holds beside its records.
constexpr size_t kMaxReserved = 1024;

// The members of a part: `holderCount` holder records, then `count` member
// records. A transfer lists members in the state's order, where a process
// holds many and a name shares most of its start with the one before: a
// member names its holder by its place in the part's list and gives only
// the end of its group name that the member before it in the part lacks.
struct WireHolder {
    uint64_t serial;
    int32_t pid;
    uint32_t node;
};
static_assert(sizeof(WireHolder) == 16 && offsetof(WireHolder, node) == 12);

// A member: this record, the end of its group name, then with kMemberData
// a WireData and its data.
struct WireMember {
    uint32_t token;
    uint32_t groupId;
    uint16_t holder;  // its place in the part's holders
    uint8_t number;
    uint8_t flags;
    uint8_t shared;      // the first bytes of its group name, those of the member before
    uint8_t suffixSize;  // the bytes of its group name after those
    uint16_t reserved;
};
static_assert(sizeof(WireMember) == 16 && offsetof(WireMember, holder) == 8 &&
              offsetof(WireMember, flags) == 11 && offsetof(WireMember, suffixSize) == 13);
static_assert(kMaxMembers <= 256 && kMaxGroupName <= 255);
constexpr uint8_t kMemberPrimary = 1;
constexpr uint8_t kMemberData = 2;

struct WireData {
    uint16_t privateSize;
    uint16_t publicSize;
    uint32_t reserved;
};
static_assert(sizeof(WireData) == 8 && CMMSG_MEMBERINFO_MAX_DATA <= UINT16_MAX);

// A decision to go on without silent daemons: this record, `silentCount`
// silent records, then its members (theirs, as the decider knew them).
struct WireLeaveOut {
    WireTransfer transfer;
    uint32_t silentCount;
    uint32_t count;  // of member records
    uint8_t last;
    uint8_t reserved;
    uint16_t holderCount;
    uint32_t reserved2;
};
static_assert(sizeof(WireLeaveOut) == 40 && offsetof(WireLeaveOut, last) == 32 &&
              offsetof(WireLeaveOut, holderCount) == 34);

struct WireSilent {
    uint32_t node;
    uint32_t pid;
    uint8_t known;
    uint8_t reserved[7];
    uint64_t appliedSeq;
};
static_assert(sizeof(WireSilent) == 24 && offsetof(WireSilent, appliedSeq) == 16);

struct WireQuorum {
    WireRing ring;
    uint8_t quorate;
    uint8_t reserved[7];
};
static_assert(sizeof(WireQuorum) == 24);

struct WireRejoin {
    uint32_t serial;
    uint32_t reserved;
};
static_assert(sizeof(WireRejoin) == 8);

struct WireEcho {
    uint64_t nonce;
};
static_assert(sizeof(WireEcho) == 8);

struct WireEchoAck {
    uint32_t node;  // whose echo was heard
    uint32_t pid;
    uint64_t nonce;
};
static_assert(sizeof(WireEchoAck) == 16);
static_assert(offsetof(WireEchoAck, nonce) == 8);

constexpr size_t kMaxData = CMMSG_MEMBERINFO_MAX_DATA;

void PutBytes(Bytes *out, const void *data, size_t size)
{
    if (size == 0)
        return;
    const size_t at = out->size();
    out->resize(at + size);
    memcpy(out->data() + at, data, size);
}

template <typename T>
void Put(Bytes *out, const T &record)
{
    PutBytes(out, &record, sizeof record);
}

Bytes Start(MsgKind kind, uint32_t node)
{
    WireHeader h{};
    h.magic = kWireMagic;
    h.version = kWireVersion;
    h.kind = static_cast<uint8_t>(kind);
    h.node = node;
    Bytes out;
    Put(&out, h);
    return out;
}

void Finish(Bytes *out)
{
    const uint32_t size = static_cast<uint32_t>(out->size());
    memcpy(out->data() + offsetof(WireHeader, size), &size, sizeof size);
}

WireRing ToWire(const RingId &r)
{
    return {r.seq, r.node, 0};
}

WireTransfer ToWire(const TransferId &t)
{
    return {t.ring.seq, t.ring.node, t.node, t.pid, t.serial};
}

size_t DataSize(const MemberRecord &r)
{
    const size_t data = r.member.privateData.size() + r.member.publicData.size();
    return data == 0 ? 0 : sizeof(WireData) + data;
}

// The members of one part as they go on the wire, one after the other.
class MemberWriter {
public:
    // The bytes the member would add to the part.
    size_t Cost(const MemberRecord &r) const
    {
        const bool known = holders_.count(Key(r.member.holder)) != 0;
        return sizeof(WireMember) + r.group.size() - Shared(r.group) + DataSize(r) +
               (known ? 0 : sizeof(WireHolder));
    }
    // No other holder fits in the part.
    bool Full() const { return holders_.size() == UINT16_MAX; }
    void Add(const MemberRecord &r)
    {
        auto [h, added] = holders_.try_emplace(Key(r.member.holder), holders_.size());
        if (added)
            Put(&holderBytes_, WireHolder{r.member.holder.serial, r.member.holder.pid, r.member.holder.node});
        const size_t shared = Shared(r.group);
        WireMember w{};
        w.token = r.member.token;
        w.groupId = r.groupId;
        w.holder = h->second;
        w.number = static_cast<uint8_t>(r.member.number);
        w.flags = static_cast<uint8_t>((r.primary ? kMemberPrimary : 0) | (DataSize(r) ? kMemberData : 0));
        w.shared = static_cast<uint8_t>(shared);
        w.suffixSize = static_cast<uint8_t>(r.group.size() - shared);
        Put(&memberBytes_, w);
        PutBytes(&memberBytes_, r.group.data() + shared, r.group.size() - shared);
        if (w.flags & kMemberData) {
            Put(&memberBytes_, WireData{static_cast<uint16_t>(r.member.privateData.size()),
                                        static_cast<uint16_t>(r.member.publicData.size()), 0});
            PutBytes(&memberBytes_, r.member.privateData.data(), r.member.privateData.size());
            PutBytes(&memberBytes_, r.member.publicData.data(), r.member.publicData.size());
        }
        previous_ = r.group;
        count_++;
    }
    uint32_t Count() const { return count_; }
    uint16_t HolderCount() const { return static_cast<uint16_t>(holders_.size()); }
    // The holders, then the members.
    void PutAll(Bytes *out) const
    {
        PutBytes(out, holderBytes_.data(), holderBytes_.size());
        PutBytes(out, memberBytes_.data(), memberBytes_.size());
    }

private:
    using HolderKey = std::tuple<uint32_t, int32_t, uint64_t>;
    static HolderKey Key(const Holder &h) { return {h.node, h.pid, h.serial}; }
    // The start of `group` that the member before has too, as the wire holds it.
    size_t Shared(const std::string &group) const
    {
        const size_t most = std::min({group.size(), previous_.size(), size_t{UINT8_MAX}});
        size_t n = 0;
        while (n < most && group[n] == previous_[n])
            n++;
        return n;
    }

    std::map<HolderKey, uint16_t> holders_;  // holder -> its place
    Bytes holderBytes_, memberBytes_;
    std::string previous_;  // the group name of the member before
    uint32_t count_ = 0;
};

// Reads a message front to back; every take is checked against what is left.
struct Reader {
    const uint8_t *p;
    size_t left;
    const char *why = nullptr;

    template <typename T>
    bool Take(T *record)
    {
        if (left < sizeof *record)
            return Fail("shorter than its records");
        memcpy(record, p, sizeof *record);
        p += sizeof *record;
        left -= sizeof *record;
        return true;
    }
    bool Data(size_t n, Bytes *out)
    {
        if (left < n)
            return Fail("sizes disagree");
        out->assign(p, p + n);
        p += n;
        left -= n;
        return true;
    }
    bool Name(size_t n, std::string *out)
    {
        if (n > kMaxGroupName)
            return Fail("a value out of range");
        out->clear();
        return Append(n, out);
    }
    // The next n bytes of a group name.
    bool Append(size_t n, std::string *out)
    {
        if (left < n)
            return Fail("sizes disagree");
        if (memchr(p, '\0', n) != nullptr)
            return Fail("a group name with a terminator inside");
        out->append(reinterpret_cast<const char *>(p), n);
        p += n;
        left -= n;
        return true;
    }
    // A count of records of at least `each` bytes must fit in what is left.
    bool Count(uint64_t count, size_t each)
    {
        return count * each <= left || Fail("sizes disagree");
    }
    bool Fail(const char *reason)
    {
        why = reason;
        return false;
    }
};

bool Flag(uint8_t v, bool *out)
{
    *out = v == 1;
    return v <= 1;
}

bool TakeMember(Reader &r, const std::vector<Holder> &holders, const std::string &previous,
                MemberRecord *m)
{
    WireMember w;
    if (!r.Take(&w))
        return false;
    const size_t nameSize = size_t{w.shared} + w.suffixSize;
    if (w.holder >= holders.size() || (w.flags & ~(kMemberPrimary | kMemberData)) != 0 ||
        w.shared > previous.size() || nameSize == 0 || nameSize > kMaxGroupName)
        return r.Fail("a value out of range");
    m->groupId = w.groupId;
    m->primary = (w.flags & kMemberPrimary) != 0;
    m->member.holder = holders[w.holder];
    m->member.number = w.number;
    m->member.token = w.token;
    m->group.assign(previous, 0, w.shared);
    if (!r.Append(w.suffixSize, &m->group))
        return false;
    if (!(w.flags & kMemberData))
        return true;
    WireData d;
    if (!r.Take(&d))
        return false;
    if (d.privateSize > kMaxData || d.publicSize > kMaxData)
        return r.Fail("a value out of range");
    return r.Data(d.privateSize, &m->member.privateData) && r.Data(d.publicSize, &m->member.publicData);
}

// A part's holders, then its `count` members (WireHolder).
bool TakeMembers(Reader &r, uint64_t count, uint16_t holderCount, std::vector<MemberRecord> *out)
{
    if (!r.Count(holderCount, sizeof(WireHolder)))
        return false;
    std::vector<Holder> holders(holderCount);
    for (Holder &h : holders) {
        WireHolder w;
        if (!r.Take(&w))
            return false;
        h = {w.node, w.pid, w.serial};
    }
    if (!r.Count(count, sizeof(WireMember)))
        return false;
    out->resize(count);
    const std::string none;
    for (size_t i = 0; i < out->size(); i++)
        if (!TakeMember(r, holders, i == 0 ? none : (*out)[i - 1].group, &(*out)[i]))
            return false;
    return true;
}

TransferId FromWire(const WireTransfer &w)
{
    return {{w.ringSeq, w.ringNode}, w.node, w.pid, w.serial};
}

// An operation, its sender the node it names.
bool TakeOp(Reader &r, Message *m)
{
    WireOp w;
    if (!r.Take(&w))
        return false;
    Operation &op = m->op;
    switch (static_cast<OpKind>(w.op)) {
    case OpKind::kJoin:
    case OpKind::kExit:
    case OpKind::kProcessEnd:
    case OpKind::kAbort:
        break;
    default:
        return r.Fail("an unknown kind");
    }
    if (w.privateSize > kMaxData || w.publicSize > kMaxData || !Flag(w.primary, &op.primary))
        return r.Fail("a value out of range");
    op.kind = static_cast<OpKind>(w.op);
    op.seq = w.seq;
    op.node = m->node;
    op.request = w.request;
    op.holder = {m->node, w.pid, w.serial};
    op.number = w.number;
    op.token = w.token;
    if (!r.Name(w.groupSize, &op.group) || !r.Data(w.privateSize, &op.privateData) ||
        !r.Data(w.publicSize, &op.publicData) || !r.Count(w.tokenCount, sizeof(uint32_t)))
        return false;
    op.tokens.resize(w.tokenCount);
    for (uint32_t &t : op.tokens)
        if (!r.Take(&t))
            return false;
    return true;
}

// A part of a state transfer.
bool TakeSync(Reader &r, Message *m)
{
    WireSync w;
    if (!r.Take(&w))
        return false;
    if (!Flag(w.hasState, &m->hasState) || !Flag(w.last, &m->last) || !Flag(w.quorate, &m->quorate) ||
        !Flag(w.watchdogArmed, &m->fence.watchdogArmed) || m->fence.watchdogArmed != (w.watchdogTimeoutMs != 0))
        return r.Fail("a value out of range");
    m->fence.watchdogTimeoutMs = w.watchdogTimeoutMs;
    m->fence.safetyMarginMs = w.safetyMarginMs;
    m->fence.graceMs = w.graceMs;
    m->fence.proofDeadlineMs = w.proofDeadlineMs;
    m->transfer = FromWire(w.transfer);
    m->epoch = {w.epoch.seq, w.epoch.node};
    m->nextGroupId = w.nextGroupId;
    m->appliedSeq = w.appliedSeq;
    m->holdMs = w.holdMs;
    m->memberTotal = w.memberTotal;
    if (!TakeMembers(r, w.count, w.holderCount, &m->members) ||
        !r.Count(w.reservedCount, sizeof(WireReserved)))
        return false;
    m->reserved.resize(w.reservedCount);
    for (Reserved &res : m->reserved) {
        WireReserved wr;
        if (!r.Take(&wr))
            return false;
        if (wr.groupSize == 0 || wr.number >= kMaxMembers)
            return r.Fail("a value out of range");
        res.number = wr.number;
        res.remainingMs = wr.remainingMs;
        if (!r.Name(wr.groupSize, &res.group))
            return false;
    }
    return true;
}

// A part of a decision to go on without silent daemons.
bool TakeLeaveOut(Reader &r, Message *m)
{
    WireLeaveOut w;
    if (!r.Take(&w) || !r.Count(w.silentCount, sizeof(WireSilent)))
        return false;
    if (!Flag(w.last, &m->last))
        return r.Fail("a value out of range");
    m->transfer = FromWire(w.transfer);
    m->silent.resize(w.silentCount);
    for (SilentDaemon &s : m->silent) {
        WireSilent ws;
        if (!r.Take(&ws))
            return false;
        if (!Flag(ws.known, &s.known))
            return r.Fail("a value out of range");
        s.node = ws.node;
        s.pid = ws.pid;
        s.appliedSeq = ws.appliedSeq;
    }
    return TakeMembers(r, w.count, w.holderCount, &m->members);
}

bool DecodeBody(Reader &r, MsgKind kind, Message *m)
{
    switch (kind) {
    case MsgKind::kOp:
        return TakeOp(r, m);
    case MsgKind::kSync:
        return TakeSync(r, m);
    case MsgKind::kLeaveOut:
        return TakeLeaveOut(r, m);
    case MsgKind::kQuorumChange: {
        WireQuorum w;
        if (!r.Take(&w))
            return false;
        if (!Flag(w.quorate, &m->quorate))
            return r.Fail("a value out of range");
        m->epoch = {w.ring.seq, w.ring.node};
        return true;
    }
    case MsgKind::kRejoin: {
        WireRejoin w;
        if (!r.Take(&w))
            return false;
        m->serial = w.serial;
        return true;
    }
    case MsgKind::kEcho: {
        WireEcho w;
        if (!r.Take(&w))
            return false;
        m->nonce = w.nonce;
        return true;
    }
    case MsgKind::kEchoAck: {
        WireEchoAck w;
        if (!r.Take(&w))
            return false;
        m->echoNode = w.node;
        m->echoPid = w.pid;
        m->nonce = w.nonce;
        return true;
    }
    case MsgKind::kHeartbeat:
        return true;
    }
    return r.Fail("an unknown kind");
}

// One message of a transfer or decision: the members written and, in the
// first part only, the silent daemons and the first `reservedCount`
// reservations; `total` of members in all parts.
Bytes EncodePart(const Message &msg, const MemberWriter &members, bool firstPart, bool last,
                 size_t reservedCount, uint32_t total)
{
    Bytes out = Start(msg.kind, msg.node);
    if (msg.kind == MsgKind::kSync) {
        WireSync w{};
        w.transfer = ToWire(msg.transfer);
        w.epoch = ToWire(msg.epoch);
        w.nextGroupId = msg.nextGroupId;
        w.count = members.Count();
        w.hasState = msg.hasState ? 1 : 0;
        w.last = last ? 1 : 0;
        w.reservedCount = static_cast<uint16_t>(reservedCount);
        w.quorate = msg.quorate ? 1 : 0;
        w.holderCount = members.HolderCount();
        w.appliedSeq = msg.appliedSeq;
        w.holdMs = msg.holdMs;
        w.memberTotal = total;
        w.watchdogArmed = msg.fence.watchdogArmed ? 1 : 0;
        w.watchdogTimeoutMs = msg.fence.watchdogArmed ? msg.fence.watchdogTimeoutMs : 0;
        w.safetyMarginMs = msg.fence.safetyMarginMs;
        w.graceMs = msg.fence.graceMs;
        w.proofDeadlineMs = msg.fence.proofDeadlineMs;
        Put(&out, w);
    } else {
        WireLeaveOut w{};
        w.transfer = ToWire(msg.transfer);
        w.silentCount = static_cast<uint32_t>(firstPart ? msg.silent.size() : 0);
        w.count = members.Count();
        w.last = last ? 1 : 0;
        w.holderCount = members.HolderCount();
        Put(&out, w);
        if (firstPart)
            for (const SilentDaemon &s : msg.silent)
                Put(&out, WireSilent{s.node, s.pid, static_cast<uint8_t>(s.known ? 1 : 0), {},
                                     s.appliedSeq});
    }
    members.PutAll(&out);
    for (size_t i = 0; i < reservedCount; i++) {
        const Reserved &res = msg.reserved[i];
        WireReserved wr{};
        wr.number = res.number;
        wr.remainingMs = res.remainingMs;
        wr.groupSize = static_cast<uint16_t>(res.group.size());
        Put(&out, wr);
        PutBytes(&out, res.group.data(), res.group.size());
    }
    Finish(&out);
    return out;
}

}  // namespace

Bytes Encode(const Message &msg)
{
    Bytes out = Start(msg.kind, msg.node);
    switch (msg.kind) {
    case MsgKind::kOp: {
        const Operation &op = msg.op;
        WireOp w{};
        w.serial = op.holder.serial;
        w.request = op.request;
        w.pid = op.holder.pid;
        w.number = op.number;
        w.token = op.token;
        w.groupSize = static_cast<uint16_t>(op.group.size());
        w.op = static_cast<uint8_t>(op.kind);
        w.primary = op.primary ? 1 : 0;
        w.privateSize = static_cast<uint32_t>(op.privateData.size());
        w.publicSize = static_cast<uint32_t>(op.publicData.size());
        w.tokenCount = static_cast<uint32_t>(op.tokens.size());
        w.seq = op.seq;
        Put(&out, w);
        PutBytes(&out, op.group.data(), op.group.size());
        PutBytes(&out, op.privateData.data(), op.privateData.size());
        PutBytes(&out, op.publicData.data(), op.publicData.size());
        for (uint32_t t : op.tokens)
            Put(&out, t);
        break;
    }
    case MsgKind::kSync:
    case MsgKind::kLeaveOut: {
        // As it is, however large: a part Decode gave keeps its `last`.
        MemberWriter members;
        for (const MemberRecord &r : msg.members)
            members.Add(r);
        return EncodePart(msg, members, true, msg.last, std::min<size_t>(msg.reserved.size(), UINT16_MAX),
                          msg.memberTotal);
    }
    case MsgKind::kQuorumChange: {
        WireQuorum w{};
        w.ring = ToWire(msg.epoch);
        w.quorate = msg.quorate ? 1 : 0;
        Put(&out, w);
        break;
    }
    case MsgKind::kRejoin:
        Put(&out, WireRejoin{msg.serial, 0});
        break;
    case MsgKind::kEcho:
        Put(&out, WireEcho{msg.nonce});
        break;
    case MsgKind::kEchoAck:
        Put(&out, WireEchoAck{msg.echoNode, msg.echoPid, msg.nonce});
        break;
    case MsgKind::kHeartbeat:
        break;
    }
    Finish(&out);
    return out;
}

std::vector<Bytes> EncodeParts(const Message &msg, const std::vector<MemberRecord> &members)
{
    std::vector<Bytes> parts;
    size_t next = 0;
    do {
        const bool firstPart = parts.empty();
        size_t fixed = sizeof(WireHeader);
        const size_t silentSize = firstPart ? msg.silent.size() * sizeof(WireSilent) : 0;
        size_t reservedSize = 0;
        const size_t reservedCount = firstPart ? std::min(msg.reserved.size(), kMaxReserved) : 0;
        for (size_t i = 0; i < reservedCount; i++)
            reservedSize += sizeof(WireReserved) + msg.reserved[i].group.size();
        fixed += (msg.kind == MsgKind::kSync ? sizeof(WireSync) : sizeof(WireLeaveOut)) + silentSize +
                 reservedSize;
        MemberWriter writer;
        size_t size = fixed;
        // At least one record a part, so that a part always makes progress.
        while (next < members.size()) {
            const size_t cost = writer.Cost(members[next]);
            if (writer.Count() > 0 && (size + cost > kMaxMessage || writer.Full()))
                break;
            writer.Add(members[next++]);
            size += cost;
        }
        parts.push_back(EncodePart(msg, writer, firstPart, next == members.size(), reservedCount,
                                   static_cast<uint32_t>(std::min<size_t>(members.size(), UINT32_MAX))));
    } while (next < members.size());
    return parts;
}

bool WireVersionOf(const void *bytes, size_t size, uint16_t *version)
{
    WireHeader h;
    if (size < sizeof h)
        return false;
    memcpy(&h, bytes, sizeof h);
    if (h.magic != kWireMagic)
        return false;
    *version = h.version;
    return true;
}

bool Decode(const void *bytes, size_t size, Message *msg, const char **why)
{
    Reader r{static_cast<const uint8_t *>(bytes), size};
    WireHeader h;
    if (!r.Take(&h)) {
        *why = "shorter than its record";
        return false;
    }
    if (h.magic != kWireMagic || h.version != kWireVersion) {
        *why = "not a message of this version";
        return false;
    }
    if (h.size != size) {
        *why = "sizes disagree";
        return false;
    }
    if (h.flags != 0) {
        *why = "a value out of range";
        return false;
    }
    *msg = Message();
    msg->kind = static_cast<MsgKind>(h.kind);
    msg->node = h.node;
    if (!DecodeBody(r, msg->kind, msg)) {
        *why = r.why;
        return false;
    }
    if (r.left != 0) {
        *why = "sizes disagree";
        return false;
    }
    return true;
}
