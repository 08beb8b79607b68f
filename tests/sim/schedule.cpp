#include "tests/sim/schedule.h"

#include <stdio.h>

#include <random>
#include <set>

#include "tests/sim/check.h"
#include "tests/sim/sim.h"

namespace sim {

namespace {

constexpr uint32_t kNodes = 5;
constexpr int kSteps = 40;

// A cut: no one delivers until the others form their ring a detection
// later; the minority's corosync waits for consensus, its ring late, or
// syncs its own ring (votequorum counts that ring's votes), or, a word that
// comes late, still counts every node's.
void SlowMinority(Sim &sim, std::mt19937 &rng)
{
    std::set<uint32_t> slow = {static_cast<uint32_t>(rng() % kNodes)};
    if (rng() % 2)
        slow.insert(rng() % kNodes);
    // Now and then one of its joins reaches only its own side.
    const uint32_t alone = *slow.begin();
    if (rng() % 2 && sim.Running(alone) && !sim.nodes[alone].paused && !sim.nodes[alone].engineStalled &&
        sim.nodes[alone].view->Active())
        sim.JoinSeenBy(alone, slow, rng() % 4);
    const uint32_t how = rng() % 3;
    for (uint32_t k = 0; k < kNodes; k++)
        if (!slow.count(k) || how == 0)
            sim.Lag(k, false);
        else
            sim.Lag(k, true, how == 1 ? slow : std::set<uint32_t>{0, 1, 2, 3, 4});
    sim.Advance(kTransfer);
    std::set<uint32_t> rest;
    for (uint32_t k = 0; k < kNodes; k++)
        if (!slow.count(k))
            rest.insert(k);
    sim.Split({slow, rest});
    for (uint32_t k : rest)
        sim.Unlag(k);
}

uint64_t frozen = 0;

// Now and then a node freezes whole (its daemon and corosync at once, its
// members running), and the nodes its watchdog reset start again. (Drawn
// apart, as the flips are.)
void FenceSometimes(Sim &sim, std::mt19937 &faults)
{
    const uint32_t draw = faults() % 14;
    if (draw == 0) {
        const uint32_t k = faults() % kNodes;
        if (sim.nodes[k].view && !sim.nodes[k].paused && !sim.nodes[k].engineStalled) {
            sim.Freeze(k);
            frozen++;
        }
    } else if (draw == 1) {
        for (uint32_t k = 0; k < kNodes; k++)
            sim.Reboot(k);
    }
}

// Now and then votequorum's word turns for a ring without a new one, as
// expected votes raised and lowered again would: a quorate partition loses
// quorum, or one that lost it so gets it back. (Drawn apart, so that the
// other actions of a seed stay what they were.)
void FlipSometimes(Sim &sim, std::mt19937 &flips)
{
    if (flips() % 10 != 0 || sim.parts.empty())
        return;
    const Sim::Part &p = sim.parts[flips() % sim.parts.size()];
    if (p.flipped || sim.Quorate(p.nodes))
        sim.FlipQuorum(*p.nodes.begin());
}

void Step(Sim &sim, std::mt19937 &rng)
{
    const uint32_t action = rng() % 14;
    if (sim.trace)
        printf("action %u\n", action);
    switch (action) {
    case 11:
        SlowMinority(sim, rng);
        break;
    case 12:
        for (uint32_t k = 0; k < kNodes; k++)
            sim.Unlag(k);
        break;
    case 13:
        // A slow sync every node waits for.
        for (uint32_t k = 0; k < kNodes; k++)
            sim.Lag(k, true);
        sim.Advance(500 + rng() % 6000);
        for (uint32_t k = 0; k < kNodes; k++)
            sim.Unlag(k);
        break;
    case 7: {
        const uint32_t k = rng() % kNodes;
        if (sim.nodes[k].view)
            sim.Pause(k);
        break;
    }

    case 8:
        for (uint32_t k = 0; k < kNodes; k++)
            if (sim.nodes[k].paused)
                sim.Resume(k);
        break;
    case 9:
        sim.Stall(rng() % kNodes);
        break;
    case 10: {
        const bool rejoin = rng() % 2;
        for (uint32_t k = 0; k < kNodes; k++)
            if (sim.nodes[k].engineStalled)
                sim.Unstall(k, rejoin);
        break;
    }
    case 0: {
        std::vector<std::set<uint32_t>> groups(1 + rng() % 3);
        for (uint32_t k = 0; k < kNodes; k++)
            groups[rng() % groups.size()].insert(k);
        sim.Split(groups);
        break;
    }
    case 1:
        sim.Heal();
        break;
    case 2:
    case 3: {
        // As a daemon does: a join goes out while it serves and is active.
        const uint32_t k = rng() % kNodes;
        const Node &n = sim.nodes[k];
        if (n.view && !n.paused && n.view->Active() && n.view->Ready())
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
}

// Everything runs again and the cluster heals.
void Settle(Sim &sim)
{
    for (uint32_t k = 0; k < kNodes; k++)
        sim.Reboot(k);
    for (uint32_t k = 0; k < kNodes; k++) {
        if (sim.nodes[k].paused)
            sim.Resume(k);
        if (sim.nodes[k].engineStalled)
            sim.Unstall(k);
        sim.Unlag(k);
    }
    sim.Heal();
    sim.Advance(2 * kTransfer + kGrace + 1);
    // A node reset meanwhile (long silent, a process told ABORT still
    // running, it could not be fed) starts again, as a reset node does.
    for (int round = 0; round < 3; round++) {
        bool down = false;
        for (uint32_t k = 0; k < kNodes; k++)
            down = down || sim.nodes[k].down;
        if (!down)
            break;
        for (uint32_t k = 0; k < kNodes; k++)
            sim.Reboot(k);
        sim.Heal();
        sim.Advance(2 * kTransfer + kGrace + 1);
    }
}

void PrintEnd(const Sim &sim)
{
    for (const Node &n : sim.nodes) {
        printf("node %u up %zu unreach %zu groups %zu quorate %d epoch %s ready %d\n", n.number, n.state.up.size(),
               n.state.unreachable.size(), n.state.groups.size(), n.state.quorate, RingText(n.state.epoch).c_str(),
               n.view->Ready());
        for (const LogLine &l : n.logs)
            if (l.level <= LogLine::kInfo)
                printf("  %s\n", l.text.c_str());
    }
}

// Each node's fencing: a watchdog on most, of one of a few timeouts (all
// above the longest sync a silent engine's abort waits for), a safety
// margin of its own, and members that ignore their events where a watchdog
// guards them.
void DrawFencing(Sim &sim, std::mt19937 &rng)
{
    for (Node &n : sim.nodes) {
        n.watchdogMs = rng() % 4 == 0 ? 0 : 10000 + 2000 * (rng() % 3);
        n.safetyMarginMs = 500 * (1 + rng() % 4);
        n.membersIgnore = n.watchdogMs > 0 && rng() % 2 == 0;
    }
}

void Count(const Sim &sim, ScheduleStats *stats)
{
    stats->freezes += frozen;
    stats->feeds += sim.feeds;
    for (const Node &n : sim.nodes) {
        stats->resets += n.resets.size();
        for (const Node::Held &h : n.held)
            stats->kills += h.ignores && h.gone == h.killAt;
    }
}

}  // namespace

std::vector<std::string> RunSchedule(uint32_t seed, bool trace, ScheduleStats *stats)
{
    std::mt19937 rng(seed), flips(seed ^ 0x5eed), fencing(seed ^ 0xfe7ce);
    Sim sim(kNodes);
    sim.trace = trace;
    frozen = 0;
    DrawFencing(sim, fencing);
    sim.BootAll();
    std::vector<std::string> faults;
    for (int step = 0; step < kSteps && faults.empty(); step++) {
        if (trace)
            printf("seed %u step %d at %lld\n", seed, step, static_cast<long long>(sim.now));
        Step(sim, rng);
        FlipSometimes(sim, flips);
        FenceSometimes(sim, fencing);
        faults = sim.faults;
        for (const std::string &f : OneStatePerPartition(sim, true))
            faults.push_back("step " + std::to_string(step) + ": " + f);
    }
    if (!faults.empty()) {
        if (stats != nullptr)
            Count(sim, stats);
        return faults;
    }
    Settle(sim);
    if (trace)
        PrintEnd(sim);
    faults = CheckHistory(sim);
    for (const std::string &f : OneStatePerPartition(sim, false))
        faults.push_back("at the end: " + f);
    for (uint32_t k = 0; k < kNodes; k++)
        if (sim.nodes[k].view == nullptr || !sim.nodes[k].view->Active())
            faults.push_back("at the end: node " + std::to_string(k) + " is not active");
    if (stats != nullptr)
        Count(sim, stats);
    return faults;
}

}  // namespace sim
