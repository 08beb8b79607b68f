// What this node's members are told, and when. The state says what changes
// (state.cpp); here each event for a member of this node is timed. A map
// valid only later waits here rather than in the member's pipe, so that a
// SUSPEND or ABORT never waits behind one; what members miss while they are
// suspended, or while a transfer runs, they get as the map is when they may
// hear it again.
//
// The takeover, the rule all the times here follow: the members of nodes
// that left a quorate view may run until the bound below (TakeoverDelayMs)
// after the others learn they are gone. So a map that follows their
// departure (state.cpp marks it afterGrace) is valid only from the
// takeover, and a number they held is reserved until then: a join of it
// gets its first map no sooner. Nor does a join of any number before the
// takeover after a ring that lost nodes: a lost node may hold a number no
// state here shows (its own join, delivered to it alone as the ring broke,
// or one granted while a quorum device still voted for it), and a daemon
// that takes a state keeps its senders' wait. The view tells when each ring
// came (NoteRing) and what each daemon relies on (NoteValues); TakeoverAt
// says the rest.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/vorcmd/state.h"
#include "tools/vorcmd/wire.h"

// How long after the others learn that node L is gone (their ring without
// it, or its daemon's leave) no member of L can run any more:
// - L's members are active until B at the latest: the last proof L holds
//   went out before the cut, at least a detection before the others' ring,
//   and lasts L's deadline; a quorum device keeps L quorate up to its hold
//   H after the ring. So B <= ring + max(H, deadline_L - detection).
// - With an armed watchdog on L: after B, L feeds only once none of its
//   members runs, so from B + W_L + r none runs (W_L: L's actual timeout;
//   r: a reset's latency, kResetLatencyMs).
// - Without one: L's members are told ABORT a grace after they stand down,
//   and killed WatchdogSafetyMargin after that: from B + grace_L +
//   margin_L none runs, as long as L's daemon runs (a frozen L is
//   unprotected) and no sync of a quorate ring held the abort back (which
//   only a watchdog covers).
// Two clocks measure each wait, L's (or its device's) and the survivor's:
// it is stretched by twice kClockRateErrorPpm. The lead counts from the
// ring; the end from B, which for a node whose daemon left since the ring
// is no later than that leave.
struct TakeoverBound {
    uint32_t leadMs = 0;  // B after the ring
    uint32_t endMs = 0;   // from B until none of L's members runs
};
TakeoverBound TakeoverOf(const FenceValues &lost, uint32_t detectionMs, uint32_t deviceHoldMs);
// The whole wait after the ring: lead + end.
uint32_t TakeoverDelayMs(const FenceValues &lost, uint32_t detectionMs, uint32_t deviceHoldMs);

class MemberEvents {
public:
    // OWN: what this node relies on, as it tells the others.
    MemberEvents(const State &state, uint32_t me, uint32_t detectionMs, uint32_t deviceHoldMs, FenceValues own)
        : state_(state), me_(me), detectionMs_(detectionMs), deviceHoldMs_(deviceHoldMs), own_(own)
    {
    }

    // What the daemon of NODE relies on, from its state: kept after it goes.
    void NoteValues(uint32_t node, const FenceValues &values);
    // A ring applied, told by the engine at AT, without the nodes LOST of the ring before.
    void NoteRing(int64_t at, const std::set<uint32_t> &lost);
    // How much longer from NOW a join's first map waits for a lost node, and
    // a wait another daemon's state brings.
    uint32_t HoldLeft(int64_t now) const;
    void HoldUntil(int64_t until);
    // From when the members of NODE, gone by NOW, can no longer run.
    int64_t TakeoverAt(int64_t now, uint32_t node) const;
    // A number kept from others until UNTIL: its holder may be active elsewhere.
    void Reserve(const std::string &group, uint32_t number, int64_t until);
    // What is reserved from NOW on, for a state transfer: a daemon that did
    // not see the holders go keeps it too.
    std::vector<Reserved> Reservations(int64_t now) const;

    // Why this node's members may not hear a map of a step at once.
    struct Moment {
        bool active = false;    // they are active through the step
        bool transfer = false;  // a transfer runs: the state is not the cluster's yet
        bool unproven = false;  // after this daemon's own gap, the ring is not known to hold
    };
    // The step's changes of the state: numbers reserved, joins that wait for
    // their first map, members gone; the maps that members may not hear now
    // are taken out of FX and kept for later.
    void TakeChanges(Effects &fx, int64_t now, Moment moment);
    // SUSPEND for each member active; a join's first map waits for the resume.
    void Suspend(std::vector<MapEvent> &events, int64_t now);
    // RESUME and the map for each member not aborted; returns how many.
    size_t Resume(std::vector<MapEvent> &events);
    // ABORT for each member not yet told (they go out with the step's end);
    // returns the tokens of all of them, secondaries too, for the others.
    std::vector<uint32_t> Abort();
    // The maps members missed while a transfer ran or the ring was unproven,
    // as they are now, valid no sooner than the maps missed would have been.
    void Missed(std::vector<MapEvent> &events);
    // The events of the step's end for this node's members: what is valid
    // now goes, the rest waits behind its time. Returns when the next held
    // map comes due (-1: none).
    int64_t Route(std::vector<MapEvent> &events, int64_t now, bool unproven);
    // The held maps that came due, into EVENTS; returns the next due (-1: none).
    int64_t Release(std::vector<MapEvent> &events, int64_t now, bool unproven);
    // Members told ABORT before the state drops them.
    const std::set<uint32_t> &ToldAbort() const { return toldAbort_; }

private:
    // NODE's bound; for a node whose values never came, the longest known.
    TakeoverBound BoundOf(uint32_t node) const;
    int64_t ValidFrom(const MapEvent &e, int64_t now) const;
    void Drop(uint32_t token, int64_t now);
    static void Later(std::map<uint32_t, int64_t> &times, uint32_t token, int64_t at);

    const State &state_;
    const uint32_t me_;
    const uint32_t detectionMs_;
    const uint32_t deviceHoldMs_;
    const FenceValues own_;
    std::map<uint32_t, FenceValues> values_;  // by node, the last its daemon sent
    int64_t ringAt_ = INT64_MIN / 2;  // when the engine told the ring applied last
    int64_t stepTakeover_ = 0;       // of the nodes whose members the step's changes end
    int64_t holdUntil_ = INT64_MIN / 2;  // no first map sooner: a lost node may hold its number
    // Numbers whose holders left with their node, until when.
    std::map<std::pair<std::string, uint32_t>, int64_t> reserved_;
    struct Held {
        MapEvent event;
        int64_t due;
    };
    std::map<uint32_t, std::deque<Held>> held_;   // by member, in order
    std::map<uint32_t, int64_t> resumeDue_;       // a suspended member's map at resume, valid from then
    std::map<uint32_t, int64_t> missed_;          // not told a map while a transfer ran
    std::map<uint32_t, int64_t> firstMapDue_;     // a joiner's first map, valid from then
    std::set<uint32_t> unconfigured_;             // joined, not yet told their first map
    std::set<uint32_t> toldAbort_;
    std::vector<MapEvent> aborts_;                // those ABORTs, for the step's end
};
