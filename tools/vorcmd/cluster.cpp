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

Process::~Process()
{
    if (pidfd >= 0)
        close(pidfd);
}

EventPipe &EventPipe::operator=(EventPipe &&o) noexcept
{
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

namespace {

constexpr char kIdentity[] = "vorcmd " VORCMD_VERSION " single-node cluster manager";

// The request as received; payload records are copied out, never aliased,
// since a message may start anywhere in the connection's buffer.
struct Request {
    const uint8_t *bytes;
    size_t size;
    CMMSG header;

    template <typename T>
    T Payload() const
    {
        T t{};
        memcpy(&t, bytes + CMMSG_HEADER_SIZE, std::min(sizeof t, size - CMMSG_HEADER_SIZE));
        return t;
    }
};

Bytes NewReply(const Request &req, int32_t status, size_t length)
{
    Bytes reply(length, 0);
    CMMSG h{};
    h.type = static_cast<USHORT>(req.header.type + CMMSGTYPE_REPLYBASE);
    h.size = static_cast<USHORT>(length);
    h.seqNo = req.header.seqNo;
    h.procId = req.header.procId;
    h.threadId = req.header.threadId;
    h.status = status;
    memcpy(reply.data(), &h, sizeof h);
    return reply;
}

template <typename T>
void PutPayload(Bytes *reply, const T &payload)
{
    memcpy(reply->data() + CMMSG_HEADER_SIZE, &payload, sizeof payload);
}

pid_t PidOf(const Requester &from)
{
    return from.process->pid;
}

Bytes Refuse(const Request &req, const Requester &from, int32_t status, const char *why)
{
    if (status == CMREPLY_MEMBERINUSE || status == CMREPLY_MEMBERNOTFOUND)
        LogDebug("pid %d: request type %u refused (%d): %s", PidOf(from), req.header.type, status,
                 why);
    else
        LogWarning("pid %d: request type %u refused (%d): %s", PidOf(from), req.header.type,
                   status, why);
    return NewReply(req, status, CMMSG_MIN_LENGTH);
}

// A group name travels in a 128-byte field; the daemon keeps only names that
// end within it, so that every reply can carry the name back terminated.
bool GroupName(const char (&field)[128], std::string *name)
{
    size_t n = strnlen(field, sizeof field);
    if (n == 0 || n == sizeof field)
        return false;
    name->assign(field, n);
    return true;
}

void CopyName(char (&field)[128], const std::string &name)
{
    memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
}

CMGROUPMAP MapOf(const Group &group)
{
    CMGROUPMAP map{};
    for (const auto &[number, member] : group.primaries)
        map.MemberBits[number / 8] |= static_cast<UCHAR>(1u << (number % 8));
    return map;
}

bool NewToken(Cluster &cluster, uint32_t *token)
{
    for (int attempt = 0; attempt < 16; attempt++) {
        uint32_t t;
        if (getrandom(&t, sizeof t, 0) != static_cast<ssize_t>(sizeof t))
            return false;
        if (t != 0 && cluster.tokens.find(t) == cluster.tokens.end()) {
            *token = t;
            return true;
        }
    }
    return false;
}

// At most one warning of full pipes in this time, however many fill.
constexpr int64_t kPipeFullLogIntervalMs = 10000;

int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void LogPipeFull(Cluster &cluster, const Group &group, uint32_t number, pid_t pid)
{
    int64_t now = NowMs();
    if (cluster.pipeFullLoggedMs != INT64_MIN &&
        now - cluster.pipeFullLoggedMs < kPipeFullLogIntervalMs) {
        cluster.pipeFullUnlogged++;
        return;
    }
    char more[64] = "";
    if (cluster.pipeFullUnlogged > 0)
        snprintf(more, sizeof more, " (and %u more since the last warning)",
                 cluster.pipeFullUnlogged);
    LogWarning("group %s member %u (pid %d): event pipe full; its latest reconfiguration waits "
               "until it reads%s",
               Printable(group.name.c_str(), group.name.size()).c_str(), number, pid, more);
    cluster.pipeFullLoggedMs = now;
    cluster.pipeFullUnlogged = 0;
}

// Tells every primary member of the group its new member map, valid at once.
// A member whose pipe is full keeps only the newest map, which replaces any
// older one that still waits: what it reads last is always the group as it is.
void Reconfigure(Cluster &cluster, Group &group)
{
    GROUPEVENT ev{};
    ev.event = CMGROUPEVENT_RECONFIG;
    ev.nodeNum = cluster.config.myNode;
    ev.groupId = group.id;
    ev.memberMap = MapOf(group);
    ev.ValidTime.tv_sec = static_cast<LONG>(time(nullptr));
    ev.ValidTime.tv_usec = -1;
    for (auto &[number, member] : group.primaries) {
        ev.memberNo = number;
        // One record is below PIPE_BUF: it goes in whole or not at all.
        if (!member.pending && WriteEventPort(member.pipe.fd, &ev, sizeof ev))
            continue;
        if (!member.pending) {
            if (errno == EAGAIN)
                LogPipeFull(cluster, group, number, member.holder->pid);
            else
                LogWarning("group %s member %u (pid %d): event pipe: %s; the reconfiguration "
                           "waits",
                           Printable(group.name.c_str(), group.name.size()).c_str(), number,
                           member.holder->pid, strerror(errno));
            cluster.blocked.push_back(member.token);
        }
        member.pending = ev;
    }
    LogDebug("group %s: reconfiguration sent to %zu members",
             Printable(group.name.c_str(), group.name.size()).c_str(), group.primaries.size());
}

Member *MemberOf(Cluster &cluster, uint32_t token)
{
    auto t = cluster.tokens.find(token);
    if (t == cluster.tokens.end())
        return nullptr;
    Group &group = cluster.groups.at(t->second.group);
    auto &members = t->second.primary ? group.primaries : group.secondaries;
    return &members.at(t->second.number);
}

// "VorbexCMGroupEvent<pid>_<tid>_<hex>" with the sender's pid, directly in the run directory.
bool PipeNameFits(const std::string &runDirectory, pid_t pid, const char *path)
{
    char prefix[PATH_MAX];
    int n = snprintf(prefix, sizeof prefix, "%s/" CM_GROUP_EVENT_NAME "%d_", runDirectory.c_str(),
                     static_cast<int>(pid));
    if (n < 0 || static_cast<size_t>(n) >= sizeof prefix || strncmp(path, prefix, n) != 0)
        return false;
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
    struct stat after;
    if (fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        CloseEventPort(fd);
        *why = "pipe was replaced while it was opened";
        return -1;
    }
    return fd;
}

Group &GroupFor(Cluster &cluster, const std::string &name)
{
    auto [it, created] = cluster.groups.try_emplace(name);
    if (created) {
        it->second.name = name;
        it->second.id = cluster.nextGroupId++;
    }
    return it->second;
}

void DropGroupIfEmpty(Cluster &cluster, const std::string &name)
{
    auto it = cluster.groups.find(name);
    if (it != cluster.groups.end() && it->second.primaries.empty() && it->second.secondaries.empty())
        cluster.groups.erase(it);
}

// The membership a token names, if the requester holds it under that number.
const Cluster::Membership *HeldMembership(const Cluster &cluster, const Requester &from,
                                          uint32_t number, uint32_t token)
{
    auto it = cluster.tokens.find(token);
    if (it == cluster.tokens.end() || it->second.number != number)
        return nullptr;
    const Group &group = cluster.groups.at(it->second.group);
    const auto &members = it->second.primary ? group.primaries : group.secondaries;
    if (members.at(number).holder != from.process)
        return nullptr;
    return &it->second;
}

// ---- The requests -------------------------------------------------------------------

Bytes IdInfo(const Request &req)
{
    CMIDINFO id{};
    id.majorVersion = CM_PROTOCOL_MAJOR;
    id.minorVersion = CM_PROTOCOL_MINOR;
    static_assert(sizeof kIdentity <= sizeof id.idStr);
    memcpy(id.idStr, kIdentity, sizeof kIdentity);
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

// A single node cannot see the others: every configured node is reported up.
Bytes NodeNames(const Cluster &cluster, const Request &req)
{
    const auto &nodes = cluster.config.nodeNames;
    Bytes reply = NewReply(req, static_cast<int32_t>(nodes.size()), CMMSG_NODENAMES_REPLY_SIZE);
    for (size_t i = 0; i < nodes.size(); i++)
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
    auto it = cluster.groups.find(name);
    if (it != cluster.groups.end()) {
        out.memberCount = static_cast<ULONG>(it->second.primaries.size());
        out.groupId = it->second.id;
        out.memberMap = MapOf(it->second);
    }
    Bytes reply = NewReply(req, 0, CMMSG_GROUPINFO_SIZE);
    PutPayload(&reply, out);
    return reply;
}

Bytes JoinReply(const Cluster &cluster, const Request &req, const std::string &group,
                const Member &member)
{
    GROUPJOIN out{};
    out.memberNo = member.number;
    out.memberCtx = member.token;
    out.nodeNum = cluster.config.myNode;
    CopyName(out.groupName, group);
    Bytes reply = NewReply(req, 0, CMMSG_GROUPJOIN_REPLY_SIZE(0));
    PutPayload(&reply, out);
    return reply;
}

// A join (primary) or a registration (secondary).
Bytes Join(Cluster &cluster, const Request &req, const Requester &from, bool primary)
{
    GROUPJOIN in = req.Payload<GROUPJOIN>();
    const uint64_t L = in.eventPortNameSize, P = in.privateDataSize, Q = in.publicDataSize;
    if (primary && req.size != CMMSG_GROUPJOIN_REQUEST_SIZE(L + P + Q))
        return Refuse(req, from, kStatusMalformed, "join size disagrees with its data sizes");
    std::string name;
    if (!GroupName(in.groupName, &name))
        return Refuse(req, from, kStatusInvalid, "group name empty or not terminated");
    if (in.memberNo >= kMaxMembers)
        return Refuse(req, from, kStatusInvalid, "member number out of range");
    // Every member's data must fit the reply that hands it out again.
    if (P > CMMSG_MEMBERINFO_MAX_DATA || Q > CMMSG_MEMBERINFO_MAX_DATA)
        return Refuse(req, from, kStatusInvalid, "member data too large");
    if (from.process->ended)
        return Refuse(req, from, kStatusInvalid, "sender has ended");
    // Each membership costs the daemon its data and, for a primary one, an
    // open pipe; a process is told of the limit once, not at every attempt.
    const uint32_t limit = cluster.maxMembershipsPerProcess;
    if (limit != 0 && from.process->memberships >= limit) {
        if (!from.process->refusalLogged) {
            LogWarning("pid %d (uid %u): holds %u memberships, the limit; further joins and "
                       "registrations refused",
                       PidOf(from), static_cast<unsigned>(from.uid), limit);
            from.process->refusalLogged = true;
        }
        return NewReply(req, kStatusResource, CMMSG_MIN_LENGTH);
    }

    auto found = cluster.groups.find(name);
    if (found != cluster.groups.end()) {
        const auto &members = primary ? found->second.primaries : found->second.secondaries;
        if (members.count(in.memberNo))
            return Refuse(req, from, CMREPLY_MEMBERINUSE, "member number in use");
    }

    Member member;
    member.number = in.memberNo;
    member.holder = from.process;
    if (primary) {
        const uint8_t *data = req.bytes + CMMSG_HEADER_SIZE + sizeof(GROUPJOIN);
        const char *path = reinterpret_cast<const char *>(data);
        if (L < 2 || strnlen(path, L) != L - 1)
            return Refuse(req, from, kStatusMalformed, "pipe path length disagrees");
        const char *why = nullptr;
        EVENTPORT fd = OpenMemberPipe(cluster, from, path, &why);
        if (fd < 0)
            return Refuse(req, from, kStatusInvalid, why);
        member.pipe = EventPipe(fd);
        member.privateData.assign(data + L, data + L + P);
        member.publicData.assign(data + L + P, data + L + P + Q);
    }
    if (!NewToken(cluster, &member.token))
        return Refuse(req, from, kStatusResource, "no membership token");

    Group &group = GroupFor(cluster, name);
    cluster.tokens[member.token] = {name, primary, member.number};
    from.process->memberships++;
    auto &members = primary ? group.primaries : group.secondaries;
    const Member &stored = members.emplace(member.number, std::move(member)).first->second;
    LogInfo("group %s: pid %d %s member %u", Printable(name.c_str(), name.size()).c_str(),
            PidOf(from), primary ? "joined as" : "registered as", stored.number);
    Bytes reply = JoinReply(cluster, req, name, stored);
    if (primary)
        Reconfigure(cluster, group);
    return reply;
}

// An exit or a deregistration; either ends the membership its token names.
Bytes Exit(Cluster &cluster, const Request &req, const Requester &from)
{
    GROUPEXIT in = req.Payload<GROUPEXIT>();
    const Cluster::Membership *held = HeldMembership(cluster, from, in.memberNo, in.memberCtx);
    if (held == nullptr)
        return Refuse(req, from, CMREPLY_MEMBERNOTFOUND, "no such membership of the sender");
    const Cluster::Membership m = *held;
    cluster.tokens.erase(in.memberCtx);
    Group &group = cluster.groups.at(m.group);
    (m.primary ? group.primaries : group.secondaries).erase(m.number);
    from.process->memberships--;
    LogInfo("group %s: pid %d %s member %u", Printable(m.group.c_str(), m.group.size()).c_str(),
            PidOf(from), m.primary ? "left as" : "deregistered as", m.number);
    if (m.primary)
        Reconfigure(cluster, group);
    DropGroupIfEmpty(cluster, m.group);
    return NewReply(req, 0, CMMSG_GROUPEXIT_REPLY_SIZE);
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
    std::copy(data.begin(), data.end(), reply.begin() + CMMSG_HEADER_SIZE + sizeof out);
    return reply;
}

const Member *PrimaryMember(const Cluster &cluster, const std::string &group, int64_t number)
{
    auto g = cluster.groups.find(group);
    if (g == cluster.groups.end() || number < 0 || number >= kMaxMembers)
        return nullptr;
    auto m = g->second.primaries.find(static_cast<uint32_t>(number));
    return m == g->second.primaries.end() ? nullptr : &m->second;
}

// Private data goes only to a member of the same group, who proves it with its token.
Bytes PrivateData(const Cluster &cluster, const Request &req, const Requester &from)
{
    GROUPMEMBERINFO in = req.Payload<GROUPMEMBERINFO>();
    const Cluster::Membership *held = HeldMembership(cluster, from, in.memberNo, in.memberCtx);
    if (held == nullptr)
        return Refuse(req, from, kStatusNotHolder, "asker does not hold the membership it names");
    const Member *wanted = PrimaryMember(cluster, held->group, req.header.status);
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
    const Member *wanted = PrimaryMember(cluster, name, in.memberNo);
    if (wanted == nullptr)
        return Refuse(req, from, CMREPLY_MEMBERNOTFOUND, "no such member");
    return MemberDataReply(req, name, wanted->number, wanted->publicData);
}

// The length each request type must have; a join's depends on its data and
// is checked against it. 0: a type the daemon does not know.
size_t RequestLength(uint16_t type, size_t size)
{
    switch (type) {
    case CMMSGTYPE_IDINFO:
    case CMMSGTYPE_NODEINFO:
    case CMMSGTYPE_NODENAMES:
        return CMMSG_MIN_LENGTH;
    case CMMSGTYPE_GROUPINFO:
        return CMMSG_GROUPINFO_SIZE;
    case CMMSGTYPE_GROUPJOIN:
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

}  // namespace

void HandleRequest(Cluster &cluster, const Requester &from, const uint8_t *msg, size_t size,
                   Bytes *reply)
{
    Request req{msg, size, {}};
    memcpy(&req.header, msg, sizeof req.header);
    LogDebug("pid %d: request type %u seq %u size %zu", PidOf(from), req.header.type,
             req.header.seqNo, size);
    size_t expected = RequestLength(req.header.type, size);
    if (expected == 0) {
        *reply = Refuse(req, from, kStatusMalformed, "unknown request type");
        return;
    }
    if (size != expected) {
        *reply = Refuse(req, from, kStatusMalformed, "size disagrees with the request type");
        return;
    }
    switch (req.header.type) {
    case CMMSGTYPE_IDINFO:
        *reply = IdInfo(req);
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
        *reply = Join(cluster, req, from, true);
        break;
    case CMMSGTYPE_GROUPREGISTER:
        *reply = Join(cluster, req, from, false);
        break;
    case CMMSGTYPE_GROUPEXIT:
    case CMMSGTYPE_GROUPDEREGISTER:
        *reply = Exit(cluster, req, from);
        break;
    case CMMSGTYPE_MEMBERPRIVATE:
        *reply = PrivateData(cluster, req, from);
        break;
    case CMMSGTYPE_MEMBERPUBLIC:
        *reply = PublicData(cluster, req, from);
        break;
    }
}

void EndProcessMemberships(Cluster &cluster, const Process *process)
{
    std::set<std::string> touched, reconfigured;
    for (auto t = cluster.tokens.begin(); t != cluster.tokens.end();) {
        const Cluster::Membership &m = t->second;
        Group &group = cluster.groups.at(m.group);
        auto &members = m.primary ? group.primaries : group.secondaries;
        auto it = members.find(m.number);
        if (it->second.holder.get() != process) {
            ++t;
            continue;
        }
        LogInfo("group %s: member %u ended with pid %d",
                Printable(m.group.c_str(), m.group.size()).c_str(), m.number, process->pid);
        members.erase(it);
        touched.insert(m.group);
        if (m.primary)
            reconfigured.insert(m.group);
        t = cluster.tokens.erase(t);
    }
    for (const std::string &name : reconfigured)
        Reconfigure(cluster, cluster.groups.at(name));
    for (const std::string &name : touched)
        DropGroupIfEmpty(cluster, name);
}

int EventPipeOf(Cluster &cluster, uint32_t token)
{
    const Member *m = MemberOf(cluster, token);
    return m != nullptr ? m->pipe.fd : -1;
}

Delivery DeliverPending(Cluster &cluster, uint32_t token)
{
    Member *m = MemberOf(cluster, token);
    if (m == nullptr)
        return Delivery::kGone;
    if (!m->pending)
        return Delivery::kDone;
    if (!WriteEventPort(m->pipe.fd, &*m->pending, sizeof *m->pending))
        return Delivery::kFull;
    m->pending.reset();
    LogDebug("member %u (pid %d): the reconfiguration that waited is delivered", m->number,
             m->holder->pid);
    return Delivery::kDone;
}

std::string CheckInvariants(const Cluster &cluster)
{
    std::set<uint32_t> ids;
    size_t members = 0;
    for (const auto &[name, group] : cluster.groups) {
        if (group.name != name)
            return "group " + name + " is filed under another name";
        if (group.primaries.empty() && group.secondaries.empty())
            return "group " + name + " has no members";
        if (!ids.insert(group.id).second)
            return "group " + name + " shares its id " + std::to_string(group.id);
        for (bool primary : {true, false}) {
            for (const auto &[number, member] : primary ? group.primaries : group.secondaries) {
                const std::string who = "group " + name + " member " + std::to_string(number);
                if (member.number != number || number >= kMaxMembers)
                    return who + " is filed under another number or out of range";
                if (member.holder == nullptr || member.holder->ended)
                    return who + " has no live holder";
                if (primary != (member.pipe.fd >= 0))
                    return who + (primary ? " has no pipe" : " holds a pipe as a secondary");
                auto t = cluster.tokens.find(member.token);
                if (member.token == 0 || t == cluster.tokens.end())
                    return who + " holds a token the map does not know";
                if (t->second.group != name || t->second.primary != primary ||
                    t->second.number != number)
                    return who + "'s token names another membership";
                members++;
            }
        }
    }
    if (members != cluster.tokens.size())
        return std::to_string(cluster.tokens.size()) + " tokens for " + std::to_string(members) +
               " members";
    return {};
}
