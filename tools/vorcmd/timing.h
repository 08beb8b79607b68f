// The cluster protocol's timing by default. Corosync's totem token and
// consensus, where corosync.conf sets neither, and the grace; the daemon
// derives its bounds from the values its corosync runs with, and the view's
// defaults and the tests from these.
#pragma once

#include <stdint.h>

constexpr uint32_t kCorosyncTokenMs = 1000;
constexpr uint32_t kCorosyncConsensusMs = 1200;  // 1.2 times the token

// How long the members of a partition that lost quorum have to stop after
// their SUSPEND: they are aborted then, and the quorate side's
// reconfigurations for the nodes that left are valid only then.
constexpr uint32_t kDefaultGraceMs = 2000;

// How long the others take to form a ring without a node that went (token +
// consensus); a state transfer waits as long for a daemon's state.
constexpr uint32_t kDefaultDetectionMs = kCorosyncTokenMs + kCorosyncConsensusMs;

// How many detections a sync of a quorate ring may last before a silent
// engine's members are aborted all the same (measured on five nodes with one
// link 120-180 ms away: syncs of up to 6.4 s, 2.9 detections).
constexpr uint32_t kSyncDetections = 4;

// The whole bound on such a sync. With a quorum device corosync's sync also
// waits for the device's vote: measured with a device timeout of 10 s, the
// survivor of a two-node cluster synced its own ring for 9.1 s, past four
// detections, and its members were aborted though the device voted for it.
constexpr uint32_t SyncMs(uint32_t detectionMs, uint32_t deviceHoldMs)
{
    return kSyncDetections * detectionMs + deviceHoldMs;
}

// Fencing (vorcm.conf's WatchdogSafetyMargin and WatchdogTimerMargin, in
// milliseconds). A member still alive this long after its ABORT is killed:
// an aborted member has nothing left to finish, and every millisecond here
// adds to the others' takeover when this node has no watchdog.
constexpr uint32_t kDefaultSafetyMarginMs = 1000;
// The watchdog's timeout. It must outlast the longest time this node's
// members can stay suspended and alive before they resume or are gone: the
// grace and the safety margin, and a sync of a quorate ring that holds their
// abort back (SyncMs: 8.8 s with corosync's defaults, and a quorum
// device's hold more); shorter, a slow sync would reset a healthy node.
constexpr uint32_t kDefaultWatchdogTimerMarginMs = 10000;

// The others' takeover of a lost node's numbers with a watchdog on it
// (TakeoverDelayMs in member_events.h):
// - a reset's own latency, from the device's expiry until no process of
//   the node runs: a hardware timer counts in ticks of up to a second and
//   resets at the next, softdog restarts from a kernel timer of its own;
constexpr uint32_t kResetLatencyMs = 1000;
// - how far a clock's rate may be off: the kernel's slews at most 500 ppm
//   under NTP and crystals keep within 100 ppm; a watchdog's timer runs on
//   an oscillator of its own, the least exact, and 1% covers it with room.
//   Two clocks measure each wait (the lost node's, and the survivor's).
constexpr uint32_t kClockRateErrorPpm = 10000;
