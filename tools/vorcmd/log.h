// The daemon's log: standard error in the foreground, syslog (facility
// daemon) otherwise. Errors, warnings and informational lines always appear;
// debug lines (connections and requests) only with --verbose.
#pragma once

#include <stddef.h>

#include <string>

void LogOpen(bool toSyslog, bool verbose);
bool LogVerbose();

void LogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Text that came from a client, made safe to log: at most max bytes, up to the
// first terminator, with anything unprintable shown as \xNN.
std::string Printable(const char *text, size_t max);
