// The corosync backend's membership protocol as a state machine of its own:
// the engine's events in (configuration changes of the daemons' process
// group, totem rings, votequorum's reports, delivered messages, the answers
// of the engine's probe, timers), and out what to apply to this node's
// members, what to send to the other daemons and which timers to arm. No
// engine call and no clock: the time comes with each event.
//
// Rules it keeps:
// - A change of the group that comes with a ring change (a node up or down)
//   is applied with the quorum votequorum reports for that ring, never with
//   the quorum of another; what corosync delivers after it waits until then.
//   A ring without a group change is applied the same way. A new report for
//   the ring already applied takes effect at once for this node's members
//   (suspend) and, through the lowest daemon of the view, for the state.
// - Every daemon of a view with new daemons sends its state; the state of the
//   senders of the latest epoch (the ring of the last quorate view each
//   applied) is the cluster's. A daemon that has not sent within the bound is
//   left out by a decision delivered in agreed order, the same everywhere;
//   its members keep their numbers, unreachable, until its node goes or it
//   asks for a transfer of its own.
// - This node's members are active only while it holds fresh proof that its
//   engine delivers in a quorate view: one of its own messages (a heartbeat
//   goes out every period) delivered back in the ring it went out in, sent
//   less than the deadline ago. Period + deadline + margin = detection +
//   grace: the others can take this node's members over no earlier than a
//   detection and the grace after its engine last delivered to it, so the
//   members stand down a margin before, from a timer, whatever arrives or not.
// - They stand down on any sign that quorum may be gone, before its pair or
//   proof: a report "not quorate" for any ring, votequorum's own word to the
//   probe, a ring told that lost the votes for quorum, a transfer that shows
//   a later epoch than this node's. Only what makes them active waits for
//   pairs and proofs.
// - Suspended members are told ABORT at the grace time when another side may
//   go on. When the engine is what went silent (no proof, no answer, nothing
//   taken), the abort comes at the grace too, but no earlier than the others
//   could act: while corosync still passes the token through this node in a
//   quorate ring (a slow sync every node waits for), the others cannot leave
//   it out, and the abort waits until a detection and the grace less the
//   margin after the last such token. Members resume when no other side can
//   have acted: quorum back without anyone who could have gone on, a merge
//   whose latest epoch is this node's, or the engine back in the very view it
//   went silent in.
#pragma once

#include <stdint.h>

#include <compare>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/vorcmd/state.h"
#include "tools/vorcmd/wire.h"

// A daemon: its node's number and its process id there.
struct Daemon {
    uint32_t node = 0;
    uint32_t pid = 0;
    auto operator<=>(const Daemon &) const = default;
};

// Why a daemon came or went, as the engine says.
enum class Reason : uint8_t { kJoin, kLeave, kNodeDown, kNodeUp, kProcDown };

struct Address {
    Daemon daemon;
    Reason reason = Reason::kJoin;
};

// A configuration change of the daemons' process group, node numbers for
// corosync's node ids (daemons of nodes the configuration does not list are
// left out by the caller).
struct GroupChange {
    std::vector<Daemon> members;
    std::vector<Address> left;
    std::vector<Address> joined;
};

// What the engine's probe read: this partition's votes and the cluster's.
// A quorum device as votequorum sees it from this node.
struct DeviceInfo {
    std::string name;
    uint32_t votes = 0;
    bool alive = false;   // its daemon here polls votequorum
    bool voting = false;  // and casts its vote for this partition
    bool operator==(const DeviceInfo &) const = default;
};

struct VotesInfo {
    uint32_t votes = 0;     // of this partition
    uint32_t expected = 0;  // the cluster's expected votes
    uint32_t quorum = 0;    // the votes a partition needs
    std::optional<DeviceInfo> device;
    bool quorate = false;   // votequorum's own word
    // A time (monotonic ms) after which this node's corosync received the
    // token, as the probe read it; -1: not known.
    int64_t tokenAt = -1;
    bool operator==(const VotesInfo &) const = default;
};

enum class TimerKind : uint8_t {
    kTransfer,  // the bound of a state transfer
    kAbort,     // the grace time of members that are suspended
    kStall,     // the engine's silence that counts as a stall
    kMaps,      // a map held back for a member comes due
    kConfirm,   // after a stall, how long a ring change may still come
    kHeartbeat, // the next heartbeat goes out
    kDeadline,  // the proof that the engine delivers runs out
};
constexpr int kTimerKinds = 7;

struct LogLine {
    enum Level : uint8_t { kError, kWarning, kInfo, kDebug } level = kInfo;
    std::string text;
    // Lines of a kind an outsider can cause are rate-limited by kind; 0: never.
    uint8_t limit = 0;
};

// Rate-limited kinds of log lines.
constexpr uint8_t kLimitStranger = 1;   // a message from no daemon of the view
constexpr uint8_t kLimitMalformed = 2;  // a message that fails its checks
constexpr uint8_t kLimitVersion = 3;    // a message of another version

struct TimerSet {
    TimerKind kind;
    int64_t at;  // monotonic milliseconds; -1: not armed
};

struct ViewOutput {
    Effects effects;              // for every node; each carries out its own
    std::vector<Message> sends;   // in this order
    std::vector<TimerSet> timers;
    std::vector<LogLine> logs;
    bool fatal = false;           // the daemon cannot go on (logged)
    void Log(LogLine::Level level, std::string text, uint8_t limit = 0);
};

// What a batch of the engine's events, handled in one go, tells this node's
// members: a member that would hear SUSPEND or ABORT later in the batch
// hears nothing of what came before it (a daemon catching up after a pause
// must not hand out, for an instant, maps it takes back at once).
void CollapseBatch(std::vector<MapEvent> &events, uint32_t me);

// Votequorum's options that can make a side quorate that the votes alone
// would not (corosync.conf's quorum section, read through cmap).
struct QuorumRules {
    bool autoTieBreaker = false;   // auto_tie_breaker: an exact half may be quorate
    bool expectedShrinks = false;  // last_man_standing or allow_downscale
    bool twoNode = false;          // two_node: either of two nodes alone
    bool masterWins = false;       // the device's master_wins
};

// How this node proves that its engine still delivers, from corosync's
// token and consensus timeouts and the grace.
struct ProofTiming {
    uint32_t periodMs = 250;     // a heartbeat this often
    uint32_t deadlineMs = 2950;  // members stay active this long after the proof went out
    uint32_t marginMs = 1000;    // how much sooner than the others could act they stand down
};
ProofTiming ChooseProofTiming(uint32_t tokenMs, uint32_t consensusMs, uint32_t graceMs);

struct ViewSettings {
    uint32_t me = 0;             // this node's number
    uint32_t pid = 0;            // this daemon's process id
    uint32_t graceMs = 2000;
    uint32_t transferMs = 2200;  // how long a transfer waits for a daemon's state
    uint32_t stallMs = 1000;     // how long the engine may not answer
    uint32_t detectionMs = 2200; // token + consensus: the others' ring without this node
    ProofTiming proof;
    // How long after a ring the nodes that left may still be quorate: what a
    // quorum device keeps its vote for on the lost side (0: no device).
    uint32_t deviceHoldMs = 0;
    QuorumRules rules;
    std::vector<uint32_t> votes; // by node number
};

// What the status reply shows of the view.
struct ViewStatus {
    RingId ring;
    RingId epoch;
    bool quorate = false;          // this node's members are active
    bool viewQuorate = false;      // votequorum's word for the ring
    bool engineAnswering = true;
    int64_t lastAnswerMs = -1;     // when the probe last answered; -1: never
    int64_t lastProofMs = -1;      // when the last of its own messages that came back went out
    bool transfer = false;         // a state transfer runs
    std::optional<VotesInfo> votes;
    std::map<uint32_t, uint32_t> daemons;  // node -> pid
};

struct View {
    View(State &state, ViewSettings settings);

    ViewOutput OnGroupChange(const GroupChange &change, int64_t now);
    // A totem ring and its nodes (node numbers).
    ViewOutput OnRing(RingId ring, const std::vector<uint32_t> &nodes, int64_t now);
    // votequorum's node list: the reports that follow are of this ring.
    ViewOutput OnQuorumRing(RingId ring, int64_t now);
    ViewOutput OnQuorum(bool quorate, const std::vector<uint32_t> &members, int64_t now);
    // The engine answered its probe.
    ViewOutput OnVotes(const VotesInfo &votes, int64_t now);
    // The engine took none of this node's messages for the bound (true), or
    // takes them again (false).
    ViewOutput OnEngineStuck(bool stuck, int64_t now);
    // One of this daemon's own messages is back, sent at SENTAT when the
    // view's ring was SENTRING: delivered before OnMessage.
    ViewOutput OnOwnDelivered(int64_t sentAt, RingId sentRing, int64_t now);
    ViewOutput OnMessage(Daemon from, Message msg, int64_t now);
    ViewOutput OnTimer(TimerKind kind, int64_t now);

    // This node holds the cluster's state and no transfer runs: requests
    // that change the state may go out.
    bool Ready() const { return phase_ == Phase::kServing; }
    // This node's members are active: a join may go out.
    bool Active() const { return ready_ && !suspended_; }
    ViewStatus Status() const;
    // Returns what invariant is broken, or an empty string.
    std::string Check() const;

private:
    enum class Phase : uint8_t {
        kStarting,  // waiting for its own entry into the group, its ring and quorum
        kTransfer,  // a state transfer runs; operations wait
        kServing,
    };
    // What suspended members wait for: nothing armed until a sign's pair
    // comes (kDoubt) or quorum returns (kQuorum); their abort, armed because
    // another side may go on (kOutside) or the engine went silent (kEngine).
    enum class AbortWhy : uint8_t { kNone, kDoubt, kQuorum, kOutside, kEngine };
    bool AbortArmed() const { return abortWhy_ == AbortWhy::kOutside || abortWhy_ == AbortWhy::kEngine; }
    struct Report {
        bool quorate = false;
        std::vector<uint32_t> members;
    };
    // The engine's events in the order corosync delivered them.
    struct Pending {
        enum Kind : uint8_t { kRing, kChange, kMessage } kind;
        RingId ring;                       // kRing
        std::vector<uint32_t> nodes;       // kRing: its nodes
        std::vector<GroupChange> changes;  // kRing: the changes that came with it; kChange: one
        Daemon from;                       // kMessage
        Message msg;
        int64_t at = 0;                    // kRing: when the engine told it
    };
    struct Decision {
        std::vector<SilentDaemon> silent;
        std::vector<MemberRecord> members;
    };
    struct TransferState {
        TransferId id;
        std::map<uint32_t, Transfer> done;     // complete, by node
        std::map<uint32_t, Transfer> partial;  // being received
        std::map<uint32_t, Decision> decisions;
        std::vector<Reserved> reserved;        // what the senders reserve, merged at the end
    };

    // Invariants (Check):
    // - kStarting: no transfer, no state; kTransfer: a transfer; kServing: none;
    // - every daemon of the view is on its own node, this one among them once
    //   past kStarting; `synced` and the transfer's senders are of the view;
    // - the state's nodes up are the view's nodes once a transfer completed and
    //   none runs, and its unreachable nodes are in the view;
    // - an armed abort means suspended members; active means ready, the engine
    //   answering and quorum on both counts.

    void Drain(int64_t now, ViewOutput &out);
    bool ApplyRing(Pending &p, int64_t now, ViewOutput &out);
    void ApplyChange(const GroupChange &c, int64_t now, ViewOutput &out);
    void Enter(int64_t now, ViewOutput &out);
    void StartTransfer(const TransferId &id, int64_t now, ViewOutput &out);
    void HandleMessage(Daemon from, Message &m, int64_t now, ViewOutput &out);
    void HandleSync(Daemon from, Message &m, int64_t now, ViewOutput &out);
    void HandleDecision(Daemon from, const Message &m, int64_t now, ViewOutput &out);
    void CompleteIfDone(int64_t now, ViewOutput &out);
    void Complete(const Decision *decision, int64_t now, ViewOutput &out);
    void ApplyOp(Daemon from, const Operation &op, ViewOutput &out);
    void ApplyDeferred(ViewOutput &out);
    void TellQuorum(ViewOutput &out);
    void ApplyWhileLeftOut(Daemon from, const Operation &op, ViewOutput &out);
    void Decide(int64_t now, ViewOutput &out);
    void UpdateStance(int64_t now, ViewOutput &out);
    void Suspend(int64_t now, ViewOutput &out);
    void WeighAbort(int64_t now, ViewOutput &out);
    void Resume(ViewOutput &out);
    void AbortMembers(ViewOutput &out);
    void SendEcho(ViewOutput &out);
    void HoldOrPass(int64_t now, ViewOutput &out);
    void ReleaseDue(int64_t now, ViewOutput &out);
    void Drop(uint32_t token, int64_t now);
    void Arm(TimerKind kind, int64_t at, ViewOutput &out);
    void NoteRunning(int64_t now, ViewOutput &out);
    int64_t TakeoverMs(int64_t now) const;
    uint32_t OurVotes() const;
    std::string OutsideWhy() const;
    void Free(const std::pair<std::string, uint32_t> &number, int64_t until);
    void ProofDone(ViewOutput &out);
    void EmitMissed(ViewOutput &out);
    void ViewHolds(const std::string &why, ViewOutput &out);
    void ArmStall(int64_t now, ViewOutput &out);
    bool Fresh(int64_t now) const;
    void CheckProof(int64_t now, ViewOutput &out);
    void SendHeartbeat(int64_t now, ViewOutput &out);
    std::string DoubtWhy() const;
    bool MayLackQuorum(const std::vector<uint32_t> &nodes) const;
    int64_t OthersCanActAt() const;
    int64_t EngineAbortAt(int64_t now) const;
    ViewOutput Finish(ViewOutput out, int64_t now);
    std::set<uint32_t> Nodes() const;
    bool OutsideMayGoOn() const;
    bool InView(Daemon d) const;
    // A silent daemon no one knows may hold what this view does not: it
    // changes nothing until that daemon speaks or goes.
    bool Quorate() const { return agreedQuorate_ && unknown_.empty(); }
    std::optional<RingId> LatestEpoch(const std::map<uint32_t, Transfer> &done) const;

    State &state_;
    ViewSettings settings_;
    Phase phase_ = Phase::kStarting;
    bool ready_ = false;                  // a transfer completed once
    std::deque<Pending> backlog_;
    std::vector<GroupChange> ringChanges_;  // with a node up or down: of the next ring
    std::map<RingId, Report> reports_;      // votequorum's, not applied yet
    std::optional<RingId> reportRing_;      // the ring votequorum's reports are of now
    std::optional<GroupChange> entry_;      // this daemon's own entry, until applied
    std::vector<Pending> early_;            // delivered after the entry, before its ring was told
    bool ringKnown_ = false;
    RingId ring_;                           // of the view applied
    std::vector<uint32_t> ringNodes_;       // its nodes
    std::optional<RingId> toldRing_;        // the latest ring the engine told, applied or not
    bool ringQuorate_ = false;              // votequorum's latest word for ring_
    std::vector<uint32_t> quorumMembers_;   // the nodes of that word
    bool lastReportQuorate_ = false;        // votequorum's latest report, of whatever ring
    int64_t lossAt_ = INT64_MIN / 2;        // when a ring last came without a node of the one before
    bool agreedQuorate_ = false;            // the quorum the state was changed with
    std::optional<std::pair<RingId, bool>> quorumTold_;  // the last change this daemon told
    std::map<uint32_t, uint32_t> group_;    // node -> pid of the daemons in the view
    std::set<Daemon> synced_;               // daemons whose state is part of this one's
    std::set<Daemon> unknown_;              // silent daemons whose state no one knew
    std::optional<TransferState> transfer_;
    std::deque<std::pair<Daemon, Message>> deferred_;  // operations during a transfer
    // The last operation of each daemon this node's state shows: after a
    // transfer, what a sender's own state did not show yet is applied here.
    std::map<Daemon, uint64_t> appliedSeq_;
    bool leftOut_ = false;                  // left out of a transfer, not adopting it
    uint32_t rejoinSerial_ = 0;
    // The engine and this node's members.
    bool engineAnswering_ = true;
    bool stuck_ = false;
    int64_t lastAnswer_ = -1;
    // The proof: when the last of this daemon's own messages that came back
    // in the ring it went out in was sent, and the evidence that the engine
    // still passes the token through this node in a quorate ring.
    int64_t proofAt_ = INT64_MIN / 2;
    int64_t tokenAt_ = INT64_MIN / 2;
    int64_t ringAt_ = 0;       // when the engine told the ring applied last
    int64_t lastEvent_ = -1;   // when this daemon last handled anything
    int64_t awakeSince_ = -1;  // when it last ran again after not running
    std::optional<VotesInfo> votes_;
    bool suspended_ = false;
    AbortWhy abortWhy_ = AbortWhy::kNone;
    // After a stall the ring this daemon knows may be gone: its engine
    // delivers in it what it held, the others having moved on. Until a new
    // ring, or proof that the old one still holds, nothing here is active.
    bool stale_ = false;
    uint64_t heardEcho_ = 0;     // the echo after a stall, back here; others' word awaited
    // After this daemon did not run for a while: no first map goes out until
    // the ring is known to hold (its node may have been frozen whole).
    bool proofPending_ = false;
    uint64_t echo_ = 0;          // the echo this node waits for; 0: none
    uint64_t echoSerial_ = 0;
    // This node's members' maps that are valid only later, held here rather
    // than in the members' pipes so that a SUSPEND or ABORT never waits
    // behind one: by member, in order, with when each comes due.
    struct Held {
        MapEvent event;
        int64_t due;
    };
    std::map<uint32_t, std::deque<Held>> held_;
    std::map<uint32_t, int64_t> resumeDue_;  // a suspended member's map at resume, valid from then
    std::map<uint32_t, int64_t> transferMissed_;  // members not told a map while a transfer ran
    std::set<uint32_t> toldAbort_;    // members told ABORT before the state drops them
    std::vector<MapEvent> aborts_;    // those ABORTs, for the step's output
    bool abortDone_ = false;          // this suspension's grace is over
    std::set<uint32_t> unconfigured_; // joined, not yet told their first map
    // Numbers whose holders left with their node, until when: a number is
    // taken again only once those holders must have stood down.
    std::map<std::pair<std::string, uint32_t>, int64_t> freed_;
    std::map<uint32_t, int64_t> firstMapDue_;  // a joiner's first map, valid from then
    int64_t timerAt_[kTimerKinds] = {-1, -1, -1, -1, -1, -1, -1};
};
