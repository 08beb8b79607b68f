// The service manager's readiness protocol: one datagram per state change
// to the socket that $NOTIFY_SOCKET names, when it names one.
#pragma once

// Sends state ("READY=1", "RELOADING=1", "STOPPING=1"); without
// $NOTIFY_SOCKET it does nothing. A failure is logged, never fatal.
void Notify(const char *state);
