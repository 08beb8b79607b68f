// Ending at once: signals and the deadline.
//
// The library waits in system calls, which a signal interrupts (no
// SA_RESTART): SIGINT, SIGTERM or the timer at the deadline makes the call in
// progress fail, and the command ends on that failure with its status. A
// signal that came between two calls misses the wait after it: the timer then
// ends the process itself kUnwindMs later, with the words prepared for it.
// During a watch a signal only ends the watch; a second signal ends at once.
#pragma once

#include <signal.h>

#include <string>

extern volatile sig_atomic_t interrupted;  // the first SIGINT or SIGTERM
extern volatile sig_atomic_t timedOut;     // the daemon did not answer in time
extern volatile sig_atomic_t watching;     // waiting for changes: a signal ends the wait

void InstallHandlers();

// Arms the timer ms from now (0: disarms it).
void Arm(int ms);

// From now on the wait is bounded by ms (0: not bounded); a daemon that does
// not answer `what` in time gets said of it that it did not within `within`
// seconds.
void BoundTheWait(int ms, const std::string &what, const std::string &within);

// Whether a signal or the deadline cut the request short.
bool CutShort();

// When cut short, the status to end with (the deadline's words printed,
// once); else 0.
int Ending();
