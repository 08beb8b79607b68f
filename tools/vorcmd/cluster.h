// The daemon's state and its answers: groups, their primary and secondary
// members, the membership tokens, and the group events written into the
// members' pipes. Nothing here touches a socket; the server hands in framed
// requests with the identity of their sender and sends the replies.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/unixinc.h"
#include "osd/inc/vorccm.h"
#include "tools/vorcmd/admin.h"
#include "tools/vorcmd/backend.h"
#include "tools/vorcmd/config.h"
#include "tools/vorcmd/fence.h"
#include "tools/vorcmd/history.h"
#include "tools/vorcmd/log.h"
#include "tools/vorcmd/state.h"
#include "tools/vorcmd/timing.h"

// A client process, known from the peer credentials of its connections. It
// outlives its connections while it holds memberships: the library closes and
// reopens its connection at will, so only the process's end ends them.
struct Process {
    pid_t pid = 0;
    uid_t uid = 0;       // whom it connected as: the owner of the pipes it makes
    int pidfd = -1;      // readable once the process has ended
    uint64_t serial = 0; // tells it from an earlier process of the same pid
    bool ended = false;  // its memberships are gone; it gets no new ones
    uint32_t memberships = 0;      // primary and secondary, in every group, asked for or held
    bool refusalLogged = false;    // it was told once that it holds too many
    // The pipes it named in joins that were refused before the daemon took
    // them (most recent last): its end removes those it left behind.
    std::vector<std::string> announcedPipes;
    Process(pid_t p, uid_t u, int fd);
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();
};

// Who sent a request: the process behind the connection and the user it
// connected as. Neither comes from the message itself. The connection's id
// routes a reply that waits for its operation.
struct Requester {
    std::shared_ptr<Process> process;
    uid_t uid = 0;
    uint64_t connection = 0;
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

// What this node keeps of a membership its own process holds.
struct LocalMember {
    std::shared_ptr<Process> process;
    EventPipe pipe;  // primary members only
    uint64_t dataBytes = 0;  // its private and public data, counted against its user
    // The latest reconfiguration that the full pipe did not take; it
    // replaces any older one, and goes out once the pipe has room.
    std::optional<GROUPEVENT> pending;
};

// What a reply repeats of its request's header.
struct RequestHeader {
    USHORT type = 0;
    USHORT seqNo = 0;
    ULONG procId = 0;
    ULONG threadId = 0;
};

// A request whose operation is on its way to being applied.
struct WaitingRequest {
    uint64_t connection = 0;
    RequestHeader header;
    std::shared_ptr<Process> process;
    EventPipe pipe;  // a join's, opened before the operation went out
    uint64_t dataBytes = 0;  // a join's private and public data, counted against its user
};

class AdminReply;

// Who may hold memberships, and so read the private data of a group's
// members: root, the users listed, or every user.
struct GroupUsers {
    bool everyone = true;
    std::set<uid_t> uids;
    bool Admits(uid_t uid) const { return uid == 0 || everyone || uids.count(uid) != 0; }
};

// What one user's processes hold on this node, counted against the per-user
// limits (which root is not held to).
struct UserUsage {
    uint32_t memberships = 0;  // asked for or held
    uint64_t dataBytes = 0;    // their private and public data
    bool refusalLogged = false;  // told once; again once the user holds nothing
};

// The per-user limits' defaults: far above what the database servers of one
// user hold, low enough that one user cannot take the daemon's descriptors
// or memory from the others.
constexpr uint32_t kDefaultMaxMembershipsPerUser = 4096;
constexpr uint32_t kDefaultMaxDataPerUser = 16u << 20;

struct Cluster {
    ClusterConfig config;
    std::string runDirectory;                // where clients' event pipes must be
    State state;                             // the same on every node
    std::unordered_map<uint32_t, LocalMember> local;  // this node's memberships by token
    uint32_t maxMembershipsPerProcess = 256;  // 0: no limit
    uint32_t maxMembershipsPerUser = kDefaultMaxMembershipsPerUser;  // 0: no limit; not root's
    uint64_t maxDataPerUser = kDefaultMaxDataPerUser;                // 0: no limit; not root's
    GroupUsers groupUsers;
    std::unordered_map<uid_t, UserUsage> users;  // users that hold or ask for memberships
    // True when the daemon is down to the descriptors it keeps for root:
    // other users' primary joins are refused. Unset: never.
    std::function<bool()> descriptorsLow;
    uint32_t graceMs = kDefaultGraceMs;
    uint32_t transferMs = 0;                  // bound of a state transfer; 0: the engine's own
    bool allowTwoNode = false;                // corosync's two_node without a device, unsafe
    std::unique_ptr<Backend> backend;  // set by StartLocal or StartCorosync
    uint64_t nextRequest = 1;
    std::unordered_map<uint64_t, WaitingRequest> waiting;  // by request id
    // Replies whose operation has been applied, for the server to send.
    std::vector<std::pair<uint64_t, Bytes>> replies;       // by connection
    // Tokens of members whose pipe filled since the server last looked: it
    // waits for room in their pipes and then calls DeliverPending.
    std::vector<uint32_t> blocked;
    // Ends of processes seen while this node is not ready: they go out once it is.
    std::vector<Operation> heldEnds;
    // A member that stops reading must not flood the log.
    LogLimit pipeFull;
    // Replies of the admin requests that go out a part at a time, for the
    // server to take to their connections.
    std::vector<std::pair<uint64_t, std::shared_ptr<AdminReply>>> adminReplies;
    History history;
    Counters counters;
    Fencing fencing;
};

// A reply to the request, of `length` bytes with the status, its payload zero.
Bytes NewReply(const RequestHeader &request, int32_t status, size_t length);

// Answers one request of `size` bytes (at least 24, as its header declares)
// with exactly one reply: in *reply at once (true), or, when it waits for
// its operation, later in cluster.replies under the requester's connection
// (false).
bool HandleRequest(Cluster &cluster, const Requester &from, const uint8_t *msg, size_t size,
                   Bytes *reply);

// The local backend: one node alone, where operations apply at once and
// every configured node is up and votes.
void StartLocal(Cluster &cluster);

// Applies an operation in the cluster's order and carries out what it means
// for this node: replies, pipes, events.
void Deliver(Cluster &cluster, const Operation &op);

// Carries out what applied operations mean for this node, and records it
// with the cause the backend gives (empty: none).
void CarryEffects(Cluster &cluster, const Effects &fx, const std::string &cause = {});

// Answers a request that waits for its operation with a refusal, giving back
// what it reserved; nothing when no such request waits.
void RefuseWaiting(Cluster &cluster, uint64_t request, int32_t status, const char *why);

// Sends the ends of processes held while this node was not ready.
void SubmitHeld(Cluster &cluster);

// The length each request type must have; a join's depends on its data (its
// size, at least its fixed part). 0: a type the daemon does not know.
size_t RequestLength(uint16_t type, size_t size);

// The pipes a process named in refused joins that are still there, FIFOs of
// its own user; removed when asked. Looks at those names alone, never through
// the run directory, which any user can fill.
size_t LeftPipes(Process &process, bool remove);

// Ends every membership of a process that has ended and tells the members that remain.
// Its record keeps its membership count: it gets no new memberships.
void EndProcessMemberships(Cluster &cluster, const Process *process);

// A stop: every member of this node is told ABORT and its process doomed (fence.h).
void TellLocalAbort(Cluster &cluster);

// The event pipe of the member that token names; -1 for none.
int EventPipeOf(Cluster &cluster, uint32_t token);

enum class Delivery {
    kDone,  // nothing waits any more: stop waiting for room
    kFull,  // the pipe still has no room
    kGone,  // no such member: its pipe is closed already
};

// Writes the reconfiguration that waits for the member that token names.
Delivery DeliverPending(Cluster &cluster, uint32_t token);

// Whether PATH names an event pipe that process PID may make: in the run
// directory, named for that process.
bool PipeNameFits(const std::string &runDirectory, pid_t pid, const char *path);

// Checks the state's invariants (at State) and that this node's own
// memberships are exactly those the state gives its node, each with a live
// holder and, as a primary, a pipe. Returns what is wrong, or an empty
// string. For tests and the fuzzers.
std::string CheckInvariants(const Cluster &cluster);
