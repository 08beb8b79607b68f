// The replicated state of the cluster's groups and the one way it changes:
// Apply(state, operation) -> effects. Every daemon applies the same
// operations in the same order and so holds the same state. Nothing here is
// local to a node: no descriptor, no pointer, no clock; what an operation
// means for a node (a reply, an event into a pipe, a pipe to close) comes
// back as effects that only the node they name carries out.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <compare>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "osd/cmsrvr/cmmsg.h"
#include "osd/inc/vorccm.h"
#include "tools/vorcmd/refusals.h"

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMaxMembers = 8 * sizeof(CMGROUPMAP);
constexpr size_t kMaxGroupName = sizeof(GROUPJOIN{}.groupName) - 1;

// A totem ring as corosync names it. Sequence numbers grow across the whole
// cluster (a new ring's exceeds those of every ring its members were in), so
// rings order by sequence; the representative only tells apart rings of one
// sequence in different partitions.
struct RingId {
    uint64_t seq = 0;
    uint32_t node = 0;  // the representative's corosync node id
    auto operator<=>(const RingId &) const = default;
    bool Known() const { return seq != 0 || node != 0; }
};

std::string RingText(const RingId &ring);

// The process that holds a membership: its node, its pid there, and the
// serial its node's daemon gave that process, so that a new process that
// reuses the pid holds nothing of the old one's.
struct Holder {
    uint32_t node = 0;
    int32_t pid = 0;
    uint64_t serial = 0;
    bool operator==(const Holder &) const = default;
};

struct StateMember {
    uint32_t number = 0;
    uint32_t token = 0;  // unguessable; names the membership in later requests
    Holder holder;       // only this process may use the token
    Bytes privateData;
    Bytes publicData;
    bool operator==(const StateMember &) const = default;
};

// A group's member map shows its primary members; secondary members hold a
// number and a token but are not in the map and get no events.
struct StateGroup {
    std::string name;
    uint32_t id = 0;
    std::map<uint32_t, StateMember> primaries;    // by member number
    std::map<uint32_t, StateMember> secondaries;  // by member number
    bool operator==(const StateGroup &) const = default;
};

struct Membership {
    std::string group;
    bool primary = false;
    uint32_t number = 0;
    bool operator==(const Membership &) const = default;
};

// Invariants (CheckState tells which one fails):
// - a token names exactly one member, and every member's token is in `tokens`
//   naming it (its group, kind and number);
// - a group exists while it has members; its name is its key; no two groups
//   share an id, `groupIds` maps exactly the groups' ids to their names, and
//   every id is below nextGroupId;
// - a member number is held at most once among a group's primaries and at
//   most once among its secondaries, below kMaxMembers, under its own key;
// - every member's holder is on a node that is up, unless the partition is
//   not quorate: then the members of the nodes it cannot reach stay as last
//   known (their nodes shown down), since no one here may decide they are gone;
// - unreachable nodes are up: their daemons are in the view but silent, and
//   their members keep their numbers as last known.
struct State {
    std::map<std::string, StateGroup> groups;
    std::unordered_map<uint32_t, Membership> tokens;
    std::unordered_map<uint32_t, std::string> groupIds;  // id -> group: a wanted id is checked in O(1)
    uint32_t nextGroupId = 1;
    std::set<uint32_t> up;           // node numbers whose daemon is in the view
    std::set<uint32_t> unreachable;  // of those, the ones whose daemon did not send its state
    // Whether this partition may change the cluster: join, and decide that
    // the members of nodes out of reach are gone.
    bool quorate = true;
    // The ring of the last quorate view this state descends from: at a
    // merge, the state of the latest epoch is the cluster's.
    RingId epoch;
    bool operator==(const State &) const = default;
};

enum class OpKind : uint8_t {
    kJoin = 1,        // a primary (join) or secondary (registration) membership
    kExit = 2,        // an exit or a deregistration, by token
    kProcessEnd = 3,  // a holder process ended: all its memberships end
    kAbort = 9,       // a node's members, by token, aborted at its grace time
};

struct Operation {
    OpKind kind = OpKind::kJoin;
    uint32_t node = 0;     // the node it comes from
    uint64_t request = 0;  // the request on `node` waiting for its outcome; 0: none
    Holder holder;
    std::string group;
    bool primary = false;
    uint32_t number = 0;
    uint32_t token = 0;
    Bytes privateData;
    Bytes publicData;
    std::vector<uint32_t> tokens;  // kAbort: the memberships it ends
    // Its sender's count of its operations: the others apply after a state
    // transfer those that the sender's own state did not show yet.
    uint64_t seq = 0;
    bool operator==(const Operation &) const = default;
};

// The outcome of a request for the daemon of `node`, which answers it.
struct Outcome {
    uint32_t node = 0;
    uint64_t request = 0;
    int32_t status = 0;
    const char *why = "";  // for a refusal
    uint32_t number = 0;
    uint32_t token = 0;
    std::string group;
    bool primary = false;
};

// A membership that began or ended; its holder's node keeps or drops the pipe.
struct MemberChange {
    Holder holder;
    uint32_t token = 0;
    std::string group;
    uint32_t number = 0;
    bool primary = false;
    bool added = false;
    bool ended = false;    // ended with its process or node rather than by request
    bool aborted = false;  // ended by the cluster: its member is told ABORT first
    uint64_t request = 0;  // added: the join on the holder's node that waits for it
    bool departed = false;  // ended because its node left a quorate view
};

// A new member map for a primary member, written by its node's daemon.
// The event is a CMGROUPEVENT; a reconfiguration after other nodes left a
// quorate partition is valid only a grace time later, so that the members of
// the lost side have stopped by then.
struct MapEvent {
    uint32_t node = 0;
    uint32_t token = 0;
    uint32_t groupId = 0;
    uint32_t number = 0;
    CMGROUPMAP map{};
    uint32_t event = CMGROUPEVENT_RECONFIG;
    bool afterGrace = false;
};

struct Effects {
    std::vector<Outcome> outcomes;
    std::vector<MemberChange> changes;
    std::vector<MapEvent> events;
    void Append(Effects &&other);
};

// A member as one daemon hands it to the others in a state transfer.
struct MemberRecord {
    std::string group;
    uint32_t groupId = 0;
    bool primary = false;
    StateMember member;
    bool operator==(const MemberRecord &) const = default;
};

Effects Apply(State &state, const Operation &op);

// A view change without a state transfer: the nodes whose daemons are in
// the view now, whether it is quorate, and its ring, the epoch when it is. A
// quorate view ends the members of the nodes that are not in it (the others'
// reconfiguration valid after the grace); every member is told at most
// once, however many nodes went.
Effects ApplyView(State &state, const std::set<uint32_t> &up, bool quorate, RingId ring);

// What one daemon of the view sent in a state transfer.
struct Transfer {
    uint32_t node = 0;
    bool hasState = false;  // false: a daemon that has just started
    RingId epoch;
    uint32_t nextGroupId = 1;
    std::vector<MemberRecord> members;  // its own, then those of nodes not in the view
    uint64_t appliedSeq = 0;  // the last of its own operations its state shows
    bool quorate = false;     // the quorum its state was last changed with
};

// The input of a rebuild: every daemon of the view that sent its state,
// the daemons left out of it (their members as the others knew them), and
// the view itself.
struct RebuildInput {
    std::vector<Transfer> senders;       // in node order
    std::set<uint32_t> silent;           // up, state not sent: kept as known, unreachable
    std::vector<MemberRecord> silentMembers;
    std::set<uint32_t> up;               // the nodes of the view
    bool quorate = false;
    RingId ring;                         // the view's ring, the epoch if quorate
};

// A merge of partitions, or a node's entry. The state of the senders of the
// latest epoch is the cluster's: each of them is trusted for its own members
// (a node only loses members while out of a quorate view); a sender of an
// older epoch was cut off while a quorate view went on without it, so its
// members are gone. Members of nodes outside the view are kept as known only
// when the view is not quorate. Members that are not in the rebuilt state are
// aborted; the others' maps change once.
Effects Rebuild(State &state, const RebuildInput &in);

// What a daemon sends of the state for a transfer to the view `up`: its own
// members and those it knows of nodes outside the view.
std::vector<MemberRecord> TransferRecords(const State &state, uint32_t me,
                                          const std::set<uint32_t> &up,
                                          const std::set<uint32_t> &skipTokens);

// The members a node holds, as records.
std::vector<MemberRecord> MembersOf(const State &state, uint32_t node);

CMGROUPMAP MapOf(const StateGroup &group);

// Returns what invariant is broken, or an empty string.
std::string CheckState(const State &state);

// The member a token names, or null.
const StateMember *MemberByToken(const State &state, uint32_t token);

// The group with this id, or null.
const StateGroup *GroupById(const State &state, uint32_t id);
