#include "tools/vorcmd/corosync.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <corosync/cmap.h>
#include <corosync/cpg.h>
#include <corosync/votequorum.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/vorcmd/log.h"
#include "tools/vorcmd/wire.h"

namespace {

// How long start-up waits for this daemon's own entry into the group and
// the state of the others.
constexpr int kStartTimeoutMs = 30000;
// Flow control: how often and how long a multicast is retried.
constexpr int kSendAttempts = 2000;
constexpr useconds_t kSendPauseUs = 1000;
// How long a configuration change waits for the quorum of its ring: corosync
// tells it within milliseconds, over the quorum service's own connection.
constexpr int kQuorumWaitMs = 3000;

}  // namespace

struct Corosync {
    Cluster *cluster = nullptr;
    cpg_handle_t cpg = 0;
    cpg_name group{};
    uint32_t localNodeId = 0;
    std::map<uint32_t, uint32_t> numberOf;  // corosync node id -> node number
    std::map<uint32_t, uint32_t> daemons;   // the group: node id -> its daemon's pid
    bool joined = false;  // our own entry into the group has been delivered
    bool ready = false;   // this node holds the cluster's state
    bool hasState = false;  // it held the cluster's state once: it sends its members
    // A view with new daemons rebuilds the state from what each of them
    // sends (Rebuild); every daemon of the view waits for all of them.
    std::set<uint32_t> awaiting;      // node ids whose state this node waits for
    std::vector<Operation> syncs;     // their state transfer, in agreed order
    bool viewQuorate = false;         // the quorum of the view being rebuilt
    std::vector<Operation> queued;    // delivered while it waits, applied after
    cpg_ring_id ring{};               // the totem ring of the process group's view
    std::string ringText;             // the same, for the status
    bool lost = false;

    // Quorum, from votequorum's own connection, tied to the ring it is of:
    // a configuration change takes the quorum of its own ring.
    votequorum_handle_t vq = 0;
    votequorum_ring_id_t vqNextRing{};  // of the node list told, before its quorum
    votequorum_ring_id_t vqRing{};      // the ring that vqQuorate is of
    bool vqKnown = false;
    bool vqQuorate = false;
    uint64_t vqRings = 0;      // rings votequorum has told the quorum of
    uint64_t vqRingsUsed = 0;  // of which the process group's changes took
    votequorum_ring_id_t ringTaken{};  // the ring whose quorum the last change took
    // cpg, votequorum and the grace timer behind one descriptor.
    int epoll = -1, cpgFd = -1, vqFd = -1, timer = -1;
    bool abortArmed = false;  // the members here are aborted when the timer fires
};

namespace {

const char *CsError(cs_error_t e)
{
    static char text[32];
    snprintf(text, sizeof text, "corosync error %d", static_cast<int>(e));
    return text;
}

bool Send(Corosync &e, const Operation &op)
{
    Bytes msg = EncodeOperation(op);
    struct iovec iov = {msg.data(), msg.size()};
    for (int attempt = 0; attempt < kSendAttempts; attempt++) {
        cs_error_t err = cpg_mcast_joined(e.cpg, CPG_TYPE_AGREED, &iov, 1);
        if (err == CS_OK)
            return true;
        if (err != CS_ERR_TRY_AGAIN) {
            LogError("corosync: cannot multicast an operation: %s", CsError(err));
            e.lost = true;
            return false;
        }
        usleep(kSendPauseUs);
    }
    LogError("corosync: the group takes no operation for %d ms", kSendAttempts);
    return false;
}

void Apply(Corosync &e, const Operation &op)
{
    if (e.ready)
        Deliver(*e.cluster, op);
    else
        e.queued.push_back(op);
}

// The grace time runs from the loss of quorum while the nodes outside can
// go on without this partition: its members are aborted then. When no
// other side can be quorate they stay suspended and wait for quorum.
void ArmAbort(Corosync &e)
{
    const State &state = e.cluster->state;
    if (state.quorate) {
        if (e.abortArmed) {
            struct itimerspec off{};
            timerfd_settime(e.timer, 0, &off, nullptr);
            e.abortArmed = false;
            LogInfo("corosync: quorum is back before the grace time; nothing aborted");
        }
        return;
    }
    votequorum_info info{};
    if (e.abortArmed || votequorum_getinfo(e.vq, 0, &info) != CS_OK)
        return;
    const uint32_t expected = std::max(info.highest_expected, info.node_expected_votes);
    const uint32_t outside = expected > info.total_votes ? expected - info.total_votes : 0;
    if (outside < info.quorum) {
        LogWarning("corosync: no quorum (votes %u of %u, quorum %u), and no other side can "
                   "have it: members stay suspended until quorum returns",
                   info.total_votes, expected, info.quorum);
        return;
    }
    const uint32_t grace = e.cluster->graceMs;
    struct itimerspec at{};
    at.it_value.tv_sec = grace / 1000;
    at.it_value.tv_nsec = static_cast<long>(grace % 1000) * 1000000L + (grace == 0 ? 1 : 0);
    timerfd_settime(e.timer, 0, &at, nullptr);
    e.abortArmed = true;
    LogWarning("corosync: no quorum (votes %u of %u, quorum %u), and the %u votes outside can "
               "go on: this node's members are aborted in %u ms",
               info.total_votes, expected, info.quorum, outside, grace);
}

void OnGraceOver(Corosync &e)
{
    uint64_t expirations = 0;
    if (read(e.timer, &expirations, sizeof expirations) != sizeof expirations || !e.abortArmed)
        return;
    e.abortArmed = false;
    if (e.cluster->state.quorate)
        return;
    Operation op;
    op.kind = OpKind::kAbort;
    op.node = e.cluster->config.myNode;
    op.holder.node = op.node;
    LogWarning("corosync: the grace time is over without quorum: aborting this node's members");
    Send(e, op);
}

void ApplyQuorum(Corosync &e, bool quorate)
{
    Operation op;
    op.kind = OpKind::kQuorum;
    op.node = e.cluster->config.myNode;
    op.primary = quorate;
    if (quorate != e.cluster->state.quorate)
        LogWarning("corosync: this node's partition %s quorum", quorate ? "has regained" : "lost");
    Deliver(*e.cluster, op);
    ArmAbort(e);
}

// The quorum of the ring a configuration change belongs to. A node's coming
// or going forms a new ring, whose quorum votequorum tells over its own
// connection, before or after the process group's change: such a change
// takes the quorum of the next ring votequorum tells, waiting for it if
// need be. A daemon that merely started or stopped changes no ring.
bool QuorumOfRing(Corosync &e, bool newRing)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (e.vqKnown && (!newRing || e.vqRings > e.vqRingsUsed)) {
            if (newRing)
                e.vqRingsUsed = e.vqRings;
            e.ringTaken = e.vqRing;
            return e.vqQuorate;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (waited >= kQuorumWaitMs)
            break;
        struct pollfd pfd = {e.vqFd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(kQuorumWaitMs - waited)) > 0 &&
            votequorum_dispatch(e.vq, CS_DISPATCH_ALL) != CS_OK) {
            e.lost = true;
            break;
        }
    }
    LogWarning("corosync: no quorum told for ring %s within %d ms; taking the latest (%s)",
               e.ringText.c_str(), kQuorumWaitMs, e.vqQuorate ? "quorate" : "not quorate");
    return e.vqQuorate;
}

// What this node holds of its own, as of this moment in the cluster's order,
// for the daemons that joined.
void SendState(Corosync &e)
{
    const Cluster &c = *e.cluster;
    const uint32_t me = c.config.myNode;
    if (e.hasState) {
        for (const auto &[name, g] : c.state.groups) {
            for (bool primary : {true, false}) {
                for (const auto &[number, m] : primary ? g.primaries : g.secondaries) {
                    if (m.holder.node != me)
                        continue;
                    Operation op;
                    op.kind = OpKind::kSyncMember;
                    op.node = me;
                    op.holder = m.holder;
                    op.group = name;
                    op.primary = primary;
                    op.number = number;
                    op.token = m.token;
                    op.groupId = g.id;
                    op.privateData = m.privateData;
                    op.publicData = m.publicData;
                    if (!Send(e, op))
                        return;
                }
            }
        }
    }
    Operation done;
    done.kind = OpKind::kSyncDone;
    done.node = me;
    done.holder.node = me;
    done.groupId = e.hasState ? c.state.nextGroupId : 0;
    // Only what a quorate partition held wins a merge.
    done.primary = e.hasState && c.state.quorate;
    Send(e, done);
}

void BecomeReadyIfDone(Corosync &e)
{
    if (e.ready || !e.joined || !e.awaiting.empty())
        return;
    std::vector<Operation> syncs;
    syncs.swap(e.syncs);
    DeliverRebuild(*e.cluster, syncs, e.viewQuorate);
    e.ready = true;
    e.hasState = true;
    ArmAbort(e);
    std::vector<Operation> queued;
    queued.swap(e.queued);
    for (const Operation &op : queued)
        Deliver(*e.cluster, op);
    LogInfo("corosync: this node holds the cluster's state: %zu groups", e.cluster->state.groups.size());
}

Corosync *EngineOf(cpg_handle_t handle)
{
    void *context = nullptr;
    cpg_context_get(handle, &context);
    return static_cast<Corosync *>(context);
}

void OnDeliver(cpg_handle_t handle, const cpg_name *, uint32_t nodeid, uint32_t pid, void *msg,
               size_t size)
{
    Corosync &e = *EngineOf(handle);
    auto number = e.numberOf.find(nodeid);
    auto daemon = e.daemons.find(nodeid);
    // Only the daemons of the configured nodes speak here.
    if (number == e.numberOf.end() || daemon == e.daemons.end() || daemon->second != pid) {
        LogWarning("corosync: a message from node id %u pid %u, not a daemon of this cluster, "
                   "ignored",
                   nodeid, pid);
        return;
    }
    Operation op;
    const char *why = "";
    if (!DecodeOperation(msg, size, &op, &why)) {
        LogWarning("corosync: node %u sent a message that is %s; ignored", number->second, why);
        return;
    }
    if (op.node != number->second) {
        LogWarning("corosync: node %u sent an operation that claims node %u; ignored",
                   number->second, op.node);
        return;
    }
    switch (op.kind) {
    case OpKind::kSyncMember:
        // Only a view being rebuilt takes it, from a daemon it waits for.
        if (!e.ready && e.joined && e.awaiting.count(nodeid))
            e.syncs.push_back(op);
        return;
    case OpKind::kSyncDone:
        if (!e.ready && e.joined && e.awaiting.erase(nodeid)) {
            e.syncs.push_back(op);
            BecomeReadyIfDone(e);
        }
        return;
    default:
        Apply(e, op);
    }
}

void OnConfchg(cpg_handle_t handle, const cpg_name *, const cpg_address *members, size_t nMembers,
               const cpg_address *left, size_t nLeft, const cpg_address *joined, size_t nJoined)
{
    Corosync &e = *EngineOf(handle);
    const pid_t self = getpid();
    bool selfJoined = false, othersJoined = false;
    // Without quorum the partition is suspended before anything else: the
    // nodes that left are then not taken for gone.
    bool newRing = false;
    for (size_t i = 0; i < nLeft; i++)
        newRing = newRing || left[i].reason == CPG_REASON_NODEDOWN;
    for (size_t i = 0; i < nJoined; i++)
        newRing = newRing || joined[i].reason == CPG_REASON_NODEUP;
    const bool quorate = QuorumOfRing(e, newRing);
    if (!e.ready)
        e.viewQuorate = quorate;  // a rebuild under way ends with the latest view's quorum
    if (!quorate && e.joined)
        ApplyQuorum(e, false);
    for (size_t i = 0; i < nLeft; i++) {
        const cpg_address &a = left[i];
        if (a.nodeid == e.localNodeId && a.pid == static_cast<uint32_t>(self)) {
            LogError("corosync: this daemon was taken out of the group; stopping");
            e.lost = true;
            continue;
        }
        auto d = e.daemons.find(a.nodeid);
        if (d == e.daemons.end() || d->second != a.pid)
            continue;
        e.daemons.erase(d);
        e.awaiting.erase(a.nodeid);
        uint32_t number = e.numberOf.at(a.nodeid);
        LogInfo("corosync: node %u (%s) is down (reason %u)", number,
                e.cluster->config.nodeNames[number].c_str(), a.reason);
        // Nodes come and go at once, also while a rebuild waits: the
        // rebuilt state is of the nodes up when it completes.
        Operation op;
        op.kind = OpKind::kNodeDown;
        op.node = number;
        Deliver(*e.cluster, op);
    }
    for (size_t i = 0; i < nJoined; i++) {
        const cpg_address &a = joined[i];
        auto number = e.numberOf.find(a.nodeid);
        if (number == e.numberOf.end()) {
            LogWarning("corosync: node id %u pid %u joined the daemons' group but is no node of "
                       "this cluster; ignored",
                       a.nodeid, a.pid);
            continue;
        }
        if (a.nodeid == e.localNodeId && a.pid == static_cast<uint32_t>(self)) {
            selfJoined = true;
            continue;
        }
        if (e.daemons.count(a.nodeid)) {
            LogWarning("corosync: a second daemon (pid %u) on node %u ignored", a.pid,
                       number->second);
            continue;
        }
        e.daemons[a.nodeid] = a.pid;
        othersJoined = true;
        LogInfo("corosync: node %u (%s) is up", number->second,
                e.cluster->config.nodeNames[number->second].c_str());
        Operation op;
        op.kind = OpKind::kNodeUp;
        op.node = number->second;
        Deliver(*e.cluster, op);
    }
    if (selfJoined) {
        // This daemon's first view: every daemon there is up, and each sends
        // what it holds of its own.
        e.joined = true;
        e.vqRingsUsed = e.vqRings;
        e.daemons[e.localNodeId] = static_cast<uint32_t>(self);
        for (size_t i = 0; i < nMembers; i++) {
            const cpg_address &a = members[i];
            auto number = e.numberOf.find(a.nodeid);
            if (number == e.numberOf.end())
                continue;
            bool me = a.nodeid == e.localNodeId && a.pid == static_cast<uint32_t>(self);
            if (!me && a.nodeid == e.localNodeId) {
                // The others hear only the first; this one would answer as if heard.
                LogError("another vorcmd (pid %u) serves this node already", a.pid);
                e.lost = true;
                continue;
            }
            if (!me && e.daemons.count(a.nodeid) && e.daemons[a.nodeid] != a.pid)
                continue;
            e.daemons[a.nodeid] = a.pid;
            e.cluster->state.up.insert(number->second);
        }
        LogInfo("corosync: this daemon joined the group with %zu others; it waits for their "
                "state",
                e.daemons.size() - 1);
    }
    if (othersJoined || selfJoined) {
        // A merge or a node's entry: every daemon of the view sends what it
        // holds of its own, and all rebuild the state from it alike.
        e.ready = false;
        e.syncs.clear();
        e.awaiting.clear();
        for (const auto &[id, pid] : e.daemons)
            e.awaiting.insert(id);
        e.viewQuorate = quorate;
        SendState(e);
    } else if (quorate && e.joined && e.ready) {
        ApplyQuorum(e, true);
    }
    BecomeReadyIfDone(e);
}

void OnTotem(cpg_handle_t handle, cpg_ring_id ring, uint32_t n, const uint32_t *nodes)
{
    Corosync &e = *EngineOf(handle);
    char text[64];
    snprintf(text, sizeof text, "%x.%llx", ring.nodeid, static_cast<unsigned long long>(ring.seq));
    e.ring = ring;
    e.ringText = text;
    // The group's ring is told after its change: if that change took the
    // quorum of another ring, the quorum of this one is what holds.
    if (e.ready && e.vqKnown && e.vqRing.nodeid == ring.nodeid && e.vqRing.seq == ring.seq &&
        (e.ringTaken.nodeid != ring.nodeid || e.ringTaken.seq != ring.seq)) {
        LogWarning("corosync: the last change took the quorum of ring %x.%llx, not of its own "
                   "ring %s",
                   e.ringTaken.nodeid, static_cast<unsigned long long>(e.ringTaken.seq), text);
        e.ringTaken = e.vqRing;
        if (e.vqQuorate != e.cluster->state.quorate)
            ApplyQuorum(e, e.vqQuorate);
    }
    std::string list;
    for (uint32_t i = 0; i < n; i++) {
        if (i > 0)
            list += ',';
        list += std::to_string(nodes[i]);
    }
    LogDebug("corosync: ring %s with node ids %s", text, list.c_str());
}

Corosync *QuorumEngineOf(votequorum_handle_t handle)
{
    void *context = nullptr;
    votequorum_context_get(handle, &context);
    return static_cast<Corosync *>(context);
}

void OnVqNodelist(votequorum_handle_t handle, uint64_t, votequorum_ring_id_t ring, uint32_t,
                  uint32_t[])
{
    QuorumEngineOf(handle)->vqNextRing = ring;
}

// votequorum tells a ring's node list first, then its quorum.
void OnVqQuorum(votequorum_handle_t handle, uint64_t, uint32_t quorate, uint32_t,
                votequorum_node_t[])
{
    Corosync &e = *QuorumEngineOf(handle);
    const bool sameRing = e.vqKnown && e.vqRing.nodeid == e.vqNextRing.nodeid &&
                          e.vqRing.seq == e.vqNextRing.seq;
    if (!sameRing)
        e.vqRings++;
    e.vqRing = e.vqNextRing;
    e.vqKnown = true;
    e.vqQuorate = quorate != 0;
    LogDebug("corosync: ring %x.%llx %s", e.vqRing.nodeid,
             static_cast<unsigned long long>(e.vqRing.seq), quorate ? "quorate" : "not quorate");
    // The same ring with other votes (expected votes changed by hand): no
    // configuration change follows, so it is applied here.
    if (sameRing && e.vqRings == e.vqRingsUsed && e.ready &&
        e.vqQuorate != e.cluster->state.quorate)
        ApplyQuorum(e, e.vqQuorate);
}

// Node numbers come from the configuration: corosync's node list must name
// the same nodes, and this host must be corosync's local node.
bool ReadNodeList(Corosync &e)
{
    const ClusterConfig &config = e.cluster->config;
    cmap_handle_t cmap = 0;
    cs_error_t err = cmap_initialize(&cmap);
    if (err != CS_OK) {
        LogError("cannot reach corosync (is it running on this node?): %s", CsError(err));
        return false;
    }
    std::set<std::string> seen;
    bool ok = true;
    for (int i = 0;; i++) {
        std::string key = "nodelist.node." + std::to_string(i) + ".";
        uint32_t nodeid = 0;
        if (cmap_get_uint32(cmap, (key + "nodeid").c_str(), &nodeid) != CS_OK)
            break;
        char *name = nullptr;
        if (cmap_get_string(cmap, (key + "name").c_str(), &name) != CS_OK || name == nullptr) {
            LogError("corosync's node list gives node id %u no name (nodelist.node.%d.name)",
                     nodeid, i);
            ok = false;
            continue;
        }
        std::string n = name;
        free(name);
        auto at = std::find(config.nodeNames.begin(), config.nodeNames.end(), n);
        if (at == config.nodeNames.end()) {
            LogError("corosync's node list names %s (node id %u), which PublicNodeNames does not "
                     "list",
                     n.c_str(), nodeid);
            ok = false;
            continue;
        }
        seen.insert(n);
        e.numberOf[nodeid] = static_cast<uint32_t>(at - config.nodeNames.begin());
    }
    cmap_finalize(cmap);
    for (const std::string &n : config.nodeNames) {
        if (!seen.count(n)) {
            LogError("PublicNodeNames lists %s, which corosync's node list does not name", n.c_str());
            ok = false;
        }
    }
    return ok;
}

bool Dispatch(Corosync &e)
{
    // Quorum first: a configuration change takes the quorum of its ring.
    cs_error_t err = votequorum_dispatch(e.vq, CS_DISPATCH_ALL);
    if (err == CS_OK || err == CS_ERR_TRY_AGAIN)
        err = cpg_dispatch(e.cpg, CS_DISPATCH_ALL);
    struct pollfd pfd = {e.timer, POLLIN, 0};
    if (poll(&pfd, 1, 0) > 0)
        OnGraceOver(e);
    if (err != CS_OK && err != CS_ERR_TRY_AGAIN) {
        LogError("lost the connection to corosync: %s; a node monitor that cannot see the "
                 "cluster stops",
                 CsError(err));
        return false;
    }
    if (e.lost)
        LogError("lost the daemons' group in corosync; stopping");
    return !e.lost;
}

void Release(Corosync &e)
{
    cpg_finalize(e.cpg);
    if (e.vq != 0)
        votequorum_finalize(e.vq);
    if (e.timer >= 0)
        close(e.timer);
    if (e.epoll >= 0)
        close(e.epoll);
}

long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

bool CorosyncBuiltIn()
{
    return true;
}

Corosync *StartCorosync(Cluster &cluster)
{
    auto e = std::make_unique<Corosync>();
    e->cluster = &cluster;
    cluster.state = State();  // nodes are up once the group shows them
    cluster.state.quorate = false;  // until the first view says so
    if (!ReadNodeList(*e))
        return nullptr;
    cpg_model_v1_data_t model{};
    model.model = CPG_MODEL_V1;
    model.cpg_deliver_fn = OnDeliver;
    model.cpg_confchg_fn = OnConfchg;
    model.cpg_totem_confchg_fn = OnTotem;
    model.flags = CPG_MODEL_V1_DELIVER_INITIAL_TOTEM_CONF;
    cs_error_t err = cpg_model_initialize(&e->cpg, CPG_MODEL_V1,
                                          reinterpret_cast<cpg_model_data_t *>(&model), e.get());
    if (err != CS_OK) {
        LogError("cannot reach corosync's process groups (is corosync running?): %s", CsError(err));
        return nullptr;
    }
    auto fail = [&] {
        Release(*e);
        return nullptr;
    };
    votequorum_callbacks_t vqCallbacks{};
    vqCallbacks.votequorum_quorum_notify_fn = OnVqQuorum;
    vqCallbacks.votequorum_nodelist_notify_fn = OnVqNodelist;
    if ((err = votequorum_initialize(&e->vq, &vqCallbacks)) != CS_OK) {
        e->vq = 0;
        LogError("cannot reach corosync's quorum service (is votequorum its quorum provider?): %s",
                 CsError(err));
        return fail();
    }
    votequorum_context_set(e->vq, e.get());
    if ((err = votequorum_trackstart(e->vq, 0, CS_TRACK_CURRENT | CS_TRACK_CHANGES)) != CS_OK ||
        (err = votequorum_fd_get(e->vq, &e->vqFd)) != CS_OK) {
        LogError("cannot follow corosync's quorum: %s", CsError(err));
        return fail();
    }
    e->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    e->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (e->timer < 0 || e->epoll < 0) {
        LogError("cannot set up the grace timer: %s", strerror(errno));
        return fail();
    }
    unsigned int nodeid = 0;
    if ((err = cpg_local_get(e->cpg, &nodeid)) != CS_OK) {
        LogError("corosync does not tell this node's id: %s", CsError(err));
        return fail();
    }
    e->localNodeId = nodeid;
    auto mine = e->numberOf.find(nodeid);
    if (mine == e->numberOf.end() || mine->second != cluster.config.myNode) {
        LogError("this host is node %u (%s) by HostName, but corosync runs here as node id %u%s%s",
                 cluster.config.myNode, cluster.config.nodeNames[cluster.config.myNode].c_str(),
                 nodeid, mine == e->numberOf.end() ? "" : ", which is ",
                 mine == e->numberOf.end() ? ""
                                           : cluster.config.nodeNames[mine->second].c_str());
        return fail();
    }
    std::string name = "vorcmd-" + cluster.config.clusterName;
    if (name.size() >= CPG_MAX_NAME_LENGTH) {
        LogError("the cluster name is too long for a corosync group name");
        return fail();
    }
    memcpy(e->group.value, name.data(), name.size());
    e->group.length = static_cast<uint32_t>(name.size());
    while ((err = cpg_join(e->cpg, &e->group)) == CS_ERR_TRY_AGAIN)
        usleep(10000);
    if (err != CS_OK) {
        LogError("cannot join the corosync group %s: %s", name.c_str(), CsError(err));
        return fail();
    }
    if ((err = cpg_fd_get(e->cpg, &e->cpgFd)) != CS_OK) {
        LogError("corosync gives no descriptor: %s", CsError(err));
        return fail();
    }
    for (int watched : {e->cpgFd, e->vqFd, e->timer}) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = watched;
        if (epoll_ctl(e->epoll, EPOLL_CTL_ADD, watched, &ev) != 0) {
            LogError("cannot watch corosync's descriptors: %s", strerror(errno));
            return fail();
        }
    }
    const int fd = e->epoll;
    // Start-up ends once this node holds the cluster's state.
    const long deadline = NowMs() + kStartTimeoutMs;
    while (!e->ready) {
        long left = deadline - NowMs();
        if (left <= 0) {
            LogError("corosync: the other daemons did not send their state within %d s",
                     kStartTimeoutMs / 1000);
            return fail();
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            LogError("poll: %s", strerror(errno));
            return fail();
        }
        if (!Dispatch(*e))
            return fail();
    }
    Corosync *engine = e.release();
    cluster.backend.name = "corosync";
    cluster.backend.fd = fd;
    cluster.backend.submit = [engine](const Operation &op) { return Send(*engine, op); };
    cluster.backend.dispatch = [engine] { return Dispatch(*engine); };
    cluster.backend.ready = [engine] { return engine->ready; };
    cluster.backend.status = [engine] {
        BackendStatus s;
        s.ring = engine->ringText;
        s.quorum.quorate = engine->cluster->state.quorate;
        votequorum_info info{};
        if (votequorum_getinfo(engine->vq, 0, &info) == CS_OK) {
            s.quorum.votes = info.total_votes;
            s.quorum.expected = std::max(info.highest_expected, info.node_expected_votes);
        }
        return s;
    };
    LogInfo("corosync: joined group %s as node id %u; %zu nodes up", name.c_str(), nodeid,
            cluster.state.up.size());
    return engine;
}

void StopCorosync(Corosync *engine)
{
    if (engine == nullptr)
        return;
    engine->cluster->backend = Backend();
    cpg_leave(engine->cpg, &engine->group);
    Release(*engine);
    delete engine;
}
