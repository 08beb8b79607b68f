// The daemon's state and its answers: groups, their primary and secondary
// members, the membership tokens, and the group events written into the
// members' pipes. Nothing here touches a socket; the server hands in framed
// requests with the identity of their sender and sends the replies.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/unixinc.h"
#include "osd/inc/vorccm.h"
#include "tools/vorcmd/config.h"

using Bytes = std::vector<uint8_t>;

// A client process, known from the peer credentials of its connections. It
// outlives its connections while it holds memberships: the library closes and
// reopens its connection at will, so only the process's end ends them.
struct Process {
    pid_t pid = 0;
    uid_t uid = 0;       // whom it connected as: the owner of the pipes it makes
    int pidfd = -1;      // readable once the process has ended
    bool ended = false;  // its memberships are gone; it gets no new ones
    uint32_t memberships = 0;      // primary and secondary, in every group
    bool refusalLogged = false;    // it was told once that it holds too many
    Process(pid_t p, uid_t u, int fd) : pid(p), uid(u), pidfd(fd) {}
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();
};

// Who sent a request: the process behind the connection and the user it
// connected as. Neither comes from the message itself.
struct Requester {
    std::shared_ptr<Process> process;
    uid_t uid = 0;
};

// The write end of a member's event pipe, closed with the member.
struct EventPipe {
    EVENTPORT fd = -1;
    EventPipe() = default;
    explicit EventPipe(EVENTPORT f) : fd(f) {}
    EventPipe(EventPipe &&o) noexcept : fd(o.fd) { o.fd = -1; }
    EventPipe &operator=(EventPipe &&o) noexcept;
    EventPipe(const EventPipe &) = delete;
    EventPipe &operator=(const EventPipe &) = delete;
    ~EventPipe();
};

struct Member {
    uint32_t number = 0;
    uint32_t token = 0;                // unguessable; names the membership in later requests
    std::shared_ptr<Process> holder;   // only this process may use the token
    EventPipe pipe;                    // primary members only
    // The latest reconfiguration that the full pipe did not take; it
    // replaces any older one, and goes out once the pipe has room.
    std::optional<GROUPEVENT> pending;
    Bytes privateData;
    Bytes publicData;
};

// A group's member map shows its primary members; secondary members hold a
// number and a token but are not in the map and get no events.
struct Group {
    std::string name;
    uint32_t id = 0;
    std::map<uint32_t, Member> primaries;    // by member number
    std::map<uint32_t, Member> secondaries;  // by member number
};

struct Cluster {
    ClusterConfig config;
    std::string runDirectory;                // where clients' event pipes must be
    std::map<std::string, Group> groups;     // a group lives while it has members
    struct Membership {
        std::string group;
        bool primary;
        uint32_t number;
    };
    std::unordered_map<uint32_t, Membership> tokens;
    uint32_t nextGroupId = 1;
    uint32_t maxMembershipsPerProcess = 256;  // 0: no limit
    // Tokens of members whose pipe filled since the server last looked: it
    // waits for room in their pipes and then calls DeliverPending.
    std::vector<uint32_t> blocked;
    // The warning of full pipes is rate-limited: a member that stops
    // reading must not flood the log.
    int64_t pipeFullLoggedMs = INT64_MIN;
    uint32_t pipeFullUnlogged = 0;
};

// Statuses of refusals that carry no meaning of their own for the client.
constexpr int32_t kStatusMalformed = -1;   // sizes that disagree, an unknown type
constexpr int32_t kStatusNotHolder = -13;  // the asker does not hold the membership it names
constexpr int32_t kStatusResource = -12;   // no token could be made, or the process holds too many
constexpr int32_t kStatusInvalid = -22;    // a value refused: name, number, pipe, data size

constexpr uint32_t kMaxMembers = 8 * sizeof(CMGROUPMAP);

// Answers one request of `size` bytes (at least 24, as its header declares)
// with exactly one reply in *reply.
void HandleRequest(Cluster &cluster, const Requester &from, const uint8_t *msg, size_t size,
                   Bytes *reply);

// Ends every membership of a process that has ended and tells the members that remain.
// Its record keeps its membership count: it gets no new memberships.
void EndProcessMemberships(Cluster &cluster, const Process *process);

// The event pipe of the member that token names; -1 for none.
int EventPipeOf(Cluster &cluster, uint32_t token);

enum class Delivery {
    kDone,  // nothing waits any more: stop waiting for room
    kFull,  // the pipe still has no room
    kGone,  // no such member: its pipe is closed already
};

// Writes the reconfiguration that waits for the member that token names.
Delivery DeliverPending(Cluster &cluster, uint32_t token);

// Checks the state's consistency: every group has members and a distinct id,
// every member sits under its own number with a holder (and, as a primary, a
// pipe), and the token map names exactly the members there are, each once.
// Returns what is wrong, or an empty string. For tests and the fuzzers.
std::string CheckInvariants(const Cluster &cluster);
