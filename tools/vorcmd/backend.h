// How operations reach the state: one interface, and a backend for each way
// the daemon runs. The local one is a node alone (local.cpp); the corosync
// one makes the nodes one cluster (corosync.h).
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/vorcmd/state.h"
#include "tools/vorcmd/votes.h"
#include "tools/vorcmd/watchdog.h"

// What a backend tells of itself for the status, field by field.
struct BackendStatus {
    bool membersActive = true;  // shown as "quorate", with the state's own
    VotesInfo votes;            // all 0: not read yet
    std::string ring;           // the engine's ring id as it prints it; empty: none
    std::map<uint32_t, uint32_t> nodeIds;  // node number -> corosync's node id
    std::vector<std::string> flags;        // votequorum's, as corosync-quorumtool names them
    // What the engine under the backend last said; none without an engine.
    struct Engine {
        bool answering = true;     // false: it has not answered its probe lately
        int64_t votesAgeMs = -1;   // how old the votes are; -1: never read
        bool transfer = false;     // a state transfer runs
        std::string epoch;         // the ring of the last quorate view the state is of
        std::set<uint32_t> nodes;  // the nodes corosync has, its daemon running or not
        uint32_t takeoverMs = 0;   // how long after its loss the others wait for this node
    };
    std::optional<Engine> engine;
};

class Backend {
public:
    virtual ~Backend() = default;
    // As the status names it.
    virtual const char *Name() const = 0;
    // True when no other node's daemon shares the state.
    virtual bool OneNode() const = 0;
    // Sends an operation to the state: it is applied, and carried out
    // through Deliver, at once or later in the order all nodes agree on.
    // False: it could not go out.
    virtual bool Submit(const Operation &op) = 0;
    // Readable when Dispatch has work; -1: it never has.
    virtual int Fd() const = 0;
    // False: the backend is lost, and the daemon must stop.
    virtual bool Dispatch() = 0;
    // False while this node waits for the cluster's state: requests that
    // change it wait, and so do the ends of processes.
    virtual bool Ready() const = 0;
    // False while this node's members are suspended: joins are refused.
    virtual bool Active() const = 0;
    // From what the daemon knows: it never waits for an engine.
    virtual BackendStatus Status() const = 0;
    // Whether this node's watchdog may be fed now, told whether a process
    // of this node's members may still run, and one told ABORT (fence.h).
    virtual FeedRule MayFeed(bool membersAlive, bool abortedAlive) = 0;
};
