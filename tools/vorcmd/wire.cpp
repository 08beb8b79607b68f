#include "tools/vorcmd/wire.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>

namespace {

// One operation between the daemons, in one CPG message: this record, then
// the group name, the private and the public data. All daemons of a cluster
// run on machines of one byte order; the version tells the record apart
// from any other.
struct WireOp {
    uint32_t magic;
    uint16_t version;
    uint8_t kind;
    uint8_t primary;
    uint32_t size;  // of the whole message
    uint32_t node;
    uint64_t serial;
    uint64_t request;
    int32_t pid;
    uint32_t number;
    uint32_t token;
    uint32_t groupId;
    uint16_t groupSize;
    uint16_t reserved;
    uint32_t privateSize;
    uint32_t publicSize;
    uint32_t reserved2;
};
static_assert(sizeof(WireOp) == 64);
static_assert(offsetof(WireOp, serial) == 16 && offsetof(WireOp, pid) == 32 &&
              offsetof(WireOp, groupSize) == 48 && offsetof(WireOp, publicSize) == 56);
constexpr uint32_t kWireMagic = 0x4f4d4356;  // "VCMO"
constexpr uint16_t kWireVersion = 1;
constexpr size_t kMaxGroupName = sizeof(GROUPJOIN{}.groupName) - 1;

}  // namespace

Bytes EncodeOperation(const Operation &op)
{
    WireOp w{};
    w.magic = kWireMagic;
    w.version = kWireVersion;
    w.kind = static_cast<uint8_t>(op.kind);
    w.primary = op.primary ? 1 : 0;
    w.node = op.node;
    w.serial = op.holder.serial;
    w.request = op.request;
    w.pid = op.holder.pid;
    w.number = op.number;
    w.token = op.token;
    w.groupId = op.groupId;
    w.groupSize = static_cast<uint16_t>(op.group.size());
    w.privateSize = static_cast<uint32_t>(op.privateData.size());
    w.publicSize = static_cast<uint32_t>(op.publicData.size());
    w.size = static_cast<uint32_t>(sizeof w + op.group.size() + op.privateData.size() +
                                   op.publicData.size());
    Bytes out(w.size);
    memcpy(out.data(), &w, sizeof w);
    uint8_t *p = out.data() + sizeof w;
    memcpy(p, op.group.data(), op.group.size());
    p += op.group.size();
    std::copy(op.privateData.begin(), op.privateData.end(), p);
    p += op.privateData.size();
    std::copy(op.publicData.begin(), op.publicData.end(), p);
    return out;
}

bool DecodeOperation(const void *msg, size_t size, Operation *op, const char **why)
{
    WireOp w;
    if (size < sizeof w) {
        *why = "shorter than its record";
        return false;
    }
    memcpy(&w, msg, sizeof w);
    if (w.magic != kWireMagic || w.version != kWireVersion) {
        *why = "not an operation of this version";
        return false;
    }
    const uint64_t body = uint64_t{w.groupSize} + w.privateSize + w.publicSize;
    if (w.size != size || sizeof w + body != size) {
        *why = "sizes disagree";
        return false;
    }
    // A group name is checked where it is used: operations such as an end need none.
    if (w.groupSize > kMaxGroupName || w.privateSize > CMMSG_MEMBERINFO_MAX_DATA ||
        w.publicSize > CMMSG_MEMBERINFO_MAX_DATA || w.primary > 1) {
        *why = "a value out of range";
        return false;
    }
    switch (static_cast<OpKind>(w.kind)) {
    case OpKind::kJoin:
    case OpKind::kExit:
    case OpKind::kProcessEnd:
    case OpKind::kSyncMember:
    case OpKind::kSyncDone:
    case OpKind::kAbort:
        break;
    default:  // nodes come and go, and quorum changes, by corosync's word alone
        *why = "an unknown kind";
        return false;
    }
    const uint8_t *p = static_cast<const uint8_t *>(msg) + sizeof w;
    op->kind = static_cast<OpKind>(w.kind);
    op->node = w.node;
    op->request = w.request;
    op->holder = {w.node, w.pid, w.serial};
    op->group.assign(reinterpret_cast<const char *>(p), w.groupSize);
    if (op->group.find('\0') != std::string::npos) {
        *why = "a group name with a terminator inside";
        return false;
    }
    p += w.groupSize;
    op->primary = w.primary == 1;
    op->number = w.number;
    op->token = w.token;
    op->groupId = w.groupId;
    op->privateData.assign(p, p + w.privateSize);
    p += w.privateSize;
    op->publicData.assign(p, p + w.publicSize);
    return true;
}

