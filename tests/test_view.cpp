// The corosync backend's view on the daemons' simulation (tests/sim): what
// each daemon's members are told is checked against the promise: the same
// state on every daemon of a view, at most one reconfiguration per change,
// no member given up by one side while another still holds it, and every
// map a member reads one the cluster could hold.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "osd/inc/vorccm.h"
#include "tests/sim/check.h"
#include "tests/sim/schedule.h"
#include "tests/sim/sim.h"
#include "tools/common/events.h"
#include "tools/vorcmd/view.h"
#include "tools/vorcmd/wire.h"

namespace {

using sim::kConsensus;
using sim::kGrace;
using sim::kStall;
using sim::kTransfer;
using sim::MapText;
using sim::Node;
using sim::Told;

// The simulation, its own faults (a broken invariant after any event, a
// daemon that stopped) checked when a test is done with it.
struct Sim : sim::Sim {
    using sim::Sim::Sim;
    ~Sim()
    {
        for (const std::string &f : sim::CheckHistory(*this))
            ADD_FAILURE() << f;
    }
    // Every daemon of a partition holds the same state.
    void ExpectOneState() const
    {
        for (const std::string &f : sim::OneStatePerPartition(*this, false))
            ADD_FAILURE() << f;
    }
};

void ExpectNoTwoActive(const Sim &sim)
{
    for (const std::string &f : sim::NoTwoActive(sim))
        ADD_FAILURE() << f;
    for (const std::string &f : sim::MapsValid(sim))
        ADD_FAILURE() << f;
}


// Members k on node k, each in group g as number k.
void MembersEverywhere(Sim &sim)
{
    for (uint32_t k = 0; k < sim.nodes.size(); k++)
        sim.Join(k, k);
    sim.ClearTold();
}

// The events of a member's record, without their maps.
std::string EventsOf(const Told &told)
{
    std::string out;
    for (const std::string &t : told)
        out += (out.empty() ? "" : " ") + t.substr(t.find(':') + 1, t.rfind(':') - t.find(':') - 1);
    return out;
}

// Stamps of one node's members' events from index FROM on.
std::vector<Node::Stamp> StampsSince(const Node &n, size_t from)
{
    return {n.stamps.begin() + static_cast<std::ptrdiff_t>(std::min(from, n.stamps.size())), n.stamps.end()};
}

// A rule's cases: each one's steps go in, and what comes out (the members'
// events, outcomes, the state) is checked in the case; every case's history
// is checked against the promise as its simulation ends (Sim above).
struct Case {
    const char *what;
    std::function<void()> run;
};

template <size_t N>
void RunCases(const Case (&cases)[N])
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
    }
}

// votequorum's reports and corosync's rings come in either order, and late:
// a change is applied with the quorum reported for its own ring, never with
// another's, and what was delivered after it waits as long; a new report
// for the ring applied takes effect at once.
TEST(View, ARingAndItsQuorumArePairs)
{
    const Case cases[] = {
        // Corosync tells the ring again to a daemon that connected while it formed;
        // the repeat is no new ring and holds nothing up.
        {"a ring told twice at start holds nothing up",
         [] {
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
         }},
        // A ring that no group change goes with (a node whose daemon had stopped
        // loses its corosync) pairs with its own quorum; the next change, a cut of
        // node 0, takes the quorum of its ring: node 0 is not quorate, keeps node
        // 2's member and grants nothing.
        {"quorum pairs with its ring not with a count",
         [] {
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
         }},
        // votequorum's report of a ring may come before the process group's: the
        // change waits for its pair, and so does what was delivered after it.
        {"a report before its ring changes nothing until the pair arrives",
         [] {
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
         }},
        // A quorum device's vote lost: no ring change, yet the members are told at
        // once, and the state changes at one place in the order on every daemon.
        {"quorum lost without a ring change takes effect at once",
         [] {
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
         }},
        // The lowest daemon, which tells a quorum change in the same ring, ends
        // before its word goes out: the next one tells it. A daemon that starts then,
        // its own votequorum saying otherwise, goes on with the quorum the others'
        // state was changed with, and all hold one state.
        {"a quorum change outlives the daemon that was to tell it",
         [] {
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
         }},
    };
    RunCases(cases);
}

// Every daemon of a view with new daemons sends its state; the senders' of
// the latest epoch is the cluster's; one silent past the bound is left out
// by a decision in agreed order, its members kept as known.
TEST(View, TheLatestEpochsStateIsTheClusters)
{
    const Case cases[] = {
        {"daemons enter one by one and hold one state",
         [] {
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
         }},
        {"a silent daemon is left out after the bound and catches up",
         [] {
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
            sim.Advance(sim.TakeoverMs(3));
            // Without proof as it wakes, it resumes once another daemon confirms the
            // ring, with the map as it is now (which node 3's departure makes valid
            // only at its takeover).
            EXPECT_EQ(std::vector<std::string>(sim.nodes[4].told.begin() + told, sim.nodes[4].told.end()),
                      (Told{"4:SUSPEND:0,1,2,4", "4:RESUME:0,1,2,4,8", "4:RECONFIG:0,1,2,4,8"}));
            for (uint32_t k = 0; k < 5; k++) {
                EXPECT_TRUE(sim.nodes[k].view->Ready()) << k;
                EXPECT_TRUE(sim.nodes[k].state.unreachable.empty()) << k;
            }
            sim.ExpectOneState();
            EXPECT_EQ(sim.Members(4), (std::vector<uint32_t>{0, 1, 2, 4, 8}));
         }},
        // A daemon left out of a transfer, its state unknown to the others,
        // applies its own operations as they do (without quorum) and no one else's:
        // those come with the others' state when it is let back in. Its join, held
        // in its stalled engine, is refused everywhere, not granted on it alone.
        {"a left out daemon decides its own operations as the others do",
         [] {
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
         }},
        // A merge in which a daemon of the other side is silent: no one here knows
        // what it holds, so the view changes nothing (not quorate) until it sends
        // its state; then the merge completes.
        {"a silent daemon of unknown state keeps the view from deciding",
         [] {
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
         }},
        // A join held in a stalled corosync is granted on its node alone when the
        // engine comes back in the ring the others have left; the others gave the
        // number away meanwhile. At the merge another daemon hears this node's echo:
        // the new ring holds, but the old state is not the cluster's until the
        // transfer ends, so nothing resumes before then.
        {"nothing resumes while the merges transfer runs",
         [] {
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
         }},
    };
    RunCases(cases);
}

// This node's members are active only while one of its own messages came
// back in the ring it went out in less than the deadline ago; they stand
// down from a timer, and resume once the ring is known to hold.
TEST(View, MembersAreActiveOnlyOnFreshProof)
{
    const Case cases[] = {
        // The same, but corosync comes back before the grace with no ring change:
        // the members resume, nothing is aborted.
        {"a short stall in the same view resumes",
         [] {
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
         }},
        // A daemon that did not run for a while (stopped, its machine paused) heard
        // nothing from corosync meanwhile, which is no stall: its members are told
        // nothing while corosync answers again within the bound; a corosync that
        // stays silent after it runs again stands them down within the bound.
        // A pause of the daemon alone is no stalled engine; one beyond the deadline
        // leaves it without proof, so its members stand down as it wakes, and resume
        // once another daemon confirms the ring.
        {"its own pause is no stalled engine but no proof either",
         [] {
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
         }},
        // A corosync stalled past the grace runs on, when it runs again, in the ring
        // it knew: it answers, and delivers to its own daemon alone a join that
        // daemon sent just before the stall. The others gave the number away
        // meanwhile: the stale join must never be active, nor its node's old
        // members resume, before a new ring.
        {"a stale ring after a long stall activates nothing",
         [] {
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
         }},
        // A member granted a number that waits for its takeover, on a node whose
        // engine stalls and whose daemon is then stopped: the others drop that node
        // and give the number to another. When the daemon runs again its held first
        // map is due, but no first map goes out before the ring is known to hold.
        {"a first map due after its own pause waits for the proof",
         [] {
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
         }},
        // Every node's corosync delivers nothing for a while, the token still going
        // round (a sync every node waits for): members stand down at the deadline
        // after the last proof, from a timer, are never aborted, since no side can
        // act, and resume when it delivers again; before the deadline nothing
        // happens. The same during a state transfer.
        {"the deadline stands members down and a sync every node waits for aborts no one",
         [] {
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
         }},
        // Two nodes cut off from three while one of them restarts its corosync,
        // the other's ring told 5.5 s after the cut, its votequorum answering as
        // before all along. Its members stand down at the deadline, before the
        // quorate side takes their numbers over, also where its corosync refuses
        // messages for a sync while its votequorum still counts every node.
        {"a lost side whose ring comes late stands down before the takeover",
         [] {
            for (int64_t late : {3400, 5500})
            for (bool syncing : {false, true}) {
                SCOPED_TRACE(std::string(syncing ? "a sync, votequorum's count stale" : "waiting for consensus") +
                             ", its ring " + std::to_string(late) + " ms after the cut");
                Sim sim(5);
                sim.BootAll();
                MembersEverywhere(sim);
                const int64_t cut = sim.now;
                for (uint32_t k = 0; k < 5; k++)
                    sim.Lag(k, syncing && (k == 0 || k == 4), {0, 1, 2, 3, 4});
                sim.Advance(kTransfer);  // the others' detection
                sim.Split({{0, 4}, {1, 2, 3}});
                for (uint32_t k : {1u, 2u, 3u})
                    sim.Unlag(k);
                for (uint32_t k : {1u, 2u, 3u})
                    EXPECT_EQ(sim.nodes[k].told, Told{}) << "a node lost elsewhere is no cause to stand down";
                const size_t before = sim.nodes[2].told.size();
                const uint32_t request = sim.Join(2, 0, "g");
                sim.Advance(late - kTransfer);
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
                const int64_t suspended = n0.stamps[n0.stamps.size() - n0.told.size()].at;
                EXPECT_LT(suspended, takeover);
                // Its abort at the grace after that, not later for a ring of
                // its own that came meanwhile without quorum; where
                // votequorum still counts every node in a sync, when it ends.
                ASSERT_EQ(EventsOf(n0.told), "SUSPEND ABORT");
                const int64_t due = syncing ? std::max(suspended + kGrace, cut + late) : suspended + kGrace;
                EXPECT_LE(n0.stamps.back().at, due + kStall / 4);
                ExpectNoTwoActive(sim);
            }
         }},
    };
    RunCases(cases);
}

// Suspended members are told ABORT at the grace time when another side may
// go on or the engine went silent (not while it syncs a ring with the votes
// for quorum), and resume where no other side can have acted.
TEST(View, SuspendedMembersAbortOnlyWhereAnotherSideMayGoOn)
{
    const Case cases[] = {
        // One configuration change, however many nodes it takes, gives each member
        // one reconfiguration, held until the grace is over; the lost side is
        // suspended at once and aborted at the grace.
        {"a split gives one reconfiguration and the lost side stands down",
         [] {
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
                sim.Advance(sim.TakeoverMs(0) + 1);
                for (uint32_t k : {2u, 3u, 4u}) {
                    EXPECT_EQ(sim.nodes[k].told, (Told{std::to_string(k) + ":RECONFIG:2,3,4"}));
                    EXPECT_EQ(sim.nodes[k].stamps.back().at, splitAt + sim.TakeoverMs(0));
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
         }},
        // 2 | 2: no side can go on; both stay suspended with the last map, nobody
        // is aborted, and the heal resumes everyone with the map they had.
        {"an even split stays suspended and resumes at the heal",
         [] {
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
         }},
        // Votequorum's tie-breakers can make the other half quorate where the votes
        // alone would not: the losing half is aborted at the grace (without them it
        // stays suspended, above), and the winners' map comes a grace after.
        {"a tie breaker outside aborts the losing half",
         [] {
            struct Row {
                const char *what;
                QuorumRules rules;
                const char *logged;
            } rows[] = {
                {"auto_tie_breaker", {true, false, false, false, 0}, "by auto_tie_breaker"},
                {"last_man_standing", {false, true, false, false, std::nullopt}, "with fewer expected votes"},
            };
            for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                Sim sim(4);
                sim.rules = row.rules;
                sim.BootAll();
                MembersEverywhere(sim);
                const int64_t cut = sim.now;
                sim.Split({{0, 1}, {2, 3}});
                sim.Advance(sim.TakeoverMs(2) + 1);
                for (uint32_t k : {2u, 3u}) {
                    EXPECT_EQ(EventsOf(sim.nodes[k].told), "SUSPEND ABORT") << k;
                    EXPECT_LE(sim.nodes[k].stamps.back().at, cut + kGrace);
                }
                EXPECT_TRUE(sim.Logged(2, row.logged));
                if (row.rules.autoTieBreaker) {
                    // The half with the tie-breaker node knows it wins: nothing to doubt.
                    EXPECT_EQ(sim.nodes[0].told, (Told{"0:RECONFIG:0,1"}));
                    EXPECT_GE(sim.nodes[0].stamps.back().at, cut + sim.TakeoverMs(2));
                } else {
                    EXPECT_EQ(EventsOf(sim.nodes[0].told), "SUSPEND ABORT");
                }
                ExpectNoTwoActive(sim);
            }
         }},
        // Node 0's corosync stalls: its daemon hears nothing, notices the silence
        // within the token time and stands down; the others take over after their
        // detection and the grace. The stalled corosync comes back with the others
        // left and joined in one change: node 0's quorate claim is stale and loses,
        // and its member is not restored.
        {"a stalled engine stands down and its stale state loses",
         [] {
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
            sim.Advance(sim.TakeoverMs(0));  // node 0's grace is over before the others' map comes
            EXPECT_EQ(n0.told, (Told{"0:SUSPEND:0,1,2", "0:ABORT:0,1,2"}));
            EXPECT_EQ(sim.nodes[1].told, (Told{"1:RECONFIG:1,2"}));
            EXPECT_LT(n0.stamps.back().at, sim.nodes[1].stamps.back().at);
            EXPECT_EQ(sim.nodes[1].stamps.back().at, detectedAt + sim.TakeoverMs(0));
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
         }},
        // A slow sync in which a node's corosync restarts: every node's corosync
        // delivers nothing for longer than the deadline and the grace, then tells a
        // ring without that node and one with it again, in one go, and the transfer
        // waits for the restarted node. The others' members stand down, and resume;
        // none is aborted (it was, as the transfer ran, until a quorate ring ended
        // the wait for the engine).
        {"a slow sync around a restart aborts no one",
         [] {
            Sim sim(5);
            sim.BootAll();
            MembersEverywhere(sim);
            for (uint32_t k = 0; k < 5; k++)
                sim.Lag(k, true);
            sim.Advance(kTransfer + kStall / 2);
            // What waits to go out has met the engine's refusal beyond the bound.
            for (uint32_t k = 0; k < 4; k++)
                ASSERT_TRUE(sim.nodes[k].driver->Stuck()) << k;
            sim.Split({{0, 1, 2, 3}, {4}});
            sim.Advance(kGrace + 2 * kStall);
            sim.Heal();
            // The restarted node is slower yet: the others' transfer waits for it,
            // and their queues drain only once it ends.
            for (uint32_t k = 0; k < 4; k++) {
                sim.RefuseAll(k, true);
                sim.Unlag(k);
            }
            sim.Advance(kTransfer / 2);
            sim.Unlag(4);
            for (uint32_t k = 0; k < 4; k++)
                sim.RefuseAll(k, false);
            sim.Advance(2 * kTransfer);
            for (uint32_t k = 0; k < 4; k++) {
                EXPECT_EQ(EventsOf(sim.nodes[k].told).find("ABORT"), std::string::npos)
                    << k << ": " << EventsOf(sim.nodes[k].told);
                EXPECT_TRUE(sim.nodes[k].view->Active()) << k;
            }
            sim.ExpectOneState();
            ExpectNoTwoActive(sim);
         }},
        // With a quorum device corosync's sync of the survivor's ring waits for the
        // device's vote as well: the abort waits as long as that may take, and no
        // longer. (Seen on the harness with a device timeout of 10 s: the survivor
        // of two nodes synced its own ring for 9.1 s and aborted its member.)
        {"a sync that waits for the device's vote aborts no one within the device's hold",
         [] {
            constexpr uint32_t kHold = 20000;
            const uint32_t bound = SyncMs(sim::kDefaults.detectionMs, kHold);
            const struct {
                const char *what;
                int64_t syncMs;
                bool aborted;
            } rows[] = {
                {"a sync past four detections, within the hold", bound - kGrace, false},
                {"a sync beyond the bound", bound + kGrace + kStall, true},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.what);
                Sim sim(2, 3);
                sim.deviceHold = kHold;
                sim.deviceFor = {0};
                sim.BootAll();
                MembersEverywhere(sim);
                sim.Lag(0, true, {0});
                sim.Lag(1, false);
                sim.Advance(row.syncMs);
                sim.Split({{0}, {1}});
                sim.Unlag(0);
                sim.Unlag(1);
                sim.Advance(kGrace + kTransfer);
                EXPECT_EQ(EventsOf(sim.nodes[0].told).find("ABORT") != std::string::npos, row.aborted)
                    << EventsOf(sim.nodes[0].told);
                if (!row.aborted) {
                    EXPECT_TRUE(sim.nodes[0].view->Active());
                }
                ExpectNoTwoActive(sim);
            }
         }},
    };
    RunCases(cases);
}

// A member's first map, and the survivors' map after nodes left, are valid
// only once the members that map leaves out or replaces must have stood
// down: the grace, a quorum device's hold, and no first map while suspended.
TEST(View, AFirstMapWaitsUntilNoOtherCanHoldWhatItShows)
{
    const Case cases[] = {
        // With a quorum device the lost side keeps the device's vote for a while
        // after the ring: it is told SUSPEND when votequorum takes its quorum, ABORT
        // a grace later, and only then is the survivors' map valid (the device's
        // hold and the grace after the ring).
        {"with a quorum device the survivor waits for the lost side",
         [] {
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
         }},
        // With a quorum device both sides of a cut may count its vote for a while,
        // and each grants the same free number: neither member is told its first
        // map before the device's hold, by when the side the device left has lost
        // quorum. (Seen on the harness: a member of each side active at once.)
        {"with a quorum device a free number is active on one side only",
         [] {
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
            sim.Advance(sim.TakeoverMs(1));
            EXPECT_EQ(sim.nodes[0].told, (Told{"5:RECONFIG:5"}));
            EXPECT_EQ(EventsOf(sim.nodes[1].told).find("RECONFIG"), std::string::npos) << EventsOf(sim.nodes[1].told);
            ExpectNoTwoActive(sim);
         }},
        // A join of a number whose holder left waits for its first map until the
        // holder must have stood down; if its daemon's members stand down meanwhile,
        // the first map waits for their resumption too (found by the random
        // schedules: a first map due while suspended went out, and the member was
        // active while its node was cut off).
        {"a join waiting for its first map is told nothing while suspended",
         [] {
            Sim sim(5);
            sim.BootAll();
            MembersEverywhere(sim);
            sim.Split({{0}, {1, 2, 3, 4}});
            sim.Join(1, 0);
            sim.Advance(kGrace / 4);
            Node &n1 = sim.nodes[1];
            sim.Take(n1, n1.view->OnEngineStuck(true, sim.now));
            EXPECT_FALSE(n1.view->Active());
            sim.Advance(kGrace + kStall);
            for (const std::string &t : n1.told)
                EXPECT_EQ(t.find("0:RECONFIG"), std::string::npos) << "a first map while suspended: " << t;
            ExpectNoTwoActive(sim);
         }},
        // A join granted during the grace after a node left: its first map leaves
        // out that node's member, which may be active until its takeover, and so
        // waits as long (found by the map checker: a first map omitting a member
        // that was still active on its cut-off node).
        {"a first map during the grace waits for the takeover",
         [] {
            Sim sim(5);
            sim.BootAll();
            sim.Join(4, 2);
            const int64_t cut = sim.now;
            sim.Split({{0, 1, 2, 3}, {4}});
            EXPECT_EQ(sim.nodes[2].outcomes[sim.Join(2, 3)].status, 0);
            sim.Advance(kGrace + 1);
            EXPECT_TRUE(sim.nodes[2].stamps.empty());
            sim.Advance(sim.TakeoverMs(4) - kGrace);
            ASSERT_FALSE(sim.nodes[2].stamps.empty());
            EXPECT_EQ(sim.nodes[2].told, (Told{"3:RECONFIG:3"}));
            EXPECT_GE(sim.nodes[2].stamps[0].at, cut + sim.TakeoverMs(4));
            ExpectNoTwoActive(sim);
         }},
        // A join that reached only its own node before the ring broke: that
        // node's member holds the number, which the others never saw taken. A
        // join of the same number there is active only once the lost node's
        // members must have stood down (found on the harness, with the lost
        // side's link slow: two holders for 0.17 s).
        {"a join only its own node saw leaves no number free elsewhere",
         [] {
            Sim sim(5);
            sim.BootAll();
            MembersEverywhere(sim);
            const int64_t cut = sim.now;
            sim.JoinSeenBy(0, {0}, 9);
            EXPECT_EQ(sim.nodes[0].told.back(), "9:RECONFIG:0,1,2,3,4,9");  // active there
            for (uint32_t k = 0; k < 5; k++)
                sim.Lag(k, false);
            sim.Advance(kTransfer);
            sim.Split({{0}, {1, 2, 3, 4}});
            for (uint32_t k = 1; k < 5; k++)
                sim.Unlag(k);
            const uint32_t request = sim.Join(2, 9);
            sim.Advance(kGrace + kTransfer);
            EXPECT_EQ(sim.nodes[2].outcomes[request].status, 0);
            bool took = false;
            for (const Node::Stamp &st : sim.nodes[2].stamps)
                if (st.number == 9 && st.event == CMGROUPEVENT_RECONFIG) {
                    took = true;
                    EXPECT_GE(st.at, cut + kTransfer + kGrace);
                }
            EXPECT_TRUE(took);
            ExpectNoTwoActive(sim);
         }},
    };
    RunCases(cases);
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
        // Node 3's daemon comes back with the next ring, holding the state of a
        // quorate view later than this node's (and earlier than that ring).
        {"a transfer that shows a later epoch", 4,
         [](Sim &sim, Node &n) {
             sim.Stop(3);
             sim.ClearTold();
             const Daemon d{3, 303};
             const RingId ring{sim.seq + 8, 1};
             GroupChange c;
             for (uint32_t k = 0; k < 3; k++)
                 c.members.push_back({k, sim.nodes[k].pid});
             c.members.push_back(d);
             c.joined = {{d, Reason::kNodeUp}};
             sim.Take(n, n.view->OnGroupChange(c, sim.now));
             sim.Take(n, n.view->OnRing(ring, {0, 1, 2, 3}, sim.now));
             sim.Take(n, n.view->OnQuorumRing(ring, sim.now));
             sim.Take(n, n.view->OnQuorum(true, {0, 1, 2, 3}, sim.now));
             EXPECT_TRUE(n.view->Active()) << "the transfer alone is no sign";
             Message sync;
             sync.kind = MsgKind::kSync;
             sync.node = 3;
             sync.transfer = {ring, 0, 0, 0};
             sync.epoch = {sim.seq + 4, 4};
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

// Daemons on every node but the last, whose place a rogue takes, each with
// a member.
void AllButTheLastWithMembers(Sim &sim)
{
    for (uint32_t k = 0; k + 1 < sim.nodes.size(); k++)
        sim.Boot(k);
    MembersEverywhere(sim);
}

// A process in the daemons' group that is no daemon (corosync's rights are
// all it takes): it enters as node D's daemon, sends what it likes as a
// daemon would encode it, and leaves.
struct Rogue {
    Sim &sim;
    Daemon d;
    // The ring of the view it is in, as the daemons of its partition hold it.
    RingId Ring() const
    {
        for (uint32_t k : sim.PartOf(d.node)->nodes)
            if (sim.Running(k))
                return sim.nodes[k].view->Status().ring;
        return {};
    }
    void Send(Message m)
    {
        m.node = d.node;
        sim.Forge(d, Encode(m), d.node);
    }
    // SYNCED: it sends a state, empty, in the transfer that lets it in.
    void Enter(bool synced)
    {
        sim.Intrude(d, true);
        if (!synced)
            return;
        Message sync;
        sync.kind = MsgKind::kSync;
        sync.transfer = {Ring(), d.node, d.pid, 0};
        sync.last = true;
        Send(sync);
    }
    void Leave() { sim.Intrude(d, false); }
    void TellQuorum(bool quorate)
    {
        Message q;
        q.kind = MsgKind::kQuorumChange;
        q.epoch = Ring();
        q.quorate = quorate;
        Send(q);
    }
    void AskForTransfer(uint32_t serial)
    {
        Message r;
        r.kind = MsgKind::kRejoin;
        r.serial = serial;
        Send(r);
    }
};

// A refusal of what no honest daemon sends, logged as a line an outsider causes.
bool LoggedRefusal(const Sim &sim, uint32_t k, const std::string &text)
{
    for (const LogLine &l : sim.nodes[k].logs)
        if (l.limit == kLimitDishonest && l.text.find(text) != std::string::npos)
            return true;
    return false;
}

// Nodes NODES' members heard nothing, and are active.
void ExpectUntouched(const Sim &sim, const std::vector<uint32_t> &nodes)
{
    for (uint32_t k : nodes) {
        EXPECT_EQ(sim.nodes[k].told, Told{}) << k;
        EXPECT_TRUE(sim.nodes[k].view->Active()) << k;
    }
}

// What no honest daemon sends is refused, alike on every daemon of the view,
// and harms no member: a state of an epoch later than its transfer's ring, a
// quorum change from any daemon but the lowest synced or one that no count
// of its ring's votes allows, a transfer asked for by a daemon no transfer
// left out; and one left out that asks again and again, silent in the
// transfers it asks for, holds the view in transfers half the time at most.
TEST(View, WhatNoHonestDaemonSendsIsRefused)
{
    const Case cases[] = {
        // Were it taken, that state would be the latest: every member aborted.
        {"a state of an epoch later than the transfer's ring",
         [] {
            Sim sim(5);
            AllButTheLastWithMembers(sim);
            Rogue rogue{sim, {4, 999}};
            rogue.Enter(false);
            Message sync;
            sync.kind = MsgKind::kSync;
            sync.transfer = {rogue.Ring(), 4, 999, 0};
            sync.epoch = {0x7fffffff, 4};
            sync.hasState = true;
            sync.last = true;
            rogue.Send(sync);
            rogue.Leave();
            sim.Advance(kTransfer + 1);
            ExpectUntouched(sim, {0, 1, 2, 3});
            EXPECT_EQ(sim.Members(0), (std::vector<uint32_t>{0, 1, 2, 3}));
            sim.ExpectOneState();
            EXPECT_TRUE(LoggedRefusal(sim, 0, "later than the transfer's ring"));
         }},
        // Two losses of quorum a second apart, were they taken, would leave every
        // member suspended (the lowest daemon told its quorum again after the first).
        {"a quorum change from a daemon other than the lowest synced",
         [] {
            Sim sim(5);
            AllButTheLastWithMembers(sim);
            Rogue rogue{sim, {4, 999}};
            rogue.Enter(true);
            for (int i = 0; i < 2; i++) {
                rogue.TellQuorum(false);
                sim.Advance(1000);
            }
            ExpectUntouched(sim, {0, 1, 2, 3});
            for (uint32_t k = 0; k < 4; k++)
                EXPECT_TRUE(sim.nodes[k].state.quorate) << k;
            EXPECT_TRUE(LoggedRefusal(sim, 2, "the lowest synced daemon, node 0"));
            rogue.Leave();
         }},
        // The lowest synced daemon of a minority (two nodes of five) says it has
        // quorum: were that taken, the minority's state would be quorate at its
        // ring, later than the majority's, and win at the heal over the majority's
        // members, one of them joined meanwhile.
        {"quorum for a ring whose nodes lack the votes for it",
         [] {
            Sim sim(5);
            for (uint32_t k : {0u, 1u, 2u, 4u})
                sim.Boot(k);
            MembersEverywhere(sim);
            sim.Split({{0, 1, 2}, {3, 4}});
            sim.Advance(sim.TakeoverMs(4) + 1);
            Rogue rogue{sim, {3, 999}};
            rogue.Enter(true);
            EXPECT_EQ(sim.nodes[1].outcomes[sim.Join(1, 7)].status, 0);
            rogue.TellQuorum(true);
            EXPECT_FALSE(sim.nodes[4].state.quorate);
            EXPECT_TRUE(LoggedRefusal(sim, 4, "lack the votes for quorum"));
            rogue.Leave();
            sim.ClearTold();
            sim.Heal();
            sim.Advance(kTransfer + kGrace + 1);
            sim.ExpectOneState();
            ExpectUntouched(sim, {0, 1, 2});
            EXPECT_EQ(sim.Members(4), (std::vector<uint32_t>{0, 1, 2, 7}));
         }},
        // Were it taken, the transfer would wait the bound for its silent asker,
        // every operation with it.
        {"a transfer asked for by a daemon that is not left out",
         [] {
            Sim sim(5);
            AllButTheLastWithMembers(sim);
            Rogue rogue{sim, {4, 999}};
            rogue.Enter(true);
            rogue.AskForTransfer(1);
            for (uint32_t k = 0; k < 4; k++)
                EXPECT_FALSE(sim.nodes[k].view->Status().transfer) << k;
            const uint32_t join = sim.Join(1, 9);
            ASSERT_TRUE(sim.nodes[1].outcomes.count(join));
            EXPECT_EQ(sim.nodes[1].outcomes[join].status, 0);
            EXPECT_TRUE(LoggedRefusal(sim, 3, "did not leave it out"));
            rogue.Leave();
         }},
        // One a second, silent in each transfer it starts: were each taken, every
        // transfer would start over and the view never be ready (the daemon holds
        // its clients' requests until it is). It is ready half the time at least,
        // and each join completes within a transfer's bound.
        {"a flood of transfers asked for by a daemon left out and silent in them",
         [] {
            Sim sim(5);
            for (uint32_t k = 0; k < 3; k++)
                sim.Boot(k);
            MembersEverywhere(sim);
            Rogue rogue{sim, {4, 999}};
            rogue.Enter(true);
            sim.Boot(3);  // a transfer the rogue is silent in: it is left out
            sim.Advance(kTransfer + 1);
            ASSERT_TRUE(sim.nodes[0].view->Ready());
            ASSERT_EQ(sim.nodes[0].state.unreachable, (std::set<uint32_t>{4}));
            sim.ClearTold();
            std::vector<uint32_t> joins;
            int unready = 0;
            for (uint32_t i = 0; i < 20; i++) {
                rogue.AskForTransfer(i + 1);
                joins.push_back(sim.Join(1, 10 + i));
                for (int step = 0; step < 4; step++) {
                    unready += !sim.nodes[1].view->Ready();
                    sim.Advance(250);
                }
            }
            for (size_t i = 0; i + 3 < joins.size(); i++) {
                ASSERT_TRUE(sim.nodes[1].outcomes.count(joins[i])) << i;
                EXPECT_EQ(sim.nodes[1].outcomes[joins[i]].status, 0) << i;
            }
            EXPECT_LE(unready, 20 * 4 / 2 + 4) << "of 80 samples, 250 ms apart";
            for (uint32_t k = 0; k < 4; k++) {
                EXPECT_EQ(EventsOf(sim.nodes[k].told).find("SUSPEND"), std::string::npos) << k;
                EXPECT_EQ(EventsOf(sim.nodes[k].told).find("ABORT"), std::string::npos) << k;
            }
            EXPECT_TRUE(LoggedRefusal(sim, 2, "asks again within the transfer's bound"));
            rogue.Leave();
         }},
    };
    RunCases(cases);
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
                 GroupEventTag(e.event) + MapText(e.map);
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

// Seeded runs of random schedules (tests/sim/schedule.h): after each step
// every settled partition holds one state, and over the whole history no
// number is held actively on two nodes at once and every map read is valid.
// When node N's member of number X (group g) was first told its map; -1: never.
int64_t FirstMapAt(const Node &n, uint32_t x)
{
    for (const Node::Stamp &st : n.stamps)
        if (st.number == x && st.event == CMGROUPEVENT_RECONFIG)
            return st.at;
    return -1;
}

// When the process of node N's member X (group g) ended.
int64_t GoneAt(const Node &n, uint32_t x)
{
    for (const Node::Held &h : n.held)
        if (h.number == x && h.group == "g")
            return h.gone;
    return -1;
}

// Where a lost node's members cannot be told, or do not listen, the others
// take their numbers over only once no process of them can run: killed at
// ABORT + the lost node's safety margin, or gone with its node's reset a
// timeout after its last feed; the others wait by the lost node's values,
// not their own. Every case's survivor joins the lost member's number: its
// first map must come after that member's process ended.
TEST(View, NumbersOfMembersThatCannotBeToldWaitForTheirEnd)
{
    const Case cases[] = {
        {"members that never exit are killed, and the survivors wait by the lost node's margin",
         [] {
            Sim sim(5);
            sim.nodes[4].membersIgnore = true;
            sim.nodes[4].safetyMarginMs = 3000;  // the others' is the default
            sim.BootAll();
            MembersEverywhere(sim);
            const int64_t cut = sim.now;
            sim.Split({{0, 1, 2, 3}, {4}});
            const uint32_t request = sim.Join(0, 4);
            sim.Advance(sim.TakeoverMs(4) + 1);
            EXPECT_EQ(sim.nodes[0].outcomes[request].status, 0);
            const Node &n4 = sim.nodes[4];
            EXPECT_EQ(EventsOf(n4.told), "SUSPEND ABORT");
            EXPECT_EQ(GoneAt(n4, 4), n4.stamps.back().at + 3000) << "killed, not gone as told";
            EXPECT_GT(sim.TakeoverMs(4), sim.TakeoverMs(0));
            EXPECT_EQ(FirstMapAt(sim.nodes[0], 4), cut + sim.TakeoverMs(4));
            EXPECT_GT(FirstMapAt(sim.nodes[0], 4), GoneAt(n4, 4));
         }},
        // Its engine delivered nothing for the grace: it aborts its members and
        // tells the others as the engine runs again. The number is not free
        // then: the process runs on until its daemon kills it.
        {"an aborted member's number waits for its process",
         [] {
            Sim sim(3);
            sim.nodes[2].membersIgnore = true;
            sim.BootAll();
            MembersEverywhere(sim);
            sim.Lag(2, false);
            const ProofTiming proof = ChooseProofTiming(kStall, kConsensus, kGrace);
            sim.Advance(proof.deadlineMs + kGrace + kStall / 4);  // before its kill
            ASSERT_EQ(EventsOf(sim.nodes[2].told), "SUSPEND ABORT");
            sim.Unlag(2);
            const uint32_t request = sim.Join(0, 2);
            sim.Advance(sim.TakeoverMs(2) + 1);
            EXPECT_EQ(sim.nodes[0].outcomes[request].status, 0);
            EXPECT_GT(FirstMapAt(sim.nodes[0], 2), GoneAt(sim.nodes[2], 2));
         }},
        // Frozen whole, it feeds nothing: its watchdog resets it a timeout after its
        // last feed. Its timeout is twice the others': they wait by it.
        {"a frozen node is reset by its watchdog, and the survivors wait by its timeout",
         [] {
            Sim sim(5);
            for (Node &n : sim.nodes)
                n.watchdogMs = 10000;
            sim.nodes[4].watchdogMs = 20000;
            sim.BootAll();
            MembersEverywhere(sim);
            const int64_t frozen = sim.now;
            sim.Freeze(4);
            sim.Advance(kTransfer + kStall);  // the others' ring without it
            const uint32_t request = sim.Join(0, 4);
            sim.Advance(sim.TakeoverMs(4));
            EXPECT_EQ(sim.nodes[0].outcomes[request].status, 0);
            const Node &n4 = sim.nodes[4];
            ASSERT_EQ(n4.resets.size(), 1u);
            EXPECT_LE(n4.resets[0], frozen + 20000);
            EXPECT_GE(n4.resets[0], frozen + 20000 - kStall);
            EXPECT_EQ(GoneAt(n4, 4), n4.resets[0] + int64_t{kResetLatencyMs});
            const int64_t map = FirstMapAt(sim.nodes[0], 4);
            EXPECT_GE(map, frozen + kTransfer + sim.TakeoverMs(4));
            EXPECT_GT(map, frozen + kTransfer + kStall + sim.TakeoverMs(0)) << "waited by its own timeout";
            EXPECT_GT(map, GoneAt(n4, 4));
            sim.Reboot(4);
            sim.Heal();
            sim.Advance(kTransfer);
            EXPECT_TRUE(sim.nodes[4].view->Ready());
         }},
        // Without a watchdog a frozen node's members run on: the survivors wait
        // for its grace and margin alone, and the promise is not kept for it
        // (the checker leaves such a node's members out while it is cut off).
        {"a frozen node without a watchdog is unprotected",
         [] {
            Sim sim(3);
            sim.BootAll();
            MembersEverywhere(sim);
            sim.Freeze(2);
            sim.Advance(kTransfer + kStall);
            sim.Join(0, 2);
            sim.Advance(sim.TakeoverMs(2) + 1);
            EXPECT_GT(FirstMapAt(sim.nodes[0], 2), 0);
            EXPECT_EQ(GoneAt(sim.nodes[2], 2), INT64_MAX);
            EXPECT_TRUE(sim.nodes[2].resets.empty());
         }},
    };
    RunCases(cases);
    // A daemon that stops in any phase, or stops running, leaves its watchdog
    // armed and unfed: its node resets, and only then are its members gone.
    struct Row {
        const char *what;
        std::function<void(Sim &)> phase;
        bool pauses;  // the daemon stops running, not dies; corosync runs on
    } rows[] = {
        {"serving", [](Sim &) {}, false},
        {"in a state transfer",
         [](Sim &sim) {
             sim.Stop(1);
             sim.Boot(1, false, false, false);
         },
         false},
        {"suspended, in its grace",
         [](Sim &sim) {
             sim.Split({{0, 1}, {2}});
             sim.Advance(kGrace / 2);
         },
         false},
        {"aborted, its members not yet killed",
         [](Sim &sim) {
             sim.Split({{0, 1}, {2}});
             sim.Advance(kGrace + 300);
         },
         false},
        {"serving, and it stops running", [](Sim &) {}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Sim sim(3);
        for (Node &n : sim.nodes)
            n.watchdogMs = 10000;
        sim.nodes[2].membersIgnore = true;
        sim.BootAll();
        MembersEverywhere(sim);
        row.phase(sim);
        const int64_t stopped = sim.now;
        if (row.pauses)
            sim.Pause(2);
        else
            sim.Stop(2);
        sim.Advance(kTransfer);
        sim.Advance(10000);  // its reset
        const uint32_t request = sim.Join(0, 2);
        sim.Advance(sim.TakeoverMs(2) + kTransfer);
        EXPECT_EQ(sim.nodes[0].outcomes[request].status, 0);
        const Node &n2 = sim.nodes[2];
        ASSERT_EQ(n2.resets.size(), 1u);
        EXPECT_LE(n2.resets[0], stopped + 10000);
        EXPECT_EQ(GoneAt(n2, 2), n2.resets[0] + int64_t{kResetLatencyMs});
        EXPECT_GT(FirstMapAt(sim.nodes[0], 2), GoneAt(n2, 2));
    }
}

// The watchdog is fed only while (a) this node's members are active, or (b)
// none of their processes can still run: each row brings a node to a
// stance, and the feed follows its members' processes from there.
TEST(View, TheWatchdogIsFedOnlyWhileMembersAreActiveOrNoneRuns)
{
    const ProofTiming proof = ChooseProofTiming(kStall, kConsensus, kGrace);
    struct Row {
        const char *what;
        std::function<void(Sim &)> step;  // on node 0, its members in place
        bool fedWhileAlive;
        const char *why;  // the view's word, when not fed
    } rows[] = {
        {"a quorate view, corosync delivering", [](Sim &) {}, true, ""},
        {"corosync stalled past its bound",
         [](Sim &sim) {
             sim.Stall(0);
             sim.Advance(kStall + 300);
         },
         false, "corosync does not answer"},
        {"corosync answers and delivers nothing past the deadline",
         [&](Sim &sim) {
             sim.Lag(0, false);
             sim.Advance(proof.deadlineMs + 1);
         },
         false, "corosync delivered none of this daemon's messages lately"},
        {"cut off in a minority, aborted",
         [](Sim &sim) {
             sim.Split({{0, 1}, {2, 3, 4}});
             sim.Advance(kGrace + 1);
         },
         false, "this node is not quorate"},
        // Its members went on through the pause, but nothing feeds before
        // another daemon's word that the ring holds.
        {"its own pause, the ring not yet known to hold",
         [](Sim &sim) {
             sim.Pause(0);
             sim.Advance(kStall);
             for (uint32_t k : {1u, 2u, 3u, 4u})
                 sim.Lag(k, false);
             sim.Resume(0);
             sim.Advance(kStall / 2);
         },
         false, "after this daemon did not run"},
        {"its own pause past the deadline, the ring confirmed since",
         [&](Sim &sim) {
             sim.Pause(0);
             sim.Advance(proof.deadlineMs + kStall);
             sim.Resume(0);
             sim.Advance(kStall + kStall / 4 + 1);
         },
         true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Sim sim(5);
        sim.BootAll();
        MembersEverywhere(sim);
        Node &n0 = sim.nodes[0];
        sim.Take(n0, n0.view->OnMembersAlive(true, false, sim.now));
        row.step(sim);
        const FeedRule alive = n0.view->Feed(sim.now);
        EXPECT_EQ(alive.may, row.fedWhileAlive);
        if (!row.fedWhileAlive) {
            EXPECT_EQ(alive.why.rfind(row.why, 0), 0u) << alive.why;
        }
        // The daemon's word that no process of its members runs any more.
        sim.Take(n0, n0.view->OnMembersAlive(false, false, sim.now));
        EXPECT_TRUE(n0.view->Feed(sim.now).may);
        sim.Take(n0, n0.view->OnMembersAlive(true, false, sim.now));
        EXPECT_EQ(n0.view->Feed(sim.now).may, row.fedWhileAlive);
        // Between events too: a proof that runs out stops the feed at once.
        if (row.fedWhileAlive) {
            sim.Stall(0);
            EXPECT_FALSE(n0.view->Feed(sim.now + proof.deadlineMs).may);
            sim.Unstall(0);
        }
    }
    // In an active view, a process told ABORT that runs on keeps the watchdog
    // unfed until it ends (found by the random schedules, seed 135224: a node
    // that rejoined fed after the abort, froze before the kill, and its
    // process outlived the others' wait for the ring that had lost it).
    Sim sim(3);
    sim.BootAll();
    MembersEverywhere(sim);
    Node &n0 = sim.nodes[0];
    sim.Take(n0, n0.view->OnMembersAlive(true, true, sim.now));
    const FeedRule aborted = n0.view->Feed(sim.now);
    EXPECT_FALSE(aborted.may);
    EXPECT_EQ(aborted.why, "a process told ABORT still runs");
    sim.Take(n0, n0.view->OnMembersAlive(true, false, sim.now));
    EXPECT_TRUE(n0.view->Feed(sim.now).may);
}

TEST(View, RandomSchedulesKeepThePromise)
{
    // VORCM_VIEW_SEEDS=FIRST-LAST runs others: a wide run by hand, or one seed again.
    uint32_t first = 1, last = 500;
    if (const char *range = getenv("VORCM_VIEW_SEEDS"))
        sscanf(range, "%u-%u", &first, &last);
    const bool trace = getenv("VORCM_TRACE_SCHEDULE") != nullptr;
    sim::ScheduleStats stats;
    for (uint32_t seed = first; seed <= last; seed++) {
        const std::vector<std::string> faults = sim::RunSchedule(seed, trace, &stats);
        if (faults.empty())
            continue;
        std::string all;
        for (const std::string &f : faults)
            all += "\n  " + f;
        ADD_FAILURE() << "seed " << seed << ":" << all << "\nagain, every step shown: VORCM_VIEW_SEEDS=" << seed
                      << "-" << seed << " VORCM_TRACE_SCHEDULE=1 " << ::testing::internal::GetArgvs()[0]
                      << " --gtest_filter=View.RandomSchedulesKeepThePromise";
    }
    printf("seeds %u-%u: %llu frozen nodes, %llu resets, %llu members killed after ignoring their ABORT, %llu "
           "feeds\n",
           first, last, static_cast<unsigned long long>(stats.freezes), static_cast<unsigned long long>(stats.resets),
           static_cast<unsigned long long>(stats.kills), static_cast<unsigned long long>(stats.feeds));
}

}  // namespace
