/*
 * Answers the messages of local clients and carries out what agreed operations do to this node's
 * members. HandleRequest checks a message's length and hands it to a function for its type:
 * questions are answered at once from cluster.state, while joins and exits become an Operation
 * that Submit parks in cluster.waiting and gives to the backend. The backend brings operations
 * back through Deliver, which applies them to the state and passes the effects to CarryEffects.
 * That moves a joining member's pipe from the waiting request to cluster.local, writes group
 * events to pipes and last queues the replies in cluster.replies. This order matters, since Answer
 * erases the waiting request that holds the pipe. Limits are kept by Reserve and Release, which
 * must stay in balance over every way a join can end.
 */
#include "tools/vorcmd/cluster.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "osd/cmsrvr/cmmsg.h"
#include "tools/vorcmd/log.h"
#include "tools/vorcmd/status.h"

Process::Process(pid_t p, uid_t u, int fd) : pid(p), uid(u), pidfd(fd)
{
    // The kernel reuses pids, so a pid alone does not name a process for long. The serial, counted
    // from 1 over the daemon's life, is part of every holder, and a new process with an old pid
    // does not match the memberships of the one before it.
    static uint64_t lastSerial = 0;
    serial = ++lastSerial;
}

Process::~Process()
{
    // The Process owns its pidfd and closes it with the last reference; a negative value means
    // there is none.
    if (pidfd >= 0)
        close(pidfd);
}

EventPipe &EventPipe::operator=(EventPipe &&o) noexcept
{
    // The pipe held so far is closed before the new one is taken, and the source is left at -1 so
    // that two objects never own one descriptor. Without the test, a move onto itself would close
    // the descriptor and then lose it.
    if (this != &o) {
        CloseEventPort(fd);
        fd = o.fd;
        o.fd = -1;
    }
    return *this;
}

EventPipe::~EventPipe()
{
    CloseEventPort(fd);
}

Bytes NewReply(const RequestHeader &request, int32_t status, size_t length)
{
    // The buffer starts zeroed, so payload bytes that a caller leaves unset go out as 0 and names
    // copied in are terminated. The header is copied without a check: length must be at least the
    // size of a CMMSG, and must fit the USHORT of the size field. The sequence number, process and
    // thread of the request are echoed so that the client can match the reply.
    Bytes reply(length, 0);
    CMMSG h{};
    h.type = static_cast<USHORT>(request.type + CMMSGTYPE_REPLYBASE);
    h.size = static_cast<USHORT>(length);
    h.seqNo = request.seqNo;
    h.procId = request.procId;
    h.threadId = request.threadId;
    h.status = status;
    memcpy(reply.data(), &h, sizeof h);
    return reply;
}

namespace {

constexpr char kIdentity[] = "vorcmd " VORCMD_VERSION " single-node cluster manager";
constexpr char kClusterIdentity[] = "vorcmd " VORCMD_VERSION " multi-node cluster manager";

// The request as received; payload records are copied out, never aliased,
// since a message may start anywhere in the connection's buffer.
struct Request {
    // Borrowed from the connection's buffer, not owned: a Request is good only while its message
    // is being handled, and what must outlive that goes into a RequestHeader or an Operation.
    const uint8_t *bytes;
    size_t size;
    CMMSG header;

    template <typename T>
    T Payload() const
    {
        // A message shorter than the record leaves the rest of it zero. The size must not be below
        // the header's, or the subtraction would wrap to a huge count; the length check in Handle
        // comes before the first use.
        T t{};
        memcpy(&t, bytes + CMMSG_HEADER_SIZE, std::min(sizeof t, size - CMMSG_HEADER_SIZE));
        return t;
    }
};


template <typename T>
void PutPayload(Bytes *reply, const T &payload)
{
    // There is no bounds check here: the reply must have been made with room for the header and
    // the whole record.
    memcpy(reply->data() + CMMSG_HEADER_SIZE, &payload, sizeof payload);
}

pid_t PidOf(const Requester &from)
{
    return from.process->pid;
}

Holder HolderOf(const Cluster &cluster, const Requester &from)
{
    return {cluster.config.myNode, from.process->pid, from.process->serial};
}

RequestHeader HeaderOf(const Request &req)
{
    return {req.header.type, req.header.seqNo, req.header.procId, req.header.threadId};
}

Bytes NewReply(const Request &req, int32_t status, size_t length)
{
    return NewReply(HeaderOf(req), status, length);
}

const char *RequestName(uint16_t type)
{
    switch (type) {
    case CMMSGTYPE_IDINFO: return "an identity request";
    case CMMSGTYPE_NODEINFO: return "a node information request";
    case CMMSGTYPE_NODENAMES: return "a node names request";
    case CMMSGTYPE_GROUPINFO: return "a group information request";
    case CMMSGTYPE_GROUPJOIN: return "a join";
    case CMMSGTYPE_GROUPEXIT: return "an exit";
    case CMMSGTYPE_GROUPREGISTER: return "a registration";
    case CMMSGTYPE_GROUPDEREGISTER: return "a deregistration";
    case CMMSGTYPE_MEMBERPRIVATE: return "a private data request";
    case CMMSGTYPE_MEMBERPUBLIC: return "a public data request";
    case kAdminStatusType: return "a status request";
    case kAdminEventsType: return "an events request";
    case kAdminEvictType: return "an eviction";
    default: return "a request of an unknown type";
    }
}

Bytes Refuse(const RequestHeader &request, pid_t pid, int32_t status, const char *why)
{
    // Any local user can send requests that are refused: they must not fill the log.
    static LogLimit refusals;
    // These two statuses are ordinary answers, such as a client trying numbers until one is free,
    // so they are logged for debugging only. The other refusals are warnings, held back by one
    // limit that all processes share.
    if (status == CMREPLY_MEMBERINUSE || status == CMREPLY_MEMBERNOTFOUND)
        LogDebug("pid %d: %s refused (%s, %d): %s", pid, RequestName(request.type), StatusWords(status),
                 status, why);
    else
        LogWarningLimited(refusals, "pid %d: %s refused (%s, %d): %s", pid, RequestName(request.type),
                          StatusWords(status), status, why);
    return NewReply(request, status, CMMSG_MIN_LENGTH);
}

Bytes Refuse(const Request &req, const Requester &from, int32_t status, const char *why)
{
    return Refuse(HeaderOf(req), PidOf(from), status, why);
}

// A group name travels in a 128-byte field; the daemon keeps only names that
// end within it, so that every reply can carry the name back terminated.
bool GroupName(const char (&field)[128], std::string *name)
{
    // strnlen gives 128 when the field has no terminator, so the names accepted are 1 to 127 bytes
    // long.
    size_t n = strnlen(field, sizeof field);
    if (n == 0 || n == sizeof field)
        return false;
    name->assign(field, n);
    return true;
}

void CopyName(char (&field)[128], const std::string &name)
{
    // No terminator is written: the field must be zeroed before, and at most 127 bytes are copied
    // so that its last byte stays 0.
    memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
}

bool NewToken(Cluster &cluster, uint32_t *token)
{
    // A token must not be 0 and must not be one that the state already holds. Random 32-bit values
    // seldom collide, so sixteen tries are ample; if they all fail, or the kernel gives no random
    // bytes, the join is refused instead of looping on.
    for (int attempt = 0; attempt < 16; attempt++) {
        uint32_t t;
        if (getrandom(&t, sizeof t, 0) != static_cast<ssize_t>(sizeof t))
            return false;
        if (t != 0 && cluster.state.tokens.find(t) == cluster.state.tokens.end()) {
            *token = t;
            return true;
        }
    }
    return false;
}

void LogPipeFull(Cluster &cluster, const std::string &group, uint32_t number, pid_t pid)
{
    LogWarningLimited(cluster.pipeFull,
                      "group %s member %u (pid %d): event pipe full; its latest reconfiguration "
                      "waits until it reads",
                      Printable(group.c_str(), group.size()).c_str(), number, pid);
}

// Tells one primary member of this node its group's new member map, valid at
// once: one valid only later waits in the view until then (member_events.h).
// A member whose pipe is full keeps only the newest map, which replaces
// any older one that still waits: what it reads last is always the group as it is.
void WriteEvent(Cluster &cluster, const MapEvent &e, const std::string &group)
{
    // Without a local record there is no pipe to write to, so the event is dropped.
    auto it = cluster.local.find(e.token);
    if (it == cluster.local.end())
        return;
    LocalMember &member = it->second;
    GROUPEVENT ev{};
    ev.event = e.event;
    ev.nodeNum = cluster.config.myNode;
    ev.groupId = e.groupId;
    ev.memberMap = e.map;
    ev.ValidTime.tv_sec = static_cast<LONG>(time(nullptr));
    ev.ValidTime.tv_usec = -1;
    ev.memberNo = e.number;
    // One record is below PIPE_BUF: it goes in whole or not at all.
    if (!member.pending && WriteEventPort(member.pipe.fd, &ev, sizeof ev))
        return;
    // While a map waits, the pipe is not even tried, since a newer map must not pass an older one.
    // The waiting one is overwritten below instead. The token enters cluster.blocked only on the
    // step from nothing waiting to something waiting, so a member that misses five maps in a row
    // is queued once and later reads just the fifth.
    if (!member.pending) {
        if (errno == EAGAIN)
            LogPipeFull(cluster, group, e.number, member.process->pid);
        else
            LogWarning("group %s member %u (pid %d): event pipe: %s; the reconfiguration "
                       "waits",
                       Printable(group.c_str(), group.size()).c_str(), e.number,
                       member.process->pid, strerror(errno));
        cluster.blocked.push_back(e.token);
    }
    member.pending = ev;
}

}  // namespace

// "VorbexCMGroupEvent<pid>_<tid>_<hex>" with the sender's pid, directly in the run directory.
bool PipeNameFits(const std::string &runDirectory, pid_t pid, const char *path)
{
    char prefix[PATH_MAX];
    int n = snprintf(prefix, sizeof prefix, "%s/" CM_GROUP_EVENT_NAME "%d_", runDirectory.c_str(),
                     static_cast<int>(pid));
    // A prefix cut short by the buffer is refused, as comparing against part of it would accept
    // paths outside the run directory. The pid is part of the prefix, so a process cannot name
    // another's pipe.
    if (n < 0 || static_cast<size_t>(n) >= sizeof prefix || strncmp(path, prefix, n) != 0)
        return false;
    // What follows the prefix must be a thread number of 1 to 10 digits with an optional minus, an
    // underscore, and 1 to 16 lower-case hex digits up to the end. So "-7_1f" passes, while "7_"
    // and "7_1F" fail. A slash fits nowhere, which keeps the path directly in the run directory.
    const char *p = path + n;
    if (*p == '-')
        p++;
    const char *digits = p;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p == digits || p - digits > 10 || *p++ != '_')
        return false;
    const char *hex = p;
    while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))
        p++;
    return p != hex && p - hex <= 16 && *p == '\0';
}

namespace {

// Opens the pipe a join names, but only a FIFO that its sender made for
// itself: of the sender's user, named for the sender's process, in the run
// directory. Nothing else is opened, and no link is followed.
EVENTPORT OpenMemberPipe(const Cluster &cluster, const Requester &from, const char *path,
                         const char **why)
{
    if (!PipeNameFits(cluster.runDirectory, PidOf(from), path)) {
        *why = "pipe path is not the sender's pipe in the run directory";
        return -1;
    }
    // lstat looks at the name itself, so a symbolic link is not a FIFO here and is refused
    // whatever it points to.
    struct stat before;
    if (lstat(path, &before) != 0 || !S_ISFIFO(before.st_mode) || before.st_uid != from.uid) {
        *why = "pipe is not a FIFO of the sender's user";
        return -1;
    }
    EVENTPORT fd = OpenEventPort(const_cast<char *>(path));
    if (fd < 0) {
        *why = "pipe cannot be opened";
        return -1;
    }
    // The name may have come to mean another file between lstat and the open. The same device and
    // inode show that the descriptor is of the very FIFO that was checked. On a mismatch it is
    // closed by hand, as no EventPipe owns it yet.
    struct stat after;
    if (fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        CloseEventPort(fd);
        *why = "pipe was replaced while it was opened";
        return -1;
    }
    return fd;
}

// The membership a token names, if the requester holds it under that number.
const Membership *HeldMembership(const Cluster &cluster, const Requester &from, uint32_t number,
                                 uint32_t token)
{
    // Three things must agree: the token exists, it belongs to this member number, and its holder
    // is this very process by node, pid and serial. A token learned by another process is
    // therefore of no use to it. The pointer returned goes into cluster.state.tokens and must not
    // be kept across an operation that is applied.
    auto it = cluster.state.tokens.find(token);
    if (it == cluster.state.tokens.end() || it->second.number != number)
        return nullptr;
    const StateMember *m = MemberByToken(cluster.state, token);
    if (m == nullptr || !(m->holder == HolderOf(cluster, from)))
        return nullptr;
    return &it->second;
}

// ---- The requests -------------------------------------------------------------------

Bytes IdInfo(const Cluster &cluster, const Request &req)
{
    CMIDINFO id{};
    id.majorVersion = CM_PROTOCOL_MAJOR;
    id.minorVersion = CM_PROTOCOL_MINOR;
    // The copies below include the terminator and are not bounded at run time; this makes a longer
    // version text fail the build instead.
    static_assert(sizeof kIdentity <= sizeof id.idStr && sizeof kClusterIdentity <= sizeof id.idStr);
    if (cluster.backend->OneNode())
        memcpy(id.idStr, kIdentity, sizeof kIdentity);
    else
        memcpy(id.idStr, kClusterIdentity, sizeof kClusterIdentity);
    Bytes reply = NewReply(req, 0, CMMSG_IDINFO_REPLY_SIZE);
    PutPayload(&reply, id);
    return reply;
}

Bytes NodeInfo(const Cluster &cluster, const Request &req)
{
    NODEINFO info{};
    info.myNodeNum = cluster.config.myNode;
    info.maxNodes = static_cast<ULONG>(cluster.config.nodeNames.size());
    info.maxMembers = kMaxMembers;
    for (const std::string &name : cluster.config.nodeNames)
        info.maxNodeName = std::max(info.maxNodeName, static_cast<ULONG>(name.size()));
    CopyName(info.clusterName, cluster.config.clusterName);
    Bytes reply = NewReply(req, 0, CMMSG_NODEINFO_REPLY_SIZE);
    PutPayload(&reply, info);
    return reply;
}

// The reply can only say "nodes 0 to count - 1": the count is one more than
// the highest node that is up, and a node that is down below it has an empty
// slot. One node alone reports every configured node up.
Bytes NodeNames(const Cluster &cluster, const Request &req)
{
    const auto &nodes = cluster.config.nodeNames;
    const auto &up = cluster.state.up;
    // The set is ordered, so its last element is the highest node up. With nodes 0 and 2 up of
    // four configured, count is 3 and slot 1 stays zero from NewReply. The bound by nodes.size()
    // keeps the index into the names valid.
    size_t count = up.empty() ? 0 : std::min<size_t>(*up.rbegin() + 1, nodes.size());
    Bytes reply = NewReply(req, static_cast<int32_t>(count), CMMSG_NODENAMES_REPLY_SIZE);
    for (size_t i = 0; i < count; i++)
        if (up.count(static_cast<uint32_t>(i)))
            memcpy(reply.data() + CMMSG_HEADER_SIZE + i * CM_NODENAME_SLOT_SIZE, nodes[i].data(),
                   std::min(nodes[i].size(), size_t{CM_NODENAME_SLOT_SIZE - 1}));
    return reply;
}

Bytes GroupInfo(const Cluster &cluster, const Request &req, const Requester &from)
{
    GROUPINFO in = req.Payload<GROUPINFO>();
    std::string name;
    if (!GroupName(in.groupName, &name))
        return Refuse(req, from, kStatusInvalid, "group name empty or not terminated");
    GROUPINFO out{};
    CopyName(out.groupName, name);
    // An unknown group is no error: the reply has status 0 with no members, group id 0 and an
    // empty map. Secondary members are not counted for a group that exists.
    auto it = cluster.state.groups.find(name);
    if (it != cluster.state.groups.end()) {
        out.memberCount = static_cast<ULONG>(it->second.primaries.size());
        out.groupId = it->second.id;
        out.memberMap = MapOf(it->second);
    }
    Bytes reply = NewReply(req, 0, CMMSG_GROUPINFO_SIZE);
    PutPayload(&reply, out);
    return reply;
}

Bytes JoinReply(const Cluster &cluster, const RequestHeader &request, const Outcome &o)
{
    GROUPJOIN out{};
    out.memberNo = o.number;
    // The token is what the client must show again to exit or to read private data; HeldMembership
    // checks it.
    out.memberCtx = o.token;
    out.nodeNum = cluster.config.myNode;
    CopyName(out.groupName, o.group);
    Bytes reply = NewReply(request, 0, CMMSG_GROUPJOIN_REPLY_SIZE(0));
    memcpy(reply.data() + CMMSG_HEADER_SIZE, &out, sizeof out);
    return reply;
}

// Counts a membership that a process asks for against its limits and its
// user's, from the request on, so that they hold while joins are on their way.
void Reserve(Cluster &cluster, Process &process, uint64_t dataBytes)
{
    // Each call must be met by one Release: in Submit when the backend refuses, in Answer when the
    // outcome is a refusal, or in CarryEffects when the membership ends.
    UserUsage &user = cluster.users[process.uid];
    process.memberships++;
    user.memberships++;
    user.dataBytes += dataBytes;
}

// Gives back what Reserve counted: the membership was refused or has ended.
void Release(Cluster &cluster, Process &process, uint64_t dataBytes)
{
    if (process.memberships > 0)
        process.memberships--;
    auto user = cluster.users.find(process.uid);
    if (user == cluster.users.end())
        return;
    UserUsage &u = user->second;
    // The counts stop at 0 instead of wrapping, since a wrapped count would look like a user far
    // over the limit and lock it out.
    u.memberships -= std::min(u.memberships, uint32_t{1});
    u.dataBytes -= std::min(u.dataBytes, dataBytes);
    // Dropping the record also drops its refusalLogged, so the next time this user reaches a limit
    // it is logged again.
    if (u.memberships == 0)
        cluster.users.erase(user);
}

// Sends an operation on its way; the request's reply waits for its outcome.
// A refusal gives back what the join reserved.
bool Submit(Cluster &cluster, const Request &req, const Requester &from, Operation op,
            EventPipe pipe, Bytes *reply)
{
    const uint64_t id = cluster.nextRequest++;
    op.request = id;
    // The request must be parked before the backend sees the operation: a backend may apply it
    // within Submit, and CarryEffects then looks here for the process and the pipe. The return
    // value tells the caller whether *reply was filled; false means that the reply comes later
    // through cluster.replies.
    WaitingRequest &w = cluster.waiting[id];
    w.connection = from.connection;
    w.header = HeaderOf(req);
    w.process = from.process;
    w.pipe = std::move(pipe);
    const bool joins = op.kind == OpKind::kJoin;
    w.dataBytes = op.privateData.size() + op.publicData.size();
    const uint64_t dataBytes = w.dataBytes;
    // Nothing went out, so erasing the entry closes the pipe it holds, and what the join reserved
    // is given back. An exit reserved nothing.
    if (!cluster.backend->Submit(op)) {
        cluster.waiting.erase(id);
        if (joins)
            Release(cluster, *from.process, dataBytes);
        *reply = Refuse(req, from, kStatusResource, "the cluster cannot take the operation");
        return true;
    }
    // Answer erases the entry once the outcome is known, so an entry still here means that the
    // operation is on its way. When it is gone, the reply has been queued already and is taken
    // back off the queue, so that it goes out directly and only once.
    if (cluster.waiting.count(id) != 0)
        return false;
    // Applied at once: its reply is the last one made.
    *reply = std::move(cluster.replies.back().second);
    cluster.replies.pop_back();
    return true;
}

// A refused join's pipe stays with its client, which removes it; the
// daemon remembers the name in case the client ends first.
constexpr size_t kMaxAnnouncedPipes = 16;

void Announce(const Cluster &cluster, Process &process, const char *path)
{
    if (!PipeNameFits(cluster.runDirectory, process.pid, path))
        return;
    auto &names = process.announcedPipes;
    // A name announced again moves to the end, so the front is always the one named longest ago.
    // That one is dropped when a seventeenth would come in, which bounds what a client can make
    // the daemon remember.
    names.erase(std::remove(names.begin(), names.end(), path), names.end());
    if (names.size() == kMaxAnnouncedPipes)
        names.erase(names.begin());
    names.emplace_back(path);
}

// Whether the user of a join or registration may not have another
// membership. Root is held to none of it: it keeps room to act. A user is
// told once in the log, until it holds nothing again.
bool UserLimitReached(Cluster &cluster, const Requester &from, uint64_t dataBytes, bool primary)
{
    if (from.uid == 0)
        return false;
    const char *why = nullptr;
    // Looked up with find and not with [], which would create a record for a user that holds
    // nothing; only Release erases records, and it might never run for this one.
    auto found = cluster.users.find(from.uid);
    const UserUsage none;
    const UserUsage &u = found != cluster.users.end() ? found->second : none;
    // A limit of 0 means no limit. The count refuses at the limit, while data may fill it exactly:
    // with 100 bytes allowed and 60 held, 40 more pass and 41 do not. The reserve of descriptors
    // concerns primary members only, since a secondary opens no pipe.
    if (cluster.maxMembershipsPerUser != 0 && u.memberships >= cluster.maxMembershipsPerUser)
        why = "its user holds as many memberships as --max-memberships-per-user allows";
    else if (cluster.maxDataPerUser != 0 && u.dataBytes + dataBytes > cluster.maxDataPerUser)
        why = "its user's member data would pass --max-data-per-user";
    else if (primary && cluster.descriptorsLow && cluster.descriptorsLow())
        why = "the daemon keeps its last descriptors for root";
    if (why == nullptr)
        return false;
    // A user with a record is logged once, by its flag. One without a record has nowhere to keep a
    // flag, so its warnings share a rate limit with those of other such users.
    if (found != cluster.users.end() && !found->second.refusalLogged) {
        LogWarning("uid %u (pid %d): %s (%u memberships, %llu bytes of member data); further "
                   "joins and registrations of the user refused",
                   static_cast<unsigned>(from.uid), PidOf(from), why, u.memberships,
                   static_cast<unsigned long long>(u.dataBytes));
        found->second.refusalLogged = true;
    } else if (found == cluster.users.end()) {
        static LogLimit low;
        LogWarningLimited(low, "uid %u (pid %d): join refused: %s", static_cast<unsigned>(from.uid),
                          PidOf(from), why);
    }
    return true;
}

struct JoinRefusal {
    int32_t status;
    const char *why;  // null: not refused
};

// What refuses a join or a registration before it costs anything.
JoinRefusal CheckJoin(const Cluster &cluster, const GROUPJOIN &in, const Requester &from)
{
    // The number is checked against the same bound that PrimaryMember uses, so every member that
    // gets in can be asked for later.
    if (in.memberNo >= kMaxMembers)
        return {kStatusInvalid, "member number out of range"};
    // Every member's data must fit the reply that hands it out again.
    if (in.privateDataSize > CMMSG_MEMBERINFO_MAX_DATA ||
        in.publicDataSize > CMMSG_MEMBERINFO_MAX_DATA)
        return {kStatusInvalid, "member data too large"};
    // The operation that ends a process also ends the joins sent before it. A join sent after it
    // would have nothing left to end it, so it is refused here.
    if (from.process->ended)
        return {kStatusInvalid, "sender has ended"};
    // A member may read the private data of its group's members: only the
    // users admitted may become one.
    if (!cluster.groupUsers.Admits(from.uid))
        return {kStatusNotHolder, "its user may not join groups (vorcmd --group-users)"};
    // Both must hold: the state's own view of the quorum, and the backend's word that this node's
    // members are not suspended.
    if (!cluster.state.quorate || !cluster.backend->Active())
        return {kStatusNoQuorum, "this node's partition has no quorum"};
    return {0, nullptr};
}

// Each membership costs the daemon its data and, for a primary one, an open
// pipe; a process is told of its own limit once, not at every attempt.
bool OverLimit(Cluster &cluster, const Requester &from, uint64_t dataBytes, bool primary)
{
    // This limit holds for root as well; the exemption of root is in UserLimitReached and covers
    // only the limits per user. Here too, 0 means no limit.
    const uint32_t limit = cluster.maxMembershipsPerProcess;
    if (limit != 0 && from.process->memberships >= limit) {
        if (!from.process->refusalLogged) {
            LogWarning("pid %d (uid %u): holds %u memberships, the limit; further joins and "
                       "registrations refused",
                       PidOf(from), static_cast<unsigned>(from.uid), limit);
            from.process->refusalLogged = true;
        }
        return true;
    }
    return UserLimitReached(cluster, from, dataBytes, primary);
}

// A join (primary) or a registration (secondary).
bool Join(Cluster &cluster, const Request &req, const Requester &from, bool primary, Bytes *reply)
{
    GROUPJOIN in = req.Payload<GROUPJOIN>();
    // The sizes come from the client and are widened so that their sum is taken in 64 bits; a sum
    // that wrapped could agree with the message's size while the parts lie far outside it.
    const uint64_t L = in.eventPortNameSize, P = in.privateDataSize, Q = in.publicDataSize;
    const char *path = nullptr;  // a primary's pipe, until the daemon takes it
    // Until the daemon has opened the pipe, its file is the client's to remove. A refusal
    // therefore remembers the path, so that LeftPipes can find the file if the client ends first.
    auto refuse = [&](int32_t status, const char *why) {
        *reply = Refuse(req, from, status, why);
        if (path != nullptr)
            Announce(cluster, *from.process, path);
        return true;
    };
    // Every later use of L, P and Q as offsets rests on this check, so nothing after the fixed
    // record may be read before it. A registration has a fixed length, which RequestLength has
    // settled, and carries no data.
    if (primary && req.size != CMMSG_GROUPJOIN_REQUEST_SIZE(L + P + Q))
        return refuse(kStatusMalformed, "join size disagrees with its data sizes");
    const uint8_t *data = req.bytes + CMMSG_HEADER_SIZE + sizeof(GROUPJOIN);
    // L counts the terminator, which must be the last byte and the first zero: "/a/b" comes with L
    // = 5 and strnlen 4. Otherwise path stays null, and the join is refused further down as
    // malformed.
    if (primary && L >= 2 && strnlen(reinterpret_cast<const char *>(data), L) == L - 1)
        path = reinterpret_cast<const char *>(data);
    std::string name;
    if (!GroupName(in.groupName, &name))
        return refuse(kStatusInvalid, "group name empty or not terminated");
    const JoinRefusal no = CheckJoin(cluster, in, from);
    if (no.why != nullptr)
        return refuse(no.status, no.why);
    const uint64_t dataBytes = primary ? P + Q : 0;
    // OverLimit does its own sparing logging, so the reply is built directly: going through refuse
    // would log a warning for each attempt. The pipe's path still has to be remembered.
    if (OverLimit(cluster, from, dataBytes, primary)) {
        *reply = NewReply(req, kStatusResource, CMMSG_MIN_LENGTH);
        if (path != nullptr)
            Announce(cluster, *from.process, path);
        return true;
    }

    // A number in use now is refused before its pipe is opened; the
    // operation checks again, as the cluster orders it.
    auto found = cluster.state.groups.find(name);
    // Primary and secondary members are numbered apart, so a registration may use a number that a
    // primary member has.
    if (found != cluster.state.groups.end()) {
        const auto &members = primary ? found->second.primaries : found->second.secondaries;
        if (members.count(in.memberNo))
            return refuse(CMREPLY_MEMBERINUSE, "member number in use");
    }

    Operation op;
    op.kind = OpKind::kJoin;
    op.node = cluster.config.myNode;
    op.holder = HolderOf(cluster, from);
    op.group = name;
    op.primary = primary;
    op.number = in.memberNo;
    EventPipe pipe;
    // Opening the pipe comes after the cheap checks, as it takes a descriptor. The data follows
    // the path without gaps: with L = 5, P = 3 and Q = 2 the private data is bytes 5 to 7 and the
    // public data bytes 8 and 9.
    if (primary) {
        if (path == nullptr)
            return refuse(kStatusMalformed, "pipe path length disagrees");
        const char *why = nullptr;
        EVENTPORT fd = OpenMemberPipe(cluster, from, path, &why);
        if (fd < 0)
            return refuse(kStatusInvalid, why);
        path = nullptr;  // its name is gone with the open
        // From here the EventPipe owns the descriptor, so that a return on a later failure closes
        // it.
        pipe = EventPipe(fd);
        op.privateData.assign(data + L, data + L + P);
        op.publicData.assign(data + L + P, data + L + P + Q);
    }
    if (!NewToken(cluster, &op.token))
        return refuse(kStatusResource, "no membership token");
    // Reserved only after the last refusal in this function: an earlier return would have nobody
    // to give the count back. From here on, Submit and what follows it see to that.
    Reserve(cluster, *from.process, dataBytes);
    return Submit(cluster, req, from, std::move(op), std::move(pipe), reply);
}

// An exit or a deregistration; either ends the membership its token names.
bool Exit(Cluster &cluster, const Request &req, const Requester &from, Bytes *reply)
{
    GROUPEXIT in = req.Payload<GROUPEXIT>();
    if (HeldMembership(cluster, from, in.memberNo, in.memberCtx) == nullptr) {
        *reply = Refuse(req, from, CMREPLY_MEMBERNOTFOUND, "no such membership of the sender");
        return true;
    }
    // The group's name is left empty, as the token alone names the membership, whether primary or
    // secondary.
    Operation op;
    op.kind = OpKind::kExit;
    op.node = cluster.config.myNode;
    op.holder = HolderOf(cluster, from);
    op.number = in.memberNo;
    op.token = in.memberCtx;
    return Submit(cluster, req, from, std::move(op), EventPipe(), reply);
}

Bytes MemberDataReply(const Request &req, const std::string &group, uint32_t number,
                      const Bytes &data)
{
    GROUPMEMBERINFO out{};
    out.memberNo = number;
    CopyName(out.groupName, group);
    out.dataSize = static_cast<ULONG>(data.size());
    // The client reads the reply into a buffer of fixed size, which the
    // trailing bytes must not overrun; joins keep data within it.
    size_t length = std::min<size_t>(CMMSG_LENGTH(sizeof out + data.size()),
                                     CMMSG_MEMBERINFO_REPLY_SIZE);
    Bytes reply = NewReply(req, 0, length);
    PutPayload(&reply, out);
    // This copies all of data, even if length was capped above. It relies on CheckJoin having
    // refused data over CMMSG_MEMBERINFO_MAX_DATA, so the two limits must be changed together.
    std::copy(data.begin(), data.end(), reply.begin() + CMMSG_HEADER_SIZE + sizeof out);
    return reply;
}

const StateMember *PrimaryMember(const Cluster &cluster, const std::string &group, int64_t number)
{
    auto g = cluster.state.groups.find(group);
    // The number is taken as a signed 64-bit value so that both a header's signed status and an
    // unsigned field arrive unchanged; a negative one is refused before the cast could turn it
    // into a large valid-looking number.
    if (g == cluster.state.groups.end() || number < 0 || number >= kMaxMembers)
        return nullptr;
    auto m = g->second.primaries.find(static_cast<uint32_t>(number));
    return m == g->second.primaries.end() ? nullptr : &m->second;
}

// Private data goes only to a member of the same group, who proves it with its token.
Bytes PrivateData(const Cluster &cluster, const Request &req, const Requester &from)
{
    GROUPMEMBERINFO in = req.Payload<GROUPMEMBERINFO>();
    const Membership *held = HeldMembership(cluster, from, in.memberNo, in.memberCtx);
    if (held == nullptr)
        return Refuse(req, from, kStatusNotHolder, "asker does not hold the membership it names");
    // The payload says who asks, and the header's status which member is wanted. The group is
    // taken from the asker's membership and not from the message, so a member cannot reach into
    // another group.
    const StateMember *wanted = PrimaryMember(cluster, held->group, req.header.status);
    if (wanted == nullptr)
        return Refuse(req, from, CMREPLY_MEMBERNOTFOUND, "no such member");
    return MemberDataReply(req, held->group, wanted->number, wanted->privateData);
}

Bytes PublicData(const Cluster &cluster, const Request &req, const Requester &from)
{
    GROUPMEMBERINFO in = req.Payload<GROUPMEMBERINFO>();
    std::string name;
    if (!GroupName(in.groupName, &name))
        return Refuse(req, from, kStatusInvalid, "group name empty or not terminated");
    // Here the payload's number is the member wanted, not the asker. No membership is asked for:
    // public data goes to any client that can send the request.
    const StateMember *wanted = PrimaryMember(cluster, name, in.memberNo);
    if (wanted == nullptr)
        return Refuse(req, from, CMREPLY_MEMBERNOTFOUND, "no such member");
    return MemberDataReply(req, name, wanted->number, wanted->publicData);
}

// A reply that goes out a part at a time: its first part now, the rest as
// the server takes them.
Bytes AdminAnswer(Cluster &cluster, uint64_t connection,
                  std::shared_ptr<AdminReply> reply)
{
    Bytes first;
    // The first part is made before the pointer is moved into the queue, where the rest waits
    // under its connection.
    reply->Next(cluster, &first);
    cluster.adminReplies.emplace_back(connection, std::move(reply));
    return first;
}


const char *OpName(OpKind kind)
{
    switch (kind) {
    case OpKind::kJoin: return "join";
    case OpKind::kExit: return "exit";
    case OpKind::kProcessEnd: return "process end";
    case OpKind::kAbort: return "abort";
    }
    return "?";
}


}  // namespace

// The length each request type must have; a join's depends on its data and
// is checked against it. 0: a type the daemon does not know.
size_t RequestLength(uint16_t type, size_t size)
{
    switch (type) {
    case CMMSGTYPE_IDINFO:
    case CMMSGTYPE_NODEINFO:
    case CMMSGTYPE_NODENAMES:
    case kAdminStatusType:
    case kAdminEventsType:
        return CMMSG_MIN_LENGTH;
    case kAdminEvictType:
        return CMMSG_LENGTH(sizeof(AdminEvict));
    case CMMSGTYPE_GROUPINFO:
        return CMMSG_GROUPINFO_SIZE;
    case CMMSGTYPE_GROUPJOIN:
        // Returning the size itself lets a join of any sufficient length pass the test for
        // equality in Handle; a shorter one gets the minimum back, which differs from its size,
        // and is refused. Join then checks the exact length.
        return std::max<size_t>(size, CMMSG_GROUPJOIN_REQUEST_SIZE(0));
    case CMMSGTYPE_GROUPREGISTER:
        return CMMSG_GROUPREGISTER_SIZE;
    case CMMSGTYPE_GROUPEXIT:
    case CMMSGTYPE_GROUPDEREGISTER:
        return CMMSG_GROUPEXIT_SIZE;
    case CMMSGTYPE_MEMBERPRIVATE:
    case CMMSGTYPE_MEMBERPUBLIC:
        return CMMSG_MEMBERINFO_REQUEST_SIZE;
    default:
        return 0;
    }
}

namespace {

bool Handle(Cluster &cluster, const Requester &from, const uint8_t *msg, size_t size, Bytes *reply);

}  // namespace

bool HandleRequest(Cluster &cluster, const Requester &from, const uint8_t *msg, size_t size,
                   Bytes *reply)
{
    const bool answered = Handle(cluster, from, msg, size, reply);
    // Only a negative status counts as a refusal, so the node count that NodeNames puts there does
    // not. A request whose outcome is still awaited has no reply yet and adds nothing here.
    int32_t status = 0;
    if (answered && reply->size() >= CMMSG_HEADER_SIZE)
        memcpy(&status, reply->data() + offsetof(CMMSG, status), sizeof status);
    if (status < 0)
        cluster.counters.refusals++;
    return answered;
}

namespace {

bool Handle(Cluster &cluster, const Requester &from, const uint8_t *msg, size_t size, Bytes *reply)
{
    Request req{msg, size, {}};
    // The header is copied before any length is checked: the caller must pass at least a whole
    // header.
    memcpy(&req.header, msg, sizeof req.header);
    LogDebug("pid %d: request type %u seq %u size %zu", PidOf(from), req.header.type,
             req.header.seqNo, size);
    // No payload may be read before this check, as the functions for each type take their fixed
    // part for granted.
    size_t expected = RequestLength(req.header.type, size);
    if (expected == 0) {
        *reply = Refuse(req, from, kStatusMalformed, "unknown request type");
        return true;
    }
    if (size != expected) {
        *reply = Refuse(req, from, kStatusMalformed, "size disagrees with the request type");
        return true;
    }
    switch (req.header.type) {
    case CMMSGTYPE_IDINFO:
        *reply = IdInfo(cluster, req);
        break;
    case CMMSGTYPE_NODEINFO:
        *reply = NodeInfo(cluster, req);
        break;
    case CMMSGTYPE_NODENAMES:
        *reply = NodeNames(cluster, req);
        break;
    case CMMSGTYPE_GROUPINFO:
        *reply = GroupInfo(cluster, req, from);
        break;
    case CMMSGTYPE_GROUPJOIN:
        // Joins and exits return their own answer instead of breaking out to the true below,
        // because their reply may still be outstanding.
        return Join(cluster, req, from, true, reply);
    case CMMSGTYPE_GROUPREGISTER:
        return Join(cluster, req, from, false, reply);
    case CMMSGTYPE_GROUPEXIT:
    case CMMSGTYPE_GROUPDEREGISTER:
        return Exit(cluster, req, from, reply);
    case CMMSGTYPE_MEMBERPRIVATE:
        *reply = PrivateData(cluster, req, from);
        break;
    case CMMSGTYPE_MEMBERPUBLIC:
        *reply = PublicData(cluster, req, from);
        break;
    case kAdminStatusType:
        *reply = AdminAnswer(cluster, from.connection,
                             NewStatusReply(HeaderOf(req), (req.header.status & kAdminGroupsFlag) != 0));
        break;
    // The status is the client's number of seconds; a negative one becomes 0, which asks for all
    // the history kept, instead of a huge unsigned value.
    case kAdminEventsType:
        *reply = AdminAnswer(cluster, from.connection,
                             NewEventsReply(HeaderOf(req), static_cast<uint32_t>(std::max(req.header.status, 0))));
        break;
    case kAdminEvictType: {
        const AdminEvict e = req.Payload<AdminEvict>();
        const size_t n = strnlen(e.group, sizeof e.group);
        if (n == sizeof e.group) {
            *reply = Refuse(req, from, kStatusMalformed, "a group name that does not end within its field");
            break;
        }
        // The reply has status 0 whether the member was evicted or not; the text tells which, so a
        // refused eviction is not counted by HandleRequest. The text is sent without a terminator,
        // its length following from the message's size.
        const std::string text = EvictMember(cluster, from.uid, std::string(e.group, n), e.member);
        *reply = NewReply(req, 0, CMMSG_LENGTH(text.size()));
        memcpy(reply->data() + CMMSG_HEADER_SIZE, text.data(), text.size());
        break;
    }
    }
    return true;
}

}  // namespace

namespace {

// Answers the request an outcome is for, if it still waits.
void Answer(Cluster &cluster, const Outcome &o)
{
    // A request that was answered before, for instance by RefuseWaiting, is no longer here, so it
    // gets one reply at most.
    auto w = cluster.waiting.find(o.request);
    if (w == cluster.waiting.end())
        return;
    const RequestHeader &header = w->second.header;
    Bytes reply;
    const bool joins =
        header.type == CMMSGTYPE_GROUPJOIN || header.type == CMMSGTYPE_GROUPREGISTER;
    // Only joins and registrations reserved anything. When one succeeds its reservation lives on
    // with the membership, and CarryEffects gives it back at the end.
    if (o.status != 0) {
        if (joins)
            Release(cluster, *w->second.process, w->second.dataBytes);
        reply = Refuse(header, w->second.process->pid, o.status, o.why);
    } else if (joins) {
        reply = JoinReply(cluster, header, o);
    } else {
        reply = NewReply(header, 0, CMMSG_GROUPEXIT_REPLY_SIZE);
    }
    cluster.replies.emplace_back(w->second.connection, std::move(reply));
    // Erased last, since header refers into the entry. For a refused join this also closes the
    // pipe, which the entry still owns.
    cluster.waiting.erase(w);
}

}  // namespace

namespace {

HistoryKind KindOf(const MemberChange &c)
{
    // The order decides: an aborted member is recorded as an abort even if its process is also
    // marked as ended. A member lost with its node counts as a death, like one whose process
    // ended.
    if (c.added)
        return HistoryKind::kJoin;
    if (c.aborted)
        return HistoryKind::kAbort;
    return c.ended || c.departed ? HistoryKind::kDeath : HistoryKind::kLeave;
}

// A membership that began or ended, in the counters and, unless the history
// keeps only later ones (PASS), in the history.
void RecordChange(Cluster &cluster, const MemberChange &c, bool pass)
{
    // An abort is not counted here, because RecordTold counts aborts from the events sent to this
    // node's members.
    const HistoryKind kind = KindOf(c);
    if (kind == HistoryKind::kJoin)
        cluster.counters.joins++;
    else if (kind == HistoryKind::kDeath)
        cluster.counters.deaths++;
    else if (kind == HistoryKind::kLeave)
        cluster.counters.leaves++;
    if (pass) {
        cluster.history.Pass();
        return;
    }
    HistoryEntry h;
    h.kind = kind;
    h.group = c.group;
    h.member = c.number;
    h.node = c.holder.node;
    h.pid = c.holder.pid;
    const char *member = c.primary ? "member" : "secondary member";
    switch (kind) {
    case HistoryKind::kJoin:
        h.what = std::string(c.primary ? "joined as " : "registered as ") + member;
        break;
    case HistoryKind::kAbort:
        h.what = std::string("aborted ") + member;
        h.cause = "its partition lost quorum, or its engine went silent";
        break;
    case HistoryKind::kDeath:
        h.what = std::string(member) + " ended";
        h.cause = c.departed ? "its node left the view" : "its process ended";
        break;
    default:
        h.what = std::string(c.primary ? "left as " : "deregistered as ") + member;
        break;
    }
    cluster.history.Add(std::move(h));
}

// This node's members told SUSPEND, RESUME or ABORT: one entry for each kind a step told.
void RecordTold(Cluster &cluster, const Effects &fx, const std::string &cause)
{
    const uint32_t me = cluster.config.myNode;
    size_t told[3] = {};
    for (const MapEvent &e : fx.events) {
        if (e.node != me)
            continue;
        // Each comparison adds 0 or 1. Three members suspended in one step give one entry, "3
        // members of this node suspended", but raise the counter by 3.
        told[0] += e.event == CMGROUPEVENT_SUSPEND;
        told[1] += e.event == CMGROUPEVENT_RESUME;
        told[2] += e.event == CMGROUPEVENT_ABORT;
    }
    cluster.counters.suspends += told[0];
    cluster.counters.resumes += told[1];
    cluster.counters.aborts += told[2];
    // The order here must match the indexes of told: suspend, resume, abort.
    const std::pair<HistoryKind, const char *> kinds[] = {
        {HistoryKind::kSuspend, "suspended"}, {HistoryKind::kResume, "resumed"}, {HistoryKind::kAbort, "aborted"}};
    for (int k = 0; k < 3; k++) {
        if (told[k] == 0)
            continue;
        HistoryEntry h;
        h.kind = kinds[k].first;
        h.what = std::to_string(told[k]) + (told[k] == 1 ? " member of this node " : " members of this node ") +
                 kinds[k].second;
        h.cause = cause;
        h.node = me;
        cluster.history.Add(std::move(h));
    }
}

}  // namespace

void CarryEffects(Cluster &cluster, const Effects &fx, const std::string &cause)
{
    const uint32_t me = cluster.config.myNode;
    RecordTold(cluster, fx, cause);
    // Of a rebuild's million changes the history keeps the last of them.
    const size_t passed = fx.changes.size() - std::min(fx.changes.size(), History::kSize);
    // With 250 changes and room for 100, passed would be 150: changes 0 to 149 are only counted,
    // and the last 100 get their texts made.
    for (size_t i = 0; i < fx.changes.size(); i++)
        RecordChange(cluster, fx.changes[i], i < passed);
    // An aborted member hears it before its pipe closes.
    for (const MapEvent &e : fx.events)
        if (e.node == me && e.event == CMGROUPEVENT_ABORT)
            WriteEvent(cluster, e, "");
    // Pipes first, so that a joining member gets the event of its own join.
    for (const MemberChange &c : fx.changes) {
        if (c.holder.node == me)
            MembersChanged(cluster.fencing);
        if (c.holder.node != me) {
            if (LogVerbose())  // not a million texts made for nothing
                LogDebug("group %s: node %u pid %d %s member %u",
                         Printable(c.group.c_str(), c.group.size()).c_str(), c.holder.node,
                         static_cast<int>(c.holder.pid), c.added ? "joined as" : "left as", c.number);
            continue;
        }
        const std::string name = Printable(c.group.c_str(), c.group.size());
        if (c.added) {
            // The request is still parked, since outcomes are handled last. Its pipe and process
            // move into the local record here, and the entry itself stays for Answer to reply to.
            auto w = cluster.waiting.find(c.request);
            if (w == cluster.waiting.end())
                continue;  // a merge adds none of this node's
            LocalMember &m = cluster.local[c.token];
            m.process = w->second.process;
            m.pipe = std::move(w->second.pipe);
            m.dataBytes = w->second.dataBytes;
            LogInfo("group %s: pid %d %s member %u", name.c_str(), static_cast<int>(c.holder.pid),
                    c.primary ? "joined as" : "registered as", c.number);
            continue;
        }
        auto l = cluster.local.find(c.token);
        if (l != cluster.local.end()) {
            // DoomMember and Release both need the process the record refers to, so they come
            // before the erase. The erase then destroys the record and with it closes the member's
            // pipe.
            if (c.aborted)
                DoomMember(cluster, *l->second.process, c.group, c.number);
            Release(cluster, *l->second.process, l->second.dataBytes);
            cluster.local.erase(l);
        }
        if (c.aborted)
            LogInfo("group %s: member %u (pid %d) aborted: its partition lost quorum",
                    name.c_str(), c.number, static_cast<int>(c.holder.pid));
        else if (c.ended)
            LogInfo("group %s: member %u ended with pid %d", name.c_str(), c.number,
                    static_cast<int>(c.holder.pid));
        else
            LogInfo("group %s: pid %d %s member %u", name.c_str(), static_cast<int>(c.holder.pid),
                    c.primary ? "left as" : "deregistered as", c.number);
    }
    std::string lastGroup;
    uint32_t lastId = 0;
    size_t told = 0;
    // The group's name is looked up once for each run of events with the same group id, and each
    // run gives one debug line with the number of members told.
    auto logTold = [&] {
        if (told > 0)
            LogDebug("group %s: reconfiguration sent to %zu members",
                     Printable(lastGroup.c_str(), lastGroup.size()).c_str(), told);
        told = 0;
    };
    for (const MapEvent &e : fx.events) {
        // Aborts were written above, before the records were erased, and must not be sent twice.
        if (e.node != me || e.event == CMGROUPEVENT_ABORT)
            continue;
        if (e.groupId != lastId) {
            logTold();
            lastId = e.groupId;
            const StateGroup *g = GroupById(cluster.state, e.groupId);
            lastGroup = g != nullptr ? g->name : "";
        }
        WriteEvent(cluster, e, lastGroup);
        told++;
    }
    logTold();
    // Replies come last: by now a joined member has its local record, and the event of its own
    // join has been written or is waiting for it.
    for (const Outcome &o : fx.outcomes)
        if (o.node == me)
            Answer(cluster, o);
}

void RefuseWaiting(Cluster &cluster, uint64_t request, int32_t status, const char *why)
{
    // An outcome made up here takes the same way as a real one, so the reservation, the pipe and
    // the waiting entry are cleared alike. A request that no longer waits is left alone.
    Outcome o;
    o.node = cluster.config.myNode;
    o.request = request;
    o.status = status;
    o.why = why;
    Answer(cluster, o);
}

void Deliver(Cluster &cluster, const Operation &op)
{
    LogDebug("applying %s from node %u (pid %d) group %s member %u", OpName(op.kind), op.node,
             static_cast<int>(op.holder.pid), Printable(op.group.c_str(), op.group.size()).c_str(),
             op.number);
    // The state is changed first and the effects are carried out after, so the maps and names
    // looked up on the way are those after the operation.
    CarryEffects(cluster, Apply(cluster.state, op));
}

size_t LeftPipes(Process &process, bool remove)
{
    size_t n = 0;
    auto &names = process.announcedPipes;
    for (auto it = names.begin(); it != names.end();) {
        struct stat st;
        // The file is checked again at each call, as the name may be gone or may now belong to
        // something else. Only a FIFO of the process's own user is counted or removed.
        if (lstat(it->c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != process.uid) {
            it = names.erase(it);  // removed by its client, or never its pipe
            continue;
        }
        // Counted before the removal, so the result is the number of pipes found, including those
        // removed just now. A pipe that could not be unlinked keeps its name for another try.
        n++;
        if (remove && unlink(it->c_str()) == 0) {
            LogDebug("pid %d: removed its unused event pipe %s", process.pid, it->c_str());
            it = names.erase(it);
            continue;
        }
        ++it;
    }
    return n;
}

void EndProcessMemberships(Cluster &cluster, const Process *process)
{
    // Memberships on their way are ended by the operation that follows theirs.
    Operation op;
    op.kind = OpKind::kProcessEnd;
    op.node = cluster.config.myNode;
    // One operation ends everything this holder has, with no tokens listed. The serial keeps it
    // from touching the memberships of a later process with the same pid.
    op.holder = {cluster.config.myNode, process->pid, process->serial};
    if (!cluster.backend->Ready()) {
        // What goes out while a transfer runs must not miss the state this
        // node sends in it: the end goes out after.
        cluster.heldEnds.push_back(op);
    } else if (!cluster.backend->Submit(op)) {
        LogError("pid %d: the end of the process cannot be announced", process->pid);
    }
}

void SubmitHeld(Cluster &cluster)
{
    if (!cluster.backend->Ready())
        return;
    std::vector<Operation> held;
    // The list is emptied before anything is sent, so whatever runs inside Submit may add to
    // heldEnds without disturbing the loop.
    held.swap(cluster.heldEnds);
    for (const Operation &op : held)
        if (!cluster.backend->Submit(op))
            LogError("pid %d: the end of the process cannot be announced", op.holder.pid);
}

void TellLocalAbort(Cluster &cluster)
{
    const uint32_t me = cluster.config.myNode;
    // The shared state is only read here: the members stay in it, and their local records stay
    // too. What changes is that this node's members are told and doomed, without waiting for an
    // operation.
    for (const auto &[name, group] : cluster.state.groups) {
        for (bool primary : {true, false}) {
            for (const auto &[number, member] : primary ? group.primaries : group.secondaries) {
                auto l = cluster.local.find(member.token);
                if (member.holder.node != me || l == cluster.local.end())
                    continue;
                // Secondary members have no pipe to hear it on, so they are doomed without an
                // event.
                if (primary)
                    WriteEvent(cluster, {me, member.token, group.id, number, MapOf(group), CMGROUPEVENT_ABORT, false},
                               name);
                DoomMember(cluster, *l->second.process, name, number);
            }
        }
    }
}

int EventPipeOf(Cluster &cluster, uint32_t token)
{
    // The result is -1 for a token without a local record and for a secondary member, which holds
    // no pipe.
    auto m = cluster.local.find(token);
    return m != cluster.local.end() ? m->second.pipe.fd : -1;
}

Delivery DeliverPending(Cluster &cluster, uint32_t token)
{
    // The member is looked up by token at each try because it may have ended while its map waited;
    // the caller then learns that it is gone.
    auto it = cluster.local.find(token);
    if (it == cluster.local.end())
        return Delivery::kGone;
    LocalMember *m = &it->second;
    if (!m->pending)
        return Delivery::kDone;
    // The map is kept until a write succeeds, and any failure, not only a full pipe, is reported
    // as kFull. What is written is the newest map, as WriteEvent may have replaced the one that
    // first had to wait.
    if (!WriteEventPort(m->pipe.fd, &*m->pending, sizeof *m->pending))
        return Delivery::kFull;
    m->pending.reset();
    LogDebug("member (pid %d): the reconfiguration that waited is delivered", m->process->pid);
    return Delivery::kDone;
}

std::string CheckInvariants(const Cluster &cluster)
{
    // An empty text means that all holds; otherwise the first fault found is described. The
    // state's own rules are checked first, since the walk below builds on them.
    std::string fault = CheckState(cluster.state);
    if (!fault.empty())
        return fault;
    const uint32_t me = cluster.config.myNode;
    size_t mine = 0;
    for (const auto &[name, group] : cluster.state.groups) {
        for (bool primary : {true, false}) {
            for (const auto &[number, member] : primary ? group.primaries : group.secondaries) {
                if (member.holder.node != me)
                    continue;
                mine++;
                const std::string who = "group " + name + " member " + std::to_string(number);
                auto l = cluster.local.find(member.token);
                if (l == cluster.local.end())
                    return who + " of this node has no local record";
                const LocalMember &m = l->second;
                // The serial is compared as well as the pid, so a record that points to a later
                // process with the same pid is caught.
                if (m.process == nullptr || m.process->ended || m.process->pid != member.holder.pid ||
                    m.process->serial != member.holder.serial)
                    return who + " has no live holder";
                if (primary != (m.pipe.fd >= 0))
                    return who + (primary ? " has no pipe" : " holds a pipe as a secondary");
            }
        }
    }
    // The walk has shown that every member of this node has a record. Equal counts then show the
    // reverse, that no record was left behind by a member that is gone.
    if (mine != cluster.local.size())
        return std::to_string(cluster.local.size()) + " local records for " +
               std::to_string(mine) + " members of this node";
    return {};
}
