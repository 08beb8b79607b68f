// The promise and what it rests on, checked over a simulated history
// (tests/sim/sim.h). Each checker returns what it found broken, one line a
// fault; none is empty.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim/sim.h"

namespace sim {

// When each member of each node holds its number actively, as it reads its
// events in order (a record not yet valid holds back those behind it): from
// a RECONFIG or RESUME until a SUSPEND or ABORT, or its process's end; with
// PROCESSES, one that ignores its events until its process ends. On a node
// without a watchdog, while its daemon is paused and its node cut off,
// nothing can reach a member: it counts until the pause (unprotected).
struct Interval {
    uint32_t node;
    int64_t from, to;
};
using MemberKey = std::pair<std::string, uint32_t>;  // group, number
std::map<MemberKey, std::vector<Interval>> ActiveIntervals(const Sim &sim, bool processes = true);

// No member number of a group held on two nodes at once, by what was told
// or by a process that ignores it.
std::vector<std::string> NoTwoActive(const Sim &sim);

// Every map a member reads while active is one the cluster could hold (as
// told: a member told ABORT has stood down, whatever its process does): it
// lists no member whose holder stood down (aborted, ended, its daemon gone),
// and omits none that is active elsewhere, beyond the time the daemons need
// to learn it (a detection, the grace and a quorum device's hold, less the
// time either node's daemon did not run).
std::vector<std::string> MapsValid(const Sim &sim);

// Every daemon of a partition holds one state; SETTLED: only partitions
// whose daemons are ready and hear their engines.
std::vector<std::string> OneStatePerPartition(const Sim &sim, bool settled);

// The simulation's own faults (broken invariants), then the promise's.
std::vector<std::string> CheckHistory(const Sim &sim);

}  // namespace sim
