#include "tests/sim/sim.h"

#include <stdio.h>

#include <algorithm>
#include <utility>

#include "tools/common/events.h"

namespace sim {

namespace {

constexpr size_t kMaxFaults = 20;
constexpr size_t kMaxRefused = 64;
constexpr int kMaxRounds = 1000;

std::vector<uint32_t> List(const std::set<uint32_t> &p)
{
    return {p.begin(), p.end()};
}

}  // namespace

std::string MapText(const CMGROUPMAP &map)
{
    std::string s;
    for (uint32_t n = 0; n < kMaxMembers; n++)
        if (map.MemberBits[n / 8] & (1u << (n % 8)))
            s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
}

// A node's corosync as its driver sees it.
class Sim::SimEngine : public Engine {
public:
    SimEngine(Sim &sim, uint32_t k) : sim_(sim), k_(k) {}
    Send Multicast(const Bytes &bytes) override { return sim_.Multicast(k_, bytes); }
    int64_t Now() override { return sim_.now; }

private:
    Sim &sim_;
    uint32_t k_;
};

Sim::Sim(uint32_t n, uint32_t expectedVotes) : expected(expectedVotes ? expectedVotes : n)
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

Sim::~Sim() = default;

// ---- corosync --------------------------------------------------------------------------

// Votequorum's count; with auto_tie_breaker the half with node 0 wins a tie.
bool Sim::Quorate(const std::set<uint32_t> &p) const
{
    return p.size() * 2 > expected || (rules.autoTieBreaker && p.size() * 2 == expected && p.count(0));
}

VotesInfo Sim::Votes(const std::set<uint32_t> &p, uint32_t k) const
{
    VotesInfo v{static_cast<uint32_t>(p.size()), expected, expected / 2 + 1, std::nullopt, Quorate(p)};
    if (deviceFor.count(k)) {
        v.device = DeviceInfo{"Qdevice", 1, true, true};
        v.votes += 1;
        v.quorate = v.quorate || v.votes * 2 > expected;
    }
    if (const Part *mine = PartOf(k); mine && mine->nodes == p && mine->flipped)
        v.quorate = !v.quorate;
    return v;
}

Sim::Part *Sim::PartOf(uint32_t k)
{
    for (Part &p : parts)
        if (p.nodes.count(k))
            return &p;
    return nullptr;
}

const Sim::Part *Sim::PartOf(uint32_t k) const
{
    return const_cast<Sim *>(this)->PartOf(k);
}

std::set<uint32_t> Sim::Daemons(const Part &p) const
{
    std::set<uint32_t> d;
    for (uint32_t k : p.nodes)
        if (Running(k))
            d.insert(k);
    return d;
}

std::vector<std::set<uint32_t>> Sim::Groups() const
{
    std::vector<std::set<uint32_t>> out;
    for (const Part &p : parts)
        if (!Daemons(p).empty())
            out.push_back(Daemons(p));
    return out;
}

// A stalled corosync takes messages into its buffer; one that syncs, or
// takes nothing, refuses them.
Engine::Send Sim::Multicast(uint32_t k, const Bytes &bytes)
{
    Node &n = nodes[k];
    if (Refuses(n)) {
        n.refused.push_back(bytes);
        if (n.refused.size() > kMaxRefused)
            n.refused.pop_front();
        return Engine::Send::kTryAgain;
    }
    n.outbox.push_back(bytes);
    return Engine::Send::kOk;
}

// ---- a daemon --------------------------------------------------------------------------

DriverHooks Sim::HooksFor(uint32_t k)
{
    DriverHooks h;
    h.log = [this, k](const LogLine &l) {
        if (trace)
            printf("%lld node %u: %s\n", static_cast<long long>(now), k, l.text.c_str());
        nodes[k].logs.push_back(l);
        if (l.limit == kLimitDishonest && !forged)
            Fault(k, "an honest daemon's message refused: " + l.text);
    };
    h.carry = [this, k](const Effects &fx) { Carry(nodes[k], fx); };
    h.timer = [this, k](TimerKind kind, int64_t at) {
        if (at < 0)
            nodes[k].timers.erase(kind);
        else
            nodes[k].timers[kind] = at;
    };
    h.retry = [this, k](int64_t at) { nodes[k].retryAt = at; };
    h.refuse = [this, k](uint64_t request) {
        Outcome o;
        o.node = k;
        o.request = request;
        o.status = kStatusNoQuorum;
        o.why = "this node's corosync takes no operation";
        nodes[k].outcomes[static_cast<uint32_t>(request)] = o;
    };
    h.stepped = [this, k] {
        const Node &n = nodes[k];
        if (std::string broken = n.view->Check(); !broken.empty())
            Fault(k, broken);
        if (std::string broken = CheckState(n.state); !broken.empty())
            Fault(k, "the state: " + broken);
    };
    h.otherVersion = [this, k](Daemon from, uint16_t version) {
        nodes[k].logs.push_back({LogLine::kWarning, "node " + std::to_string(from.node) + " speaks version " +
                                                         std::to_string(version)});
    };
    return h;
}

void Sim::Carry(Node &n, const Effects &fx)
{
    for (const MapEvent &e : fx.events) {
        if (e.node != n.number)
            continue;
        if (e.event == CMGROUPEVENT_ABORT)
            for (Node::Held &h : n.held)
                if (h.token == e.token) {
                    if (h.ignores)
                        h.killAt = std::min(h.killAt, now + int64_t{n.safetyMarginMs});
                    else
                        h.gone = std::min(h.gone, now);
                }
        n.told.push_back(std::to_string(e.number) + ":" + GroupEventTag(e.event) + ":" + MapText(e.map));
        // A member's group may be gone from the state by its ABORT.
        if (const StateGroup *g = GroupById(n.state, e.groupId))
            n.groupOf[e.token] = g->name;
        n.stamps.push_back({now, e.number, e.event, n.groupOf[e.token], e.token, e.map});
        if (trace)
            printf("%lld node %u: member %u %s %s\n", static_cast<long long>(now), n.number, e.number,
                   GroupEventTag(e.event), MapText(e.map).c_str());
    }
    for (const Outcome &o : fx.outcomes)
        if (o.node == n.number)
            n.outcomes[static_cast<uint32_t>(o.request)] = o;
    for (const MemberChange &c : fx.changes) {
        if (c.holder.node != n.number || !c.primary)
            continue;
        if (c.added) {
            // Held since its client asked, as the others may show it from then.
            auto asked = n.asked.find(c.token);
            n.groupOf[c.token] = c.group;
            n.held.push_back({c.group, c.number, c.token, asked != n.asked.end() ? asked->second : now});
            n.held.back().ignores = n.membersIgnore;
            continue;
        }
        for (Node::Held &h : n.held)
            if (h.token == c.token && h.to == INT64_MAX) {
                h.to = now;
                // Ended by its daemon: killed, unless it ends itself.
                if (h.ignores)
                    h.killAt = std::min(h.killAt, now + int64_t{n.safetyMarginMs});
                else
                    h.gone = std::min(h.gone, now);
            }
    }
}

void Sim::Fault(uint32_t k, const std::string &what)
{
    if (faults.size() < kMaxFaults)
        faults.push_back("at " + std::to_string(now) + " node " + std::to_string(k) + ": " + what);
}

void Sim::Take(Node &n, ViewOutput out)
{
    n.driver->Execute(std::move(out));
    if (n.driver->Lost())
        Fault(n.number, "the daemon stopped");
}

// Gives a daemon an event now, or once it runs again; a stalled engine
// holds what it would deliver until it runs.
void Sim::Give(uint32_t k, std::function<void()> event, bool engine)
{
    Node &n = nodes[k];
    if (!n.view)
        return;
    if (engine && (n.engineStalled || n.lagging)) {
        n.engineHeld.push_back(std::move(event));
        return;
    }
    if (n.paused) {
        n.inbox.push_back(std::move(event));
        return;
    }
    event();
    if (n.driver && n.driver->Lost())
        Fault(k, "the daemon stopped");
    Feed(k);
}

void Sim::GiveView(uint32_t k, std::function<ViewOutput(View &)> event, bool engine)
{
    Give(
        k,
        [this, k, event = std::move(event)] {
            Node &n = nodes[k];
            if (n.view)
                n.driver->Execute(event(*n.view));
        },
        engine);
}

void Sim::Report(uint32_t k, RingId ring, const std::set<uint32_t> &p)
{
    const VotesInfo v = Votes(p, k);
    const bool q = v.quorate;
    const std::vector<uint32_t> members = List(p);
    GiveView(k, [=, this](View &view) { return view.OnQuorumRing(ring, now); });
    GiveView(k, [=, this](View &view) { return view.OnQuorum(q, members, now); });
    GiveView(k, [=, this](View &view) { return view.OnVotes(v, now); });
}

void Sim::Boot(uint32_t k, bool quorumFirst, bool ringTwice, bool flush)
{
    Node &n = nodes[k];
    if (Running(k) || PartOf(k) == nullptr)
        return;
    n.pid = 100 + k + 100 * boots_[k]++;
    n.state = State();
    ViewSettings s;
    s.me = k;
    s.pid = n.pid;
    s.votes.assign(nodes.size(), 1);
    s.rules = rules;
    s.deviceHoldMs = deviceHold;
    s.proof = ChooseProofTiming(kStall, kConsensus, kGrace, deviceHold);
    s.syncMs = SyncMs(kDefaults.detectionMs, deviceHold);
    s.watchdogTimeoutMs = n.watchdogMs;
    s.safetyMarginMs = n.safetyMarginMs;
    // What a daemon before it left running is killed, and then the watchdog armed.
    for (Node::Held &h : n.held)
        h.gone = std::min(h.gone, now);
    n.lastFeed = n.watchdogMs > 0 ? now : -1;
    n.toldAlive = true;
    n.toldAborted = false;
    n.engine = std::make_unique<SimEngine>(*this, k);
    // A later boot seals above an earlier one, as the wall clock makes it on a node.
    Sealer sealer(kKey, n.pid, static_cast<uint64_t>(now) << 20);
    n.driver = std::make_unique<Driver>(n.state, s, *n.engine, kTransfer, std::move(sealer), HooksFor(k));
    n.view = &n.driver->view();
    n.timers.clear();
    n.retryAt = -1;
    n.outbox.clear();
    n.refused.clear();
    n.paused = false;
    n.inbox.clear();
    const Part p = *PartOf(k);
    GroupChange entry;
    for (uint32_t j : Daemons(p))
        entry.members.push_back({j, nodes[j].pid});
    entry.joined.push_back({{k, n.pid}, Reason::kJoin});
    auto ring = [=, this](View &v) { return v.OnRing(p.ring, List(p.nodes), now); };
    if (quorumFirst)
        Report(k, p.ring, p.nodes);
    GiveView(k, ring);
    if (!quorumFirst)
        Report(k, p.ring, p.nodes);
    for (uint32_t j : Daemons(p)) {
        GiveView(j, [=, this](View &v) { return v.OnGroupChange(entry, now); });
        See(j, Daemons(p));
    }
    if (ringTwice)
        GiveView(k, ring);
    if (flush)
        Flush();
}

void Sim::BootAll(bool quorumFirst)
{
    for (uint32_t k = 0; k < nodes.size(); k++)
        Boot(k, quorumFirst);
}

namespace {

// The daemon of N is gone, with all it waited to do.
void EndDaemon(Node &n)
{
    n.driver.reset();
    n.view = nullptr;
    n.paused = false;
    n.inbox.clear();
    n.outbox.clear();
    n.timers.clear();
    n.retryAt = -1;
}

}  // namespace

void Sim::Stop(uint32_t k)
{
    if (!Running(k))
        return;
    std::set<uint32_t> others = Daemons(*PartOf(k));
    others.erase(k);
    GroupChange c;
    for (uint32_t j : others)
        c.members.push_back({j, nodes[j].pid});
    c.left.push_back({{k, nodes[k].pid}, Reason::kProcDown});
    Fence(k);
    Node &n = nodes[k];
    EndDaemon(n);
    // A member that acts on its daemon's end goes; one that ignores it runs
    // on, killed by no one (its watchdog, armed still, resets the node).
    for (Node::Held &h : n.held) {
        h.to = std::min(h.to, now);
        if (h.ignores)
            h.killAt = INT64_MAX;
        else
            h.gone = std::min(h.gone, now);
    }
    for (uint32_t j : others) {
        GiveView(j, [=, this](View &v) { return v.OnGroupChange(c, now); });
        lastSeen_[j].erase(k);
        seenPids_[j].erase(k);
    }
    Flush();
}

// ---- rings -----------------------------------------------------------------------------

void Sim::See(uint32_t k, const std::set<uint32_t> &group)
{
    lastSeen_[k] = group;
    seenPids_[k].clear();
    for (uint32_t j : group)
        seenPids_[k][j] = nodes[j].pid;
}

// Each daemon sees the others of its old ring leave, in one change.
void Sim::Split(const std::vector<std::set<uint32_t>> &groups, bool quorumFirst)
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

void Sim::Heal()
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

void Sim::ViewChange(const std::vector<Part> &fresh, bool quorumFirst)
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
        const std::set<uint32_t> group = Daemons(p);
        for (uint32_t k : group)
            ChangesFor(k, p, group, quorumFirst);
    }
    Flush();
}

// The changes of k's group from its old ring to the new one: those that
// left (node down), then those that joined (node up), with the ring.
void Sim::ChangesFor(uint32_t k, const Part &p, const std::set<uint32_t> &group, bool quorumFirst)
{
    Node &n = nodes[k];
    if (n.engineStalled) {
        // The ring broke: it delivers none of the old one's, and reports
        // the others as left and joined when it runs.
        missed_.insert(k);
        n.engineHeld.clear();
        return;
    }
    // The daemons its engine told last, each by the pid it had then (a node
    // reset meanwhile runs another).
    std::map<uint32_t, uint32_t> before = seenPids_[k];
    if (missed_.erase(k)) {
        // Back from a stall: the others left and joined at once.
        before.erase(k);
        GroupChange left;
        left.members.push_back({k, n.pid});
        for (const auto &[j, pid] : before)
            left.left.push_back({{j, pid}, Reason::kNodeDown});
        if (!left.left.empty())
            GiveView(k, [=, this](View &v) { return v.OnGroupChange(left, now); });
        before = {{k, n.pid}};
    }
    See(k, group);
    GroupChange left, joined;
    for (uint32_t j : group)
        left.members.push_back({j, nodes[j].pid});
    joined.members = left.members;
    for (const auto &[j, pid] : before)
        if (!group.count(j) || nodes[j].pid != pid)
            left.left.push_back({{j, pid}, Reason::kNodeDown});
    for (uint32_t j : group)
        if (!before.count(j) || before.at(j) != nodes[j].pid)
            joined.joined.push_back({{j, nodes[j].pid}, Reason::kNodeUp});
    if (quorumFirst)
        Report(k, p.ring, p.nodes);
    if (!left.left.empty())
        GiveView(k, [=, this](View &v) { return v.OnGroupChange(left, now); });
    if (!joined.joined.empty())
        GiveView(k, [=, this](View &v) { return v.OnGroupChange(joined, now); });
    GiveView(k, [=, this](View &v) { return v.OnRing(p.ring, List(p.nodes), now); });
    if (!quorumFirst)
        Report(k, p.ring, p.nodes);
}

void Sim::FlipQuorum(uint32_t k)
{
    Part *p = PartOf(k);
    if (p == nullptr)
        return;
    p->flipped = !p->flipped;
    for (uint32_t j : Daemons(*p))
        Report(j, p->ring, p->nodes);
    Flush();
}

// ---- engines ---------------------------------------------------------------------------

void Sim::Stall(uint32_t k)
{
    if (nodes[k].down)
        return;
    Unlag(k);  // what it held it delivers before it stops
    if (!nodes[k].engineStalled)
        nodes[k].stalledSince = now;
    nodes[k].engineStalled = true;
    if (nodes[k].paused)
        nodes[k].pauses.back().cut = true;
}

// (Only after a stall its daemon could notice: the others leave a node out
// here at once, where corosync takes a token's time at the least.)
void Sim::Unstall(uint32_t k, bool rejoin)
{
    Node &n = nodes[k];
    rejoin = rejoin && now - n.stalledSince >= kStall;
    n.engineStalled = false;
    if (missed_.count(k)) {
        // A corosync that missed a ring runs on in the one it knows: its
        // votequorum answers as before, and what its daemon sent meanwhile
        // comes back to it alone, the others being gone. Then it notices
        // and forms a new ring. (The others leave it out after consensus
        // only; a shorter stall here stands for one that ended with it in
        // the new ring, its messages in that ring.)
        const std::set<uint32_t> old = lastSeen_[k];
        if (now - n.stalledSince >= kConsensus) {
            const VotesInfo v = Votes(old, k);
            GiveView(k, [=, this](View &view) { return view.OnVotes(v, now); });
        }
        while (!n.outbox.empty() && n.view && now - n.stalledSince >= kConsensus) {
            Bytes b = std::move(n.outbox.front());
            n.outbox.pop_front();
            Deliver(k, b, {k});
        }
        std::vector<std::set<uint32_t>> groups;
        for (const Part &p : parts)
            if (!rejoin || p.nodes != std::set<uint32_t>{k})
                groups.push_back(p.nodes);
        bool placed = !rejoin;
        for (auto &g : groups)
            if (!placed &&
                std::any_of(old.begin(), old.end(), [&](uint32_t j) { return j != k && g.count(j); })) {
                g.insert(k);
                placed = true;
            }
        if (!placed)
            groups.push_back({k});
        Split(groups);
        return;
    }
    std::deque<std::function<void()>> held;
    held.swap(n.engineHeld);
    for (auto &event : held)
        Give(k, std::move(event));
    Flush();
}

void Sim::Lag(uint32_t k, bool syncing, std::set<uint32_t> votes)
{
    Node &n = nodes[k];
    if (n.engineStalled || n.lagging || !PartOf(k))
        return;  // a corosync that does not run delivers nothing already
    n.lagging = true;
    n.syncing = syncing;
    if (n.paused)
        n.pauses.back().cut = true;
    n.lagVotes = votes.empty() ? PartOf(k)->nodes : votes;
}

// It delivers again what waited, in order, and takes messages again.
void Sim::Unlag(uint32_t k)
{
    Node &n = nodes[k];
    if (!n.lagging)
        return;
    n.lagging = false;
    n.syncing = false;
    RunAgain(k);
    std::deque<std::function<void()>> held;
    held.swap(n.engineHeld);
    for (auto &event : held)
        Give(k, std::move(event));
    Flush();
}

void Sim::RefuseAll(uint32_t k, bool refuse)
{
    nodes[k].refusesAll = refuse;
    if (!refuse)
        RunAgain(k);
    Flush();
}

// An engine that takes messages again: the driver's retry, 2 ms apart in
// the daemon, meets it at once.
void Sim::RunAgain(uint32_t k)
{
    Node &n = nodes[k];
    if (n.retryAt < 0 || !n.view || n.paused || Refuses(n))
        return;
    n.retryAt = -1;
    n.driver->Retry();
}

void Sim::DetectStalls()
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

// ---- daemons that do not run -----------------------------------------------------------

void Sim::Pause(uint32_t k)
{
    if (!nodes[k].paused) {
        // Cut off already, or its engine silent: it cannot tell its members.
        const Part *p = PartOf(k);
        const bool cut = nodes[k].engineStalled || nodes[k].lagging || p == nullptr || !Quorate(p->nodes);
        nodes[k].pauses.push_back({now, INT64_MAX, cut});
    }
    nodes[k].paused = true;
}

void Sim::Resume(uint32_t k)
{
    Node &n = nodes[k];
    if (n.paused)
        n.pauses.back().to = now;
    n.paused = false;
    if (!n.view)
        return;
    n.driver->BeginBatch();
    while (!n.inbox.empty() && n.view) {
        auto event = std::move(n.inbox.front());
        n.inbox.pop_front();
        event();
    }
    // Its timers that came due meanwhile fire in the same go.
    for (bool due = true; due && n.view;) {
        due = false;
        for (const auto &[kind, at] : n.timers)
            if (at <= now) {
                const TimerKind fired = kind;
                n.timers.erase(fired);
                n.driver->Execute(n.view->OnTimer(fired, now));
                due = true;
                break;
            }
    }
    if (n.view)
        n.driver->EndBatch();
    Fence(k);
    Feed(k);
    Flush();
}

// ---- time and delivery -----------------------------------------------------------------

void Sim::Advance(int64_t ms)
{
    const int64_t until = now + ms;
    while (now < until) {
        Tick(std::min<int64_t>(until, now + kStall / 4));
        DetectStalls();
        for (const Part &p : parts)
            for (uint32_t k : Daemons(p))
                if (!nodes[k].engineStalled && !nodes[k].paused) {  // the probe is in its process
                    const Node &n = nodes[k];
                    const VotesInfo v = n.lagging ? Votes(n.lagVotes, k) : Votes(p.nodes, k);
                    GiveView(k, [=, this](View &view) { return view.OnVotes(v, now); }, false);
                }
        for (uint32_t k = 0; k < nodes.size(); k++)
            Feed(k);
        Flush();
    }
}

// A retry meets an engine that refuses with the same answer until it runs
// again (RunAgain) or the refusal lasts past the stuck bound.
int64_t Sim::RetryDue(const Node &n) const
{
    if (n.retryAt < 0 || !Refuses(n))
        return n.retryAt;
    const int64_t stuck = n.driver->StuckAt();
    return stuck < 0 ? -1 : std::max(stuck, n.retryAt);
}

// Due timers fire in their order.
void Sim::Tick(int64_t until)
{
    for (;;) {
        int64_t next = until + 1;
        uint32_t who = 0;
        std::optional<TimerKind> kind;  // none: the driver's retry
        for (Node &n : nodes) {
            if (!n.view || n.paused)
                continue;
            for (const auto &[k, at] : n.timers)
                if (at < next) {
                    next = at;
                    who = n.number;
                    kind = k;
                }
            if (const int64_t at = RetryDue(n); at >= 0 && at < next) {
                next = at;
                who = n.number;
                kind.reset();
            }
        }
        bool fence = false;
        for (Node &n : nodes)
            if (const int64_t at = FenceDue(n); at >= 0 && at < next) {
                next = at;
                who = n.number;
                fence = true;
            }
        if (next > until)
            break;
        now = std::max(now, next);
        Node &n = nodes[who];
        if (fence) {
            if (n.lastFeed >= 0 && now >= n.lastFeed + n.watchdogMs)
                Reset(who, n.lastFeed + n.watchdogMs);
            else
                Fence(who);
        } else if (!kind) {
            n.retryAt = -1;
            n.driver->Retry();
        } else {
            n.timers.erase(*kind);
            const TimerKind fired = *kind;
            GiveView(who, [=, this](View &v) { return v.OnTimer(fired, now); }, false);
        }
        Flush();
    }
    now = until;
}

// Each daemon's engine takes its messages in order; all of a partition get
// them in one order.
void Sim::Flush()
{
    for (int round = 0; round < kMaxRounds; round++) {
        bool any = false;
        for (size_t i = 0; i < parts.size(); i++) {
            const std::set<uint32_t> daemons = Daemons(parts[i]);
            for (uint32_t from : daemons) {
                Node &src = nodes[from];
                if (src.engineStalled || src.lagging || src.outbox.empty())
                    continue;
                Bytes b = std::move(src.outbox.front());
                src.outbox.pop_front();
                any = true;
                Deliver(from, b, daemons);
            }
        }
        if (!any)
            return;
    }
    Fault(0, "messages without end");
}

Bytes Unsealed(const Bytes &wire)
{
    return Bytes(wire.begin(), wire.end() - static_cast<ptrdiff_t>(std::min(wire.size(), sizeof(WireSeal))));
}

void Sim::Deliver(uint32_t from, const Bytes &bytes, const std::set<uint32_t> &to)
{
    const Bytes message = Unsealed(bytes);
    if (onWire)
        onWire(message);
    if (onSealed)
        onSealed({from, nodes[from].pid}, bytes);
    Message m;
    const char *why = "";
    if (!Decode(message.data(), message.size(), &m, &why))
        Fault(from, std::string("its own message does not decode: ") + why);
    const Daemon d{from, nodes[from].pid};
    for (uint32_t k : to)
        Give(k, [this, k, d, bytes] {
            if (nodes[k].view)
                nodes[k].driver->Deliver(d, k == d.node && nodes[k].pid == d.pid, bytes.data(), bytes.size());
        });
}

void Sim::Forge(Daemon from, const Bytes &bytes, uint32_t at)
{
    if (onWire)
        onWire(bytes);
    Bytes wire = bytes;
    // In a daemon's own name its own numbers, else a holder of the key's own.
    if (from.node < nodes.size() && Running(from.node) && nodes[from.node].pid == from.pid)
        nodes[from.node].driver->SealAsOwn(&wire);
    else
        forgers_.try_emplace(from, kKey, from.pid, 1).first->second.Seal(&wire);
    Inject(from, wire, at);
}

void Sim::Inject(Daemon from, const Bytes &wire, uint32_t at)
{
    const Part *p = PartOf(at);
    if (p == nullptr)
        return;
    forged = true;
    for (uint32_t k : Daemons(*p))
        Give(k, [this, k, from, wire] {
            if (nodes[k].view)
                nodes[k].driver->Deliver(from, false, wire.data(), wire.size());
        });
    Flush();
}

void Sim::Intrude(Daemon d, bool joins)
{
    const Part *p = PartOf(d.node);
    if (p == nullptr || Running(d.node))
        return;
    GroupChange c;
    for (uint32_t j : Daemons(*p))
        c.members.push_back({j, nodes[j].pid});
    if (joins) {
        c.members.push_back(d);
        c.joined.push_back({d, Reason::kJoin});
    } else {
        c.left.push_back({d, Reason::kLeave});
    }
    for (uint32_t j : Daemons(*p))
        GiveView(j, [=, this](View &v) { return v.OnGroupChange(c, now); });
    Flush();
}

// ---- fencing ---------------------------------------------------------------------------

// When node N's daemon kills next, or its watchdog resets it; -1: neither.
int64_t Sim::FenceDue(const Node &n) const
{
    int64_t due = -1;
    auto sooner = [&](int64_t at) { due = due < 0 ? at : std::min(due, at); };
    if (n.lastFeed >= 0 && !n.down)
        sooner(n.lastFeed + n.watchdogMs);
    if (n.view && !n.paused)
        for (const Node::Held &h : n.held)
            if (h.gone == INT64_MAX && h.killAt != INT64_MAX)
                sooner(h.killAt);
    return due;
}

// A kill due while the daemon did not run comes as it runs again.
void Sim::Fence(uint32_t k)
{
    Node &n = nodes[k];
    if (!n.view || n.paused)
        return;
    for (Node::Held &h : n.held) {
        if (h.gone != INT64_MAX || h.killAt > now)
            continue;
        int64_t at = h.killAt;
        for (const Node::Pause &p : n.pauses)
            if (p.from <= at && at < p.to)
                at = p.to;
        h.gone = std::min(at, now);
    }
}

bool Sim::Alive(uint32_t k) const
{
    for (const Node::Held &h : nodes[k].held)
        if (h.from <= now && h.gone > now)
            return true;
    return false;
}

void Sim::Feed(uint32_t k)
{
    Node &n = nodes[k];
    if (n.lastFeed < 0 || !n.view || n.paused || n.down)
        return;
    const bool alive = Alive(k);
    bool aborted = false;  // a process whose membership ended runs on
    for (const Node::Held &h : n.held)
        aborted = aborted || (h.to <= now && h.gone > now);
    if (alive != n.toldAlive || aborted != n.toldAborted) {
        n.toldAlive = alive;
        n.toldAborted = aborted;
        n.driver->Execute(n.view->OnMembersAlive(alive, aborted, now));
    }
    if (!n.view || !n.view->Feed(now).may)
        return;
    // (a) or (b), as the view's status and the processes show them.
    const ViewStatus v = n.view->Status();
    const int64_t deadline = ChooseProofTiming(kStall, kConsensus, kGrace, deviceHold).deadlineMs;
    if (alive && !(v.membersActive && v.viewQuorate && v.engineAnswering && now - v.lastProofMs < deadline))
        Fault(k, "the watchdog fed with a member's process alive and its members not active");
    if (aborted)
        Fault(k, "the watchdog fed while a process told ABORT runs");
    n.lastFeed = now;
    feeds++;
}

// Its processes end a reset's latency later; its daemon and corosync now.
void Sim::Reset(uint32_t k, int64_t at)
{
    Node &n = nodes[k];
    if (trace)
        printf("%lld node %u: reset by its watchdog (last fed at %lld)\n", static_cast<long long>(at), k,
               static_cast<long long>(n.lastFeed));
    for (Node::Held &h : n.held) {
        h.to = std::min(h.to, at);
        h.gone = std::min(h.gone, at + int64_t{kResetLatencyMs});
    }
    if (n.paused)
        n.pauses.back().to = at;
    n.resets.push_back(at);
    n.down = true;
    n.lastFeed = -1;
    EndDaemon(n);
    n.engineStalled = n.lagging = n.syncing = n.refusesAll = false;
    n.engineHeld.clear();
    missed_.erase(k);
    lastSeen_.erase(k);
    seenPids_.erase(k);
    std::vector<std::set<uint32_t>> groups;
    for (const Part &p : parts) {
        std::set<uint32_t> g = p.nodes;
        g.erase(k);
        groups.push_back(g);
    }
    Split(groups);
}

void Sim::Freeze(uint32_t k)
{
    if (!Running(k))
        return;
    Pause(k);
    Stall(k);
}

void Sim::Reboot(uint32_t k)
{
    Node &n = nodes[k];
    if (!n.down)
        return;
    n.down = false;
    seq += 4;
    parts.push_back({{k}, {seq, 1 + k}});
    Boot(k);
}

uint32_t Sim::TakeoverMs(uint32_t k) const
{
    const Node &n = nodes[k];
    const FenceValues v{n.watchdogMs > 0, n.watchdogMs, n.safetyMarginMs, kGrace,
                        ChooseProofTiming(kStall, kConsensus, kGrace, deviceHold).deadlineMs};
    return TakeoverDelayMs(v, kDefaults.detectionMs, deviceHold);
}

// ---- clients ---------------------------------------------------------------------------

Operation Sim::JoinOp(uint32_t k, uint32_t number, const std::string &group)
{
    Operation op;
    op.kind = OpKind::kJoin;
    op.node = k;
    op.request = nextRequest_++;
    op.holder = {k, static_cast<int32_t>(1000 + number), 1};
    op.group = group;
    op.primary = true;
    op.number = number;
    op.token = nextToken_++;
    return op;
}

// (The daemon sends none while a transfer runs; one sent just before may
// still meet a transfer.)
uint32_t Sim::Submit(uint32_t k, const Operation &op)
{
    if (Running(k)) {
        nodes[k].asked.emplace(op.token, now);
        nodes[k].driver->Submit(op);
    }
    Flush();
    return static_cast<uint32_t>(op.request);
}

uint32_t Sim::Join(uint32_t k, uint32_t number, const std::string &group)
{
    return Submit(k, JoinOp(k, number, group));
}

uint32_t Sim::JoinSeenBy(uint32_t k, const std::set<uint32_t> &seen, uint32_t number, const std::string &group)
{
    const Operation op = JoinOp(k, number, group);
    if (!Running(k))
        return static_cast<uint32_t>(op.request);
    Flush();  // what went out before it is delivered first
    Node &n = nodes[k];
    n.asked.emplace(op.token, now);
    const size_t before = n.outbox.size();
    n.driver->Submit(op);
    if (n.outbox.size() > before) {
        Bytes b = std::move(n.outbox.back());
        n.outbox.pop_back();
        Deliver(k, b, seen);
    }
    return static_cast<uint32_t>(op.request);
}

// ---- what was told ---------------------------------------------------------------------

void Sim::ClearTold()
{
    for (Node &n : nodes)
        n.told.clear();
}

std::vector<uint32_t> Sim::Members(uint32_t k, const std::string &group) const
{
    std::vector<uint32_t> out;
    auto g = nodes[k].state.groups.find(group);
    if (g != nodes[k].state.groups.end())
        for (const auto &[n, m] : g->second.primaries)
            out.push_back(n);
    return out;
}

bool Sim::Logged(uint32_t k, const std::string &text) const
{
    for (const LogLine &l : nodes[k].logs)
        if (l.text.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace sim
