// The corosync backend's plumbing: corosync's callbacks become the view's
// events (tools/vorcmd/view.h), and what the view returns is carried out here:
// effects on this node's members, messages through a queue the loop drains,
// timers. Nothing here waits on corosync once the daemon serves: the
// dispatch calls return what is there, a multicast corosync defers waits in
// the queue, and the one call that blocks (the probe's votequorum_getinfo)
// runs on a thread of its own, whose silence is what tells a stalled engine.
#include "tools/vorcmd/corosync.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <corosync/cmap.h>
#include <corosync/cpg.h>
#include <corosync/votequorum.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tools/vorcmd/cmap_number.h"
#include "tools/vorcmd/log.h"
#include "tools/vorcmd/view.h"
#include "tools/vorcmd/wire.h"

namespace {

// How long start-up waits for this daemon's entry into the group and the
// cluster's state; the transfer itself is bounded, this guards the engine.
constexpr int kStartTimeoutMs = 30000;
// A multicast corosync defers is tried again this much later.
constexpr int kRetryMs = 2;
constexpr uint32_t kDeviceTimeoutMs = 10000;  // quorum.device.timeout's default
constexpr uint32_t kMaxDeviceTimeoutMs = 3600000;
// A node's votes: far beyond any cluster's, and the sum of 64 nodes' stays in 32 bits.
constexpr uint32_t kMaxNodeVotes = 65535;
// The messages remembered until they come back; beyond, the rest go unchecked.
constexpr size_t kMaxUnechoed = 65536;
// The probe asks this often within the engine's stall bound.
constexpr uint32_t kProbesPerStall = 4;

int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

const char *CsError(cs_error_t e)
{
    static char text[32];
    snprintf(text, sizeof text, "corosync error %d", static_cast<int>(e));
    return text;
}

// What one probe read: votequorum's figures, and a time since which this
// node's corosync has received the token (-1: not known).
struct ProbeAnswer {
    votequorum_info info{};
    int64_t tokenAt = -1;
};

// Asks votequorum how the votes stand, and corosync's statistics how many
// tokens came through this node, on a thread of its own: the calls wait for
// corosync, which the loop must never do. Each answer is posted through an
// eventfd; no answer for the stall bound is a stalled engine.
class Probe {
public:
    bool Start(uint32_t periodMs)
    {
        periodMs_ = periodMs;
        fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd_ < 0)
            return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    // The answers since the last look; false when there is none.
    bool Take(ProbeAnswer *answer)
    {
        uint64_t n = 0;
        if (read(fd_, &n, sizeof n) != sizeof n)
            return false;
        std::lock_guard<std::mutex> lock(mu_);
        if (!answered_)
            return false;
        *answer = latest_;
        return true;
    }
    int fd() const { return fd_; }
    // A probe stuck in corosync is left to end with the process.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            std::unique_lock<std::mutex> lock(mu_);
            if (cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return ended_; })) {
                lock.unlock();
                thread_.join();
            } else {
                lock.unlock();
                thread_.detach();
                return;  // it still uses fd_
            }
        }
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    // The probe's own thread, never the event loop's: a call here may wait
    // on corosync as long as corosync takes.
    void Run()
    {
        votequorum_handle_t handle = 0;
        votequorum_callbacks_t callbacks{};
        const bool connected = votequorum_initialize(&handle, &callbacks) == CS_OK;
        cmap_handle_t stats = 0;
        if (connected && cmap_initialize_map(&stats, CMAP_MAP_STATS) != CS_OK)
            stats = 0;
        // The count of tokens received, read at a time: one more than the
        // last reading says a token came since then. (The statistic of the
        // time since the last token is refreshed only when one comes.)
        uint64_t tokens = 0;
        int64_t readAt = -1, tokenAt = -1;
        std::unique_lock<std::mutex> lock(mu_);
        while (connected && !stop_) {
            lock.unlock();
            ProbeAnswer answer;
            const int64_t at = NowMs();
            const cs_error_t err = votequorum_getinfo(handle, 0, &answer.info);
            uint64_t count = 0;
            if (err == CS_OK && stats != 0 && cmap_get_uint64(stats, "stats.srp.orf_token_rx", &count) == CS_OK) {
                if (readAt >= 0 && count > tokens)
                    tokenAt = readAt;
                tokens = count;
                readAt = at;
            }
            answer.tokenAt = tokenAt;
            lock.lock();
            if (err == CS_OK) {
                latest_ = answer;
                answered_ = true;
                const uint64_t one = 1;
                (void)!write(fd_, &one, sizeof one);
            }
            cv_.wait_for(lock, std::chrono::milliseconds(periodMs_), [this] { return stop_; });
        }
        lock.unlock();
        if (stats != 0)
            cmap_finalize(stats);
        if (connected)
            votequorum_finalize(handle);
        lock.lock();
        ended_ = true;
        cv_.notify_all();
    }

    uint32_t periodMs_ = 250;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool ended_ = false;
    bool answered_ = false;
    ProbeAnswer latest_;
};

}  // namespace

struct Corosync {
    Cluster *cluster = nullptr;
    std::unique_ptr<View> view;
    cpg_handle_t cpg = 0;
    cpg_name group{};
    uint32_t localNodeId = 0;
    std::map<uint32_t, uint32_t> numberOf;  // corosync node id -> node number
    votequorum_handle_t vq = 0;
    int epoll = -1, cpgFd = -1, vqFd = -1, retry = -1;
    std::array<int, kTimerKinds> timers = [] {
        std::array<int, kTimerKinds> fds;
        fds.fill(-1);
        return fds;
    }();
    Probe probe;
    uint32_t tokenMs = 1000, consensusMs = 1200, transferMs = 0;
    QuorumRules rules;
    uint32_t deviceTimeoutMs = 0;  // 0: no quorum device
    // What goes out, in order; a request waits for its operation's delivery.
    struct Outgoing {
        Bytes bytes;
        uint64_t request = 0;
        int64_t since = 0;
        bool heartbeat = false;
    };
    std::deque<Outgoing> queue;
    // What went out, in order, for when each comes back: when, and in which
    // of the view's rings. Corosync delivers a member's own messages to it in
    // the order sent.
    struct Sent {
        int64_t at = 0;
        RingId ring;
    };
    std::deque<Sent> sent;
    uint64_t opSeq = 0;  // this daemon's operations, counted as they go out
    bool stuck = false;
    bool lost = false;
    bool serving = false;       // start-up is over
    bool otherVersion = false;  // start-up heard a daemon of another version
    std::map<uint8_t, LogLimit> limits;  // of what peers and strangers cause, by kind
    // What one dispatch's events mean for this node, carried out at its end.
    bool batching = false;
    Effects batch;
    int64_t lastAnswerMs = -1;
};

namespace {

void Log(Corosync &e, const LogLine &line)
{
    const std::string &text = line.text;
    if (line.limit != 0) {
        LogWarningLimited(e.limits[line.limit], "%s", text.c_str());
        return;
    }
    switch (line.level) {
    case LogLine::kError: LogError("%s", text.c_str()); break;
    case LogLine::kWarning: LogWarning("%s", text.c_str()); break;
    case LogLine::kInfo: LogInfo("%s", text.c_str()); break;
    case LogLine::kDebug: LogDebug("%s", text.c_str()); break;
    }
}

void LogLimited(Corosync &e, uint8_t kind, std::string text)
{
    Log(e, {LogLine::kWarning, std::move(text), kind});
}

void SetTimer(int fd, int64_t at)
{
    struct itimerspec when{};
    if (at >= 0) {
        const int64_t left = std::max<int64_t>(at - NowMs(), 0);
        when.it_value.tv_sec = left / 1000;
        when.it_value.tv_nsec = (left % 1000) * 1000000 + (left == 0 ? 1 : 0);
    }
    timerfd_settime(fd, 0, &when, nullptr);
}

void Drain(Corosync &e);
void Execute(Corosync &e, ViewOutput out);

void Enqueue(Corosync &e, Bytes bytes, uint64_t request, bool heartbeat = false)
{
    // A heartbeat proves only by its send time: one waiting is enough.
    if (heartbeat && std::any_of(e.queue.begin(), e.queue.end(),
                                 [](const Corosync::Outgoing &o) { return o.heartbeat; }))
        return;
    e.queue.push_back({std::move(bytes), request, NowMs(), heartbeat});
}

// The engine took nothing for the bound: the requests whose operations have
// not gone out are refused (what they reserved given back), the rest waits.
void Stuck(Corosync &e)
{
    for (auto it = e.queue.begin(); it != e.queue.end();) {
        if (it->request == 0) {
            ++it;
            continue;
        }
        RefuseWaiting(*e.cluster, it->request, kStatusNoQuorum,
                      "this node's corosync takes no operation");
        it = e.queue.erase(it);
    }
    Execute(e, e.view->OnEngineStuck(true, NowMs()));
}

void Drain(Corosync &e)
{
    while (!e.queue.empty() && !e.lost) {
        Corosync::Outgoing &o = e.queue.front();
        struct iovec iov = {o.bytes.data(), o.bytes.size()};
        const cs_error_t err = cpg_mcast_joined(e.cpg, CPG_TYPE_AGREED, &iov, 1);
        if (err == CS_OK) {
            e.queue.pop_front();
            if (e.sent.size() < kMaxUnechoed)
                e.sent.push_back({NowMs(), e.view->Status().ring});
            continue;
        }
        if (err != CS_ERR_TRY_AGAIN) {
            LogError("corosync: cannot multicast: %s", CsError(err));
            e.lost = true;
            return;
        }
        if (!e.stuck && NowMs() - o.since > e.transferMs) {
            e.stuck = true;
            Stuck(e);
            if (e.queue.empty())
                break;
        }
        SetTimer(e.retry, NowMs() + kRetryMs);
        return;
    }
    if (e.stuck && e.queue.empty()) {
        e.stuck = false;
        Execute(e, e.view->OnEngineStuck(false, NowMs()));
    }
}

void Execute(Corosync &e, ViewOutput out)
{
    for (const LogLine &line : out.logs)
        Log(e, line);
    if (e.batching)
        e.batch.Append(std::move(out.effects));
    else
        CarryEffects(*e.cluster, out.effects);
    for (const TimerSet &t : out.timers)
        SetTimer(e.timers[static_cast<int>(t.kind)], t.at);
    for (Message &m : out.sends) {
        if (m.kind == MsgKind::kSync || m.kind == MsgKind::kLeaveOut) {
            for (Bytes &part : EncodeParts(m, m.members))
                Enqueue(e, std::move(part), 0);
        } else {
            if (m.kind == MsgKind::kOp)
                m.op.seq = ++e.opSeq;
            Enqueue(e, Encode(m), 0, m.kind == MsgKind::kHeartbeat);
        }
    }
    if (out.fatal)
        e.lost = true;
    Drain(e);
}

Corosync *EngineOf(cpg_handle_t handle)
{
    void *context = nullptr;
    cpg_context_get(handle, &context);
    return static_cast<Corosync *>(context);
}

Corosync *QuorumEngineOf(votequorum_handle_t handle)
{
    void *context = nullptr;
    votequorum_context_get(handle, &context);
    return static_cast<Corosync *>(context);
}

// A daemon of another version cannot be heard, and while it is in the view
// no one knows its members, so the view decides nothing. One that is still
// starting gives way at once, which holds up those that serve no longer than
// its start; one that serves goes on as it is and says why nothing moves.
void OtherVersion(Corosync &e, uint32_t node, uint32_t pid, uint16_t version)
{
    const std::string who = "node " + std::to_string(node) + " (" + e.cluster->config.nodeNames[node] +
                            ", pid " + std::to_string(pid) + ") runs a vorcmd that speaks version " +
                            std::to_string(version) + " of the daemons' messages, this one speaks " +
                            std::to_string(kWireVersion);
    if (!e.serving) {
        LogError("corosync: %s: the two cannot hear each other, so this daemon stops. Run one "
                 "version on every node: within one version upgrade node by node; to another, "
                 "stop the daemon on every node, upgrade them all, then start them "
                 "(vorcm-cluster(7))",
                 who.c_str());
        e.otherVersion = true;
        e.lost = true;
        return;
    }
    const std::map<uint32_t, uint32_t> daemons = e.view->Status().daemons;
    auto d = daemons.find(node);
    const bool inView = d != daemons.end() && d->second == pid;
    LogLimited(e, kLimitVersion,
               "corosync: " + who + ": it is not heard" +
                   (inView ? ", and while it is in the group this node's view decides nothing "
                             "(joins refused, members suspended)"
                           : "") +
                   "; stop it, and run one version on every node");
}

void OnDeliver(cpg_handle_t handle, const cpg_name *, uint32_t nodeid, uint32_t pid, void *msg,
               size_t size)
{
    Corosync &e = *EngineOf(handle);
    auto number = e.numberOf.find(nodeid);
    if (number == e.numberOf.end()) {
        LogLimited(e, kLimitStranger,
                   "corosync: a message from node id " + std::to_string(nodeid) +
                       ", no node of this cluster, ignored");
        return;
    }
    if (nodeid == e.localNodeId && pid == static_cast<uint32_t>(getpid()) && !e.sent.empty()) {
        const Corosync::Sent s = e.sent.front();
        e.sent.pop_front();
        Execute(e, e.view->OnOwnDelivered(s.at, s.ring, NowMs()));
    }
    Message m;
    const char *why = "";
    if (!Decode(msg, size, &m, &why)) {
        uint16_t version = 0;
        if (WireVersionOf(msg, size, &version) && version != kWireVersion) {
            OtherVersion(e, number->second, pid, version);
            return;
        }
        LogLimited(e, kLimitMalformed,
                   "corosync: node " + std::to_string(number->second) + " (pid " +
                       std::to_string(pid) + ") sent a message that is " + why + "; ignored");
        return;
    }
    Execute(e, e.view->OnMessage({number->second, pid}, std::move(m), NowMs()));
}

bool Addresses(Corosync &e, const cpg_address *a, size_t n, std::vector<Address> *out)
{
    for (size_t i = 0; i < n; i++) {
        auto number = e.numberOf.find(a[i].nodeid);
        if (number == e.numberOf.end()) {
            LogLimited(e, kLimitStranger,
                       "corosync: node id " + std::to_string(a[i].nodeid) + " pid " +
                           std::to_string(a[i].pid) +
                           " is in the daemons' group but is no node of this cluster; ignored");
            continue;
        }
        Reason r = Reason::kJoin;
        switch (a[i].reason) {
        case CPG_REASON_JOIN: r = Reason::kJoin; break;
        case CPG_REASON_LEAVE: r = Reason::kLeave; break;
        case CPG_REASON_NODEDOWN: r = Reason::kNodeDown; break;
        case CPG_REASON_NODEUP: r = Reason::kNodeUp; break;
        default: r = Reason::kProcDown; break;
        }
        out->push_back({{number->second, a[i].pid}, r});
    }
    return true;
}

void OnConfchg(cpg_handle_t handle, const cpg_name *, const cpg_address *members, size_t nMembers,
               const cpg_address *left, size_t nLeft, const cpg_address *joined, size_t nJoined)
{
    Corosync &e = *EngineOf(handle);
    GroupChange c;
    std::vector<Address> all;
    Addresses(e, members, nMembers, &all);
    for (const Address &a : all)
        c.members.push_back(a.daemon);
    Addresses(e, left, nLeft, &c.left);
    Addresses(e, joined, nJoined, &c.joined);
    Execute(e, e.view->OnGroupChange(c, NowMs()));
}

void OnTotem(cpg_handle_t handle, cpg_ring_id ring, uint32_t n, const uint32_t *nodes)
{
    Corosync &e = *EngineOf(handle);
    if (LogVerbose()) {
        std::string list;
        for (uint32_t i = 0; i < n; i++) {
            if (i > 0)
                list += ',';
            list += std::to_string(nodes[i]);
        }
        LogDebug("corosync: totem ring %s with node ids %s", RingText({ring.seq, ring.nodeid}).c_str(),
                 list.c_str());
    }
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < n; i++) {
        auto number = e.numberOf.find(nodes[i]);
        if (number != e.numberOf.end())
            numbers.push_back(number->second);
    }
    Execute(e, e.view->OnRing({ring.seq, ring.nodeid}, numbers, NowMs()));
}

void OnVqNodelist(votequorum_handle_t handle, uint64_t, votequorum_ring_id_t ring, uint32_t,
                  uint32_t[])
{
    Corosync &e = *QuorumEngineOf(handle);
    Execute(e, e.view->OnQuorumRing({ring.seq, ring.nodeid}, NowMs()));
}

void OnVqQuorum(votequorum_handle_t handle, uint64_t, uint32_t quorate, uint32_t n,
                votequorum_node_t nodes[])
{
    Corosync &e = *QuorumEngineOf(handle);
    std::vector<uint32_t> members;
    for (uint32_t i = 0; i < n; i++) {
        auto number = e.numberOf.find(nodes[i].nodeid);
        if (number != e.numberOf.end() && nodes[i].state == VOTEQUORUM_NODESTATE_MEMBER)
            members.push_back(number->second);
    }
    Execute(e, e.view->OnQuorum(quorate != 0, members, NowMs()));
}

void OnProbe(Corosync &e)
{
    ProbeAnswer answer;
    if (!e.probe.Take(&answer))
        return;
    const votequorum_info &info = answer.info;
    e.lastAnswerMs = NowMs();
    VotesInfo v;
    v.quorate = (info.flags & VOTEQUORUM_INFO_QUORATE) != 0;
    v.tokenAt = answer.tokenAt;
    v.votes = info.total_votes;
    v.expected = std::max(info.highest_expected, info.node_expected_votes);
    v.quorum = info.quorum;
    if (info.flags & VOTEQUORUM_INFO_QDEVICE_REGISTERED) {
        DeviceInfo d;
        d.name.assign(info.qdevice_name, strnlen(info.qdevice_name, sizeof info.qdevice_name));
        d.votes = info.qdevice_votes;
        d.alive = (info.flags & VOTEQUORUM_INFO_QDEVICE_ALIVE) != 0;
        d.voting = (info.flags & VOTEQUORUM_INFO_QDEVICE_CAST_VOTE) != 0;
        v.device = d;
    }
    Execute(e, e.view->OnVotes(v, e.lastAnswerMs));
}

void OnTimerFd(Corosync &e, int kind)
{
    uint64_t expirations = 0;
    if (read(e.timers[kind], &expirations, sizeof expirations) != sizeof expirations)
        return;
    Execute(e, e.view->OnTimer(static_cast<TimerKind>(kind), NowMs()));
}

// Node numbers come from the configuration: corosync's node list must name
// the same nodes, and this host must be corosync's local node.
// A value of corosync's configuration, whatever type it was kept as; nullopt: not set.
std::optional<CmapValue> CmapGet(cmap_handle_t cmap, const char *key)
{
    size_t size = 0;
    cmap_value_types_t type{};
    if (cmap_get(cmap, key, nullptr, &size, &type) != CS_OK)
        return std::nullopt;
    // A text of any length: cut short, it would read as another number.
    std::string raw(std::max<size_t>(size, sizeof(uint64_t)), '\0');
    size = raw.size();
    if (cmap_get(cmap, key, raw.data(), &size, &type) != CS_OK)
        return std::nullopt;
    CmapValue v;
    auto as = [&](auto x) {
        memcpy(&x, raw.data(), sizeof x);
        if constexpr (std::is_signed_v<decltype(x)>) {
            v.kind = CmapValue::Kind::kSigned;
            v.signedValue = x;
        } else {
            v.kind = CmapValue::Kind::kUnsigned;
            v.unsignedValue = x;
        }
        return v;
    };
    switch (type) {
    case CMAP_VALUETYPE_UINT8: return as(uint8_t{});
    case CMAP_VALUETYPE_UINT16: return as(uint16_t{});
    case CMAP_VALUETYPE_UINT32: return as(uint32_t{});
    case CMAP_VALUETYPE_UINT64: return as(uint64_t{});
    case CMAP_VALUETYPE_INT8: return as(int8_t{});
    case CMAP_VALUETYPE_INT16: return as(int16_t{});
    case CMAP_VALUETYPE_INT32: return as(int32_t{});
    case CMAP_VALUETYPE_INT64: return as(int64_t{});
    case CMAP_VALUETYPE_STRING:
        v.kind = CmapValue::Kind::kText;
        v.text.assign(raw.c_str(), strnlen(raw.c_str(), size));
        return v;
    default: return v;
    }
}

// Sets *value to the key's number, or to fallback when the key is not set.
// False, with the reason logged, for a value that is no number from min to max.
bool CmapSetting(cmap_handle_t cmap, const std::string &key, uint64_t fallback, uint64_t min,
                 uint64_t max, uint64_t *value)
{
    const std::optional<CmapValue> v = CmapGet(cmap, key.c_str());
    *value = fallback;
    if (!v)
        return true;
    std::string why;
    const std::optional<uint64_t> n = CmapNumberIn(key, *v, min, max, &why);
    if (!n) {
        LogError("%s", why.c_str());
        return false;
    }
    *value = *n;
    return true;
}

bool CmapFlag(cmap_handle_t cmap, const char *key, bool *flag)
{
    uint64_t v = 0;
    const bool ok = CmapSetting(cmap, key, 0, 0, 1, &v);
    *flag = v != 0;
    return ok;
}

// Votequorum's options that let a side be quorate that the votes alone would
// not make so, and a quorum device's timing. False: the daemon must not run.
bool ReadQuorumConfig(Corosync &e, cmap_handle_t cmap)
{
    QuorumRules &r = e.rules;
    bool lastMan = false, downscale = false;
    bool ok = CmapFlag(cmap, "quorum.auto_tie_breaker", &r.autoTieBreaker);
    ok = CmapFlag(cmap, "quorum.last_man_standing", &lastMan) && ok;
    ok = CmapFlag(cmap, "quorum.allow_downscale", &downscale) && ok;
    ok = CmapFlag(cmap, "quorum.two_node", &r.twoNode) && ok;
    r.expectedShrinks = lastMan || downscale;
    char *model = nullptr;
    const bool device = cmap_get_string(cmap, "quorum.device.model", &model) == CS_OK && model != nullptr &&
                        *model != '\0';
    free(model);
    if (device) {
        uint64_t timeout = 0;
        ok = CmapFlag(cmap, "quorum.device.master_wins", &r.masterWins) && ok;
        ok = CmapSetting(cmap, "quorum.device.timeout", kDeviceTimeoutMs, 1, kMaxDeviceTimeoutMs, &timeout) && ok;
        e.deviceTimeoutMs = static_cast<uint32_t>(timeout);
    }
    if (!ok)
        return false;
    if (r.twoNode && !device && !e.cluster->allowTwoNode) {
        LogError("corosync's quorum section sets two_node without a quorum device: after a split both "
                 "nodes stay quorate and one member number could be held on both. Configure a quorum "
                 "device (quorum.device), or, only where something else fences the other node, start "
                 "vorcmd with --allow-two-node-without-device");
        return false;
    }
    if (r.twoNode && !device)
        LogWarning("corosync: two_node without a quorum device, allowed by --allow-two-node-without-device: "
                   "after a split both nodes stay quorate; only fencing keeps one member number from being "
                   "held on both");
    return true;
}

bool ReadCmap(Corosync &e, std::vector<uint32_t> *votes)
{
    const ClusterConfig &config = e.cluster->config;
    cmap_handle_t cmap = 0;
    cs_error_t err = cmap_initialize(&cmap);
    if (err != CS_OK) {
        LogError("cannot reach corosync (is it running on this node?): %s", CsError(err));
        return false;
    }
    votes->assign(config.nodeNames.size(), 1);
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
        const uint32_t number = static_cast<uint32_t>(at - config.nodeNames.begin());
        e.numberOf[nodeid] = number;
        uint64_t v = 1;
        ok = CmapSetting(cmap, key + "quorum_votes", 1, 1, kMaxNodeVotes, &v) && ok;
        (*votes)[number] = static_cast<uint32_t>(v);
    }
    uint32_t value = 0;
    if (cmap_get_uint32(cmap, "runtime.config.totem.token", &value) == CS_OK && value > 0)
        e.tokenMs = value;
    if (cmap_get_uint32(cmap, "runtime.config.totem.consensus", &value) == CS_OK && value > 0)
        e.consensusMs = value;
    ok = ReadQuorumConfig(e, cmap) && ok;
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
    e.batching = true;
    cs_error_t err = votequorum_dispatch(e.vq, CS_DISPATCH_ALL);
    if (err == CS_OK || err == CS_ERR_TRY_AGAIN)
        err = cpg_dispatch(e.cpg, CS_DISPATCH_ALL);
    struct epoll_event ready[8];
    // The loop's descriptor said something is ready; look at what, without waiting.
    int n = epoll_wait(e.epoll, ready, 8, 0);
    for (int i = 0; i < n && !e.lost; i++) {
        const int fd = ready[i].data.fd;
        if (fd == e.probe.fd())
            OnProbe(e);
        else if (fd == e.retry) {
            uint64_t x;
            (void)!read(e.retry, &x, sizeof x);
            Drain(e);
        } else {
            for (int k = 0; k < kTimerKinds; k++)
                if (fd == e.timers[k])
                    OnTimerFd(e, k);
        }
    }
    e.batching = false;
    Effects batch;
    batch.Append(std::move(e.batch));
    e.batch = Effects();
    CollapseBatch(batch.events, e.cluster->config.myNode);
    CarryEffects(*e.cluster, batch);
    if (err != CS_OK && err != CS_ERR_TRY_AGAIN) {
        LogError("lost the connection to corosync: %s; a node monitor that cannot see the "
                 "cluster stops",
                 CsError(err));
        return false;
    }
    if (e.lost && !e.otherVersion)
        LogError("lost the daemons' group in corosync; stopping");
    return !e.lost;
}

void Release(Corosync &e)
{
    e.probe.Stop();
    // A corosync that does not answer would hold up the stop: the handles go
    // with the process, and corosync sees its connections close.
    const bool answering = !e.view || e.view->Status().engineAnswering;
    if (e.cpg != 0 && answering)
        cpg_finalize(e.cpg);
    if (e.vq != 0 && answering)
        votequorum_finalize(e.vq);
    for (int fd : e.timers)
        if (fd >= 0)
            close(fd);
    if (e.retry >= 0)
        close(e.retry);
    if (e.epoll >= 0)
        close(e.epoll);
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
    std::vector<uint32_t> votes;
    if (!ReadCmap(*e, &votes))
        return nullptr;
    e->transferMs = cluster.transferMs != 0 ? cluster.transferMs : e->tokenMs + e->consensusMs;
    auto fail = [&] {
        Release(*e);
        return nullptr;
    };
    cpg_model_v1_data_t model{};
    model.model = CPG_MODEL_V1;
    model.cpg_deliver_fn = OnDeliver;
    model.cpg_confchg_fn = OnConfchg;
    model.cpg_totem_confchg_fn = OnTotem;
    model.flags = CPG_MODEL_V1_DELIVER_INITIAL_TOTEM_CONF;
    cs_error_t err = cpg_model_initialize(&e->cpg, CPG_MODEL_V1,
                                          reinterpret_cast<cpg_model_data_t *>(&model), e.get());
    if (err != CS_OK) {
        e->cpg = 0;
        LogError("cannot reach corosync's process groups (is corosync running?): %s", CsError(err));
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
    ViewSettings settings;
    settings.me = cluster.config.myNode;
    settings.pid = static_cast<uint32_t>(getpid());
    settings.graceMs = cluster.graceMs;
    settings.transferMs = e->transferMs;
    settings.stallMs = e->tokenMs;
    settings.detectionMs = e->tokenMs + e->consensusMs;
    settings.rules = e->rules;
    // The device's heartbeat is 0.8 of its timeout: two of them and a poll.
    settings.deviceHoldMs = 2 * e->deviceTimeoutMs;
    settings.proof = ChooseProofTiming(e->tokenMs, e->consensusMs, cluster.graceMs);
    settings.votes = votes;
    e->view = std::make_unique<View>(cluster.state, settings);
    if (settings.proof.deadlineMs < settings.detectionMs + 2 * settings.proof.periodMs)
        LogWarning("corosync: with a grace of %u ms the deadline for the proof that corosync delivers (%u ms) "
                   "is shorter than the pause a node lost elsewhere makes (token %u + consensus %u): such a "
                   "loss suspends this node's members for a moment; a grace of at least %u ms avoids it",
                   cluster.graceMs, settings.proof.deadlineMs, e->tokenMs, e->consensusMs,
                   6 * settings.proof.periodMs);
    LogDebug("corosync: a heartbeat every %u ms; this node's members stand down %u ms after the last of its "
             "messages that came back went out, %u ms before the others could act (token %u + consensus %u "
             "+ grace %u)",
             settings.proof.periodMs, settings.proof.deadlineMs, settings.proof.marginMs, e->tokenMs,
             e->consensusMs, cluster.graceMs);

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
        (err = votequorum_fd_get(e->vq, &e->vqFd)) != CS_OK ||
        (err = cpg_fd_get(e->cpg, &e->cpgFd)) != CS_OK) {
        LogError("cannot follow corosync's quorum: %s", CsError(err));
        return fail();
    }
    for (int &fd : e->timers)
        fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    e->retry = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    e->epoll = epoll_create1(EPOLL_CLOEXEC);
    const uint32_t period = std::max<uint32_t>(e->tokenMs / kProbesPerStall, 20);
    if (e->retry < 0 || e->epoll < 0 || std::count(e->timers.begin(), e->timers.end(), -1) > 0 ||
        !e->probe.Start(period)) {
        LogError("cannot set up the engine's timers: %s", strerror(errno));
        return fail();
    }
    std::vector<int> watched = {e->cpgFd, e->vqFd, e->retry, e->probe.fd()};
    watched.insert(watched.end(), e->timers.begin(), e->timers.end());
    for (int fd : watched) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(e->epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            LogError("cannot watch corosync's descriptors: %s", strerror(errno));
            return fail();
        }
    }
    std::string name = "vorcmd-" + cluster.config.clusterName;
    if (name.size() >= CPG_MAX_NAME_LENGTH) {
        LogError("the cluster name is too long for a corosync group name");
        return fail();
    }
    memcpy(e->group.value, name.data(), name.size());
    e->group.length = static_cast<uint32_t>(name.size());
    // Start-up may wait: nothing is served yet.
    while ((err = cpg_join(e->cpg, &e->group)) == CS_ERR_TRY_AGAIN)
        poll(nullptr, 0, 10);
    if (err != CS_OK) {
        LogError("cannot join the corosync group %s: %s", name.c_str(), CsError(err));
        return fail();
    }
    // Start-up ends once this node holds the cluster's state.
    const int64_t deadline = NowMs() + kStartTimeoutMs;
    while (!e->view->Ready()) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            LogError("corosync: this daemon did not enter the group within %d s",
                     kStartTimeoutMs / 1000);
            return fail();
        }
        struct pollfd pfd = {e->epoll, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            LogError("poll: %s", strerror(errno));
            return fail();
        }
        if (!Dispatch(*e))
            return fail();
    }
    e->serving = true;
    Corosync *engine = e.release();
    cluster.backend.name = "corosync";
    cluster.backend.fd = engine->epoll;
    cluster.backend.submit = [engine](const Operation &op) {
        if (engine->lost)
            return false;
        Message m;
        m.kind = MsgKind::kOp;
        m.node = engine->cluster->config.myNode;
        m.op = op;
        m.op.seq = ++engine->opSeq;
        Enqueue(*engine, Encode(m), op.request);
        Drain(*engine);
        return !engine->lost;
    };
    cluster.backend.dispatch = [engine] { return Dispatch(*engine); };
    cluster.backend.ready = [engine] { return engine->view->Ready(); };
    cluster.backend.active = [engine] { return engine->view->Active(); };
    // From what the daemon knows: no call to corosync.
    cluster.backend.status = [engine] {
        const ViewStatus v = engine->view->Status();
        BackendStatus s;
        s.ring = RingText(v.ring);
        s.epoch = RingText(v.epoch);
        s.quorum.quorate = v.quorate;
        if (v.votes) {
            s.quorum.votes = v.votes->votes;
            s.quorum.expected = v.votes->expected;
            s.quorum.quorum = v.votes->quorum;
            if (v.votes->device)
                s.quorum.device = QuorumInfo::Device{v.votes->device->name, v.votes->device->votes,
                                                     v.votes->device->alive, v.votes->device->voting};
        }
        s.engineAnswering = v.engineAnswering;
        s.votesAgeMs = v.lastAnswerMs >= 0 ? NowMs() - v.lastAnswerMs : -1;
        s.transfer = v.transfer;
        return s;
    };
    LogInfo("corosync: joined group %s as node id %u, speaking version %u of the daemons' messages; "
            "%zu nodes up",
            name.c_str(), nodeid, unsigned{kWireVersion}, cluster.state.up.size());
    return engine;
}

void StopCorosync(Corosync *engine)
{
    if (engine == nullptr)
        return;
    engine->cluster->backend = Backend();
    Release(*engine);
    delete engine;
}
