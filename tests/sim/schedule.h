// Seeded runs of random schedules on the simulation: splits, heals, stalled
// and lagging engines, paused daemons, slow minorities (cut off, their
// rings and their own messages late), slow syncs, quorum that turns within
// a ring, and joins of colliding numbers. After each step every settled partition holds one state; at the
// end the cluster heals and settles, and the whole history keeps the
// promise (tests/sim/check.h).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sim {

// The faults of one seed's run; TRACE prints every step, log line and event.
std::vector<std::string> RunSchedule(uint32_t seed, bool trace);

}  // namespace sim
