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
#include <fstream>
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

#include "tools/common/clock.h"
#include "tools/vorcmd/cmap_number.h"
#include "tools/vorcmd/driver.h"
#include "tools/vorcmd/history.h"
#include "tools/vorcmd/log.h"
#include "tools/vorcmd/seal.h"
#include "tools/vorcmd/view.h"
#include "tools/vorcmd/wire.h"

namespace {

// How long start-up waits for this daemon's entry into the group and the
// cluster's state; the transfer itself is bounded, this guards the engine.
constexpr int kStartTimeoutMs = 30000;
constexpr uint32_t kDeviceTimeoutMs = 10000;  // quorum.device.timeout's default
constexpr uint32_t kMaxDeviceTimeoutMs = 3600000;
// A node's votes: far beyond any cluster's, and the sum of 64 nodes' stays in 32 bits.
constexpr uint32_t kMaxNodeVotes = 65535;
// The probe asks this often within the engine's stall bound.
constexpr uint32_t kProbesPerStall = 4;

const char *CsError(cs_error_t e)
{
    static char text[96];
    snprintf(text, sizeof text, "%s (corosync's error %d)", cs_strerror(e), static_cast<int>(e));
    return text;
}

// Votequorum's flags by the names corosync-quorumtool gives them.
std::vector<std::string> FlagNames(uint32_t flags)
{
    static const std::pair<uint32_t, const char *> names[] = {
        {VOTEQUORUM_INFO_QUORATE, "Quorate"},
        {VOTEQUORUM_INFO_TWONODE, "2Node"},
        {VOTEQUORUM_INFO_WAIT_FOR_ALL, "WaitForAll"},
        {VOTEQUORUM_INFO_LAST_MAN_STANDING, "LastManStanding"},
        {VOTEQUORUM_INFO_AUTO_TIE_BREAKER, "AutoTieBreaker"},
        {VOTEQUORUM_INFO_ALLOW_DOWNSCALE, "AllowDownscale"},
        {VOTEQUORUM_INFO_QDEVICE_REGISTERED, "Qdevice"},
        {VOTEQUORUM_INFO_QDEVICE_ALIVE, "QdeviceAlive"},
        {VOTEQUORUM_INFO_QDEVICE_CAST_VOTE, "QdeviceCastVote"},
        {VOTEQUORUM_INFO_QDEVICE_MASTER_WINS, "QdeviceMasterWins"},
    };
    std::vector<std::string> out;
    for (const auto &[bit, name] : names)
        if (flags & bit)
            out.push_back(name);
    return out;
}

// Asks votequorum how the votes stand, on a thread of its own: the call
// waits for corosync, which the loop must never do. Each answer is posted
// through an eventfd; no answer for the stall bound is a stalled engine.
// (Corosync's statistics are no use here: cmap holds its answers back while
// a sync runs, votequorum does not.)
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
    bool Take(votequorum_info *info)
    {
        uint64_t n = 0;
        if (read(fd_, &n, sizeof n) != sizeof n)
            return false;
        std::lock_guard<std::mutex> lock(mu_);
        if (!answered_)
            return false;
        *info = latest_;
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
        std::unique_lock<std::mutex> lock(mu_);
        while (connected && !stop_) {
            lock.unlock();
            votequorum_info info{};
            const cs_error_t err = votequorum_getinfo(handle, 0, &info);
            lock.lock();
            if (err == CS_OK) {
                latest_ = info;
                answered_ = true;
                const uint64_t one = 1;
                (void)!write(fd_, &one, sizeof one);
            }
            cv_.wait_for(lock, std::chrono::milliseconds(periodMs_), [this] { return stop_; });
        }
        lock.unlock();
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
    votequorum_info latest_{};
};

}  // namespace

// Corosync's process group as the driver's engine: its multicast, and the
// monotonic clock.
class CpgEngine : public Engine {
public:
    explicit CpgEngine(const cpg_handle_t &cpg) : cpg_(cpg) {}
    Send Multicast(const Bytes &bytes) override
    {
        struct iovec iov = {const_cast<uint8_t *>(bytes.data()), bytes.size()};
        const cs_error_t err = cpg_mcast_joined(cpg_, CPG_TYPE_AGREED, &iov, 1);
        if (err == CS_OK)
            return Send::kOk;
        if (err == CS_ERR_TRY_AGAIN)
            return Send::kTryAgain;
        LogError("corosync: cannot multicast: %s", CsError(err));
        return Send::kFailed;
    }
    int64_t Now() override { return MonotonicMs(); }

private:
    const cpg_handle_t &cpg_;
};

struct Corosync {
    Cluster *cluster = nullptr;
    cpg_handle_t cpg = 0;
    CpgEngine engine{cpg};
    std::unique_ptr<Driver> driver;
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
    uint32_t tokenMs = kCorosyncTokenMs, consensusMs = kCorosyncConsensusMs, transferMs = 0;
    QuorumRules rules;
    uint32_t deviceTimeoutMs = 0;  // 0: no quorum device
    bool serving = false;       // start-up is over
    bool otherVersion = false;  // start-up heard a daemon of another version
    std::map<uint8_t, LogLimit> limits;  // of what peers and strangers cause, by kind
    std::string cause;  // the last line said of what the effects carried next come from
    // What the status and the history tell beside the view.
    uint32_t flags = 0;                  // votequorum's, at the probe's last answer
    std::optional<DeviceInfo> device;    // the quorum device at the probe's last answer
    bool probed = false;
    std::set<uint32_t> engineNodes;      // corosync's members, by votequorum's last word
    bool engineQuorate = false;
    bool transferRuns = false;
    int64_t transferSince = 0;
    std::set<uint32_t> up, unreachable;  // the state's, as last seen here
};

namespace {

// A node as people read it: its number, its name and corosync's node id.
std::string NodeLabel(const Corosync &e, uint32_t node)
{
    std::string label = "node " + std::to_string(node);
    if (node < e.cluster->config.nodeNames.size())
        label += " (" + e.cluster->config.nodeNames[node];
    for (const auto &[id, number] : e.numberOf)
        if (number == node)
            label += ", nodeid " + std::to_string(id);
    return label + ")";
}

void Record(Corosync &e, HistoryKind kind, std::string what, std::string cause = {})
{
    HistoryEntry h;
    h.kind = kind;
    h.what = std::move(what);
    h.cause = std::move(cause);
    e.cluster->history.Add(std::move(h));
}

// What changed since the last look that the view does not say as such:
// nodes that came or went (and why, as far as corosync tells), and state
// transfers with their time.
void NoteChanges(Corosync &e)
{
    const State &st = e.cluster->state;
    for (uint32_t n = 0; n < e.cluster->config.nodeNames.size(); n++) {
        const bool was = e.up.count(n) && !e.unreachable.count(n), is = st.up.count(n) && !st.unreachable.count(n);
        if (was == is)
            continue;
        std::string why = is                        ? "its daemon is in the view"
                          : st.unreachable.count(n) ? "its daemon is silent: left out of a state transfer"
                          : e.engineNodes.count(n)  ? "its daemon is not running"
                                                    : "corosync lost the node";
        Record(e, HistoryKind::kNode, NodeLabel(e, n) + (is ? " up" : " down"), why);
    }
    e.up = st.up;
    e.unreachable = st.unreachable;
    const bool runs = e.driver->view().Status().transfer;
    if (runs && !e.transferRuns) {
        e.transferSince = MonotonicMs();
        Record(e, HistoryKind::kTransfer, "state transfer started");
    } else if (!runs && e.transferRuns) {
        const int64_t ms = MonotonicMs() - e.transferSince;
        Counters &c = e.cluster->counters;
        c.transfers++;
        c.transferMs += static_cast<uint64_t>(ms);
        c.lastTransferMs = ms;
        Record(e, HistoryKind::kTransfer, "state transfer done in " + std::to_string(ms) + " ms");
    }
    e.transferRuns = runs;
}

void Log(Corosync &e, const LogLine &line)
{
    const std::string &text = line.text;
    if (line.level <= LogLine::kInfo && line.limit == 0)
        e.cause = text.rfind("corosync: ", 0) == 0 ? text.substr(10) : text;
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
        const int64_t left = std::max<int64_t>(at - MonotonicMs(), 0);
        when.it_value.tv_sec = left / 1000;
        when.it_value.tv_nsec = (left % 1000) * 1000000 + (left == 0 ? 1 : 0);
    }
    timerfd_settime(fd, 0, &when, nullptr);
}

void Execute(Corosync &e, ViewOutput out)
{
    e.driver->Execute(std::move(out));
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
        e.driver->Lose();
        return;
    }
    const std::map<uint32_t, uint32_t> daemons = e.driver->view().Status().daemons;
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
    const bool own = nodeid == e.localNodeId && pid == static_cast<uint32_t>(getpid());
    e.driver->Deliver({number->second, pid}, own, static_cast<const uint8_t *>(msg), size);
}

// The daemons corosync lists, as node numbers; those of nodes this cluster
// does not have are left out.
std::vector<Address> Addresses(Corosync &e, const cpg_address *a, size_t n)
{
    std::vector<Address> out;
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
        out.push_back({{number->second, a[i].pid}, r});
    }
    return out;
}

void OnConfchg(cpg_handle_t handle, const cpg_name *, const cpg_address *members, size_t nMembers,
               const cpg_address *left, size_t nLeft, const cpg_address *joined, size_t nJoined)
{
    Corosync &e = *EngineOf(handle);
    GroupChange c;
    for (const Address &a : Addresses(e, members, nMembers))
        c.members.push_back(a.daemon);
    c.left = Addresses(e, left, nLeft);
    c.joined = Addresses(e, joined, nJoined);
    Execute(e, e.driver->view().OnGroupChange(c, MonotonicMs()));
}

void OnTotem(cpg_handle_t handle, cpg_ring_id ring, uint32_t n, const uint32_t *nodes_)
{
    Corosync &e = *EngineOf(handle);
    if (LogVerbose()) {
        std::string list;
        for (uint32_t i = 0; i < n; i++) {
            if (i > 0)
                list += ',';
            list += std::to_string(nodes_[i]);
        }
        LogDebug("corosync: totem ring %s with node ids %s", RingText({ring.seq, ring.nodeid}).c_str(),
                 list.c_str());
    }
    std::vector<uint32_t> numbers;
    std::string nodes;
    for (uint32_t i = 0; i < n; i++) {
        auto number = e.numberOf.find(nodes_[i]);
        if (number != e.numberOf.end())
            numbers.push_back(number->second);
        nodes += (i > 0 ? ", " : "") + (number != e.numberOf.end() ? NodeLabel(e, number->second)
                                                                   : "nodeid " + std::to_string(nodes_[i]));
    }
    Record(e, HistoryKind::kRing, "ring " + RingText({ring.seq, ring.nodeid}) + ": " + (n == 0 ? "no nodes" : nodes));
    Execute(e, e.driver->view().OnRing({ring.seq, ring.nodeid}, numbers, MonotonicMs()));
}

void OnVqNodelist(votequorum_handle_t handle, uint64_t, votequorum_ring_id_t ring, uint32_t,
                  uint32_t[])
{
    Corosync &e = *QuorumEngineOf(handle);
    Execute(e, e.driver->view().OnQuorumRing({ring.seq, ring.nodeid}, MonotonicMs()));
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
    e.engineNodes = std::set<uint32_t>(members.begin(), members.end());
    if ((quorate != 0) != e.engineQuorate)
        Record(e, HistoryKind::kQuorum, quorate ? "votequorum: this partition is quorate" : "votequorum: this partition lost quorum",
               std::to_string(members.size()) + (members.size() == 1 ? " node" : " nodes") + " in corosync's membership");
    e.engineQuorate = quorate != 0;
    Execute(e, e.driver->view().OnQuorum(quorate != 0, members, MonotonicMs()));
}

// A quorum device that came, went, or changed how it votes for this node:
// logged and kept, at info when it helps this partition, else as a warning.
void NoteDevice(Corosync &e, const std::optional<DeviceInfo> &now)
{
    const std::optional<DeviceInfo> &was = e.device;
    if (e.probed && was == now)
        return;
    std::string what;
    bool good = true;
    if (!now) {
        if (!was)
            return;  // none at the first answer: nothing to say
        what = "quorum device " + was->name + " is no longer registered with votequorum";
        good = false;
    } else {
        const std::string votes = std::to_string(now->votes) + (now->votes == 1 ? " vote" : " votes");
        good = now->voting;
        what = "quorum device " + now->name + " (" + votes + "): " +
               (now->voting  ? "its vote is cast for this partition"
                : now->alive ? "its vote is not cast for this partition (corosync-qnetd unreachable, or it votes for another)"
                             : "its daemon on this node is not running");
    }
    if (good)
        LogInfo("corosync: %s", what.c_str());
    else
        LogWarning("corosync: %s", what.c_str());
    Record(e, HistoryKind::kDevice, what);
}

void OnProbe(Corosync &e)
{
    votequorum_info info{};
    if (!e.probe.Take(&info))
        return;
    const int64_t answeredAt = MonotonicMs();
    VotesInfo v;
    v.quorate = (info.flags & VOTEQUORUM_INFO_QUORATE) != 0;
    v.votes = info.total_votes;
    v.expected = std::max(info.highest_expected, info.node_expected_votes);
    v.quorum = info.quorum;
    e.flags = info.flags;
    if (info.flags & VOTEQUORUM_INFO_QDEVICE_REGISTERED) {
        DeviceInfo d;
        d.name.assign(info.qdevice_name, strnlen(info.qdevice_name, sizeof info.qdevice_name));
        d.votes = info.qdevice_votes;
        d.alive = (info.flags & VOTEQUORUM_INFO_QDEVICE_ALIVE) != 0;
        d.voting = (info.flags & VOTEQUORUM_INFO_QDEVICE_CAST_VOTE) != 0;
        v.device = d;
    }
    NoteDevice(e, v.device);
    e.device = v.device;
    e.probed = true;
    Execute(e, e.driver->view().OnVotes(v, answeredAt));
}

void OnTimerFd(Corosync &e, int kind)
{
    uint64_t expirations = 0;
    if (read(e.timers[kind], &expirations, sizeof expirations) != sizeof expirations)
        return;
    Execute(e, e.driver->view().OnTimer(static_cast<TimerKind>(kind), MonotonicMs()));
}

// Where corosync's configuration is read: its cmap while it runs, or, for a
// check while it does not, its configuration file, by the same keys.
class CorosyncKeys {
public:
    virtual ~CorosyncKeys() = default;
    // A value as corosync keeps it, whatever its type; nullopt: not set.
    virtual std::optional<CmapValue> Value(const std::string &key) = 0;
    virtual std::optional<std::string> Text(const std::string &key) = 0;
    // A number for what the daemon itself reads (a node id, the token):
    // an integer, or a text of digits alone.
    std::optional<uint64_t> Number(const std::string &key)
    {
        const std::optional<CmapValue> v = Value(key);
        std::string why;
        return v ? CmapNumberIn(key, *v, 0, UINT64_MAX, &why) : std::nullopt;
    }
};

class CmapKeys : public CorosyncKeys {
public:
    explicit CmapKeys(cmap_handle_t cmap) : cmap_(cmap) {}
    std::optional<CmapValue> Value(const std::string &key) override
    {
        size_t size = 0;
        cmap_value_types_t type{};
        if (cmap_get(cmap_, key.c_str(), nullptr, &size, &type) != CS_OK)
            return std::nullopt;
        // A text of any length: cut short, it would read as another number.
        std::string raw(std::max<size_t>(size, sizeof(uint64_t)), '\0');
        size = raw.size();
        if (cmap_get(cmap_, key.c_str(), raw.data(), &size, &type) != CS_OK)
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
    std::optional<std::string> Text(const std::string &key) override
    {
        char *value = nullptr;
        if (cmap_get_string(cmap_, key.c_str(), &value) != CS_OK || value == nullptr)
            return std::nullopt;
        std::string text = value;
        free(value);
        return text;
    }

private:
    cmap_handle_t cmap_;
};

// corosync.conf as cmap would hold it: "section.key" for each value, the
// node list's entries numbered in their order (nodelist.node.N.name).
class FileKeys : public CorosyncKeys {
public:
    // False when the file cannot be read; *why says what is wrong in it.
    bool Read(const std::string &path, std::string *why)
    {
        std::ifstream in(path);
        if (!in) {
            *why = "cannot read " + path;
            return false;
        }
        std::vector<std::string> sections;
        std::map<std::string, int> counts;
        std::string line;
        for (int number = 1; std::getline(in, line); number++) {
            const size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == '#')
                continue;
            line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
            std::string prefix;
            for (const std::string &sec : sections)
                prefix += sec + ".";
            if (line.size() > 1 && line.back() == '{') {
                std::string name = line.substr(0, line.find_first_of(" \t{"));
                if (prefix == "nodelist." && name == "node")
                    name += "." + std::to_string(counts[prefix + name]++);
                sections.push_back(name);
            } else if (line == "}") {
                if (sections.empty()) {
                    *why = path + ", line " + std::to_string(number) + ": a } that closes nothing";
                    return false;
                }
                sections.pop_back();
            } else if (size_t colon = line.find(':'); colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                keys_[prefix + line.substr(0, colon)] = value;
            }
        }
        if (!sections.empty()) {
            *why = path + ": section " + sections.back() + " is not closed";
            return false;
        }
        return true;
    }
    std::optional<CmapValue> Value(const std::string &key) override
    {
        auto it = keys_.find(key);
        if (it == keys_.end())
            return std::nullopt;
        CmapValue v;
        // What corosync reads as a yes or no.
        if (it->second == "yes" || it->second == "on" || it->second == "no" || it->second == "off") {
            v.kind = CmapValue::Kind::kUnsigned;
            v.unsignedValue = it->second == "yes" || it->second == "on";
            return v;
        }
        v.kind = CmapValue::Kind::kText;
        v.text = it->second;
        return v;
    }
    std::optional<std::string> Text(const std::string &key) override
    {
        auto it = keys_.find(key);
        return it != keys_.end() ? std::optional<std::string>(it->second) : std::nullopt;
    }

private:
    std::map<std::string, std::string> keys_;
};

// Sets *value to the key's number, or to fallback when the key is not set.
// False, with the reason logged, for a value that is no number from min to max.
bool Setting(CorosyncKeys &keys, const std::string &key, uint64_t fallback, uint64_t min, uint64_t max,
             uint64_t *value)
{
    const std::optional<CmapValue> v = keys.Value(key);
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

bool Flag(CorosyncKeys &keys, const std::string &key, bool *flag)
{
    uint64_t v = 0;
    const bool ok = Setting(keys, key, 0, 0, 1, &v);
    *flag = v != 0;
    return ok;
}

// The node number of the node whose half wins a tie, by corosync's
// auto_tie_breaker_node: the lowest or the highest node id, or the first of
// a list of them; none for what names no node of the cluster.
std::optional<uint32_t> TieBreaker(const Corosync &e, const std::string &how)
{
    if (e.numberOf.empty())
        return std::nullopt;
    if (how == "lowest")
        return e.numberOf.begin()->second;
    if (how == "highest")
        return e.numberOf.rbegin()->second;
    char *end = nullptr;
    const unsigned long id = strtoul(how.c_str(), &end, 10);
    auto it = end != how.c_str() ? e.numberOf.find(static_cast<uint32_t>(id)) : e.numberOf.end();
    if (it == e.numberOf.end())
        return std::nullopt;
    return it->second;
}

// Votequorum's options that let a side be quorate that the votes alone would
// not make so, and a quorum device's timing. False: the daemon must not run.
bool ReadQuorumConfig(Corosync &e, CorosyncKeys &keys)
{
    QuorumRules &r = e.rules;
    bool lastMan = false, downscale = false;
    bool ok = Flag(keys, "quorum.auto_tie_breaker", &r.autoTieBreaker);
    ok = Flag(keys, "quorum.last_man_standing", &lastMan) && ok;
    ok = Flag(keys, "quorum.allow_downscale", &downscale) && ok;
    ok = Flag(keys, "quorum.two_node", &r.twoNode) && ok;
    r.expectedShrinks = lastMan || downscale;
    if (r.autoTieBreaker)
        r.tieBreaker = TieBreaker(e, keys.Text("quorum.auto_tie_breaker_node").value_or("lowest"));
    const bool device = !keys.Text("quorum.device.model").value_or("").empty();
    if (device) {
        uint64_t timeout = 0;
        ok = Flag(keys, "quorum.device.master_wins", &r.masterWins) && ok;
        ok = Setting(keys, "quorum.device.timeout", kDeviceTimeoutMs, 1, kMaxDeviceTimeoutMs, &timeout) && ok;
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

// Node numbers come from the configuration: corosync's node list must name
// the same nodes.
bool ReadNodes(Corosync &e, CorosyncKeys &keys, std::vector<uint32_t> *votes)
{
    const ClusterConfig &config = e.cluster->config;
    votes->assign(config.nodeNames.size(), 1);
    std::set<std::string> seen;
    bool ok = true;
    for (int i = 0;; i++) {
        const std::string key = "nodelist.node." + std::to_string(i) + ".";
        const std::optional<uint64_t> id = keys.Number(key + "nodeid");
        if (!id || *id > UINT32_MAX)
            break;
        const uint32_t nodeid = static_cast<uint32_t>(*id);
        const std::optional<std::string> name = keys.Text(key + "name");
        if (!name) {
            LogError("corosync's node list gives node id %u no name (nodelist.node.%d.name)", nodeid, i);
            ok = false;
            continue;
        }
        auto at = std::find(config.nodeNames.begin(), config.nodeNames.end(), *name);
        if (at == config.nodeNames.end()) {
            LogError("corosync's node list names %s (node id %u), which PublicNodeNames does not "
                     "list",
                     name->c_str(), nodeid);
            ok = false;
            continue;
        }
        seen.insert(*name);
        const uint32_t number = static_cast<uint32_t>(at - config.nodeNames.begin());
        e.numberOf[nodeid] = number;
        uint64_t v = 1;
        ok = Setting(keys, key + "quorum_votes", 1, 1, kMaxNodeVotes, &v) && ok;
        (*votes)[number] = static_cast<uint32_t>(v);
    }
    for (const std::string &n : config.nodeNames) {
        if (!seen.count(n)) {
            LogError("PublicNodeNames lists %s, which corosync's node list does not name", n.c_str());
            ok = false;
        }
    }
    return ok;
}

// This host, by HostName, must be corosync's local node.
bool IsThisHost(const Corosync &e, uint32_t nodeid)
{
    const ClusterConfig &config = e.cluster->config;
    auto mine = e.numberOf.find(nodeid);
    if (mine != e.numberOf.end() && mine->second == config.myNode)
        return true;
    LogError("this host is node %u (%s) by HostName, but corosync runs here as node id %u%s%s", config.myNode,
             config.nodeNames[config.myNode].c_str(), nodeid, mine == e.numberOf.end() ? "" : ", which is ",
             mine == e.numberOf.end() ? "" : config.nodeNames[mine->second].c_str());
    return false;
}

bool ReadCmap(Corosync &e, std::vector<uint32_t> *votes)
{
    cmap_handle_t cmap = 0;
    cs_error_t err = cmap_initialize(&cmap);
    if (err != CS_OK) {
        LogError("cannot reach corosync (is it running on this node?): %s", CsError(err));
        return false;
    }
    CmapKeys keys(cmap);
    bool ok = ReadNodes(e, keys, votes);
    if (std::optional<uint64_t> v = keys.Number("runtime.config.totem.token"); v && *v > 0 && *v <= UINT32_MAX)
        e.tokenMs = static_cast<uint32_t>(*v);
    if (std::optional<uint64_t> v = keys.Number("runtime.config.totem.consensus"); v && *v > 0 && *v <= UINT32_MAX)
        e.consensusMs = static_cast<uint32_t>(*v);
    ok = ReadQuorumConfig(e, keys) && ok;
    cmap_finalize(cmap);
    return ok;
}

bool Dispatch(Corosync &e)
{
    e.driver->BeginBatch();
    cs_error_t err = votequorum_dispatch(e.vq, CS_DISPATCH_ALL);
    if (err == CS_OK || err == CS_ERR_TRY_AGAIN)
        err = cpg_dispatch(e.cpg, CS_DISPATCH_ALL);
    struct epoll_event ready[8];
    // The loop's descriptor said something is ready; look at what, without waiting.
    int n = epoll_wait(e.epoll, ready, 8, 0);
    for (int i = 0; i < n && !e.driver->Lost(); i++) {
        const int fd = ready[i].data.fd;
        if (fd == e.probe.fd())
            OnProbe(e);
        else if (fd == e.retry) {
            uint64_t x;
            (void)!read(e.retry, &x, sizeof x);
            e.driver->Retry();
        } else {
            for (int k = 0; k < kTimerKinds; k++)
                if (fd == e.timers[k])
                    OnTimerFd(e, k);
        }
    }
    e.driver->EndBatch();
    if (err != CS_OK && err != CS_ERR_TRY_AGAIN) {
        LogError("lost the connection to corosync: %s; a node monitor that cannot see the "
                 "cluster stops",
                 CsError(err));
        return false;
    }
    if (e.driver->Lost() && !e.otherVersion)
        LogError("lost the daemons' group in corosync; stopping");
    return !e.driver->Lost();
}

void Release(Corosync &e)
{
    e.probe.Stop();
    // A corosync that does not answer would hold up the stop: the handles go
    // with the process, and corosync sees its connections close.
    const bool answering = !e.driver || e.driver->view().Status().engineAnswering;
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

namespace {

// The view's settings from corosync's timing, the grace and the device.
ViewSettings SettingsFor(const Corosync &e, std::vector<uint32_t> votes)
{
    const Cluster &cluster = *e.cluster;
    ViewSettings settings;
    settings.me = cluster.config.myNode;
    settings.pid = static_cast<uint32_t>(getpid());
    settings.graceMs = cluster.graceMs;
    settings.transferMs = e.transferMs;
    settings.stallMs = e.tokenMs;
    settings.detectionMs = e.tokenMs + e.consensusMs;
    settings.rules = e.rules;
    // The device's heartbeat is 0.8 of its timeout: two of them and a poll.
    settings.deviceHoldMs = 2 * e.deviceTimeoutMs;
    settings.proof = ChooseProofTiming(e.tokenMs, e.consensusMs, cluster.graceMs, settings.deviceHoldMs);
    settings.syncMs = SyncMs(settings.detectionMs, settings.deviceHoldMs);
    settings.votes = std::move(votes);
    // Sent before the device is armed: what it is asked, which it takes or
    // less (a device that rounds up is refused).
    if (cluster.fencing.watchdog != nullptr)
        settings.watchdogTimeoutMs = WatchdogSeconds(cluster.config.timerMarginMs) * 1000;
    settings.safetyMarginMs = cluster.fencing.safetyMarginMs;
    if (settings.proof.deadlineMs < settings.detectionMs + 2 * settings.proof.periodMs)
        LogWarning("corosync: with a grace of %u ms the deadline for the proof that corosync delivers (%u ms) "
                   "is shorter than the pause a node lost elsewhere makes (token %u + consensus %u): such a "
                   "loss suspends this node's members for a moment; a grace of at least %u ms avoids it",
                   cluster.graceMs, settings.proof.deadlineMs, e.tokenMs, e.consensusMs,
                   6 * settings.proof.periodMs);
    LogDebug("corosync: a heartbeat every %u ms; this node's members stand down %u ms after the last of its "
             "messages that came back went out, %u ms before the others could act (token %u + consensus %u "
             "+ a quorum device's hold %u + grace %u)",
             settings.proof.periodMs, settings.proof.deadlineMs, settings.proof.marginMs, e.tokenMs,
             e.consensusMs, settings.deviceHoldMs, cluster.graceMs);
    return settings;
}

// The daemons' key: without it this daemon could neither be heard nor hear.
bool ReadKey(const Cluster &cluster, Bytes *key)
{
    std::string why;
    if (ReadPeerKey(cluster.peerKeyPath, key, &why))
        return true;
    LogError("the daemons' key %s: %s. Every vorcmd of the cluster needs the same key, readable by "
             "root alone, to start on corosync: copy it from another node, or make it on the first "
             "(vorcm-cluster(7)); --peer-key names another file",
             cluster.peerKeyPath.c_str(), why.c_str());
    return false;
}

// The view, and the driver that carries out what it returns here.
void StartDriver(Corosync &e, const ViewSettings &settings, Bytes key)
{
    DriverHooks hooks;
    hooks.log = [&e](const LogLine &line) { Log(e, line); };
    hooks.carry = [&e](const Effects &fx) { CarryEffects(*e.cluster, fx, e.cause); };
    hooks.timer = [&e](TimerKind kind, int64_t at) { SetTimer(e.timers[static_cast<int>(kind)], at); };
    hooks.retry = [&e](int64_t at) { SetTimer(e.retry, at); };
    hooks.refuse = [&e](uint64_t request) {
        RefuseWaiting(*e.cluster, request, kStatusNoQuorum, "this node's corosync takes no operation");
    };
    hooks.stepped = [&e] { NoteChanges(e); };
    hooks.otherVersion = [&e](Daemon from, uint16_t version) { OtherVersion(e, from.node, from.pid, version); };
    Sealer sealer(std::move(key), settings.pid, FirstSealSeq());
    e.driver = std::make_unique<Driver>(e.cluster->state, settings, e.engine, e.transferMs, std::move(sealer),
                                        std::move(hooks));
}

// This daemon's handle on corosync's process groups, on this host's node.
bool ConnectGroups(Corosync &e)
{
    cpg_model_v1_data_t model{};
    model.model = CPG_MODEL_V1;
    model.cpg_deliver_fn = OnDeliver;
    model.cpg_confchg_fn = OnConfchg;
    model.cpg_totem_confchg_fn = OnTotem;
    model.flags = CPG_MODEL_V1_DELIVER_INITIAL_TOTEM_CONF;
    cs_error_t err =
        cpg_model_initialize(&e.cpg, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t *>(&model), &e);
    if (err != CS_OK) {
        e.cpg = 0;
        LogError("cannot reach corosync's process groups (is corosync running?): %s", CsError(err));
        return false;
    }
    unsigned int nodeid = 0;
    if ((err = cpg_local_get(e.cpg, &nodeid)) != CS_OK) {
        LogError("corosync does not tell this node's id: %s", CsError(err));
        return false;
    }
    e.localNodeId = nodeid;
    return IsThisHost(e, nodeid);
}

bool FollowQuorum(Corosync &e)
{
    votequorum_callbacks_t vqCallbacks{};
    vqCallbacks.votequorum_quorum_notify_fn = OnVqQuorum;
    vqCallbacks.votequorum_nodelist_notify_fn = OnVqNodelist;
    cs_error_t err = votequorum_initialize(&e.vq, &vqCallbacks);
    if (err != CS_OK) {
        e.vq = 0;
        LogError("cannot reach corosync's quorum service (is votequorum its quorum provider?): %s",
                 CsError(err));
        return false;
    }
    votequorum_context_set(e.vq, &e);
    if ((err = votequorum_trackstart(e.vq, 0, CS_TRACK_CURRENT | CS_TRACK_CHANGES)) != CS_OK ||
        (err = votequorum_fd_get(e.vq, &e.vqFd)) != CS_OK || (err = cpg_fd_get(e.cpg, &e.cpgFd)) != CS_OK) {
        LogError("cannot follow corosync's quorum: %s", CsError(err));
        return false;
    }
    return true;
}

// The timers and the probe, and one descriptor the loop watches for all.
bool WatchDescriptors(Corosync &e)
{
    for (int &fd : e.timers)
        fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    e.retry = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    e.epoll = epoll_create1(EPOLL_CLOEXEC);
    const uint32_t period = std::max<uint32_t>(e.tokenMs / kProbesPerStall, 20);
    if (e.retry < 0 || e.epoll < 0 || std::count(e.timers.begin(), e.timers.end(), -1) > 0 ||
        !e.probe.Start(period)) {
        LogError("cannot set up the engine's timers: %s", strerror(errno));
        return false;
    }
    std::vector<int> watched = {e.cpgFd, e.vqFd, e.retry, e.probe.fd()};
    watched.insert(watched.end(), e.timers.begin(), e.timers.end());
    for (int fd : watched) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(e.epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            LogError("cannot watch corosync's descriptors: %s", strerror(errno));
            return false;
        }
    }
    return true;
}

// Enters the daemons' group and waits, as start-up may, until this node
// holds the cluster's state.
bool JoinGroup(Corosync &e, const std::string &name)
{
    if (name.size() >= CPG_MAX_NAME_LENGTH) {
        LogError("the cluster name is too long for a corosync group name");
        return false;
    }
    memcpy(e.group.value, name.data(), name.size());
    e.group.length = static_cast<uint32_t>(name.size());
    cs_error_t err;
    while ((err = cpg_join(e.cpg, &e.group)) == CS_ERR_TRY_AGAIN)
        poll(nullptr, 0, 10);
    if (err != CS_OK) {
        LogError("cannot join the corosync group %s: %s", name.c_str(), CsError(err));
        return false;
    }
    const int64_t deadline = MonotonicMs() + kStartTimeoutMs;
    while (!e.driver->view().Ready()) {
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) {
            LogError("corosync: this daemon did not enter the group within %d s", kStartTimeoutMs / 1000);
            return false;
        }
        struct pollfd pfd = {e.epoll, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            LogError("poll: %s", strerror(errno));
            return false;
        }
        if (!Dispatch(e))
            return false;
    }
    return true;
}

// The engine as the daemon's backend; it leaves the group when it ends.
class CorosyncBackend final : public Backend {
public:
    explicit CorosyncBackend(std::unique_ptr<Corosync> engine) : e_(std::move(engine)) {}
    ~CorosyncBackend() override { Release(*e_); }

    const char *Name() const override { return "corosync"; }
    bool OneNode() const override { return false; }
    bool Submit(const Operation &op) override { return e_->driver->Submit(op); }
    int Fd() const override { return e_->epoll; }
    bool Dispatch() override { return ::Dispatch(*e_); }
    bool Ready() const override { return e_->driver->view().Ready(); }
    bool Active() const override { return e_->driver->view().Active(); }

    FeedRule MayFeed(bool membersAlive, bool abortedAlive) override
    {
        const int64_t now = MonotonicMs();
        if (membersAlive != membersAlive_ || abortedAlive != abortedAlive_) {
            membersAlive_ = membersAlive;
            abortedAlive_ = abortedAlive;
            e_->driver->Execute(e_->driver->view().OnMembersAlive(membersAlive, abortedAlive, now));
        }
        return e_->driver->view().Feed(now);
    }

    // From what the daemon knows: no call to corosync.
    BackendStatus Status() const override
    {
        const ViewStatus v = e_->driver->view().Status();
        BackendStatus s;
        s.membersActive = v.membersActive;
        s.votes = v.votes.value_or(VotesInfo());
        s.ring = RingText(v.ring);
        for (const auto &[id, number] : e_->numberOf)
            s.nodeIds[number] = id;
        s.flags = FlagNames(e_->flags);
        s.engine = BackendStatus::Engine{};
        BackendStatus::Engine &engine = *s.engine;
        engine.answering = v.engineAnswering;
        engine.votesAgeMs = v.lastAnswerMs >= 0 ? MonotonicMs() - v.lastAnswerMs : -1;
        engine.transfer = v.transfer;
        engine.epoch = RingText(v.epoch);
        engine.nodes = e_->engineNodes;
        engine.takeoverMs = v.takeoverMs;
        return s;
    }

private:
    std::unique_ptr<Corosync> e_;
    bool membersAlive_ = true;  // as the view was told last
    bool abortedAlive_ = false;
};

}  // namespace

bool StartCorosync(Cluster &cluster)
{
    auto e = std::make_unique<Corosync>();
    e->cluster = &cluster;
    Bytes key;
    std::vector<uint32_t> votes;
    if (!ReadKey(cluster, &key) || !ReadCmap(*e, &votes))
        return false;
    e->transferMs = cluster.transferMs != 0 ? cluster.transferMs : e->tokenMs + e->consensusMs;
    const std::string name = "vorcmd-" + cluster.config.clusterName;
    bool ok = ConnectGroups(*e);
    if (ok) {
        const ViewSettings settings = SettingsFor(*e, std::move(votes));
        cluster.fencing.syncMs = settings.syncMs;
        StartDriver(*e, settings, std::move(key));
    }
    if (!ok || !FollowQuorum(*e) || !WatchDescriptors(*e) || !JoinGroup(*e, name)) {
        Release(*e);
        return false;
    }
    e->serving = true;
    const size_t up = cluster.state.up.size();
    LogInfo("corosync: joined group %s as %s, speaking version %u of the daemons' messages; "
            "%zu %s up",
            name.c_str(), NodeLabel(*e, cluster.config.myNode).c_str(), unsigned{kWireVersion}, up,
            up == 1 ? "node" : "nodes");
    cluster.backend = std::make_unique<CorosyncBackend>(std::move(e));
    return true;
}

bool CheckCorosync(Cluster &cluster, const std::string &configFile)
{
    Corosync e;
    e.cluster = &cluster;
    Bytes key;
    const bool keyed = ReadKey(cluster, &key);
    if (keyed)
        LogInfo("the daemons' key %s is good", cluster.peerKeyPath.c_str());
    std::vector<uint32_t> votes;
    cmap_handle_t cmap = 0;
    if (cmap_initialize(&cmap) != CS_OK) {
        LogInfo("corosync does not run here: its configuration is read from %s", configFile.c_str());
        FileKeys keys;
        std::string why;
        if (!keys.Read(configFile, &why)) {
            LogError("%s", why.c_str());
            return false;
        }
        const bool nodes = ReadNodes(e, keys, &votes);
        return ReadQuorumConfig(e, keys) && nodes && keyed;
    }
    LogInfo("corosync runs here: its configuration is read through cmap");
    CmapKeys keys(cmap);
    bool ok = ReadNodes(e, keys, &votes);
    ok = ReadQuorumConfig(e, keys) && ok;
    cmap_finalize(cmap);
    cpg_handle_t cpg = 0;
    unsigned int nodeid = 0;
    if (cpg_initialize(&cpg, nullptr) == CS_OK && cpg_local_get(cpg, &nodeid) == CS_OK)
        ok = IsThisHost(e, nodeid) && ok;
    if (cpg != 0)
        cpg_finalize(cpg);
    return ok && keyed;
}
