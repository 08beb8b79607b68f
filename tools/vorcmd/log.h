// The daemon's log: standard error in the foreground, syslog (facility
// daemon) otherwise. Errors, warnings and informational lines always appear;
// debug lines (connections and requests) only with --verbose. A line on
// standard error starts with its priority ("<4>") where that is the journal's
// stream, else with the local time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

void LogOpen(bool toSyslog, bool verbose);
bool LogVerbose();

void LogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Warnings that others can cause (a client's malformed requests, a peer's
// messages, a member that stops reading) are logged at most once in this
// time for each limit; the next says how many were held back.
constexpr int64_t kLogLimitMs = 10000;

struct LogLimit {
    int64_t loggedAt = INT64_MIN;  // monotonic milliseconds
    uint32_t held = 0;
};

void LogWarningLimited(LogLimit &limit, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Text that came from a client, made safe to log: at most max bytes, up to the
// first terminator, with anything unprintable shown as \xNN.
std::string Printable(const char *text, size_t max);
