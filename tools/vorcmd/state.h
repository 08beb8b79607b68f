// The replicated state of the cluster's groups and the one way it changes:
// Apply(state, operation) -> effects. Every daemon applies the same
// operations in the same order and so holds the same state. Nothing here is
// local to a node: no descriptor, no pointer, no clock; what an operation
// means for a node (a reply, an event into a pipe, a pipe to close) comes
// back as effects that only the node they name carries out.
#pragma once

#include <stdint.h>
#include <sys/types.h>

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
//   share an id, and every id is below nextGroupId;
// - a member number is held at most once among a group's primaries and at
//   most once among its secondaries, below kMaxMembers, under its own key;
// - every member's holder is on a node that is up, unless the partition is
//   not quorate: then the members of the nodes it cannot reach stay as last
//   known (their nodes shown down), since no one here may decide they are gone.
struct State {
    std::map<std::string, StateGroup> groups;
    std::unordered_map<uint32_t, Membership> tokens;
    uint32_t nextGroupId = 1;
    std::set<uint32_t> up;  // node numbers whose daemon is in the cluster
    // Whether this partition may change the cluster. Without quorum the
    // primary members are suspended: no joins, and no reconfigurations
    // until quorum returns.
    bool quorate = true;
    bool operator==(const State &) const = default;
};

enum class OpKind : uint8_t {
    kJoin = 1,        // a primary (join) or secondary (registration) membership
    kExit = 2,        // an exit or a deregistration, by token
    kProcessEnd = 3,  // a holder process ended: all its memberships end
    kNodeUp = 4,      // a node's daemon entered the cluster
    kNodeDown = 5,    // a node's daemon left it: all its members end
    kSyncMember = 6,  // state transfer: a member its node holds, with its group's id
    kSyncDone = 7,    // state transfer: the sender's next group id; its members are all sent;
                      // primary: the sender's state was quorate, and so counts
    kQuorum = 8,      // the partition gained or lost quorum (primary: quorate)
    kAbort = 9,       // a node without quorum ends its own members at the grace time
};

struct Operation {
    OpKind kind = OpKind::kJoin;
    uint32_t node = 0;     // the node it comes from, or the node that came or went
    uint64_t request = 0;  // the request on `node` waiting for its outcome; 0: none
    Holder holder;
    std::string group;
    bool primary = false;
    uint32_t number = 0;
    uint32_t token = 0;
    uint32_t groupId = 0;  // kSyncMember: the group's id; kSyncDone: the next group id
    Bytes privateData;
    Bytes publicData;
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
    bool ended = false;  // ended with its process or node rather than by request
    bool aborted = false;  // ended by the cluster: its member is told ABORT first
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
};

Effects Apply(State &state, const Operation &op);

// A merge of partitions, or a node's entry: every daemon of the new view has
// sent its own members (kSyncMember) and then kSyncDone, all in agreed
// order. The state is rebuilt from those senders whose kSyncDone says they
// were quorate, or from all when none was: the quorate side's state wins.
// Members that are not in the rebuilt state are aborted; suspended ones
// resume when `quorate` (the new view's quorum) holds.
Effects Rebuild(State &state, const std::vector<Operation> &syncs, bool quorate);

CMGROUPMAP MapOf(const StateGroup &group);

// Returns what invariant is broken, or an empty string.
std::string CheckState(const State &state);

// The member a token names, or null.
const StateMember *MemberByToken(const State &state, uint32_t token);
