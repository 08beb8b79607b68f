// A few daemons' views on a few lines of simulated corosync, for the peer
// message target and its seed generator: partitions, each a ring with
// votequorum's report, agreed-order delivery inside a partition, timers and
// the engine's probe. Every message between the views goes through the wire.
// After every event each view's invariants are checked; the first broken one
// is kept in `fault`.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/vorcmd/view.h"
#include "tools/vorcmd/wire.h"

struct PeerSim {
    static constexpr uint32_t kNodes = 3;
    static constexpr uint32_t kGrace = 2000;
    static constexpr uint32_t kTransfer = 2200;
    static constexpr uint32_t kStall = 1000;

    struct Node {
        uint32_t pid = 0;
        uint32_t boots = 0;
        State state;
        std::unique_ptr<View> view;
        std::map<TimerKind, int64_t> timers;
        struct Outgoing {
            Message m;
            int64_t at;
            RingId ring;
        };
        std::deque<Outgoing> outbox;
        uint64_t opSeq = 0;
        bool stuck = false;  // its engine takes none of its messages
    };
    struct Part {
        std::set<uint32_t> nodes;
        RingId ring;
        bool quorate = false;  // votequorum's word for the ring
    };

    std::array<Node, kNodes> nodes;
    std::vector<Part> parts;
    std::map<uint32_t, std::set<uint32_t>> lastSeen;  // the group each daemon's engine last told
    int64_t now = 1000;
    uint64_t seq = 4;
    std::string fault;
    // Every message as it goes on the wire (the seed generator keeps them).
    std::function<void(const Bytes &)> onWire;

    PeerSim()
    {
        Part all;
        for (uint32_t k = 0; k < kNodes; k++)
            all.nodes.insert(k);
        all.ring = {seq, 1};
        all.quorate = true;
        parts.push_back(all);
    }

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
    VotesInfo Votes(const Part &p) const
    {
        return {static_cast<uint32_t>(p.nodes.size()), kNodes, kNodes / 2 + 1, std::nullopt,
                p.quorate};
    }

    void Fault(uint32_t k, const std::string &what)
    {
        if (fault.empty())
            fault = "node " + std::to_string(k) + ": " + what;
    }

    void Take(uint32_t k, ViewOutput out)
    {
        Node &n = nodes[k];
        for (const TimerSet &t : out.timers) {
            if (t.at < 0)
                n.timers.erase(t.kind);
            else
                n.timers[t.kind] = t.at;
        }
        for (Message &m : out.sends) {
            // As the daemon queues them: a heartbeat proves only by its send
            // time, so one waiting is enough.
            if (m.kind == MsgKind::kHeartbeat &&
                std::any_of(n.outbox.begin(), n.outbox.end(),
                            [](const Node::Outgoing &o) { return o.m.kind == MsgKind::kHeartbeat; }))
                continue;
            n.outbox.push_back({std::move(m), now, n.view->Status().ring});
        }
        if (out.fatal)
            Fault(k, "the daemon stopped");
        const std::string broken = n.view->Check();
        if (!broken.empty())
            Fault(k, broken);
    }

    void Give(uint32_t k, const std::function<ViewOutput(View &)> &event)
    {
        if (Running(k) && fault.empty())
            Take(k, event(*nodes[k].view));
    }

    // A message on the wire from daemon `from` to every daemon of its
    // partition, in the order all of them get it. What fails its checks is
    // dropped, as the daemon drops it.
    void Deliver(Daemon from, const Bytes &bytes, const Part &p, const Node::Outgoing *own)
    {
        if (onWire)
            onWire(bytes);
        Message m;
        const char *why = "";
        if (!Decode(bytes.data(), bytes.size(), &m, &why)) {
            if (own != nullptr)
                Fault(from.node, std::string("its own message does not decode: ") + why);
            return;
        }
        for (uint32_t to : Daemons(p)) {
            if (own != nullptr && to == from.node)
                Give(to, [&](View &v) { return v.OnOwnDelivered(own->at, own->ring, now); });
            Give(to, [&](View &v) { return v.OnMessage(from, m, now); });
        }
    }

    void Flush()
    {
        for (int round = 0; round < 1000; round++) {
            bool any = false;
            for (const Part &p : parts) {
                for (uint32_t from : Daemons(p)) {
                    Node &src = nodes[from];
                    if (src.stuck || src.outbox.empty() || !fault.empty())
                        continue;
                    Node::Outgoing sent = std::move(src.outbox.front());
                    src.outbox.pop_front();
                    Message &m = sent.m;
                    if (m.kind == MsgKind::kOp && m.op.seq == 0)
                        m.op.seq = ++src.opSeq;
                    any = true;
                    std::vector<Bytes> bytes;
                    if (m.kind == MsgKind::kSync || m.kind == MsgKind::kLeaveOut)
                        bytes = EncodeParts(m, m.members);
                    else
                        bytes.push_back(Encode(m));
                    for (const Bytes &b : bytes)
                        Deliver({from, src.pid}, b, p, &sent);
                }
            }
            if (!any)
                return;
        }
        Fault(0, "messages without end");
    }

    void Report(uint32_t k, const Part &p)
    {
        const RingId ring = p.ring;
        const bool q = p.quorate;
        const std::vector<uint32_t> members(p.nodes.begin(), p.nodes.end());
        const VotesInfo v = Votes(p);
        Give(k, [&](View &view) { return view.OnQuorumRing(ring, now); });
        Give(k, [&](View &view) { return view.OnQuorum(q, members, now); });
        Give(k, [&](View &view) { return view.OnVotes(v, now); });
    }

    // A daemon starts on node k and enters the group of its partition.
    void Boot(uint32_t k)
    {
        Node &n = nodes[k];
        if (Running(k) || PartOf(k) == nullptr)
            return;
        n.pid = 100 + k + 100 * n.boots++;
        ViewSettings s;
        s.me = k;
        s.pid = n.pid;
        s.graceMs = kGrace;
        s.transferMs = kTransfer;
        s.stallMs = kStall;
        s.votes.assign(kNodes, 1);
        s.proof = ChooseProofTiming(kStall, kTransfer - kStall, kGrace);
        n.view = std::make_unique<View>(n.state, s);
        n.timers.clear();
        n.outbox.clear();
        n.opSeq = 0;
        n.stuck = false;
        const Part p = *PartOf(k);
        GroupChange entry;
        for (uint32_t j : Daemons(p))
            entry.members.push_back({j, nodes[j].pid});
        entry.joined.push_back({{k, n.pid}, Reason::kJoin});
        Give(k, [&](View &v) { return v.OnRing(p.ring, std::vector<uint32_t>(p.nodes.begin(), p.nodes.end()), now); });
        Report(k, p);
        for (uint32_t j : Daemons(p)) {
            Give(j, [&](View &v) { return v.OnGroupChange(entry, now); });
            lastSeen[j] = Daemons(p);
        }
        Flush();
    }

    // A daemon's process ends: the others of its partition see it leave.
    void Stop(uint32_t k)
    {
        if (!Running(k))
            return;
        std::set<uint32_t> others = Daemons(*PartOf(k));
        others.erase(k);
        GroupChange c;
        for (uint32_t j : others)
            c.members.push_back({j, nodes[j].pid});
        c.left.push_back({{k, nodes[k].pid}, Reason::kProcDown});
        nodes[k].view.reset();
        nodes[k].outbox.clear();
        for (uint32_t j : others) {
            Give(j, [&](View &v) { return v.OnGroupChange(c, now); });
            lastSeen[j].erase(k);
        }
        Flush();
    }

    // New rings: the nodes in `mask` form one, the others another. Each
    // daemon sees those of its old ring leave, then the new ones join.
    void Split(uint32_t mask)
    {
        seq += 4;
        std::vector<Part> fresh;
        for (bool in : {true, false}) {
            Part p;
            for (uint32_t k = 0; k < kNodes; k++)
                if (((mask >> k) & 1) == in)
                    p.nodes.insert(k);
            if (p.nodes.empty())
                continue;
            p.ring = {seq, 1 + *p.nodes.begin()};
            p.quorate = p.nodes.size() * 2 > kNodes;
            fresh.push_back(p);
        }
        parts = fresh;
        for (const Part &p : parts) {
            const std::set<uint32_t> daemons = Daemons(p);
            for (uint32_t k : daemons) {
                const std::set<uint32_t> before = lastSeen[k];
                lastSeen[k] = daemons;
                GroupChange left, joined;
                for (uint32_t j : daemons)
                    left.members.push_back({j, nodes[j].pid});
                joined.members = left.members;
                for (uint32_t j : before)
                    if (!daemons.count(j))
                        left.left.push_back({{j, nodes[j].pid}, Reason::kNodeDown});
                for (uint32_t j : daemons)
                    if (!before.count(j))
                        joined.joined.push_back({{j, nodes[j].pid}, Reason::kNodeUp});
                if (!left.left.empty())
                    Give(k, [&](View &v) { return v.OnGroupChange(left, now); });
                if (!joined.joined.empty())
                    Give(k, [&](View &v) { return v.OnGroupChange(joined, now); });
                Give(k, [&](View &v) { return v.OnRing(p.ring, std::vector<uint32_t>(p.nodes.begin(), p.nodes.end()), now); });
                Report(k, p);
            }
        }
        Flush();
    }

    // votequorum changes its word for a ring without a new one (a device's
    // vote, expected votes changed): the same report on each of its nodes.
    void FlipQuorum(uint32_t k)
    {
        Part *p = PartOf(k);
        if (p == nullptr)
            return;
        p->quorate = !p->quorate;
        for (uint32_t j : Daemons(*p))
            Report(j, *p);
        Flush();
    }

    void Stuck(uint32_t k, bool stuck)
    {
        if (!Running(k))
            return;
        nodes[k].stuck = stuck;
        Give(k, [&](View &v) { return v.OnEngineStuck(stuck, now); });
        Flush();
    }

    // Due timers fire in their order until `until`.
    void Tick(int64_t until)
    {
        for (;;) {
            int64_t next = until + 1;
            uint32_t who = 0;
            TimerKind kind = TimerKind::kTransfer;
            for (uint32_t k = 0; k < kNodes; k++)
                if (Running(k))
                    for (const auto &[t, at] : nodes[k].timers)
                        if (at < next) {
                            next = at;
                            who = k;
                            kind = t;
                        }
            if (next > until || !fault.empty())
                break;
            now = std::max(now, next);
            nodes[who].timers.erase(kind);
            Give(who, [&](View &v) { return v.OnTimer(kind, now); });
            Flush();
        }
        now = until;
    }

    // Time passes in steps of the probe's period; the engines answer it.
    void Advance(int64_t ms)
    {
        const int64_t until = now + ms;
        while (now < until && fault.empty()) {
            Tick(std::min<int64_t>(until, now + kStall / 4));
            for (const Part &p : parts)
                for (uint32_t k : Daemons(p)) {
                    const VotesInfo v = Votes(p);
                    Give(k, [&](View &view) { return view.OnVotes(v, now); });
                }
            Flush();
        }
    }

    // A client's join on node k, sent by its daemon.
    void Join(uint32_t k, const std::string &group, uint32_t number, bool primary, uint32_t token)
    {
        if (!Running(k))
            return;
        Message m;
        m.kind = MsgKind::kOp;
        m.node = k;
        m.op.kind = OpKind::kJoin;
        m.op.node = k;
        m.op.request = token;
        m.op.holder = {k, static_cast<int32_t>(1000 + number), 1};
        m.op.group = group;
        m.op.primary = primary;
        m.op.number = number;
        m.op.token = token;
        if (primary)
            m.op.publicData = {uint8_t(k), uint8_t(number)};
        nodes[k].outbox.push_back({m, now, nodes[k].view->Status().ring});
        Flush();
    }

    // The cluster every input starts from: all daemons in one quorate ring,
    // the state transferred, a primary and a secondary member on each node.
    void Start()
    {
        for (uint32_t k = 0; k < kNodes; k++)
            Boot(k);
        Advance(kTransfer);
        for (uint32_t k = 0; k < kNodes; k++) {
            Join(k, "g", k, true, 10 + k);
            Join(k, "h", k, false, 20 + k);
        }
        Advance(kGrace);
    }
};

// A script's bytes (fuzz_peer.cpp tells their meaning); reads past the end give 0.
struct ScriptInput {
    const uint8_t *p;
    size_t left;
    uint8_t Byte() { return left ? (left--, *p++) : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    Bytes Take(size_t n)
    {
        n = std::min(n, left);
        Bytes out(p, p + n);
        p += n;
        left -= n;
        return out;
    }
};

// The header a peer of this version would send for these bytes.
inline void FitHeader(Bytes &b, uint32_t node)
{
    if (b.size() < sizeof(WireHeader))
        return;
    WireHeader h;
    memcpy(&h, b.data(), sizeof h);
    h.magic = kWireMagic;
    h.version = kWireVersion;
    h.flags = 0;
    h.size = static_cast<uint32_t>(b.size());
    h.node = node;
    memcpy(b.data(), &h, sizeof h);
}

// The step kinds' first bytes, and the sender byte's bits.
constexpr uint8_t kStepMessage = 0, kStepAdvance = 4, kStepSplit = 5, kStepDaemon = 6, kStepJoin = 7;
constexpr uint8_t kSenderOtherPid = 0x10, kSenderRawHeader = 0x20;
constexpr size_t kMaxScriptMessage = 4096;
enum DaemonStep : uint8_t { kStop, kBoot, kFlipQuorum, kToggleStuck };

inline void RunStep(PeerSim &sim, ScriptInput &in)
{
    const uint8_t c = in.Byte();
    switch (c % 8) {
    case 0:
    case 1:
    case 2:
    case 3: {
        const uint8_t s = in.Byte();
        const uint32_t node = s % (PeerSim::kNodes + 1);
        uint32_t pid = node < PeerSim::kNodes ? sim.nodes[node].pid : 999;
        if (s & kSenderOtherPid)
            pid += 1;
        Bytes msg = in.Take(in.Word() % kMaxScriptMessage);
        if (!(s & kSenderRawHeader))
            FitHeader(msg, node);
        PeerSim::Part *p = sim.PartOf(node < PeerSim::kNodes ? node : 0);
        if (p != nullptr) {
            const PeerSim::Part part = *p;
            sim.Deliver({node, pid}, msg, part, nullptr);
            sim.Flush();
        }
        break;
    }
    case kStepAdvance:
        sim.Advance((in.Byte() + 1) * 20);
        break;
    case kStepSplit:
        sim.Split(in.Byte() & 7);
        break;
    case kStepDaemon: {
        const uint8_t b = in.Byte();
        const uint32_t k = b % PeerSim::kNodes;
        switch (b / PeerSim::kNodes % 4) {
        case kStop: sim.Stop(k); break;
        case kBoot: sim.Boot(k); break;
        case kFlipQuorum: sim.FlipQuorum(k); break;
        case kToggleStuck: sim.Stuck(k, !sim.nodes[k].stuck); break;
        }
        break;
    }
    case kStepJoin: {
        const uint8_t b = in.Byte();
        const uint8_t token = in.Byte();
        sim.Join(b % PeerSim::kNodes, (b & 0x80) ? "g" : "h", (b >> 2) % 8, b & 0x40, token);
        break;
    }
    }
}
