// The daemons' protocol without corosync: real views behind real drivers
// (tools/vorcmd/driver.h) on a few hundred lines of simulated corosync.
// Partitions are rings; the daemons on a partition's nodes form its process
// group; votequorum counts the partition's nodes (a node whose daemon
// stopped still votes, a quorum device's vote where it is cast) under the
// quorum rules and reports each ring, before or after it; delivery is in
// agreed order within a partition, through the wire encoding. Daemons pause,
// engines stall, lag (deliver nothing, syncing or not), or refuse every
// message; peers' messages can be forged. The clock is the simulation's own.
//
// What each daemon's members are told is recorded for the checkers
// (tests/sim/check.h); a broken invariant of a view or a state, seen after
// any event, is kept in `faults`.
//
// Fencing: each membership is a member's process. One that acts on its
// events ends as it reads ABORT (or its daemon goes); one that ignores them
// runs until its daemon kills it at ABORT + its safety margin, a daemon
// starting on its node kills it, or its node resets. A node's watchdog
// (timeout W, 0: none) is fed as the daemon feeds it, by its view's rule
// after every event and step of time; not fed for W, the node resets: its
// processes end a reset's latency later, its daemon and corosync with them.
// A feed that the rule's grounds (members active with fresh proof, or no
// process left) do not back is a fault.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/vorcmd/driver.h"
#include "tools/vorcmd/view.h"
#include "tools/vorcmd/wire.h"

namespace sim {

// The timing every simulated daemon runs with: the view's defaults.
inline const ViewSettings kDefaults{};
inline const uint32_t kGrace = kDefaults.graceMs;
inline const uint32_t kTransfer = kDefaults.transferMs;
inline const uint32_t kStall = kDefaults.stallMs;
inline const uint32_t kConsensus = kDefaults.detectionMs - kDefaults.stallMs;
// The daemons' key every simulated daemon holds, and a forger may.
inline const Bytes kKey(kMinPeerKey, 0x5a);

// A message as it goes on the wire, without its seal.
Bytes Unsealed(const Bytes &wire);

std::string MapText(const CMGROUPMAP &map);

using Told = std::vector<std::string>;

class Sim;

// One daemon of the simulated cluster, its engine, and what its members were told.
struct Node {
    uint32_t number = 0;
    uint32_t pid = 0;
    State state;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<Driver> driver;
    View *view = nullptr;  // the driver's; null while no daemon runs
    std::map<TimerKind, int64_t> timers;
    int64_t retryAt = -1;   // the driver's retry
    Told told;              // "member:EVENT:map", this node's members only
    struct Stamp {
        int64_t at;         // when the member may take it
        uint32_t number;
        uint32_t event;
        std::string group;
        uint32_t token;
        CMGROUPMAP map;
    };
    std::vector<Stamp> stamps;  // the same, with the time each is valid
    // Memberships of this node as its state began and ended them.
    struct Held {
        std::string group;
        uint32_t number;
        uint32_t token;
        int64_t from;
        int64_t to = INT64_MAX;
        bool ignores = false;          // its process acts on no event
        int64_t killAt = INT64_MAX;    // its daemon kills it then, if it runs
        int64_t gone = INT64_MAX;      // its process ended
    };
    std::vector<Held> held;
    std::map<uint32_t, std::string> groupOf;  // by token
    std::map<uint32_t, int64_t> asked;        // when its client asked to join, by token
    std::map<uint32_t, Outcome> outcomes;  // by request
    std::vector<LogLine> logs;
    bool paused = false;                   // the daemon does not run
    std::deque<std::function<void()>> inbox;  // what waits for it meanwhile
    bool engineStalled = false;            // its corosync does not run
    // Its corosync runs but delivers nothing: it waits for consensus, or a
    // sync is slow (it refuses messages meanwhile). What it would deliver,
    // its own messages too, waits; its probe answers with the votes of the
    // partition its votequorum counts.
    bool lagging = false;
    bool syncing = false;
    bool refusesAll = false;  // it takes none of this daemon's messages
    std::set<uint32_t> lagVotes;
    int64_t stalledSince = 0;
    std::deque<std::function<void()>> engineHeld;  // what its corosync delivers once it runs
    std::deque<Bytes> outbox;                      // taken by its engine, not delivered yet
    std::deque<Bytes> refused;                     // the last messages its engine refused
    // Pauses during which its node was cut off: its members could be told
    // nothing while the others had to go on (what fencing is for).
    struct Pause {
        int64_t from, to;
        bool cut;
    };
    std::vector<Pause> pauses;
    // Fencing.
    uint32_t watchdogMs = 0;  // 0: none
    uint32_t safetyMarginMs = kDefaultSafetyMarginMs;
    bool membersIgnore = false;  // its members' processes, as they join, ignore their events
    int64_t lastFeed = -1;
    bool toldAlive = true;        // as its view was told last
    bool toldAborted = false;
    std::vector<int64_t> resets;  // when its watchdog reset it
    bool down = false;            // reset, not booted again
    bool Unprotected() const { return watchdogMs == 0; }
};

class Sim {
public:
    struct Part {
        std::set<uint32_t> nodes;  // whose corosync is in this ring
        RingId ring;
        bool flipped = false;      // votequorum's word turned, the ring the same
    };

    explicit Sim(uint32_t n, uint32_t expectedVotes = 0);
    ~Sim();

    std::vector<Node> nodes;
    uint32_t expected;
    bool trace = false;  // every log line and event, as it comes
    int64_t now = 1000;
    uint64_t seq = 4;
    std::vector<Part> parts;
    QuorumRules rules;             // as every daemon reads them
    uint32_t deviceHold = 0;
    std::set<uint32_t> deviceFor;  // the nodes whose votequorum counts a quorum device's vote
    std::vector<std::string> faults;
    // Every message as it goes on the wire (without its seal), forged ones too.
    std::function<void(const Bytes &)> onWire;
    // Every daemon's message as it goes on the wire, sealed, and whose it is.
    std::function<void(Daemon from, const Bytes &)> onSealed;
    // A message was forged: until then a refusal of what no honest daemon
    // sends is a fault.
    bool forged = false;

    // ---- corosync
    bool Quorate(const std::set<uint32_t> &p) const;
    // What node k's probe reads of its partition P.
    VotesInfo Votes(const std::set<uint32_t> &p, uint32_t k) const;
    bool Running(uint32_t k) const { return nodes[k].view != nullptr; }
    Part *PartOf(uint32_t k);
    const Part *PartOf(uint32_t k) const;
    std::set<uint32_t> Daemons(const Part &p) const;
    // The partitions as the daemons see them: of the daemons that run.
    std::vector<std::set<uint32_t>> Groups() const;

    // ---- what happens
    // A daemon starts on node k and enters the group of its partition. One
    // that connects while its ring forms is told the ring again once it
    // formed (ringTwice), after its entry.
    void Boot(uint32_t k, bool quorumFirst = false, bool ringTwice = false, bool flush = true);
    void BootAll(bool quorumFirst = false);
    // A daemon stops (its process ends): the others see it leave, no new ring.
    void Stop(uint32_t k);
    // New rings, one for each group of nodes (a node in none lost its corosync).
    void Split(const std::vector<std::set<uint32_t>> &groups, bool quorumFirst = false);
    // All partitions become one ring.
    void Heal();
    // votequorum's report of a ring to node k.
    void Report(uint32_t k, RingId ring, const std::set<uint32_t> &p);
    // votequorum turns its word for k's ring without a new one.
    void FlipQuorum(uint32_t k);
    void Stall(uint32_t k);
    // REJOIN: its corosync, back, forms its next ring with the others at once.
    void Unstall(uint32_t k, bool rejoin = false);
    // VOTES: what its votequorum counts meanwhile (default: its partition).
    void Lag(uint32_t k, bool syncing, std::set<uint32_t> votes = {});
    void Unlag(uint32_t k);
    // Its corosync takes none of its daemon's messages, or takes them again.
    void RefuseAll(uint32_t k, bool refuse);
    // The others notice a stalled corosync after token + consensus.
    void DetectStalls();
    void Pause(uint32_t k);
    // A daemon that runs again handles what waited for it in one dispatch.
    void Resume(uint32_t k);
    // Time passes in steps of a probe's period.
    void Advance(int64_t ms);
    // Agreed-order delivery in every partition.
    void Flush();

    // A client of node k joins; returns the request id to look up its outcome.
    Operation JoinOp(uint32_t k, uint32_t number, const std::string &group = "g");
    uint32_t Submit(uint32_t k, const Operation &op);
    uint32_t Join(uint32_t k, uint32_t number, const std::string &group = "g");
    // A join of node k's that the nodes SEEN deliver (k among them) and the
    // others never do: the ring breaks before those have it (agreed order
    // does not wait for them), and SEEN go on together.
    uint32_t JoinSeenBy(uint32_t k, const std::set<uint32_t> &seen, uint32_t number, const std::string &group = "g");
    // A peer's message, as corosync delivers it to the daemons of node
    // AT's partition (decoded or not: the driver checks it), sealed as a
    // holder of the key would seal it for FROM.
    void Forge(Daemon from, const Bytes &bytes, uint32_t at);
    // Bytes as corosync delivers them from FROM, sealed or not.
    void Inject(Daemon from, const Bytes &wire, uint32_t at);
    // A process that is no daemon joins the daemons' group as D (on a node
    // whose daemon does not run), or leaves it; what it sends is Forge's.
    void Intrude(Daemon d, bool joins);
    // What the view returns for an event given to node N directly.
    void Take(Node &n, ViewOutput out);

    // ---- fencing
    // Both at once: its daemon stops running and its corosync stalls, its members run on.
    void Freeze(uint32_t k);
    // A node that was reset starts again: its corosync alone, then its daemon.
    void Reboot(uint32_t k);
    // How long after the others learn that node K is gone none of its members runs.
    uint32_t TakeoverMs(uint32_t k) const;
    // Whether a process of node K's members runs.
    bool Alive(uint32_t k) const;
    uint64_t feeds = 0;  // all nodes' feeds

    // ---- what was told
    void ClearTold();
    std::vector<uint32_t> Members(uint32_t k, const std::string &group = "g") const;
    bool Logged(uint32_t k, const std::string &text) const;
    void Fault(uint32_t k, const std::string &what);

private:
    class SimEngine;
    friend class SimEngine;
    Engine::Send Multicast(uint32_t k, const Bytes &bytes);
    DriverHooks HooksFor(uint32_t k);
    void Carry(Node &n, const Effects &fx);
    void Give(uint32_t k, std::function<void()> event, bool engine = true);
    void GiveView(uint32_t k, std::function<ViewOutput(View &)> event, bool engine = true);
    void Deliver(uint32_t from, const Bytes &bytes, const std::set<uint32_t> &to);
    void ViewChange(const std::vector<Part> &fresh, bool quorumFirst);
    void ChangesFor(uint32_t k, const Part &p, const std::set<uint32_t> &group, bool quorumFirst);
    void RunAgain(uint32_t k);
    void Tick(int64_t until);
    int64_t RetryDue(const Node &n) const;
    bool Refuses(const Node &n) const { return n.syncing || n.refusesAll; }
    // The daemon's kills that came due, its feed by its view's rule, its reset.
    void Fence(uint32_t k);
    int64_t FenceDue(const Node &n) const;
    void Feed(uint32_t k);
    void Reset(uint32_t k, int64_t at);

    std::map<uint32_t, std::set<uint32_t>> lastSeen_;  // the group each daemon's engine last told
    std::map<uint32_t, std::map<uint32_t, uint32_t>> seenPids_;  // and its daemons' pids then
    void See(uint32_t k, const std::set<uint32_t> &group);
    std::set<uint32_t> missed_;                        // stalled through a ring change
    std::map<uint32_t, uint32_t> boots_;
    std::map<Daemon, Sealer> forgers_;
    uint32_t nextToken_ = 1;
    uint64_t nextRequest_ = 1;
};

}  // namespace sim
