#include "tools/vorcmd/corosync.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <corosync/cmap.h>
#include <corosync/cpg.h>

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
    std::set<uint32_t> awaiting;      // node ids whose state this node waits for
    std::vector<Operation> queued;    // delivered while it waits, applied after
    std::string ring;                 // the totem ring, for the status
    bool lost = false;
    // Quorum's callbacks belong beside the ring's, and a partition's state is
    // to be kept under its ring id: two sides that merge hold two states.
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

// What this node holds of its own, as of this moment in the cluster's order,
// for the daemons that joined.
void SendState(Corosync &e)
{
    const Cluster &c = *e.cluster;
    const uint32_t me = c.config.myNode;
    if (e.ready) {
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
    done.groupId = e.ready ? c.state.nextGroupId : 0;
    Send(e, done);
}

void BecomeReadyIfDone(Corosync &e)
{
    if (e.ready || !e.joined || !e.awaiting.empty())
        return;
    e.ready = true;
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
        // Only a node that waits for the state takes it; the others hold it already.
        if (!e.ready && e.joined && e.awaiting.count(nodeid))
            Deliver(*e.cluster, op);
        return;
    case OpKind::kSyncDone:
        if (!e.ready && e.joined && e.awaiting.erase(nodeid)) {
            Deliver(*e.cluster, op);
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
        Operation op;
        op.kind = OpKind::kNodeDown;
        op.node = number;
        Apply(e, op);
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
        Apply(e, op);
    }
    if (selfJoined) {
        // This daemon's first view: every daemon there is up, and each sends
        // what it holds of its own.
        e.joined = true;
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
            if (!me)
                e.awaiting.insert(a.nodeid);
        }
        LogInfo("corosync: this daemon joined the group with %zu others; it waits for their "
                "state",
                e.awaiting.size());
    }
    if (othersJoined || selfJoined)
        SendState(e);
    BecomeReadyIfDone(e);
}

void OnTotem(cpg_handle_t handle, cpg_ring_id ring, uint32_t n, const uint32_t *nodes)
{
    Corosync &e = *EngineOf(handle);
    char text[64];
    snprintf(text, sizeof text, "%x.%llx", ring.nodeid, static_cast<unsigned long long>(ring.seq));
    e.ring = text;
    std::string list;
    for (uint32_t i = 0; i < n; i++) {
        if (i > 0)
            list += ',';
        list += std::to_string(nodes[i]);
    }
    LogDebug("corosync: ring %s with node ids %s", text, list.c_str());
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
    cs_error_t err = cpg_dispatch(e.cpg, CS_DISPATCH_ALL);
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
        cpg_finalize(e->cpg);
        return nullptr;
    };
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
    int fd = -1;
    if ((err = cpg_fd_get(e->cpg, &fd)) != CS_OK) {
        LogError("corosync gives no descriptor: %s", CsError(err));
        return fail();
    }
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
    cluster.backend.describe = [engine] {
        std::string s = "ring ";
        s += engine->ring;
        s += ", daemons on node ids";
        for (const auto &[id, pid] : engine->daemons) {
            s += ' ';
            s += std::to_string(id);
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
    cpg_finalize(engine->cpg);
    delete engine;
}
