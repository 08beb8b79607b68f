// fuzz_peer's input as a script on three daemons of the simulation
// (tests/sim/sim.h): its steps, and the cluster every input starts from.
// fuzz_peer.cpp tells the steps' meaning; seed_peer.cpp writes them.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>

#include "tests/sim/sim.h"

constexpr uint32_t kScriptNodes = 3;

// A script's bytes; reads past the end give 0.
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

// A client's join on node k, sent by its daemon; a primary one with data.
inline void ScriptJoin(sim::Sim &sim, uint32_t k, const std::string &group, uint32_t number, bool primary,
                       uint32_t token)
{
    Operation op = sim.JoinOp(k, number, group);
    op.request = token;
    op.token = token;
    op.primary = primary;
    if (primary)
        op.publicData = {uint8_t(k), uint8_t(number)};
    sim.Submit(k, op);
}

// New rings: the nodes in MASK form one, the others another.
inline void ScriptSplit(sim::Sim &sim, uint32_t mask)
{
    std::set<uint32_t> in, out;
    for (uint32_t k = 0; k < kScriptNodes; k++)
        ((mask >> k) & 1 ? in : out).insert(k);
    sim.Split({in, out});
}

// All daemons in one quorate ring, the state transferred, a primary and a
// secondary member on each node.
inline void ScriptStart(sim::Sim &sim)
{
    sim.BootAll();
    sim.Advance(sim::kTransfer);
    for (uint32_t k = 0; k < kScriptNodes; k++) {
        ScriptJoin(sim, k, "g", k, true, 10 + k);
        ScriptJoin(sim, k, "h", k, false, 20 + k);
    }
    sim.Advance(sim::kGrace);
}

inline void RunStep(sim::Sim &sim, ScriptInput &in)
{
    const uint8_t c = in.Byte();
    switch (c % 8) {
    case 0:
    case 1:
    case 2:
    case 3: {
        const uint8_t s = in.Byte();
        const uint32_t node = s % (kScriptNodes + 1);
        uint32_t pid = node < kScriptNodes ? sim.nodes[node].pid : 999;
        if (s & kSenderOtherPid)
            pid += 1;
        Bytes msg = in.Take(in.Word() % kMaxScriptMessage);
        if (!(s & kSenderRawHeader))
            FitHeader(msg, node);
        sim.Forge({node, pid}, msg, node < kScriptNodes ? node : 0);
        break;
    }
    case kStepAdvance:
        sim.Advance((in.Byte() + 1) * 20);
        break;
    case kStepSplit:
        ScriptSplit(sim, in.Byte() & 7);
        break;
    case kStepDaemon: {
        const uint8_t b = in.Byte();
        const uint32_t k = b % kScriptNodes;
        switch (b / kScriptNodes % 4) {
        case kStop: sim.Stop(k); break;
        case kBoot: sim.Boot(k); break;
        case kFlipQuorum: sim.FlipQuorum(k); break;
        case kToggleStuck:
            if (sim.Running(k))
                sim.RefuseAll(k, !sim.nodes[k].refusesAll);
            break;
        }
        break;
    }
    case kStepJoin: {
        const uint8_t b = in.Byte();
        const uint8_t token = in.Byte();
        ScriptJoin(sim, b % kScriptNodes, (b & 0x80) ? "g" : "h", (b >> 2) % 8, b & 0x40, token);
        break;
    }
    }
}
