// events and metrics: the daemon's history of what it did and why, and its
// state and counters in the Prometheus text format.
#pragma once

#include <string>

#include "tools/vorcmctl/admin.h"
#include "tools/vorcmctl/cli.h"
#include "tools/vorcmctl/session.h"

int Events(Session &s, const Args &a);
int Metrics(Session &s, const Args &a);
int Evict(Session &s, const Args &a);

// The daemon's events of the last sinceSeconds seconds (0: all it keeps).
AdminAnswer AskEvents(uint32_t sinceSeconds, int boundMs);

// An event as a row: its local time, its kind, what happened and why.
std::vector<std::string> EventRow(const json::Value &event);
