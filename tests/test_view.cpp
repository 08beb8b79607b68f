// The corosync backend's view on its own, without an engine: its events come
// from a few lines of simulated corosync below (process-group changes with
// their rings, votequorum's reports in either order, agreed-order delivery
// within a partition, daemons and engines that pause), and what each
// daemon's members are told is checked against the promise: the same state
// on every daemon of a view, at most one reconfiguration per change, and no
// member given up by one side while another still holds it.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "osd/inc/vorccm.h"
#include "tools/vorcmd/view.h"
#include "tools/vorcmd/wire.h"

namespace {

constexpr uint32_t kGrace = 2000;
constexpr uint32_t kTransfer = 2200;
constexpr uint32_t kStall = 1000;
constexpr uint32_t kConsensus = kTransfer - kStall;

const char *EventName(uint32_t event)
{
    switch (event) {
    case CMGROUPEVENT_RECONFIG: return "RECONFIG";
    case CMGROUPEVENT_SUSPEND: return "SUSPEND";
    case CMGROUPEVENT_RESUME: return "RESUME";
    case CMGROUPEVENT_ABORT: return "ABORT";
    }
    return "?";
}

std::string MapText(const CMGROUPMAP &map)
{
    std::string s;
    for (uint32_t n = 0; n < kMaxMembers; n++)
        if (map.MemberBits[n / 8] & (1u << (n % 8)))
            s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
}

using Told = std::vector<std::string>;

// One daemon of the simulated cluster and what its members were told.
struct Node {
    uint32_t number = 0;
    uint32_t pid = 0;
    State state;
    std::unique_ptr<View> view;
    std::map<TimerKind, int64_t> timers;
    Told told;  // "member:EVENT[+grace]:map", this node's members only
    struct Stamp {
        int64_t at;        // when the member may take it
        uint32_t number;
        uint32_t event;
    };
    std::vector<Stamp> stamps;  // the same, with the time each is valid
    struct Outgoing {
        Message m;
        int64_t at;   // when it went out
        RingId ring;  // the view's ring then
    };
    std::vector<Outgoing> outbox;  // handed to its engine, not delivered yet
    uint64_t opSeq = 0;           // its operations, counted as its engine takes them
    std::vector<LogLine> logs;
    bool fatal = false;
    bool paused = false;                        // the daemon does not run
    std::deque<std::function<ViewOutput()>> inbox;  // what waits for it meanwhile
    std::map<uint32_t, Outcome> outcomes;       // by request
    bool engineStalled = false;                 // its corosync does not run
    // Its corosync runs but delivers nothing (it waits for consensus, or a
    // sync is slow): what it would deliver, its own messages too, waits, and
    // its probe answers as before, the token through it or not.
    bool lagging = false;
    bool tokenFlows = false;
    int64_t lagSince = 0;
    std::set<uint32_t> lagVotes;  // the partition its votequorum still counts
    int64_t stalledSince = 0;
    std::deque<std::function<ViewOutput()>> held;  // what its corosync delivers once it runs
    std::vector<ViewOutput> *batch = nullptr;        // a dispatch under way
    // Pauses during which its node was cut off: its members could be told
    // nothing while the others had to go on (what fencing is for).
    struct Pause {
        int64_t from, to;
        bool cut;
    };
    std::vector<Pause> pauses;
};

// A few lines of corosync: partitions of nodes, each a ring; the daemons
// that run on a partition's nodes form its process group; votequorum counts
// the partition's nodes (a node whose daemon stopped still votes) and
// reports each ring; agreed-order delivery inside a partition.
struct Sim {
    explicit Sim(uint32_t n, uint32_t expectedVotes = 0) : expected(expectedVotes ? expectedVotes : n)
    {
        nodes.resize(n);
        Part all;
        for (uint32_t k = 0; k < n; k++) {
            nodes[k].number = k;
            nodes[k].pid = 100 + k;
            all.nodes.insert(k);
        }
        all.ring = {seq, 1};
        parts.push_back(all);
    }

    struct Part {
        std::set<uint32_t> nodes;  // whose corosync is in this ring
        RingId ring;
    };

    std::vector<Node> nodes;
    uint32_t expected;
    int64_t now = 1000;
    uint64_t seq = 4;
    std::vector<Part> parts;
    std::map<uint32_t, std::set<uint32_t>> lastSeen;  // the group each daemon's engine last told
    std::set<uint32_t> missed;                        // stalled through a ring change
    uint32_t nextToken = 1;
    uint64_t nextRequest = 1;
    std::map<uint32_t, uint32_t> boots;
    QuorumRules rules;          // as every daemon reads them
    uint32_t deviceHold = 0;
    std::set<uint32_t> deviceFor;  // the nodes whose votequorum counts a quorum device's vote

    // Votequorum's count; with auto_tie_breaker the half with node 0 wins a tie.
    bool Quorate(const std::set<uint32_t> &p) const
    {
        return p.size() * 2 > expected || (rules.autoTieBreaker && p.size() * 2 == expected && p.count(0));
    }
    // What node k's probe reads of its partition P: the votes, the quorum
    // device's if it votes for k, and the token through k's corosync at
    // TOKENAT (a corosync in a ring the others left gets none).
    VotesInfo Votes(const std::set<uint32_t> &p, uint32_t k, int64_t tokenAt = -2) const
    {
        VotesInfo v{static_cast<uint32_t>(p.size()), expected, expected / 2 + 1, std::nullopt, Quorate(p),
                    tokenAt == -2 ? now : tokenAt};
        if (deviceFor.count(k)) {
            v.device = DeviceInfo{"Qdevice", 1, true, true};
            v.votes += 1;
            v.quorate = v.quorate || v.votes * 2 > expected;
        }
        return v;
    }
    static std::vector<uint32_t> List(const std::set<uint32_t> &p) { return {p.begin(), p.end()}; }
    bool Running(uint32_t k) const { return nodes[k].view != nullptr; }
    Part *PartOf(uint32_t k)
    {
        for (Part &p : parts)
            if (p.nodes.count(k))
                return &p;
        return nullptr;
    }
    std::set<uint32_t> Daemons(const Part &p) const
    {
        std::set<uint32_t> d;
        for (uint32_t k : p.nodes)
            if (Running(k))
                d.insert(k);
        return d;
    }
    // The partitions as the daemons see them: of the daemons that run.
    std::vector<std::set<uint32_t>> Groups() const
    {
        std::vector<std::set<uint32_t>> out;
        for (const Part &p : parts)
            if (!Daemons(p).empty())
                out.push_back(Daemons(p));
        return out;
    }

    void Take(Node &node, ViewOutput out)
    {
        if (node.batch != nullptr) {  // one dispatch: carried out at its end
            node.batch->push_back(std::move(out));
            return;
        }
        for (const MapEvent &e : out.effects.events)
            if (e.node == node.number) {
                node.told.push_back(std::to_string(e.number) + ":" + EventName(e.event) +
                                    (e.delayMs != 0 ? "+grace" : "") + ":" + MapText(e.map));
                node.stamps.push_back({now + e.delayMs, e.number, e.event});
            }
        for (const Outcome &o : out.effects.outcomes)
            if (o.node == node.number)
                node.outcomes[static_cast<uint32_t>(o.request)] = o;
        for (const TimerSet &t : out.timers) {
            if (t.at < 0)
                node.timers.erase(t.kind);
            else
                node.timers[t.kind] = t.at;
        }
        for (Message &m : out.sends)
            node.outbox.push_back({std::move(m), now, node.view->Status().ring});
        for (LogLine &l : out.logs)
            node.logs.push_back(std::move(l));
        node.fatal = node.fatal || out.fatal;
        ASSERT_FALSE(out.fatal) << "node " << node.number;
        ASSERT_EQ(node.view->Check(), "") << "node " << node.number;
    }

    // Gives a daemon an event now, or once it runs again; a stalled engine
    // holds what it would deliver until it runs.
    void Give(uint32_t k, std::function<ViewOutput()> event, bool engine = true)
    {
        Node &node = nodes[k];
        if (!node.view)
            return;
        if (engine && (node.engineStalled || node.lagging)) {
            node.held.push_back(std::move(event));
            return;
        }
        if (node.paused)
            node.inbox.push_back(std::move(event));
        else
            Take(node, event());
    }

    // votequorum's report of a ring.
    void Report(uint32_t k, RingId ring, const std::set<uint32_t> &p)
    {
        const VotesInfo v = Votes(p, k);
        const bool q = v.quorate;
        std::vector<uint32_t> members(p.begin(), p.end());
        Give(k, [=, this] { return nodes[k].view->OnQuorumRing(ring, now); });
        Give(k, [=, this] { return nodes[k].view->OnQuorum(q, members, now); });
        Give(k, [=, this] { return nodes[k].view->OnVotes(v, now); });
    }

    // A daemon starts on node k and enters the group of its partition. One
    // that connects while its ring forms is told the ring again once it
    // formed (ringTwice), after its entry.
    void Boot(uint32_t k, bool quorumFirst = false, bool ringTwice = false, bool flush = true)
    {
        Node &node = nodes[k];
        node.pid = 100 + k + 100 * boots[k]++;
        node.state = State();
        ViewSettings s;
        s.me = k;
        s.pid = node.pid;
        s.graceMs = kGrace;
        s.transferMs = kTransfer;
        s.stallMs = kStall;
        s.votes.assign(nodes.size(), 1);
        s.proof = ChooseProofTiming(kStall, kConsensus, kGrace);
        s.rules = rules;
        s.deviceHoldMs = deviceHold;
        node.view = std::make_unique<View>(node.state, s);
        node.timers.clear();
        node.outbox.clear();
        node.opSeq = 0;
        node.paused = false;
        node.inbox.clear();
        const Part p = *PartOf(k);
        GroupChange entry;
        for (uint32_t j : Daemons(p))
            entry.members.push_back({j, nodes[j].pid});
        entry.joined.push_back({{k, node.pid}, Reason::kJoin});
        if (quorumFirst)
            Report(k, p.ring, p.nodes);
        Give(k, [=, this] { return nodes[k].view->OnRing(p.ring, List(p.nodes), now); });
        if (!quorumFirst)
            Report(k, p.ring, p.nodes);
        for (uint32_t j : Daemons(p)) {
            Give(j, [=, this] { return nodes[j].view->OnGroupChange(entry, now); });
            lastSeen[j] = Daemons(p);
        }
        if (ringTwice)
            Give(k, [=, this] { return nodes[k].view->OnRing(p.ring, List(p.nodes), now); });
        if (flush)
            Flush();
    }

    void BootAll(bool quorumFirst = false)
    {
        for (uint32_t k = 0; k < nodes.size(); k++)
            Boot(k, quorumFirst);
    }

    // Agreed-order delivery in every partition: each daemon's engine takes its
    // messages in order; all of a partition get them in one order.
    void Flush()
    {
        for (int round = 0; round < 1000; round++) {
            bool any = false;
            for (const Part &p : parts) {
                const std::set<uint32_t> daemons = Daemons(p);
                for (uint32_t from : daemons) {
                    Node &src = nodes[from];
                    if (src.engineStalled || src.lagging || src.outbox.empty())
                        continue;
                    const Node::Outgoing sent = src.outbox.front();
                    Message m = sent.m;
                    src.outbox.erase(src.outbox.begin());
                    if (m.kind == MsgKind::kOp && m.op.seq == 0)
                        m.op.seq = ++src.opSeq;
                    any = true;
                    // Through the wire, as it travels.
                    std::vector<Bytes> bytes;
                    if (m.kind == MsgKind::kSync || m.kind == MsgKind::kLeaveOut)
                        bytes = EncodeParts(m, m.members);
                    else
                        bytes.push_back(Encode(m));
                    for (const Bytes &b : bytes) {
                        Message back;
                        const char *why = "";
                        ASSERT_TRUE(Decode(b.data(), b.size(), &back, &why)) << why;
                        const Daemon d{from, src.pid};
                        for (uint32_t to : daemons) {
                            if (to == from)
                                Give(to, [=, this] { return nodes[to].view->OnOwnDelivered(sent.at, sent.ring, now); });
                            Give(to, [=, this] { return nodes[to].view->OnMessage(d, back, now); });
                        }
                    }
                }
            }
            if (!any)
                return;
        }
        FAIL() << "messages without end";
    }

    // Time passes in steps of a probe's period: the engines of running
    // daemons answer their probes, and due timers fire in their order.
    void Advance(int64_t ms)
    {
        const int64_t until = now + ms;
        while (now < until) {
            Tick(std::min<int64_t>(until, now + kStall / 4));
            DetectStalls();
            for (const Part &p : parts)
                for (uint32_t k : Daemons(p))
                    if (!nodes[k].engineStalled && !nodes[k].paused) {  // the probe is in its process
                        const Node &n = nodes[k];
                        const VotesInfo v = n.lagging ? Votes(n.lagVotes, k, n.tokenFlows ? now : n.lagSince)
                                                      : Votes(p.nodes, k);
                        Give(k, [=, this] { return nodes[k].view->OnVotes(v, now); }, false);
                    }
            Flush();
        }
    }

    void Tick(int64_t until)
    {
        for (;;) {
            int64_t next = until + 1;
            uint32_t who = 0;
            TimerKind kind = TimerKind::kTransfer;
            for (Node &n : nodes)
                if (n.view && !n.paused)
                    for (const auto &[k, at] : n.timers)
                        if (at < next) {
                            next = at;
                            who = n.number;
                            kind = k;
                        }
            if (next > until)
                break;
            now = std::max(now, next);
            nodes[who].timers.erase(kind);
            Give(who, [=, this] { return nodes[who].view->OnTimer(kind, now); }, false);
            Flush();
        }
        now = until;
    }

    // New rings, one for each group of nodes (a node in none lost its
    // corosync): each daemon sees the others of its old ring leave, in one change.
    void Split(const std::vector<std::set<uint32_t>> &groups, bool quorumFirst = false)
    {
        seq += 4;
        std::vector<Part> fresh;
        // A stalled corosync is in no ring with others.
        for (Node &n : nodes)
            if (n.engineStalled && PartOf(n.number))
                fresh.push_back({{n.number}, {seq, 1 + n.number}});
        for (const auto &g : groups) {
            std::set<uint32_t> alive;
            for (uint32_t k : g)
                if (PartOf(k) && !nodes[k].engineStalled)
                    alive.insert(k);
            if (alive.empty())
                continue;
            fresh.push_back({alive, {seq, 1 + *alive.begin()}});
        }
        ViewChange(fresh, quorumFirst);
    }

    // All partitions become one ring: each sees the others join.
    void Heal()
    {
        std::set<uint32_t> all;
        for (const Part &p : parts)
            for (uint32_t k : p.nodes)
                if (!nodes[k].engineStalled)
                    all.insert(k);
        std::vector<std::set<uint32_t>> groups = {all};
        for (const Node &n : nodes)
            if (n.engineStalled)
                groups.push_back({n.number});
        Split(groups);
    }

    // Each daemon gets the changes of its group from its old ring to the
    // new one: those that left (node down), then those that joined (node up).
    void ViewChange(const std::vector<Part> &fresh, bool quorumFirst)
    {
        for (Node &n : nodes) {
            const Part *was = PartOf(n.number);
            if (!n.paused || was == nullptr)
                continue;
            for (const Part &p : fresh)
                if (p.nodes.count(n.number) && p.nodes != was->nodes)
                    n.pauses.back().cut = true;
        }
        parts = fresh;
        for (const Part &p : parts) {
            const std::set<uint32_t> now_ = Daemons(p);
            for (uint32_t k : now_) {
                if (nodes[k].engineStalled) {
                    // The ring broke: it delivers none of the old one's, and
                    // reports the others as left and joined when it runs.
                    missed.insert(k);
                    nodes[k].held.clear();
                    continue;
                }
                std::set<uint32_t> before = lastSeen[k];
                if (missed.erase(k)) {
                    // Back from a stall: the others left and joined at once.
                    before.erase(k);
                    GroupChange left;
                    left.members.push_back({k, nodes[k].pid});
                    for (uint32_t j : before)
                        left.left.push_back({{j, nodes[j].pid}, Reason::kNodeDown});
                    if (!left.left.empty())
                        Give(k, [=, this] { return nodes[k].view->OnGroupChange(left, now); });
                    before = {k};
                }
                lastSeen[k] = now_;
                GroupChange left, joined;
                for (uint32_t j : now_)
                    left.members.push_back({j, nodes[j].pid});
                joined.members = left.members;
                for (uint32_t j : before)
                    if (!now_.count(j))
                        left.left.push_back({{j, nodes[j].pid}, Reason::kNodeDown});
                for (uint32_t j : now_)
                    if (!before.count(j))
                        joined.joined.push_back({{j, nodes[j].pid}, Reason::kNodeUp});
                if (quorumFirst)
                    Report(k, p.ring, p.nodes);
                if (!left.left.empty())
                    Give(k, [=, this] { return nodes[k].view->OnGroupChange(left, now); });
                if (!joined.joined.empty())
                    Give(k, [=, this] { return nodes[k].view->OnGroupChange(joined, now); });
                Give(k, [=, this] { return nodes[k].view->OnRing(p.ring, List(p.nodes), now); });
                if (!quorumFirst)
                    Report(k, p.ring, p.nodes);
            }
        }
        Flush();
    }

    // A daemon stops (its process ends): the others see it leave, no new ring.
    void Stop(uint32_t k)
    {
        const std::set<uint32_t> others = [&] {
            std::set<uint32_t> d = Daemons(*PartOf(k));
            d.erase(k);
            return d;
        }();
        GroupChange c;
        for (uint32_t j : others)
            c.members.push_back({j, nodes[j].pid});
        c.left.push_back({{k, nodes[k].pid}, Reason::kProcDown});
        nodes[k].view.reset();
        nodes[k].paused = false;
        nodes[k].inbox.clear();
        nodes[k].outbox.clear();
        for (uint32_t j : others) {
            Give(j, [=, this] { return nodes[j].view->OnGroupChange(c, now); });
            lastSeen[j].erase(k);
        }
        Flush();
    }

    void Stall(uint32_t k)
    {
        Unlag(k);  // what it held it delivers before it stops
        if (!nodes[k].engineStalled)
            nodes[k].stalledSince = now;
        nodes[k].engineStalled = true;
        if (nodes[k].paused)
            nodes[k].pauses.back().cut = true;
    }
    // REJOIN: its corosync, back, forms its next ring with the others at
    // once, the others listed as left and joined. (Only after a stall its
    // daemon could notice: the others leave a node out here at once, where
    // corosync takes a token's time at the least.)
    void Unstall(uint32_t k, bool rejoin = false)
    {
        Node &n = nodes[k];
        rejoin = rejoin && now - n.stalledSince >= kStall;
        n.engineStalled = false;
        if (missed.count(k)) {
            // A corosync that missed a ring runs on in the one it knows: its
            // votequorum answers as before, and what its daemon sent
            // meanwhile comes back to it alone, the others being gone. Then
            // it notices and forms a new ring. (The others leave it out after
            // consensus only; a shorter stall here stands for one that ended
            // with it in the new ring, its messages in that ring.)
            const std::set<uint32_t> old = lastSeen[k];
            if (now - n.stalledSince >= kConsensus)
                Give(k, [=, this] { return nodes[k].view->OnVotes(Votes(old, k, nodes[k].stalledSince), now); });
            while (!n.outbox.empty() && n.view && now - n.stalledSince >= kConsensus) {
                const Node::Outgoing sent = n.outbox.front();
                Message m = sent.m;
                n.outbox.erase(n.outbox.begin());
                if (m.kind == MsgKind::kOp && m.op.seq == 0)
                    m.op.seq = ++n.opSeq;
                const Daemon d{k, n.pid};
                Give(k, [=, this] { return nodes[k].view->OnOwnDelivered(sent.at, sent.ring, now); });
                Give(k, [=, this] { return nodes[k].view->OnMessage(d, m, now); });
            }
            std::vector<std::set<uint32_t>> groups;
            for (const Part &p : parts)
                if (!rejoin || p.nodes != std::set<uint32_t>{k})
                    groups.push_back(p.nodes);
            bool placed = !rejoin;
            for (auto &g : groups)
                if (!placed && std::any_of(old.begin(), old.end(),
                                           [&](uint32_t j) { return j != k && g.count(j); })) {
                    g.insert(k);
                    placed = true;
                }
            if (!placed)
                groups.push_back({k});
            Split(groups);
            return;
        }
        std::deque<std::function<ViewOutput()>> held;
        held.swap(n.held);
        for (auto &event : held)
            Give(k, std::move(event));
        Flush();
    }
    void Lag(uint32_t k, bool tokenFlows)
    {
        Node &n = nodes[k];
        if (n.engineStalled)
            return;  // a corosync that does not run delivers nothing already
        if (!n.lagging && PartOf(k)) {
            n.lagging = true;
            n.lagSince = now;
            n.lagVotes = PartOf(k)->nodes;
        }
        n.tokenFlows = tokenFlows;
    }
    // It delivers again what waited, in order.
    void Unlag(uint32_t k)
    {
        Node &n = nodes[k];
        if (!n.lagging)
            return;
        n.lagging = false;
        std::deque<std::function<ViewOutput()>> held;
        held.swap(n.held);
        for (auto &event : held)
            Give(k, std::move(event));
        Flush();
    }
    // The others notice a stalled corosync after token + consensus.
    void DetectStalls()
    {
        bool any = false;
        for (const Node &n : nodes)
            if (n.engineStalled && now - n.stalledSince >= kTransfer && PartOf(n.number) &&
                PartOf(n.number)->nodes.size() > 1)
                any = true;
        if (!any)
            return;
        std::vector<std::set<uint32_t>> groups;
        for (const Part &p : parts)
            groups.push_back(p.nodes);
        Split(groups);
    }

    void Pause(uint32_t k)
    {
        if (!nodes[k].paused) {
            // Cut off already, or its engine silent: it cannot tell its members.
            const Part *p = PartOf(k);
            const bool cut = nodes[k].engineStalled || p == nullptr || !Quorate(p->nodes);
            nodes[k].pauses.push_back({now, INT64_MAX, cut});
        }
        nodes[k].paused = true;
    }
    // A daemon that runs again handles what waited for it in one dispatch.
    void Resume(uint32_t k)
    {
        Node &n = nodes[k];
        if (n.paused)
            n.pauses.back().to = now;
        n.paused = false;
        std::vector<ViewOutput> batch;
        n.batch = &batch;
        while (!n.inbox.empty() && n.view) {
            auto event = std::move(n.inbox.front());
            n.inbox.pop_front();
            Take(n, event());
        }
        // Its timers that came due meanwhile fire in the same go.
        for (bool due = true; due && n.view;) {
            due = false;
            for (const auto &[kind, at] : n.timers)
                if (at <= now) {
                    const TimerKind fired = kind;
                    n.timers.erase(fired);
                    Take(n, n.view->OnTimer(fired, now));
                    due = true;
                    break;
                }
        }
        n.batch = nullptr;
        ViewOutput all;
        for (ViewOutput &o : batch) {
            all.effects.Append(std::move(o.effects));
            all.sends.insert(all.sends.end(), o.sends.begin(), o.sends.end());
            all.timers.insert(all.timers.end(), o.timers.begin(), o.timers.end());
            all.logs.insert(all.logs.end(), o.logs.begin(), o.logs.end());
            all.fatal = all.fatal || o.fatal;
        }
        CollapseBatch(all.effects.events, k);
        if (n.view)
            Take(n, std::move(all));
        Flush();
    }

    // A client of node k joins; returns the request id to look up its outcome.
    // (The daemon sends none while a transfer runs; one sent just before may
    // still meet a transfer.)
    uint32_t Join(uint32_t k, uint32_t number, const std::string &group = "g")
    {
        Node &n = nodes[k];
        Message m;
        m.kind = MsgKind::kOp;
        m.node = k;
        m.op.kind = OpKind::kJoin;
        m.op.node = k;
        m.op.request = nextRequest++;
        m.op.holder = {k, static_cast<int32_t>(1000 + number), 1};
        m.op.group = group;
        m.op.primary = true;
        m.op.number = number;
        m.op.token = nextToken++;
        n.outbox.push_back({m, now, n.view->Status().ring});
        Flush();
        return static_cast<uint32_t>(m.op.request);
    }

    void ClearTold()
    {
        for (Node &n : nodes)
            n.told.clear();
    }

    std::vector<uint32_t> Members(uint32_t k, const std::string &group = "g") const
    {
        std::vector<uint32_t> out;
        auto g = nodes[k].state.groups.find(group);
        if (g != nodes[k].state.groups.end())
            for (const auto &[n, m] : g->second.primaries)
                out.push_back(n);
        return out;
    }

    bool Logged(uint32_t k, const std::string &text) const
    {
        for (const LogLine &l : nodes[k].logs)
            if (l.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Every daemon of a partition holds the same state.
    void ExpectOneState()
    {
        for (const auto &g : Groups())
            for (uint32_t k : g)
                EXPECT_EQ(nodes[k].state, nodes[*g.begin()].state) << "node " << k;
    }
};

// Members k on node k, each in group g as number k.
void MembersEverywhere(Sim &sim)
{
    for (uint32_t k = 0; k < sim.nodes.size(); k++)
        sim.Join(k, k);
    sim.ClearTold();
}

TEST(View, DaemonsEnterOneByOneAndHoldOneState)
{
    for (bool quorumFirst : {false, true}) {
        SCOPED_TRACE(quorumFirst ? "quorum told before the ring" : "ring told first");
        Sim sim(3);
        sim.BootAll(quorumFirst);
        for (uint32_t k = 0; k < 3; k++) {
            EXPECT_TRUE(sim.nodes[k].view->Ready());
            EXPECT_TRUE(sim.nodes[k].view->Active());
            EXPECT_EQ(sim.nodes[k].state.up, (std::set<uint32_t>{0, 1, 2}));
        }
        const uint32_t r0 = sim.Join(0, 1), r1 = sim.Join(1, 1);
        EXPECT_EQ(sim.nodes[0].outcomes[r0].status, 0);
        EXPECT_EQ(sim.nodes[1].outcomes[r1].status, CMREPLY_MEMBERINUSE);
        sim.Join(2, 2);
        EXPECT_EQ(sim.nodes[0].told, (Told{"1:RECONFIG:1", "1:RECONFIG:1,2"}));
        EXPECT_EQ(sim.nodes[2].told, (Told{"2:RECONFIG:1,2"}));
        sim.ExpectOneState();
        // A daemon that starts later gets the same state.
        sim.Stop(2);
        EXPECT_EQ(sim.Members(0), (std::vector<uint32_t>{1}));
        sim.Boot(2);
        sim.ExpectOneState();
        EXPECT_EQ(sim.Members(2), (std::vector<uint32_t>{1}));
    }
}

// Corosync tells the ring again to a daemon that connected while it formed;
// the repeat is no new ring and holds nothing up.
TEST(View, ARingToldTwiceAtStartHoldsNothingUp)
{
    for (bool quorumFirst : {false, true}) {
        SCOPED_TRACE(quorumFirst ? "quorum told before the ring" : "ring told first");
        Sim sim(3);
        sim.Boot(0);
        sim.Boot(1);
        sim.Join(0, 1);
        sim.Boot(2, quorumFirst, true);
        ASSERT_TRUE(sim.nodes[2].view->Ready());
        sim.ExpectOneState();
        EXPECT_EQ(sim.Members(2), (std::vector<uint32_t>{1}));
        const uint32_t r = sim.Join(2, 2);
        EXPECT_EQ(sim.nodes[2].outcomes[r].status, 0);
        EXPECT_EQ(sim.Members(0), (std::vector<uint32_t>{1, 2}));
    }
}

// One configuration change, however many nodes it takes, gives each member
// one reconfiguration, held until the grace is over; the lost side is
// suspended at once and aborted at the grace.
TEST(View, ASplitGivesOneReconfigurationAndTheLostSideStandsDown)
{
    for (bool quorumFirst : {false, true}) {
        SCOPED_TRACE(quorumFirst ? "quorum told before the ring" : "ring told first");
        Sim sim(5);
        sim.BootAll();
        MembersEverywhere(sim);
        const int64_t splitAt = sim.now;
        sim.Split({{0, 1}, {2, 3, 4}}, quorumFirst);
        for (uint32_t k : {2u, 3u, 4u})
            EXPECT_TRUE(sim.nodes[k].told.empty()) << "held until the grace is over";
        for (uint32_t k : {0u, 1u}) {
            EXPECT_EQ(sim.nodes[k].told, (Told{std::to_string(k) + ":SUSPEND:0,1,2,3,4"}));
            EXPECT_FALSE(sim.nodes[k].view->Active());
            EXPECT_TRUE(sim.Logged(k, "votes outside can go on"));
            // Without quorum the members out of reach stay as last known.
            EXPECT_EQ(sim.Members(k), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
            EXPECT_EQ(sim.nodes[k].outcomes[sim.Join(k, 9)].status, kStatusNoQuorum);
        }
        sim.Advance(kGrace + 1);
        for (uint32_t k : {2u, 3u, 4u}) {
            EXPECT_EQ(sim.nodes[k].told, (Told{std::to_string(k) + ":RECONFIG:2,3,4"}));
            EXPECT_EQ(sim.nodes[k].stamps.back().at, splitAt + kGrace);
        }
        EXPECT_EQ(sim.nodes[0].told, (Told{"0:SUSPEND:0,1,2,3,4", "0:ABORT:0,1,2,3,4"}));
        EXPECT_EQ(sim.Members(0), (std::vector<uint32_t>{2, 3, 4}));
        sim.ExpectOneState();
        // The heal: the quorate side's state wins; no aborted member comes back.
        sim.ClearTold();
        sim.Heal();
        sim.ExpectOneState();
        EXPECT_EQ(sim.Members(0), (std::vector<uint32_t>{2, 3, 4}));
        for (uint32_t k = 0; k < 5; k++)
            EXPECT_TRUE(sim.nodes[k].told.empty()) << k << ": " << sim.nodes[k].told.size();
        EXPECT_EQ(sim.nodes[0].outcomes[sim.Join(0, 7)].status, 0);
    }
}

// 2 | 2: no side can go on; both stay suspended with the last map, nobody
// is aborted, and the heal resumes everyone with the map they had.
TEST(View, AnEvenSplitStaysSuspendedAndResumesAtTheHeal)
{
    Sim sim(4);
    sim.BootAll();
    MembersEverywhere(sim);
    sim.Split({{0, 1}, {2, 3}});
    sim.Advance(kGrace * 3);
    for (uint32_t k = 0; k < 4; k++) {
        EXPECT_EQ(sim.nodes[k].told, (Told{std::to_string(k) + ":SUSPEND:0,1,2,3"}));
        EXPECT_TRUE(sim.nodes[k].timers.count(TimerKind::kAbort) == 0);
    }
    EXPECT_TRUE(sim.Logged(0, "no other side can have it"));
    sim.ClearTold();
    sim.Heal();
    sim.ExpectOneState();
    for (uint32_t k = 0; k < 4; k++) {
        const std::string m = std::to_string(k);
        EXPECT_EQ(sim.nodes[k].told, (Told{m + ":RESUME:0,1,2,3", m + ":RECONFIG:0,1,2,3"}));
        EXPECT_TRUE(sim.nodes[k].view->Active());
    }
}

void ExpectNoTwoActive(const Sim &sim);

// The events of a member's record, without their maps.
std::string EventsOf(const Told &told)
{
    std::string out;
    for (const std::string &t : told)
        out += (out.empty() ? "" : " ") + t.substr(t.find(':') + 1, t.rfind(':') - t.find(':') - 1);
    return out;
}

// Votequorum's tie-breakers can make the other half quorate where the votes
// alone would not: the losing half is aborted at the grace (without them it
// stays suspended, above), and the winners' map comes a grace after.
TEST(View, ATieBreakerOutsideAbortsTheLosingHalf)
{
    struct Row {
        const char *what;
        QuorumRules rules;
        const char *logged;
    } rows[] = {
        {"auto_tie_breaker", {true, false, false, false}, "by auto_tie_breaker"},
        {"last_man_standing", {false, true, false, false}, "with fewer expected votes"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Sim sim(4);
        sim.rules = row.rules;
        sim.BootAll();
        MembersEverywhere(sim);
        const int64_t cut = sim.now;
        sim.Split({{0, 1}, {2, 3}});
        sim.Advance(kGrace + 1);
        for (uint32_t k : {2u, 3u}) {
            EXPECT_EQ(EventsOf(sim.nodes[k].told), "SUSPEND ABORT") << k;
            EXPECT_LE(sim.nodes[k].stamps.back().at, cut + kGrace);
        }
        EXPECT_TRUE(sim.Logged(2, row.logged));
        if (row.rules.autoTieBreaker) {
            // Half the votes may lack quorum: the winning half stands down
            // until votequorum's word, and resumes with the map of the grace.
            EXPECT_EQ(sim.nodes[0].told, (Told{"0:SUSPEND:0,1,2,3", "0:RESUME:0,1", "0:RECONFIG:0,1"}));
            const auto &stamps = sim.nodes[0].stamps;
            EXPECT_EQ(stamps.end()[-3].at, cut);
            EXPECT_GE(stamps.end()[-2].at, cut + kGrace);
        } else {
            EXPECT_EQ(EventsOf(sim.nodes[0].told), "SUSPEND ABORT");
        }
        ExpectNoTwoActive(sim);
    }
}

// With a quorum device the lost side keeps the device's vote for a while
// after the ring: it is told SUSPEND when votequorum takes its quorum, ABORT
// a grace later, and only then is the survivors' map valid (the device's
// hold and the grace after the ring).
TEST(View, WithAQuorumDeviceTheSurvivorWaitsForTheLostSide)
{
    constexpr uint32_t kHold = 6000;
    Sim sim(2, 3);  // two nodes and the device's vote
    sim.deviceHold = kHold;
    sim.deviceFor = {0, 1};
    sim.BootAll();
    MembersEverywhere(sim);
    // The device votes for node 0; node 1 keeps its vote until it notices.
    sim.Split({{0}, {1}});
    const int64_t ring = sim.now;
    sim.Advance(kHold / 2);
    EXPECT_EQ(sim.nodes[1].told, Told{});
    sim.deviceFor.erase(1);
    sim.Report(1, sim.PartOf(1)->ring, {1});
    const int64_t lost = sim.now;
    sim.Advance(kGrace + 1);
    EXPECT_EQ(EventsOf(sim.nodes[1].told), "SUSPEND ABORT");
    EXPECT_LE(sim.nodes[1].stamps.back().at, lost + kGrace);
    sim.Advance(kHold);
    ASSERT_EQ(sim.nodes[0].told, (Told{"0:RECONFIG:0"}));
    EXPECT_GE(sim.nodes[0].stamps.back().at, ring + kHold + kGrace);
    EXPECT_GT(sim.nodes[0].stamps.back().at, sim.nodes[1].stamps.back().at);
    ExpectNoTwoActive(sim);
}

// A ring that no group change goes with (a node whose daemon had stopped
// loses its corosync) pairs with its own quorum; the next change, a cut of
// node 0, takes the quorum of its ring: node 0 is not quorate, keeps node
// 2's member and grants nothing.
// With a quorum device both sides of a cut may count its vote for a while,
// and each grants the same free number: neither member is told its first
// map before the device's hold, by when the side the device left has lost
// quorum. (Seen on the harness: a member of each side active at once.)
TEST(View, WithAQuorumDeviceAFreeNumberIsActiveOnOneSideOnly)
{
    constexpr uint32_t kHold = 6000;
    Sim sim(2, 3);
    sim.deviceHold = kHold;
    sim.deviceFor = {0, 1};
    sim.BootAll();
    sim.Split({{0}, {1}});
    const uint32_t a = sim.Join(0, 5), b = sim.Join(1, 5);
    EXPECT_EQ(sim.nodes[0].outcomes[a].status, 0);
    EXPECT_EQ(sim.nodes[1].outcomes[b].status, 0);
    sim.Advance(kHold / 2);
    EXPECT_EQ(sim.nodes[0].told, Told{});
    EXPECT_EQ(sim.nodes[1].told, Told{});
    sim.deviceFor.erase(1);
    sim.Report(1, sim.PartOf(1)->ring, {1});
    sim.Advance(kHold);
    EXPECT_EQ(sim.nodes[0].told, (Told{"5:RECONFIG:5"}));
    EXPECT_EQ(EventsOf(sim.nodes[1].told).find("RECONFIG"), std::string::npos) << EventsOf(sim.nodes[1].told);
    ExpectNoTwoActive(sim);
}

TEST(View, QuorumPairsWithItsRingNotWithACount)
{
    for (bool quorumFirst : {false, true}) {
        SCOPED_TRACE(quorumFirst ? "quorum told before the ring" : "ring told first");
        Sim sim(5);
        sim.BootAll();
        sim.Join(2, 1);
        sim.ClearTold();
        sim.Stop(4);
        sim.Split({{0, 1, 2, 3}}, quorumFirst);  // node 4's corosync gone: a ring, no change
        EXPECT_TRUE(sim.nodes[0].view->Active());
        sim.Split({{0}, {1, 2, 3}}, quorumFirst);
        EXPECT_FALSE(sim.nodes[0].view->Active());
        EXPECT_FALSE(sim.nodes[0].state.quorate);
        EXPECT_EQ(sim.Members(0), (std::vector<uint32_t>{1}));
        EXPECT_EQ(sim.nodes[0].outcomes[sim.Join(0, 1)].status, kStatusNoQuorum);
        sim.Heal();
        for (uint32_t k = 0; k < 4; k++)
            EXPECT_TRUE(sim.nodes[k].view->Active()) << k;
        EXPECT_EQ(sim.Members(0), (std::vector<uint32_t>{1}));
        sim.ExpectOneState();
    }
}

// votequorum's report of a ring may come before the process group's: the
// change waits for its pair, and so does what was delivered after it.
TEST(View, AReportBeforeItsRingChangesNothingUntilThePairArrives)
{
    Sim sim(3);
    sim.BootAll();
    sim.Join(0, 0);
    sim.ClearTold();
    Node &n = sim.nodes[0];
    const RingId next{sim.seq + 4, 1};
    GroupChange c;
    c.members = {{0, n.pid}, {1, sim.nodes[1].pid}};
    c.left = {{{2, sim.nodes[2].pid}, Reason::kNodeDown}};
    // The change comes, but its ring is not told: nothing happens yet.
    sim.Take(n, n.view->OnGroupChange(c, sim.now));
    EXPECT_EQ(n.state.up, (std::set<uint32_t>{0, 1, 2}));
    // A report for that ring, then the ring itself: now it applies.
    sim.Take(n, n.view->OnQuorumRing(next, sim.now));
    sim.Take(n, n.view->OnQuorum(true, {0, 1}, sim.now));
    EXPECT_EQ(n.state.up, (std::set<uint32_t>{0, 1, 2}));
    sim.Take(n, n.view->OnRing(next, {0, 1}, sim.now));
    EXPECT_EQ(n.state.up, (std::set<uint32_t>{0, 1}));
    EXPECT_TRUE(n.view->Active());
    // And the other order: a ring first waits for its report.
    const RingId after{sim.seq + 8, 1};
    sim.Take(n, n.view->OnRing(after, {0, 1}, sim.now));
    Message late;
    late.kind = MsgKind::kOp;
    late.node = 1;
    late.op.kind = OpKind::kJoin;
    late.op.node = 1;
    late.op.holder = {1, 7, 1};
    late.op.group = "g";
    late.op.number = 5;
    late.op.token = 555;
    late.op.primary = true;
    sim.Take(n, n.view->OnMessage({1, sim.nodes[1].pid}, late, sim.now));
    EXPECT_EQ(sim.Members(0), (std::vector<uint32_t>{0}));  // behind the ring, waiting
    sim.Take(n, n.view->OnQuorumRing(after, sim.now));
    sim.Take(n, n.view->OnQuorum(false, {0, 1}, sim.now));
    EXPECT_EQ(sim.Members(0), (std::vector<uint32_t>{0}));  // applied without quorum: refused
    EXPECT_FALSE(n.view->Active());
}

// A quorum device's vote lost: no ring change, yet the members are told at
// once, and the state changes at one place in the order on every daemon.
TEST(View, QuorumLostWithoutARingChangeTakesEffectAtOnce)
{
    Sim sim(3);
    sim.BootAll();
    MembersEverywhere(sim);
    const RingId ring = sim.nodes[0].view->Status().ring;
    // The report comes to each node at its own time; node 1 first.
    for (uint32_t k : {1u, 2u, 0u}) {
        Node &n = sim.nodes[k];
        sim.Take(n, n.view->OnQuorumRing(ring, sim.now));
        sim.Take(n, n.view->OnQuorum(false, {0, 1, 2}, sim.now));
        EXPECT_FALSE(n.view->Active());
        EXPECT_EQ(n.told, (Told{std::to_string(k) + ":SUSPEND:0,1,2"}));
    }
    sim.Flush();  // the lowest daemon's word reaches all
    for (uint32_t k = 0; k < 3; k++)
        EXPECT_FALSE(sim.nodes[k].state.quorate) << k;
    sim.ExpectOneState();
    for (uint32_t k : {2u, 0u, 1u}) {
        Node &n = sim.nodes[k];
        sim.Take(n, n.view->OnQuorumRing(ring, sim.now));
        sim.Take(n, n.view->OnQuorum(true, {0, 1, 2}, sim.now));
    }
    sim.Flush();
    for (uint32_t k = 0; k < 3; k++) {
        EXPECT_TRUE(sim.nodes[k].view->Active()) << k;
        EXPECT_EQ(sim.nodes[k].told.back(), std::to_string(k) + ":RECONFIG:0,1,2");
    }
}

// Node 0's corosync stalls: its daemon hears nothing, notices the silence
// within the token time and stands down; the others take over after their
// detection and the grace. The stalled corosync comes back with the others
// left and joined in one change: node 0's quorate claim is stale and loses,
// and its member is not restored.
// The lowest daemon, which tells a quorum change in the same ring, ends
// before its word goes out: the next one tells it. A daemon that starts then,
// its own votequorum saying otherwise, goes on with the quorum the others'
// state was changed with, and all hold one state.
TEST(View, AQuorumChangeOutlivesTheDaemonThatWasToTellIt)
{
    Sim sim(3);
    sim.BootAll();
    MembersEverywhere(sim);
    const RingId ring = sim.nodes[0].view->Status().ring;
    for (uint32_t k : {0u, 1u, 2u}) {
        Node &n = sim.nodes[k];
        sim.Take(n, n.view->OnQuorumRing(ring, sim.now));
        sim.Take(n, n.view->OnQuorum(false, {0, 1, 2}, sim.now));
    }
    sim.Stop(0);
    for (uint32_t k : {1u, 2u})
        EXPECT_FALSE(sim.nodes[k].state.quorate) << k;
    sim.ExpectOneState();
    sim.Boot(0);
    sim.Advance(kTransfer + 1);
    sim.ExpectOneState();
    for (uint32_t k : {1u, 2u})
        EXPECT_EQ(sim.nodes[k].state, sim.nodes[0].state) << k;
}

TEST(View, AStalledEngineStandsDownAndItsStaleStateLoses)
{
    Sim sim(3);
    sim.BootAll();
    MembersEverywhere(sim);
    Node &n0 = sim.nodes[0];
    sim.Stall(0);
    sim.Advance(kStall + 300);  // no answer from its engine: the stall timer fired
    EXPECT_EQ(n0.told, (Told{"0:SUSPEND:0,1,2"}));
    EXPECT_FALSE(n0.view->Active());
    const int64_t suspendedAt = sim.now;
    // The others detect node 0 after token + consensus and take over after the grace.
    sim.Advance(900);
    const int64_t detectedAt = sim.now;
    sim.Split({{0}, {1, 2}});
    sim.Advance(kGrace);  // node 0's grace is over before the others' map comes
    EXPECT_EQ(n0.told, (Told{"0:SUSPEND:0,1,2", "0:ABORT:0,1,2"}));
    EXPECT_EQ(sim.nodes[1].told, (Told{"1:RECONFIG:1,2"}));
    EXPECT_LT(n0.stamps.back().at, sim.nodes[1].stamps.back().at);
    EXPECT_EQ(sim.nodes[1].stamps.back().at, detectedAt + kGrace);
    EXPECT_LE(suspendedAt + kGrace, detectedAt + kGrace);
    // The stalled corosync runs again: the others left and joined in one go.
    sim.Unstall(0);
    sim.Heal();
    sim.Advance(100);
    sim.ExpectOneState();
    EXPECT_EQ(sim.Members(1), (std::vector<uint32_t>{1, 2}));
    for (uint32_t k : {1u, 2u})
        for (const std::string &t : sim.nodes[k].told)
            EXPECT_EQ(t.find(":0,1,2"), std::string::npos) << "a member came back: " << t;
    EXPECT_TRUE(n0.view->Active());
}

// The same, but corosync comes back before the grace with no ring change:
// the members resume, nothing is aborted.
TEST(View, AShortStallInTheSameViewResumes)
{
    Sim sim(3);
    sim.BootAll();
    MembersEverywhere(sim);
    Node &n0 = sim.nodes[0];
    sim.Stall(0);
    sim.Advance(kStall + 300);
    EXPECT_EQ(n0.told, (Told{"0:SUSPEND:0,1,2"}));
    sim.Unstall(0);
    sim.Advance(100);  // it answers, sends its echo, which comes back in the same view
    EXPECT_TRUE(n0.view->Active());
    EXPECT_EQ(n0.told, (Told{"0:SUSPEND:0,1,2", "0:RESUME:0,1,2", "0:RECONFIG:0,1,2"}));
    sim.Advance(kGrace * 2);
    EXPECT_EQ(n0.told.size(), 3u);
}

// A daemon that did not run for a while (stopped, its machine paused) heard
// nothing from corosync meanwhile, which is no stall: its members are told
// nothing while corosync answers again within the bound; a corosync that
// stays silent after it runs again stands them down within the bound.
// A pause of the daemon alone is no stalled engine; one beyond the deadline
// leaves it without proof, so its members stand down as it wakes, and resume
// once another daemon confirms the ring.
TEST(View, ItsOwnPauseIsNoStalledEngineButNoProofEither)
{
    const ProofTiming proof = ChooseProofTiming(kStall, kConsensus, kGrace);
    struct Row {
        const char *what;
        int64_t pauseMs;
        bool engineSilent;  // from the pause on
        Told told;          // as it wakes, and once it settled
    } rows[] = {
        {"a pause just over the stall bound", kStall + kStall / 5, false, {}},
        {"a pause beyond the deadline", proof.deadlineMs + kStall, false,
         {"0:SUSPEND:0,1,2", "0:RESUME:0,1,2", "0:RECONFIG:0,1,2"}},
        {"a pause just over the stall bound, corosync silent", kStall + kStall / 5, true, {"0:SUSPEND:0,1,2"}},
        {"a pause beyond the deadline, corosync silent", proof.deadlineMs + kStall, true, {"0:SUSPEND:0,1,2"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Sim sim(3);
        sim.BootAll();
        MembersEverywhere(sim);
        Node &n0 = sim.nodes[0];
        sim.Pause(0);
        if (row.engineSilent)
            sim.Stall(0);
        sim.Advance(row.pauseMs);
        sim.Resume(0);
        // Late, it stands down as it wakes; where corosync runs, another
        // daemon's word comes back at once.
        const bool late = row.pauseMs >= proof.deadlineMs;
        EXPECT_EQ(n0.told, late ? row.told : Told{});
        sim.Advance(kStall + kStall / 4 + 1);
        EXPECT_EQ(n0.told, row.told);
    }
}

TEST(View, ASilentDaemonIsLeftOutAfterTheBoundAndCatchesUp)
{
    Sim sim(5);
    sim.BootAll();
    MembersEverywhere(sim);
    sim.Pause(4);
    sim.Stop(3);
    sim.Boot(3);
    EXPECT_FALSE(sim.nodes[0].view->Ready());
    EXPECT_FALSE(sim.nodes[3].view->Ready());
    sim.Advance(kTransfer + 1);
    for (uint32_t k = 0; k < 4; k++)
        EXPECT_TRUE(sim.nodes[k].view->Ready()) << k;
    EXPECT_EQ(sim.nodes[3].state.unreachable, (std::set<uint32_t>{4}));
    EXPECT_EQ(sim.Members(3), (std::vector<uint32_t>{0, 1, 2, 4}));  // node 4's kept
    EXPECT_EQ(sim.nodes[0].outcomes[sim.Join(0, 4)].status, CMREPLY_MEMBERINUSE);
    EXPECT_EQ(sim.nodes[1].outcomes[sim.Join(1, 8)].status, 0);
    sim.Advance(4 * kStall);
    const size_t told = sim.nodes[4].told.size();
    sim.Resume(4);
    sim.Advance(2 * kStall);
    // Without proof as it wakes, it resumes once another daemon confirms the
    // ring, with the map as it is now.
    EXPECT_EQ(std::vector<std::string>(sim.nodes[4].told.begin() + told, sim.nodes[4].told.end()),
              (Told{"4:SUSPEND:0,1,2,4", "4:RESUME:0,1,2,4,8", "4:RECONFIG:0,1,2,4,8"}));
    for (uint32_t k = 0; k < 5; k++) {
        EXPECT_TRUE(sim.nodes[k].view->Ready()) << k;
        EXPECT_TRUE(sim.nodes[k].state.unreachable.empty()) << k;
    }
    sim.ExpectOneState();
    EXPECT_EQ(sim.Members(4), (std::vector<uint32_t>{0, 1, 2, 4, 8}));
}

// A merge in which a daemon of the other side is silent: no one here knows
// what it holds, so the view changes nothing (not quorate) until it sends
// its state; then the merge completes.
// A daemon left out of a transfer, its state unknown to the others,
// applies its own operations as they do (without quorum) and no one else's:
// those come with the others' state when it is let back in. Its join, held
// in its stalled engine, is refused everywhere, not granted on it alone.
TEST(View, ALeftOutDaemonDecidesItsOwnOperationsAsTheOthersDo)
{
    Sim sim(3);
    sim.BootAll();
    sim.Split({{0, 1}, {2}});
    sim.Pause(0);
    sim.Split({{0, 2}, {1}});
    sim.Advance(kTransfer + 1);
    const uint32_t join = sim.Join(0, 1, "h");
    sim.Resume(0);
    sim.Advance(100);
    sim.Heal();
    sim.Advance(kTransfer + 1);
    sim.Advance(kTransfer + 1);
    sim.ExpectOneState();
    EXPECT_EQ(sim.Members(0, "h"), std::vector<uint32_t>{});
    ASSERT_TRUE(sim.nodes[0].outcomes.count(join));
    EXPECT_EQ(sim.nodes[0].outcomes[join].status, kStatusNoQuorum);
    EXPECT_TRUE(sim.Logged(0, "went on without this daemon")) << "the case is not what it says";
}

// A member granted a number that waits for its takeover, on a node whose
// engine stalls and whose daemon is then stopped: the others drop that node
// and give the number to another. When the daemon runs again its held first
// map is due, but no first map goes out before the ring is known to hold.
TEST(View, AFirstMapDueAfterItsOwnPauseWaitsForTheProof)
{
    Sim sim(5);
    sim.BootAll();
    sim.Join(0, 3);
    sim.Stall(0);
    sim.Split({{1, 2, 3, 4}, {0}});
    sim.Join(3, 3);  // number 3 is node 0's until the takeover
    sim.Stall(3);
    sim.Heal();
    sim.Pause(3);
    sim.Advance(kGrace + 1);
    sim.Advance(8000);
    sim.Join(1, 3);
    sim.Advance(kGrace + 1);
    EXPECT_EQ(sim.Members(1), (std::vector<uint32_t>{3}));
    sim.Resume(3);
    sim.Advance(kGrace + 1);
    ExpectNoTwoActive(sim);
}

// A join held in a stalled corosync is granted on its node alone when the
// engine comes back in the ring the others have left; the others gave the
// number away meanwhile. At the merge another daemon hears this node's echo:
// the new ring holds, but the old state is not the cluster's until the
// transfer ends, so nothing resumes before then.
TEST(View, NothingResumesWhileTheMergesTransferRuns)
{
    Sim sim(5);
    sim.BootAll();
    sim.Stall(3);
    sim.Join(3, 3);
    sim.Advance(kTransfer + 1);
    sim.DetectStalls();
    sim.Join(1, 3);
    EXPECT_EQ(sim.Members(1), (std::vector<uint32_t>{3}));
    sim.Unstall(3, true);
    sim.Advance(kTransfer + 1);
    EXPECT_TRUE(sim.Logged(3, "heard this node's echo")) << "the case is not what it says";
    sim.ExpectOneState();
    EXPECT_EQ(sim.nodes[3].told, (Told{"3:ABORT:3"}));
    ExpectNoTwoActive(sim);
}

TEST(View, ASilentDaemonOfUnknownStateKeepsTheViewFromDeciding)
{
    Sim sim(5);
    sim.BootAll();
    sim.Split({{0, 1}, {2, 3, 4}});
    sim.Join(3, 3);
    sim.Pause(2);
    sim.Pause(3);
    sim.Pause(4);
    sim.Heal();
    sim.Advance(kTransfer + 1);
    EXPECT_TRUE(sim.nodes[0].view->Ready());
    EXPECT_FALSE(sim.nodes[0].state.quorate);
    EXPECT_EQ(sim.nodes[0].outcomes[sim.Join(0, 3)].status, kStatusNoQuorum);
    for (uint32_t k : {2u, 3u, 4u})
        sim.Resume(k);
    sim.Advance(kTransfer + 1);
    sim.ExpectOneState();
    for (uint32_t k = 0; k < 5; k++)
        EXPECT_TRUE(sim.nodes[k].view->Active()) << k;
    EXPECT_EQ(sim.Members(0), (std::vector<uint32_t>{3}));
}

// When each member of each node holds its number actively, as it reads its
// events in order (a record not yet valid holds back those behind it):
// from a RECONFIG or RESUME until a SUSPEND or ABORT.
struct Interval {
    uint32_t node;
    int64_t from, to;
};

std::map<uint32_t, std::vector<Interval>> ActiveIntervals(const Sim &sim)
{
    std::map<uint32_t, std::vector<Interval>> out;  // by member number
    for (const Node &n : sim.nodes) {
        int64_t read = 0;
        std::map<uint32_t, int64_t> since;
        for (const Node::Stamp &s : n.stamps) {
            read = std::max(read, s.at);
            const bool on = s.event == CMGROUPEVENT_RECONFIG || s.event == CMGROUPEVENT_RESUME;
            if (on && !since.count(s.number))
                since[s.number] = read;
            if (!on && since.count(s.number)) {
                out[s.number].push_back({n.number, since[s.number], read});
                since.erase(s.number);
            }
        }
        for (const auto &[number, from] : since)
            out[number].push_back({n.number, from, INT64_MAX});
        // While its daemon is paused and its node cut off, nothing can reach
        // a member: it counts until the pause.
        for (const Node::Pause &p : n.pauses)
            if (p.cut)
                for (auto &[number, spans] : out)
                    for (Interval &i : spans)
                        if (i.node == n.number && i.from < p.to && p.from < i.to)
                            i.to = std::max(i.from, p.from);
    }
    return out;
}

void ExpectNoTwoActive(const Sim &sim)
{
    for (const auto &[number, spans] : ActiveIntervals(sim))
        for (size_t i = 0; i < spans.size(); i++)
            for (size_t j = i + 1; j < spans.size(); j++)
                if (spans[i].node != spans[j].node && spans[i].from < spans[j].to &&
                    spans[j].from < spans[i].to)
                    ADD_FAILURE() << "member " << number << " active on nodes " << spans[i].node
                                  << " [" << spans[i].from << "," << spans[i].to << ") and "
                                  << spans[j].node << " [" << spans[j].from << "," << spans[j].to
                                  << ")";
}

// A corosync stalled past the grace runs on, when it runs again, in the ring
// it knew: it answers, and delivers to its own daemon alone a join that
// daemon sent just before the stall. The others gave the number away
// meanwhile: the stale join must never be active, nor its node's old
// members resume, before a new ring.
TEST(View, AStaleRingAfterALongStallActivatesNothing)
{
    Sim sim(3);
    sim.BootAll();
    MembersEverywhere(sim);
    sim.Stall(0);
    sim.Join(0, 5);  // goes to its engine, which holds it
    sim.Advance(kTransfer + kGrace + kStall);
    EXPECT_TRUE(sim.Logged(0, "aborted"));
    EXPECT_EQ(sim.nodes[1].outcomes[sim.Join(1, 5)].status, 0);
    sim.Advance(kGrace + 1);
    sim.Unstall(0);
    sim.Advance(kTransfer + kGrace + 1);
    for (const std::string &t : sim.nodes[0].told)
        EXPECT_EQ(t.find("RESUME"), std::string::npos) << t;
    ExpectNoTwoActive(sim);
    sim.ExpectOneState();
}

// Stamps of one node's members' events from index FROM on.
std::vector<Node::Stamp> StampsSince(const Node &n, size_t from)
{
    return {n.stamps.begin() + static_cast<std::ptrdiff_t>(std::min(from, n.stamps.size())), n.stamps.end()};
}

// Every node's corosync delivers nothing for a while, the token still going
// round (a sync every node waits for): members stand down at the deadline
// after the last proof, from a timer, are never aborted, since no side can
// act, and resume when it delivers again; before the deadline nothing
// happens. The same during a state transfer.
TEST(View, TheDeadlineStandsMembersDownAndASyncEveryNodeWaitsForAbortsNoOne)
{
    const ProofTiming proof = ChooseProofTiming(kStall, kConsensus, kGrace);
    struct Row {
        const char *what;
        int64_t lagMs;
        bool suspended;
    } rows[] = {
        {"late by less than the deadline", proof.deadlineMs - 2 * proof.periodMs, false},
        {"late by more than the deadline", proof.deadlineMs + proof.periodMs, true},
        {"late by more than the deadline and the grace", proof.deadlineMs + kGrace + 3 * kStall, true},
    };
    for (bool inTransfer : {false, true})
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (inTransfer ? ", in a transfer" : ""));
            Sim sim(inTransfer ? 4 : 3);
            for (uint32_t k = 0; k < 3; k++)
                sim.Boot(k);
            for (uint32_t k = 0; k < 3; k++)
                sim.Join(k, k);
            sim.ClearTold();
            const int64_t lastProof = sim.nodes[0].view->Status().lastProofMs;
            const int64_t from = sim.now;
            if (inTransfer)
                sim.Boot(3, false, false, false);  // every daemon's state waits with the rest
            for (uint32_t k = 0; k < sim.nodes.size(); k++)
                sim.Lag(k, true);
            sim.Advance(row.lagMs);
            EXPECT_EQ(sim.nodes[0].view->Status().transfer, inTransfer);
            for (uint32_t k = 0; k < sim.nodes.size(); k++)
                sim.Unlag(k);
            sim.Advance(kTransfer + 1);
            for (uint32_t k = 0; k < 3; k++) {
                const Node &n = sim.nodes[k];
                const std::string m = std::to_string(k);
                EXPECT_TRUE(n.view->Active()) << k;
                if (!row.suspended) {
                    EXPECT_EQ(n.told, Told{}) << k;
                    continue;
                }
                EXPECT_EQ(EventsOf(n.told), "SUSPEND RESUME RECONFIG") << k;
                const std::vector<Node::Stamp> stamps = StampsSince(n, n.stamps.size() - n.told.size());
                ASSERT_FALSE(stamps.empty());
                EXPECT_GE(stamps[0].at, from);
                EXPECT_LE(stamps[0].at, lastProof + proof.deadlineMs + proof.periodMs) << k;
            }
            ExpectNoTwoActive(sim);
        }
}

// The sequence: two nodes cut off from three while one of them
// restarts its corosync, the other's ring told 5.5 s after the cut, its
// votequorum answering as before all along. Its members stand down at the
// deadline, before the quorate side takes their numbers over, also where
// its probe still claims a token in a quorate ring (a word that comes late).
TEST(View, ALostSideWhoseRingComesLateStandsDownBeforeTheTakeover)
{
    for (bool tokenFlows : {false, true}) {
        SCOPED_TRACE(tokenFlows ? "the probe claims the token" : "no token");
        Sim sim(5);
        sim.BootAll();
        MembersEverywhere(sim);
        const int64_t cut = sim.now;
        for (uint32_t k = 0; k < 5; k++)
            sim.Lag(k, tokenFlows && (k == 0 || k == 4));
        sim.Advance(kTransfer);  // the others' detection
        sim.Split({{0, 4}, {1, 2, 3}});
        for (uint32_t k : {1u, 2u, 3u})
            sim.Unlag(k);
        for (uint32_t k : {1u, 2u, 3u})
            EXPECT_EQ(sim.nodes[k].told, Told{}) << "a node lost elsewhere is no cause to stand down";
        const size_t before = sim.nodes[2].told.size();
        const uint32_t request = sim.Join(2, 0, "g");
        sim.Advance(5500 - kTransfer);
        sim.Unlag(0);
        sim.Unlag(4);
        sim.Advance(kGrace + kTransfer + 1);
        EXPECT_EQ(sim.nodes[2].outcomes[request].status, 0);
        // Node 2's new member 0 takes its number at the others' ring + grace.
        int64_t takeover = INT64_MAX;
        for (const Node::Stamp &st : StampsSince(sim.nodes[2], before))
            if (st.number == 0 && st.event == CMGROUPEVENT_RECONFIG)
                takeover = std::min(takeover, st.at);
        ASSERT_NE(takeover, INT64_MAX);
        EXPECT_GE(takeover, cut + kTransfer + kGrace);
        const Node &n0 = sim.nodes[0];
        ASSERT_FALSE(n0.told.empty());
        EXPECT_EQ(n0.told[0], "0:SUSPEND:0,1,2,3,4");
        EXPECT_LT(n0.stamps[n0.stamps.size() - n0.told.size()].at, takeover);
        EXPECT_NE(EventsOf(n0.told).find("ABORT"), std::string::npos);
        ExpectNoTwoActive(sim);
    }
}

// Each sign that quorum may be gone stands this node's members down at once,
// before its pair comes; the pair then decides.
TEST(View, EverySignOfLostQuorumSuspendsAtOnce)
{
    struct Row {
        const char *what;
        uint32_t nodes;
        std::function<void(Sim &, Node &)> sign;
        bool suspends;
    };
    const std::vector<Row> rows = {
        {"a report of no quorum for a ring not told yet", 3,
         [](Sim &sim, Node &n) {
             sim.Take(n, n.view->OnQuorumRing({sim.seq + 4, 1}, sim.now));
             sim.Take(n, n.view->OnQuorum(false, {0}, sim.now));
         },
         true},
        {"votequorum's word to the probe", 3,
         [](Sim &sim, Node &n) {
             VotesInfo v = sim.Votes({0, 1, 2}, 0);
             v.quorate = false;
             sim.Take(n, n.view->OnVotes(v, sim.now));
         },
         true},
        {"a ring told without the votes for quorum", 3,
         [](Sim &sim, Node &n) { sim.Take(n, n.view->OnRing({sim.seq + 4, 1}, {0}, sim.now)); }, true},
        {"nodes down before their ring, the rest without the votes", 3,
         [](Sim &sim, Node &n) {
             GroupChange c;
             c.members = {{0, n.pid}};
             c.left = {{{1, sim.nodes[1].pid}, Reason::kNodeDown}, {{2, sim.nodes[2].pid}, Reason::kNodeDown}};
             sim.Take(n, n.view->OnGroupChange(c, sim.now));
         },
         true},
        {"one node of five down before its ring: the rest has quorum", 5,
         [](Sim &sim, Node &n) {
             GroupChange c;
             for (uint32_t k = 0; k < 4; k++)
                 c.members.push_back({k, sim.nodes[k].pid});
             c.left = {{{4, sim.nodes[4].pid}, Reason::kNodeDown}};
             sim.Take(n, n.view->OnGroupChange(c, sim.now));
         },
         false},
        {"a transfer that shows a later epoch", 3,
         [](Sim &sim, Node &n) {
             const Daemon d{1, sim.nodes[1].pid};
             Message rejoin;
             rejoin.kind = MsgKind::kRejoin;
             rejoin.node = 1;
             rejoin.serial = 1;
             sim.Take(n, n.view->OnMessage(d, rejoin, sim.now));
             Message sync;
             sync.kind = MsgKind::kSync;
             sync.node = 1;
             sync.transfer = {n.view->Status().ring, 1, d.pid, 1};
             sync.epoch = {sim.seq + 100, 2};
             sync.hasState = true;
             sim.Take(n, n.view->OnMessage(d, sync, sim.now));
         },
         true},
        {"the engine takes nothing", 3,
         [](Sim &sim, Node &n) { sim.Take(n, n.view->OnEngineStuck(true, sim.now)); }, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Sim sim(row.nodes);
        sim.BootAll();
        MembersEverywhere(sim);
        Node &n = sim.nodes[0];
        row.sign(sim, n);
        EXPECT_EQ(!n.told.empty() && n.told[0].find(":SUSPEND:") != std::string::npos, row.suspends)
            << EventsOf(n.told);
        EXPECT_EQ(n.view->Active(), !row.suspends);
    }
}

// A batch hands each member only the latest of its maps; a SUSPEND or ABORT
// takes the place of what came before it for that member, and what comes
// after an ABORT is dropped.
TEST(View, ABatchHandsAMemberOnlyItsLatestMap)
{
    auto ev = [](uint32_t node, uint32_t token, uint32_t event, uint32_t bit) {
        MapEvent e;
        e.node = node;
        e.token = token;
        e.event = event;
        e.map.MemberBits[0] = static_cast<uint8_t>(1u << bit);
        return e;
    };
    auto text = [](const std::vector<MapEvent> &events) {
        std::string s;
        for (const MapEvent &e : events)
            s += (s.empty() ? "" : " ") + std::to_string(e.node) + "/" + std::to_string(e.token) + ":" +
                 EventName(e.event) + MapText(e.map);
        return s;
    };
    constexpr uint32_t R = CMGROUPEVENT_RECONFIG, S = CMGROUPEVENT_SUSPEND, U = CMGROUPEVENT_RESUME,
                       A = CMGROUPEVENT_ABORT;
    struct Row {
        const char *what;
        std::vector<MapEvent> in;
        std::string out;
    } rows[] = {
        {"maps queued meanwhile", {ev(0, 1, R, 1), ev(0, 1, R, 2), ev(0, 1, R, 3)}, "0/1:RECONFIG3"},
        {"each member its own", {ev(0, 1, R, 1), ev(0, 2, R, 1), ev(0, 1, R, 2)},
         "0/2:RECONFIG1 0/1:RECONFIG2"},
        {"another node's are its own to collapse", {ev(1, 1, R, 1), ev(1, 1, R, 2)},
         "1/1:RECONFIG1 1/1:RECONFIG2"},
        {"a suspension and a resumption", {ev(0, 1, R, 1), ev(0, 1, S, 1), ev(0, 1, U, 2), ev(0, 1, R, 2)},
         "0/1:SUSPEND1 0/1:RESUME2 0/1:RECONFIG2"},
        {"an abort ends it", {ev(0, 1, R, 1), ev(0, 1, A, 1), ev(0, 1, R, 2)}, "0/1:ABORT1"},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.what);
        CollapseBatch(row.in, 0);
        EXPECT_EQ(text(row.in), row.out);
    }
}

// A randomized schedule of splits, heals, stalled engines, paused daemons,
// slow minorities (cut off, their rings and their own messages late), slow
// syncs and joins of colliding numbers: after each step every settled partition
// holds one state, and over the whole history no number is held actively
// on two nodes at once.
TEST(View, RandomSchedulesKeepThePromise)
{
    // VORCM_VIEW_SEEDS=FIRST-LAST runs others: a wide run by hand, or one seed again.
    uint32_t first = 1, last = 500;
    if (const char *range = getenv("VORCM_VIEW_SEEDS"))
        sscanf(range, "%u-%u", &first, &last);
    for (uint32_t seed = first; seed <= last; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Sim sim(5);
        sim.BootAll();
        for (int step = 0; step < 40 && !::testing::Test::HasFatalFailure(); step++) {
            const uint32_t action = rng() % 14;
            if (getenv("VORCM_TRACE_SCHEDULE"))
                printf("seed %u step %d action %u at %ld\n", seed, step, action, (long)sim.now);
            switch (action) {
            case 11: {
                // A cut: no one delivers until the others form their ring a
                // detection later; the minority's corosync waits for
                // consensus, its ring late.
                std::set<uint32_t> slow = {static_cast<uint32_t>(rng() % 5)};
                if (rng() % 2)
                    slow.insert(rng() % 5);
                const bool tokenClaimed = rng() % 4 == 0;  // a probe's word that comes late
                for (uint32_t k = 0; k < 5; k++)
                    sim.Lag(k, slow.count(k) && tokenClaimed);
                sim.Advance(kTransfer);
                std::set<uint32_t> rest;
                for (uint32_t k = 0; k < 5; k++)
                    if (!slow.count(k))
                        rest.insert(k);
                sim.Split({slow, rest});
                for (uint32_t k : rest)
                    sim.Unlag(k);
                break;
            }
            case 12:
                for (uint32_t k = 0; k < 5; k++)
                    sim.Unlag(k);
                break;
            case 13:
                // A slow sync every node waits for.
                for (uint32_t k = 0; k < 5; k++)
                    sim.Lag(k, true);
                sim.Advance(500 + rng() % 6000);
                for (uint32_t k = 0; k < 5; k++)
                    sim.Unlag(k);
                break;
            case 7: {
                const uint32_t k = rng() % 5;
                if (sim.nodes[k].view)
                    sim.Pause(k);
                break;
            }
            case 8:
                for (uint32_t k = 0; k < 5; k++)
                    if (sim.nodes[k].paused)
                        sim.Resume(k);
                break;
            case 9:
                sim.Stall(rng() % 5);
                break;
            case 10: {
                const bool rejoin = rng() % 2;
                for (uint32_t k = 0; k < 5; k++)
                    if (sim.nodes[k].engineStalled)
                        sim.Unstall(k, rejoin);
                break;
            }
            case 0: {
                std::vector<std::set<uint32_t>> groups(1 + rng() % 3);
                for (uint32_t k = 0; k < 5; k++)
                    groups[rng() % groups.size()].insert(k);
                sim.Split(groups);
                break;
            }
            case 1:
                sim.Heal();
                break;
            case 2: case 3: {
                // As a daemon does: a join goes out while it serves and is active.
                const uint32_t k = rng() % 5;
                if (sim.nodes[k].view && !sim.nodes[k].paused && sim.nodes[k].view->Active() &&
                    sim.nodes[k].view->Ready())
                    sim.Join(k, rng() % 4);
                break;
            }
            case 4:
                sim.Advance(200 + rng() % 3000);
                break;
            default:
                sim.Advance(kGrace + 1);
                break;
            }
            for (const auto &p : sim.Groups()) {
                // A paused daemon or a stalled engine has not heard what the others did.
                bool settled = true;
                for (uint32_t k : p)
                    settled = settled && sim.nodes[k].view->Ready() && !sim.nodes[k].paused &&
                              !sim.nodes[k].engineStalled && !sim.nodes[k].lagging;
                if (!settled)
                    continue;
                for (uint32_t k : p) {
                    ASSERT_EQ(sim.nodes[k].state, sim.nodes[*p.begin()].state) << "node " << k;
                }
            }
        }
        for (uint32_t k = 0; k < 5; k++) {
            if (sim.nodes[k].paused)
                sim.Resume(k);
            if (sim.nodes[k].engineStalled)
                sim.Unstall(k);
            sim.Unlag(k);
        }
        sim.Heal();
        sim.Advance(2 * kTransfer + kGrace + 1);
        if (getenv("VORCM_TRACE_SCHEDULE"))
            for (const Node &n : sim.nodes) {
                printf("node %u up %zu unreach %zu groups %zu quorate %d epoch %s ready %d\n", n.number, n.state.up.size(),
                       n.state.unreachable.size(), n.state.groups.size(), n.state.quorate, RingText(n.state.epoch).c_str(),
                       n.view->Ready());
                for (const LogLine &l : n.logs)
                    if (l.level <= LogLine::kInfo) printf("  %s\n", l.text.c_str());
            }
        sim.ExpectOneState();
        for (uint32_t k = 0; k < 5; k++)
            EXPECT_TRUE(sim.nodes[k].view->Active()) << "node " << k;
        ExpectNoTwoActive(sim);
    }
}

}  // namespace
