// The history of a fault-injection run (tests/cluster/nemesis.sh) and the
// properties it must have. The history is every line the run's processes
// wrote, all stamped with the one CLOCK_MONOTONIC of the machine:
//
//   TIME WHAT KEY=VALUE...
//
// from the member and probe clients (tests/cluster/nemesis_client.cpp), and
// the driver's faults.log; plus each node's state as it was dumped at the
// end (dump-K.txt, written by lib.sh's dump_state). No part of it runs a
// cluster: the tests feed it small histories of their own.
#pragma once

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace nemesis {

constexpr double kNever = std::numeric_limits<double>::infinity();

// The time bounds come from the cluster's settings. Detection is token +
// consensus (the time corosync takes to see a node gone); the slack is the
// room a loaded machine needs. How long a request may wait follows from the
// faults near it (Wait in history.cpp): one ring change in the way of a join
// costs detection, so a join takes at most detection + the takeover + slack.
struct Settings {
    double token = 1.0;      // seconds
    double consensus = 1.2;  // corosync's default, 1.2 token
    double grace = 2.0;      // vorcmd --grace-ms
    double hold = 0;         // a quorum device's: the survivors wait this long for the lost side's vote to go
    double safety = 1.0;     // WatchdogSafetyMargin (no watchdog runs)
    double slack = 1.0;
    int nodes = 5;

    double Detection() const { return token + consensus; }
    // From a node's loss to the survivors' taking over its members' numbers:
    // the daemons' own bound (TakeoverDelayMs), by these settings.
    double Takeover() const;
    // A join on a quorate side with one ring change in its way.
    double Base() const { return Detection() + Takeover() + slack; }
    // The time a heal or a start takes to show in a daemon's quorum.
    double Settle() const { return Detection() + slack; }
    int Quorum() const { return nodes / 2 + 1; }
};

struct Record {
    double t = 0;
    std::string what;
    std::map<std::string, std::string> fields;
    std::string source;  // the file's name
    std::string line;    // as written

    bool Has(const std::string &key) const { return fields.count(key) != 0; }
    const std::string &Get(const std::string &key) const;
    long Int(const std::string &key, long otherwise = -1) const;
};

struct DumpMember {
    std::string group;
    int number = 0;
    int node = 0;
    long pid = 0;
    bool operator<(const DumpMember &o) const;
    bool operator==(const DumpMember &o) const;
};

// One node's state at the end, as lib.sh's dump_state wrote it.
struct Dump {
    int node = -1;
    std::string state;  // the part every node must hold alike
    bool invariantsHold = false;
    std::vector<DumpMember> members;
};

struct History {
    std::vector<Record> records;  // every line, by time
    std::vector<Dump> dumps;
};

// Parsing: false with the reason on a malformed line or dump.
bool ParseRecord(const std::string &line, const std::string &source, Record *out,
                 std::string *why);
bool ParseDump(const std::string &text, int node, Dump *out, std::string *why);
// Adds a file's lines: a dump when named dump-K.txt, else records.
bool AddFile(History *h, const std::string &name, const std::string &text, std::string *why);
// Every *.log and dump-*.txt of a folder.
bool LoadHistory(const std::string &dir, History *h, std::string *why);

enum class Property {
    kFinalState,  // every node's state alike and equal to the live processes
    kGhost,       // no member in a map after it left, died or was aborted
    kDoubleHold,  // no two processes hold one (group, number) actively at once
    kJoin,        // joins on a quorate side in time; none granted without quorum
    kStall,       // no node's requests stalled while its daemon ran
    kExit,        // every daemon's exit the one the test caused
};
const char *PropertyName(Property p);

struct Violation {
    Property property;
    double t = 0;          // where its timeline centres
    std::string what;
    int node = -1;         // the node it concerns, or -1
    std::string group;     // the (group, number) it concerns, if any
    int number = -1;
    std::vector<long> pids;  // the processes it concerns
};

std::vector<Violation> Check(const History &h, const Settings &s);
// The lines around a violation: its processes', its (group, number)'s and
// every fault, from some seconds before to a little after.
std::string Timeline(const History &h, const Violation &v);

}  // namespace nemesis
