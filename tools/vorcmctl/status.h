// status: the daemon's own view, by a request only vorcmd answers (admin.h).
#pragma once

#include <string>

#include "tools/vorcmctl/admin.h"
#include "tools/vorcmctl/cli.h"
#include "tools/vorcmctl/session.h"

int Status(Session &s, const Args &a);

// The daemon's status object, waiting at most boundMs (0: no bound of its own).
AdminAnswer AskStatus(bool groups, int boundMs);

// The status as vorcmctl status prints it (with the groups when asked).
std::string StatusReport(const json::Value &status, bool groups);

// 0: this node is up in a quorate partition; 2: it is not.
int StatusExit(const json::Value &status);
