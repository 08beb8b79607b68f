/*
 * Turns the cluster's state, counters, fencing and event history into JSON text and cuts that text
 * into reply messages of bounded size. StatusReply and EventsReply produce the text in steps
 * through Write; AdminReply::Next calls Write until it has enough buffered, then hands out one
 * part per call. Between calls a reply remembers its position by group name or sequence number,
 * not by iterator, so the cluster may change while a reader is still taking parts. StatusText runs
 * the same path inside the process and joins the parts into one string.
 */
#include "tools/vorcmd/status.h"

#include <string.h>

#include <algorithm>

#include "tools/common/clock.h"
#include "tools/common/json.h"
#include "tools/vorcmd/admin.h"

namespace {

// A part's text: well below the 64 KiB its header's size field can say.
constexpr size_t kPart = 60000;

// Both arguments are evaluated before the call, whatever `known` says. A caller whose value may
// not exist must therefore guard it in the argument too, as the nodeid and takeover_ms rows do
// with their own 0 fallback.
json::Value Nullable(bool known, json::Value v)
{
    return known ? std::move(v) : json::Value();
}

// Two lowercase digits per byte, high half first: the bytes 0x0a 0xf3 give "0af3", and no bytes
// give an empty string.
std::string Hex(const Bytes &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : data) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Why a node is not up, where the daemon can tell: its daemon silent in the
// view, or out of it while corosync still has the node, or the node gone.
json::Value NodeReason(const Cluster &cluster, const BackendStatus &engine, uint32_t node)
{
    // This test has to come before the one on `up`: an unreachable node is in `up` as well, so the
    // next test would return no reason for it.
    if (cluster.state.unreachable.count(node))
        return "daemon_silent";
    // An up node needs no reason, and without an engine report a stopped daemon cannot be told
    // from a lost node.
    if (cluster.state.up.count(node) || !engine.engine)
        return json::Value();
    return engine.engine->nodes.count(node) ? "daemon_stopped" : "node_gone";
}

json::Value Nodes(const Cluster &cluster, const BackendStatus &engine)
{
    json::Array nodes;
    // A node's number is its index in nodeNames, so configured nodes are listed even when they are
    // down.
    for (uint32_t i = 0; i < cluster.config.nodeNames.size(); i++) {
        // The engine may have no id for a configured node; its nodeid is then left without a
        // value.
        auto id = engine.nodeIds.find(i);
        nodes.push_back(json::Object{
            {"node", i},
            {"name", cluster.config.nodeNames[i]},
            {"state", !cluster.state.up.count(i)          ? "down"
                      : cluster.state.unreachable.count(i) ? "unreachable"
                                                           : "up"},
            {"reason", NodeReason(cluster, engine, i)},
            {"nodeid", Nullable(id != engine.nodeIds.end(), id != engine.nodeIds.end() ? id->second : 0)}});
    }
    return nodes;
}

json::Value Quorum(const Cluster &cluster, const BackendStatus &engine)
{
    const VotesInfo &q = engine.votes;
    json::Array flags;
    for (const std::string &f : engine.flags)
        flags.push_back(f);
    // Stays a default value when there is no quorum device, so the key is present either way.
    json::Value device;
    if (q.device)
        device = json::Object{{"name", q.device->name},
                              {"votes", q.device->votes},
                              {"alive", q.device->alive},
                              {"voting", q.device->voting}};
    // The state's quorate flag starts out true, so it counts only together with membersActive.
    return json::Object{{"quorate", engine.membersActive && cluster.state.quorate},
                        {"votes", q.votes},
                        {"expected", q.expected},
                        {"quorum", Nullable(q.quorum != 0, q.quorum)},
                        {"ring", Nullable(!engine.ring.empty(), engine.ring)},
                        {"device", std::move(device)},
                        {"flags", std::move(flags)}};
}

json::Value CountersJson(const Counters &c)
{
    // A negative lastTransferMs means there is no duration to show; 0 is a real one.
    return json::Object{{"joins", c.joins},
                        {"leaves", c.leaves},
                        {"deaths", c.deaths},
                        {"refusals", c.refusals},
                        {"suspends", c.suspends},
                        {"resumes", c.resumes},
                        {"aborts", c.aborts},
                        {"kills", c.kills},
                        {"state_transfers", c.transfers},
                        {"state_transfer_ms", c.transferMs},
                        {"last_state_transfer_ms", Nullable(c.lastTransferMs >= 0, c.lastTransferMs)}};
}

// The fence and the watchdog, with the corosync backend.
json::Value FencingJson(const Cluster &cluster)
{
    const Fencing &f = cluster.fencing;
    json::Value watchdog;
    if (f.watchdog != nullptr) {
        // One snapshot at one monotonic time, so the watchdog's fields belong together.
        const WatchdogStatus w = f.watchdog->Status(MonotonicMs());
        watchdog = json::Object{{"device", w.device},
                                {"identity", Nullable(!w.identity.empty(), w.identity)},
                                {"timeout_s", w.timeoutS},
                                {"armed", w.armed},
                                {"last_feed_age_ms", Nullable(w.lastFeedAgeMs >= 0, w.lastFeedAgeMs)},
                                {"fed", w.fed},
                                {"not_fed_because", Nullable(!w.notFedBecause.empty(), w.notFedBecause)}};
    }
    const BackendStatus engine = cluster.backend->Status();
    // Of "watchdog" and "unprotected" exactly one carries a value, depending on whether a watchdog
    // is set.
    return json::Object{
        {"safety_margin_ms", f.safetyMarginMs},
        {"takeover_ms", Nullable(engine.engine.has_value(), engine.engine ? engine.engine->takeoverMs : 0)},
        {"kills", cluster.counters.kills},
        {"waiting_to_end", f.fence.Waiting()},
        {"watchdog", std::move(watchdog)},
        {"unprotected", Nullable(f.watchdog == nullptr, kUnprotected)}};
}

// Everything before the groups.
json::Object Head(const Cluster &cluster)
{
    const ClusterConfig &config = cluster.config;
    const bool ready = cluster.backend->Ready();
    const BackendStatus engine = cluster.backend->Status();
    // myNode must be a valid index into nodeNames. This node shows as up only when the backend is
    // ready and the view contains it.
    json::Object s = {
        {"backend", cluster.backend->Name()},
        {"cluster", config.clusterName},
        {"node", config.myNode},
        {"node_name", config.nodeNames[config.myNode]},
        {"up", ready && cluster.state.up.count(config.myNode) != 0},
        {"nodes", Nodes(cluster, engine)},
        {"quorum", Quorum(cluster, engine)},
    };
    if (const auto &e = engine.engine)
        // What the engine last said and how long ago: a status never waits for it.
        s.emplace_back("engine", json::Object{{"answering", e->answering},
                                   {"votes_age_ms", Nullable(e->votesAgeMs >= 0, e->votesAgeMs)},
                                   {"state_transfer", e->transfer},
                                   {"epoch", Nullable(!e->epoch.empty(), e->epoch)}});
    // "engine" and "fencing" are left out altogether when they do not apply, unlike the keys whose
    // value is merely empty.
    if (cluster.fencing.on)
        s.emplace_back("fencing", FencingJson(cluster));
    s.emplace_back("counters", CountersJson(cluster.counters));
    return s;
}

// What must be the same on every node; no token, and of the private data,
// which only the group's members may read, its size alone.
json::Value GroupJson(const StateGroup &g)
{
    json::Object group = {{"group", g.name}, {"id", g.id}};
    // Both arrays are written even when empty. Members come in number order because the maps are
    // keyed by it, so equal groups give equal text on different nodes.
    for (bool primary : {true, false}) {
        json::Array members;
        for (const auto &[number, m] : primary ? g.primaries : g.secondaries)
            members.push_back(json::Object{{"member", number},
                                           {"node", m.holder.node},
                                           {"pid", m.holder.pid},
                                           {"private_data_size", m.privateData.size()},
                                           {"public_data_size", m.publicData.size()},
                                           {"public_data_hex", Hex(m.publicData)}});
        group.emplace_back(primary ? "primaries" : "secondaries", std::move(members));
    }
    return group;
}

// The head, then the groups in name order from where the last part ended,
// then the invariants. A state that changes while a slow reader takes it
// shows each group as it was when its part was written.
class StatusReply : public AdminReply {
public:
    StatusReply(const RequestHeader &request, bool groups) : AdminReply(request), groups_(groups) {}

protected:
    // Returns true while groups are left and false once the text is complete. The budget is a soft
    // limit: it is tested before a group, and a group is written whole, so the output can exceed
    // it by one group.
    bool Write(const Cluster &cluster, std::string *out, size_t budget) override
    {
        if (!started_) {
            started_ = true;
            std::string head = json::Dump(Head(cluster));
            if (!groups_) {
                *out += head + "\n";
                return false;
            }
            head.pop_back();  // its closing brace: the state follows
            *out += head + ",\"next_group_id\":" + std::to_string(cluster.state.nextGroupId) + ",\"groups\":[";
        }
        const auto &groups = cluster.state.groups;
        // Measured after the head was appended, so the head does not use up the budget for groups.
        const size_t limit = out->size() + budget;
        // upper_bound works even if the last written group has since gone: after "b", the search
        // goes on at "c" whether or not "b" still exists. A group created meanwhile with a name
        // before "b" is not shown.
        auto it = first_ ? groups.begin() : groups.upper_bound(last_);
        for (; it != groups.end() && out->size() < limit; ++it) {
            if (!first_)
                *out += ',';
            json::DumpTo(out, GroupJson(it->second));
            first_ = false;
            last_ = it->first;
        }
        if (it != groups.end())
            return true;
        // Checked once, on the state as it is when the last group has been written, which may be
        // later than the state that earlier groups were taken from.
        const std::string fault = CheckState(cluster.state);
        *out += "],\"invariants\":";
        json::DumpString(out, fault.empty() ? "hold" : fault);
        *out += "}\n";
        return false;
    }

private:
    bool groups_;
    bool started_ = false;
    bool first_ = true;
    std::string last_;  // the last group written
};

// The caller passes `now` so that the events of one Write call have their ages measured from the
// same moment.
json::Value EventJson(const HistoryEntry &e, int64_t now)
{
    return json::Object{{"seq", e.seq},
                        {"time_ms", e.wallMs},
                        {"age_ms", now - e.wallMs},
                        {"kind", HistoryKindName(e.kind)},
                        {"what", e.what},
                        {"cause", Nullable(!e.cause.empty(), e.cause)},
                        {"group", Nullable(!e.group.empty(), e.group)},
                        {"member", Nullable(e.member.has_value(), e.member.value_or(0))},
                        {"node", Nullable(e.node.has_value(), e.node.value_or(0))},
                        {"pid", Nullable(e.pid.has_value(), e.pid.value_or(0))}};
}

// Writes the history as one JSON object, oldest kept entry first, optionally limited to the last
// since_ seconds. next_ is the lowest sequence number not yet handled, which lets a later Write
// call resume in a history that has since dropped or gained entries.
class EventsReply : public AdminReply {
public:
    EventsReply(const RequestHeader &request, uint32_t since) : AdminReply(request), since_(since) {}

protected:
    bool Write(const Cluster &cluster, std::string *out, size_t budget) override
    {
        const auto &entries = cluster.history.Entries();
        // Read anew in each call, so the age limit moves along while a slow reader takes the
        // parts.
        const int64_t now = WallMs();
        if (!started_) {
            started_ = true;
            *out += "{\"dropped\":" + std::to_string(cluster.history.Dropped()) + ",\"events\":[";
            next_ = entries.empty() ? 0 : entries.front().seq;
        }
        const size_t limit = out->size() + budget;
        // By sequence number: entries that went meanwhile are skipped.
        for (const HistoryEntry &e : entries) {
            // Tested before the entry is looked at, so a true result may be followed by a call
            // that finds nothing more to write and only closes the array.
            if (out->size() >= limit)
                return true;
            // A since_ of 0 means no age limit. With 60, an entry 60000 ms old is kept and one of
            // 60001 ms is skipped. The widening to int64_t keeps the product from wrapping:
            // 5000000 seconds is 5000000000 ms, more than 32 bits hold.
            if (e.seq < next_ || (since_ != 0 && now - e.wallMs > int64_t{since_} * 1000))
                continue;
            if (!first_)
                *out += ',';
            first_ = false;
            json::DumpTo(out, EventJson(e, now));
            next_ = e.seq + 1;
        }
        *out += "]}\n";
        return false;
    }

private:
    uint32_t since_;
    bool started_ = false;
    bool first_ = true;
    uint64_t next_ = 0;
};

}  // namespace

// Hands out the next part and returns true, or returns false once the last part has been given.
// The cut is by bytes and may fall inside a JSON token, so a reader has to join the parts before
// parsing. A text of 130000 bytes goes out as 60000, 60000 and 10000, with kAdminMore on the first
// two.
bool AdminReply::Next(const Cluster &cluster, Bytes *part)
{
    if (done_)
        return false;
    // Fills past kPart rather than up to it: only a surplus byte proves that another part will
    // follow.
    while (!written_ && pending_.size() <= kPart)
        written_ = !Write(cluster, &pending_, kPart);
    // The loop stops at kPart or less only when Write has finished, so the size alone identifies
    // the last part. Exactly 60000 bytes left go out as one final part, with no empty one after
    // it.
    const bool last = pending_.size() <= kPart;
    const size_t n = last ? pending_.size() : kPart;
    *part = NewReply(request_, last ? 0 : kAdminMore, CMMSG_LENGTH(n));
    memcpy(part->data() + CMMSG_HEADER_SIZE, pending_.data(), n);
    pending_.erase(0, n);
    if (last) {
        done_ = true;
        // Swapping with an empty string releases the buffer, where clear() could keep its capacity
        // for as long as the reply object lives.
        std::string().swap(pending_);
    }
    return true;
}

std::unique_ptr<AdminReply> NewStatusReply(const RequestHeader &request, bool groups)
{
    return std::make_unique<StatusReply>(request, groups);
}

std::unique_ptr<AdminReply> NewEventsReply(const RequestHeader &request, uint32_t sinceSeconds)
{
    return std::make_unique<EventsReply>(request, sinceSeconds);
}

std::string StatusText(const Cluster &cluster, bool groups)
{
    std::string text;
    Bytes part;
    // The default request header stands in for a client's, since only the text after each part's
    // header is used.
    for (auto reply = NewStatusReply({}, groups); reply->Next(cluster, &part);)
        text.append(reinterpret_cast<const char *>(part.data()) + CMMSG_HEADER_SIZE,
                    part.size() - CMMSG_MIN_LENGTH);
    return text;
}
