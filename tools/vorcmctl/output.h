// What vorcmctl prints and how it ends: the settings every command shares,
// the exit statuses, standard output with its failures remembered, tables
// and the time of a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/common/json.h"

constexpr int kExitFailure = 1;      // the cluster refused or failed the request
constexpr int kExitNoQuorum = 2;     // status: this node is not up in a quorate partition
constexpr int kExitUnreachable = 3;  // no cluster manager at the socket, or none that answers
constexpr int kExitAborted = 4;      // join: the cluster aborted the membership
// Usage errors keep out of the range of answers: a health check must never
// read a mistyped option as "no quorum". 64 is EX_USAGE of sysexits.h.
constexpr int kExitUsage = 64;

// How long a command waits for the daemon without --timeout: longer than a
// join may take to complete by design (a quorum device of the default timeout
// holds a first map 2 x 10 s, then the grace), short enough that a health
// check never hangs.
constexpr int kDefaultTimeoutMs = 30000;

struct Global {
    bool json = false;
    bool verbose = false;
    int timeoutMs = kDefaultTimeoutMs;  // 0: none
    std::string timeoutText = std::to_string(kDefaultTimeoutMs / 1000);  // for the messages
    bool timeoutGiven = false;          // --timeout was
    int outputErrno = 0;      // the first failed write to standard output
};
extern Global g;

// Everything for standard output goes through here: a write that fails is
// remembered, and the command then ends with status 1 (Finish).
void Out(std::string_view s);
void OutJson(const json::Value &v);

// A header line and aligned rows; the last column is not padded.
std::string TableText(const std::vector<std::string> &header,
                      const std::vector<std::vector<std::string>> &rows);
void PrintTable(const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows);

// The time of a line: local to the second and milliseconds for reading,
// UTC in RFC 3339 for scripts.
struct Stamp {
    std::string text, json;
};
Stamp Now();

// Output that could not be written is a failure too, said where it still can be.
int Finish(int status);
