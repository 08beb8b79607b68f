// Seeded runs of random schedules on the simulation: splits, heals, stalled
// and lagging engines, paused daemons, frozen nodes (daemon and corosync at
// once), slow minorities (cut off, their rings and their own messages late),
// slow syncs, quorum that turns within a ring, and joins of colliding
// numbers. Each node's fencing is drawn too: a watchdog or none, its timeout
// and safety margin, and whether its members ignore their events (only where
// a watchdog guards them). After each step every settled partition holds one
// state; at the
// end the cluster heals and settles, and the whole history keeps the
// promise (tests/sim/check.h).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sim {

// What the fencing did in a run.
struct ScheduleStats {
    uint64_t freezes = 0;
    uint64_t resets = 0;
    uint64_t kills = 0;  // members that ignored their ABORT, killed by their daemon
    uint64_t feeds = 0;
};

// The faults of one seed's run; TRACE prints every step, log line and event.
std::vector<std::string> RunSchedule(uint32_t seed, bool trace, ScheduleStats *stats = nullptr);

}  // namespace sim
