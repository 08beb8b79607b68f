// The messages between the daemons of a cluster, as bytes: each is a header
// (below) and a record of its kind (declared once, in wire.cpp), then names,
// data and member records; on the wire a seal follows it (WireSeal, made and
// checked in seal.cpp). A peer's message is checked whole before anything of
// it is believed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/vorcmd/state.h"

// The version of the daemons' messages. A daemon that is starting and hears
// a peer of another version stops; one that serves does not hear it
// (vorcm-cluster(7) on upgrades).
constexpr uint16_t kWireVersion = 4;

// The head of every message. All daemons of a cluster run on machines of one
// byte order; the magic and version tell our messages from any other and one
// version from the next, so this layout stays the same in every version.
struct WireHeader {
    uint32_t magic;
    uint16_t version;
    uint8_t kind;
    uint8_t flags;  // 0
    uint32_t size;  // of the whole message, without its seal
    uint32_t node;  // the sender's node number
};
static_assert(sizeof(WireHeader) == 16 && offsetof(WireHeader, version) == 4 &&
              offsetof(WireHeader, kind) == 6 && offsetof(WireHeader, size) == 8 &&
              offsetof(WireHeader, node) == 12);
constexpr uint32_t kWireMagic = 0x4f4d4356;  // "VCMO"

// What follows every message on the wire from version 4 on: who sent it, its
// number, and the HMAC-SHA256 with the daemons' key of everything before
// `mac` (the header, the body and the fields here).
struct WireSeal {
    uint64_t seq;      // grows with every message of the sender, also across its restarts
    uint32_t pid;      // the sender's process, as corosync names it to the receivers
    uint32_t reserved; // 0
    uint8_t mac[32];
};
static_assert(sizeof(WireSeal) == 48 && offsetof(WireSeal, pid) == 8 && offsetof(WireSeal, mac) == 16);

enum class MsgKind : uint8_t {
    kOp = 1,            // an operation on the state: join, exit, process end, abort
    kSync = 2,          // part of a daemon's state for a transfer
    kLeaveOut = 3,      // a transfer goes on without the daemons that did not send
    kQuorumChange = 4,  // the view's quorum changed without a ring change
    kRejoin = 5,        // a daemon that was left out asks for a transfer with it
    kEcho = 6,          // a daemon checks that its engine delivers in the same view
    kEchoAck = 7,       // another daemon heard that echo: the ring holds both
    kHeartbeat = 8,     // a daemon's proof to itself that its engine delivers; no body
};

// Which state transfer a message belongs to: the ring it began in and what
// began it (a daemon's entry or its request; 0 for a ring's merge).
struct TransferId {
    RingId ring;
    uint32_t node = 0;
    uint32_t pid = 0;
    uint32_t serial = 0;
    auto operator<=>(const TransferId &) const = default;
};

struct SilentDaemon {
    uint32_t node = 0;
    uint32_t pid = 0;
    bool known = false;  // its state was part of the decider's: its members follow
    uint64_t appliedSeq = 0;  // the last of its operations the decider's state shows
    bool operator==(const SilentDaemon &) const = default;
};

// A member number whose holder left with its node: it is given to no one
// else for this long yet, so that the holder has stopped by then.
struct Reserved {
    std::string group;
    uint32_t number = 0;
    uint32_t remainingMs = 0;
    bool operator==(const Reserved &) const = default;
};

// What a daemon relies on for the others' takeover of its node's numbers,
// sent with its state: the survivors wait by the lost node's own values
// (TakeoverDelayMs in member_events.h).
struct FenceValues {
    bool watchdogArmed = false;
    uint32_t watchdogTimeoutMs = 0;  // its device's, when armed
    uint32_t safetyMarginMs = 0;     // WatchdogSafetyMargin: its kill after an ABORT
    uint32_t graceMs = 0;            // its members' abort after they stand down
    uint32_t proofDeadlineMs = 0;    // its members stand down this long after its last proof went out
    bool operator==(const FenceValues &) const = default;
};

struct Message {
    MsgKind kind = MsgKind::kOp;
    uint32_t node = 0;  // the sender's node number, as it says
    Operation op;       // kOp
    TransferId transfer;                 // kSync, kLeaveOut
    RingId epoch;                        // kSync: the sender's; kQuorumChange: the ring
    bool hasState = false;               // kSync
    bool last = false;                   // kSync, kLeaveOut: the sender's last part
    bool quorate = false;                // kQuorumChange; kSync: the quorum the state was last changed with
    uint32_t nextGroupId = 0;            // kSync
    uint64_t appliedSeq = 0;             // kSync: the last of the sender's operations its state shows
    uint32_t holdMs = 0;                 // kSync: how much longer a free number may be held on a node that left
    uint32_t memberTotal = 0;            // kSync: the member records of all the sender's parts
    FenceValues fence;                   // kSync: the sender's
    uint32_t serial = 0;                 // kRejoin
    uint64_t nonce = 0;                  // kEcho, kEchoAck
    uint32_t echoNode = 0;               // kEchoAck: whose echo
    uint32_t echoPid = 0;
    std::vector<MemberRecord> members;   // kSync, kLeaveOut
    std::vector<SilentDaemon> silent;    // kLeaveOut
    std::vector<Reserved> reserved;      // kSync
    bool operator==(const Message &) const = default;
};

// The largest message the daemons send; a state transfer is cut into parts
// of at most this size, each with as many member records as fit.
constexpr size_t kMaxMessage = 64 * 1024;

// One message as it is: a kSync or kLeaveOut with all its records and its
// own `last` (Decode(Encode(m)) gives m back, for the at most 65535 holders
// a message names). Senders of a state use EncodeParts.
Bytes Encode(const Message &msg);

// A state transfer or a decision as messages of at most kMaxMessage each,
// the last one flagged. `msg` gives everything but the member records.
std::vector<Bytes> EncodeParts(const Message &msg, const std::vector<MemberRecord> &members);

// False with *why set: a message of another version, a size that disagrees,
// a value out of range, an unknown kind.
bool Decode(const void *bytes, size_t size, Message *msg, const char **why);

// The version a message says it is of, if it looks like one of ours at all.
bool WireVersionOf(const void *bytes, size_t size, uint16_t *version);
