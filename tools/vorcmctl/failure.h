// How a failure is told: the words for what happened and what to do, and,
// under them, the error record's fields; the one writer each of "failed",
// "usage" and "unreachable", in text and in JSON.
#pragma once

#include <string>

#include "rdbms/src/hdir/skgxn.h"
#include "tools/vorcmctl/cli.h"

// The daemon's socket, as the library would reach it.
std::string SocketPath();

int UsageError(const char *command, const std::string &reason);

// A socket nothing answers at, and why.
std::string UnreachableReport(const std::string &socket, const std::string &reason);

// A daemon that is there but does not answer `what` within the bound.
std::string NoAnswerReport(const std::string &what, const std::string &within);

// On standard output with --json, else on standard error.
void Report(const std::string &text);

// Why the library could not start: a report of what this process can see.
int FailUnreachable();

// Nothing that is not already there is allocated: this runs when memory is out.
int OutOfMemory();

// "failed": the words, then the error record's fields (none when the failure
// is the tool's own).
int Failed(const char *step, const std::string &reason, const slos *e);

// The failure the library recorded in e at the step, with the words for it
// unless reason gives them.
int Fail(const slos &e, const char *step, const Args &a, const std::string &reason = {});
