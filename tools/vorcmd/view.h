// The corosync backend's membership protocol as a state machine of its own:
// the engine's events in (configuration changes of the daemons' process
// group, totem rings, votequorum's reports, delivered messages, the answers
// of the engine's probe, timers), and out what to apply to this node's
// members, what to send to the other daemons and which timers to arm. No
// engine call and no clock: the time comes with each event.
//
// What it knows is in four parts, each with its rules at its declaration
// in View below and its code in a section of view.cpp of the same name:
// - the engine's order: a group change and its ring paired with the quorum
//   votequorum reports for that ring;
// - the service: whether this node holds the view's state, and the state
//   transfer that gives it one;
// - the engine's health with the proof that it delivers, and the stance of
//   this node's members;
// - when each of their events is valid, and the takeover of the numbers of
//   nodes that left (member_events.h).
#pragma once

#include <stdint.h>

#include <compare>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/vorcmd/member_events.h"
#include "tools/vorcmd/state.h"
#include "tools/vorcmd/timing.h"
#include "tools/vorcmd/votes.h"
#include "tools/vorcmd/watchdog.h"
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
constexpr uint8_t kLimitDishonest = 4;  // a message no honest daemon sends
constexpr uint8_t kLimitUnsealed = 5;   // a message whose seal fails (seal.h)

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
    // With auto_tie_breaker, the node whose half wins a tie, as
    // auto_tie_breaker_node names it (lowest, highest, or the first of a list).
    std::optional<uint32_t> tieBreaker;
};

// How this node proves that its engine still delivers, from corosync's
// token and consensus timeouts and the grace.
struct ProofTiming {
    uint32_t periodMs = 0;    // a heartbeat this often
    uint32_t deadlineMs = 0;  // members stay active this long after the proof went out
    uint32_t marginMs = 0;    // how much sooner than the others could act they stand down
};
// DEVICEHOLDMS: what the others add to their takeover with a quorum device.
ProofTiming ChooseProofTiming(uint32_t tokenMs, uint32_t consensusMs, uint32_t graceMs,
                              uint32_t deviceHoldMs = 0);

struct ViewSettings {
    uint32_t me = 0;             // this node's number
    uint32_t pid = 0;            // this daemon's process id
    uint32_t graceMs = kDefaultGraceMs;
    uint32_t transferMs = kDefaultDetectionMs;   // how long a transfer waits for a daemon's state
    uint32_t stallMs = kCorosyncTokenMs;         // how long the engine may not answer
    uint32_t detectionMs = kDefaultDetectionMs;  // token + consensus: the others' ring without this node
    ProofTiming proof = ChooseProofTiming(kCorosyncTokenMs, kCorosyncConsensusMs, kDefaultGraceMs);
    // How long a sync of a ring with the votes for quorum may keep members
    // of a silent engine from their abort.
    uint32_t syncMs = SyncMs(kDefaultDetectionMs, 0);
    // How long after a ring the nodes that left may still be quorate: what a
    // quorum device keeps its vote for on the lost side (0: no device).
    uint32_t deviceHoldMs = 0;
    QuorumRules rules;
    std::vector<uint32_t> votes; // by node number
    // This node's watchdog (0: none; what it asks of the device, which
    // takes that or less, or the daemon stops) and WatchdogSafetyMargin:
    // with the grace and the proof's deadline, what the others' takeover
    // of its numbers waits for, sent with its state.
    uint32_t watchdogTimeoutMs = 0;
    uint32_t safetyMarginMs = kDefaultSafetyMarginMs;
};

// What the status reply shows of the view.
struct ViewStatus {
    RingId ring;
    RingId epoch;
    bool membersActive = false;    // this node's members are active
    bool viewQuorate = false;      // votequorum's word for the ring
    bool engineAnswering = true;
    int64_t lastAnswerMs = -1;     // when the probe last answered; -1: never
    int64_t lastProofMs = -1;      // when the last of its own messages that came back went out
    bool transfer = false;         // a state transfer runs
    std::optional<VotesInfo> votes;
    std::map<uint32_t, uint32_t> daemons;  // node -> pid
    uint32_t takeoverMs = 0;       // how long after a ring without this node the others wait for it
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
    // The engine refuses this node's messages for now (a sync runs, or its
    // queue is full), or takes them again.
    ViewOutput OnEngineRefuses(bool refusing, int64_t now);
    // One of this daemon's own messages is back, sent at SENTAT when the
    // view's ring was SENTRING: delivered before OnMessage.
    ViewOutput OnOwnDelivered(int64_t sentAt, RingId sentRing, int64_t now);
    ViewOutput OnMessage(Daemon from, Message msg, int64_t now);
    ViewOutput OnTimer(TimerKind kind, int64_t now);
    // Whether a process of this node's members, held or told ABORT, may
    // still run (ALIVE), and whether one told ABORT does (ABORTED): the
    // daemon learns their ends from their pidfds, and a member told ABORT
    // may run on until its daemon kills it.
    ViewOutput OnMembersAlive(bool alive, bool aborted, int64_t now);

    // Whether this node's watchdog may be fed at NOW (between events too):
    // (a) its members are active - a quorate view, the engine delivering,
    // no proof pending after this daemon's own gap - and no process told
    // ABORT still runs, or (b) none of their processes can still run. A
    // process told ABORT runs on a number the others take over at the bound
    // of the ring that lost this node, which counts from its last feed then:
    // a feed after the abort, in a view this node rejoined, would outlast
    // it if the daemon froze before its kill. Nothing else feeds: a node that can satisfy
    // neither is reset a timeout after the last feed, which the others'
    // takeover of its numbers waits for (member_events.h).
    FeedRule Feed(int64_t now) const;

    // This node holds the cluster's state and no transfer runs: requests
    // that change the state may go out.
    bool Ready() const { return service_ == Service::kServing; }
    // This node's members are active: a join may go out.
    bool Active() const { return stance_ == Stance::kActive; }
    ViewStatus Status() const;
    // Returns what invariant is broken, or an empty string.
    std::string Check() const;

private:
    // Invariants (Check):
    // - kStarting: no transfer, no state; kTransfer: a transfer; kServing and
    //   kLeftOut: none;
    // - every daemon of the view is on its own node, this one among them once
    //   past kStarting; `synced` and the transfer's senders are of the view;
    // - the state's nodes up are the view's nodes once a transfer completed and
    //   none runs, and its unreachable nodes are in the view;
    // - the abort is armed in a grace only; active means this node's state
    //   known, the engine answering, fresh proof and quorum on every count.

    // ---- The engine's order -------------------------------------------------------------
    // A change of the group that comes with a ring change (a node up or down)
    // is applied with the quorum votequorum reports for that ring, never with
    // the quorum of another; what corosync delivers after it waits until then.
    // A ring without a group change is applied the same way. A new report for
    // the ring already applied takes effect at once for this node's members
    // (they stand down) and, through the lowest daemon of the view, for the
    // state (TellQuorum).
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
    void Drain(int64_t now, ViewOutput &out);
    void Enter(int64_t now, ViewOutput &out);
    bool ApplyRing(Pending &p, int64_t now, ViewOutput &out);
    std::optional<Report> ReportOf(const Pending &p, ViewOutput &out);
    void TakeRing(const Pending &p, const Report &report, int64_t now, ViewOutput &out);
    void ApplyChange(const GroupChange &c, int64_t now, ViewOutput &out);
    bool Depart(const Address &a, ViewOutput &out);
    bool Arrive(const Address &a, ViewOutput &out);
    void HandleMessage(Daemon from, Message &m, int64_t now, ViewOutput &out);
    void HandleOp(Daemon from, const Message &m, ViewOutput &out);
    // A quorum change is told by the lowest synced daemon alone (TellQuorum),
    // from votequorum's word for the ring in place; no honest daemon sends
    // one otherwise. The others' words may lag its own or differ for a while
    // (a quorum device's vote is counted on each node apart, and reports and
    // messages come by separate ways): what a daemon refuses of it must be
    // refused by every daemon of the view alike, or their states part. So a
    // serving daemon refuses a change from any other sender (the view's
    // synced daemons are the same on all that serve), and every daemon
    // refuses quorum for a ring whose nodes cannot have the votes for it as
    // its own votequorum counts them (CannotBeQuorate), where its own word
    // is no quorum too. The lowest tells again whenever the state's quorum
    // and its votequorum's differ once its last word is back.
    void HandleQuorumChange(Daemon from, const Message &m, ViewOutput &out);
    void TellQuorum(ViewOutput &out);
    std::optional<Daemon> LowestSynced() const;
    bool CannotBeQuorate(const std::vector<uint32_t> &nodes) const;
    void ApplyOp(Daemon from, const Operation &op, ViewOutput &out);
    void ApplyDeferred(ViewOutput &out);
    ViewOutput Finish(ViewOutput out, int64_t now);
    std::set<uint32_t> Nodes() const;
    bool InView(Daemon d) const;
    FenceValues OwnValues() const;
    bool Me(Daemon d) const { return d == Daemon{settings_.me, settings_.pid}; }
    // A silent daemon no one knows may hold what this view does not: it
    // changes nothing until that daemon speaks or goes.
    bool Quorate() const { return agreedQuorate_ && unknown_.empty(); }
    // Quorum as votequorum reports it for the ring, as the state was changed
    // with, and as the state has it.
    bool QuorateOnEveryCount() const { return ringQuorate_ && agreedQuorate_ && state_.quorate; }
    void Arm(TimerKind kind, int64_t at, ViewOutput &out);
    static std::string Who(Daemon d);
    static std::string NodeList(const std::set<uint32_t> &nodes);

    State &state_;
    ViewSettings settings_;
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
    bool agreedQuorate_ = false;            // the quorum the state was changed with
    std::optional<RingId> quorumTold_;      // of the change this daemon told, until it is back
    std::map<uint32_t, uint32_t> group_;    // node -> pid of the daemons in the view
    std::set<Daemon> synced_;               // daemons whose state is part of this one's
    std::set<Daemon> unknown_;              // silent daemons whose state no one knew
    std::deque<std::pair<Daemon, Message>> deferred_;  // operations during a transfer
    // The last operation of each daemon this node's state shows: after a
    // transfer, what a sender's own state did not show yet is applied here.
    std::map<Daemon, uint64_t> appliedSeq_;
    std::optional<VotesInfo> votes_;
    int64_t lastEvent_ = -1;   // when this daemon last handled anything
    int64_t timerAt_[kTimerKinds] = {-1, -1, -1, -1, -1, -1, -1};

    // ---- The service and the state transfer --------------------------------------------
    // Every daemon of a view with new daemons sends its state; the state of
    // the senders of the latest epoch (the ring of the last quorate view each
    // applied) is the cluster's. A daemon that has not sent within the bound
    // is left out by a decision delivered in agreed order, the same
    // everywhere; its members keep their numbers, unreachable, until its node
    // goes or it asks for a transfer of its own.
    enum class Service : uint8_t {
        kStarting,  // waiting for its own entry into the group, its ring and quorum
        kTransfer,  // a state transfer runs; operations wait for its end
        // A transfer went on without this daemon's state, which no one knew:
        // it asked for another, and meanwhile decides its own operations as
        // the others do (ApplyWhileLeftOut).
        kLeftOut,
        kServing,   // it holds the view's state
    };
    // A transfer's steps, the same on every daemon of the view, in the order
    // of the messages:
    // - Begin: each daemon sends its state, with what the view before
    //   delivered in it. One that runs as a daemon joins or leaves is
    //   abandoned: the next begins.
    // - Collect: the senders' states come in parts; once every daemon of the
    //   view has sent, Settle. A state of an epoch later than the transfer's
    //   ring is refused: an epoch is a ring some quorate view applied, and a
    //   ring is later than every ring its nodes were in before, so no honest
    //   daemon holds one (it would be the latest, and win).
    // - Decide: at the bound, a sender of the latest epoch names the daemons
    //   that did not send and what it knows of them; the first such decision
    //   delivered settles, the same everywhere.
    // - Settle: the state rebuilt from what came (Adopt), or, this daemon's
    //   own state known to no one, left out (LeaveSelfOut).
    //
    // A daemon left out asks for a transfer of its own (Rejoin), once per
    // transfer that went on without it. A Rejoin is taken, alike on every
    // daemon of the view, only from a daemon the last transfer left out
    // (leftOut_, the same everywhere since it comes from that transfer's
    // settling); one that comes while a transfer runs is moot, as that
    // transfer takes its sender's state. One left out of the transfer it
    // asked for waits a transfer's bound before it may ask again, counted
    // in the heartbeats of the others (the same everywhere, in agreed order):
    // a daemon that floods Rejoins and stays silent holds the view in
    // transfers at most half the time.
    struct Decision {
        std::vector<SilentDaemon> silent;
        std::vector<MemberRecord> members;
    };
    struct TransferRun {
        TransferId id;
        std::map<uint32_t, Transfer> done;     // complete, by node
        std::map<uint32_t, Transfer> partial;  // being received
        std::map<uint32_t, Decision> decisions;
        std::vector<Reserved> reserved;        // what the senders reserve, merged at the end
        int64_t holdUntil = INT64_MIN / 2;     // the longest of the senders' holds
        std::optional<Daemon> asker = std::nullopt;  // the daemon whose Rejoin began it
        std::optional<RingId> LatestEpoch() const;
        // NODE has sent a state of the latest epoch (or no one has one).
        bool OfLatest(uint32_t node) const;
    };
    // What a transfer settles: the rebuild's input and who is left out.
    struct Tally {
        RebuildInput in;
        bool agreedQuorate = false;  // as the lowest sender of the latest state has it
        std::set<Daemon> unknown;    // silent, their state known to no one
        bool meSilent = false;
        bool meKnown = false;        // silent, but its state known to the decider
        bool trusted = false;        // this daemon's own state is of the latest epoch
    };
    void BeginTransfer(const TransferId &id, int64_t now, ViewOutput &out);
    void CollectState(Daemon from, Message &m, int64_t now, ViewOutput &out);
    void CollectDecision(Daemon from, const Message &m, int64_t now, ViewOutput &out);
    void DecideOnSilent(int64_t now, ViewOutput &out);
    void Settle(const Decision *decision, int64_t now, ViewOutput &out);
    Tally Count(const Decision *decision);
    void LeaveSelfOut(const TransferId &id, ViewOutput &out);
    void Adopt(const Tally &tally, const Decision *decision, int64_t now, ViewOutput &out);
    void AskForTransfer(ViewOutput &out);
    void HandleRejoin(Daemon from, const Message &m, int64_t now, ViewOutput &out);
    // Why a Rejoin from D would be refused now; empty when it would be taken.
    std::string RejoinRefusal(Daemon d) const;
    void NoteLeftOut(const Tally &tally, const TransferRun &run);
    void CountHeartbeat(Daemon from);
    void ApplyWhileLeftOut(Daemon from, const Operation &op, ViewOutput &out);
    // Operations wait: a transfer runs, or this daemon was left out of one.
    bool InTransfer() const { return service_ == Service::kTransfer || service_ == Service::kLeftOut; }
    // The view knows this node's state: it holds one, and was not left out.
    bool StateKnown() const { return hasState_ && service_ != Service::kLeftOut; }

    Service service_ = Service::kStarting;
    // A transfer completed with this daemon's state in it once: it holds a
    // state, the view's or, once another transfer begins, its own last.
    bool hasState_ = false;
    std::optional<TransferRun> transfer_;
    uint32_t rejoinSerial_ = 0;
    bool wantRejoin_ = false;     // this daemon asks for a transfer once it may
    std::set<Daemon> leftOut_;    // silent in the last transfer that settled
    // The daemon left out of the transfer it asked for, and how many of the
    // others' heartbeats it waits before it may ask again.
    std::optional<std::pair<Daemon, uint32_t>> rejoinWait_;

    // ---- The engine's health and the proof ---------------------------------------------
    // Its probe, whether it answers within stallMs.
    enum class Probe : uint8_t {
        kAnswering,
        kSilent,  // members stand down
        // Answers again after a silence. The ring this daemon knew may be
        // gone: its engine delivers in it what it held, the others having
        // moved on. Until word that the ring holds (RingHolds), nothing here
        // is active.
        kStale,
    };
    // Whether it takes this node's messages: none for the bound is a stall.
    enum class Intake : uint8_t { kTakes, kTakesNothing };
    // This daemon's own gap: after it did not run for a while its node may
    // have been frozen whole, corosync too, and left out by the others
    // meanwhile. Its members went on regardless, but nothing resumes and no
    // first map goes out until the ring is known to hold (RingHolds).
    enum class Gap : uint8_t { kNone, kUnproven };
    // The engine refuses this node's messages: a sync runs, or its queue is full.
    struct Refusal {
        int64_t since = 0;
        bool waitTold = false;  // the wait for a quorate sync is said
    };
    // What moves them, one event each:
    //
    //                  the probe answers   no answer for stallMs   the ring holds
    //  kAnswering      -                   kSilent                 -
    //  kSilent         kStale, an echo     -                       -
    //  kStale          -                   kSilent                 kAnswering
    //
    // The intake follows OnEngineStuck, the refusal OnEngineRefuses; the gap
    // opens as this daemon runs again after half the stall bound
    // (NoteRunning) and closes as the ring holds.
    void OnStall(int64_t now, ViewOutput &out);
    void NoteRunning(int64_t now, ViewOutput &out);
    void ArmStall(int64_t now, ViewOutput &out);
    // Word that the ring this daemon knows holds, after a silence or a gap:
    // its echo, back here, heard by another daemon, or no ring change within
    // twice the detection after it came back. (Its own echo alone proves
    // nothing: a corosync back from a stall delivers what it sends itself in
    // a ring the others may have left.)
    void HandleEcho(Daemon from, const Message &m, int64_t now, ViewOutput &out);
    void HandleEchoAck(Daemon from, const Message &m, int64_t now, ViewOutput &out);
    void RingHolds(const std::string &why, int64_t now, ViewOutput &out);
    void SendEcho(ViewOutput &out);
    bool Unconfirmed() const { return probe_ == Probe::kStale || gap_ == Gap::kUnproven; }
    // It answers its probe and takes this node's messages.
    bool Responds() const { return probe_ != Probe::kSilent && intake_ == Intake::kTakes; }
    // This node's members are active only while it holds fresh proof that
    // its engine delivers in a quorate view: one of its own messages (a
    // heartbeat goes out every period) delivered back in the ring it went out
    // in, sent less than the deadline ago. Period + deadline + margin =
    // detection + grace (+ a quorum device's hold): the others can take this
    // node's members over no earlier than a detection and the grace (and the
    // hold) after its engine last delivered to it, so the members stand down
    // a margin before, from a timer, whatever arrives or not. Proof that
    // comes back in the same view ends the wait: the ring held.
    bool Fresh(int64_t now) const;
    // The engine is known to deliver in the ring this daemon knows.
    bool Delivers(int64_t now) const { return Responds() && probe_ != Probe::kStale && Fresh(now); }
    void SendHeartbeat(int64_t now, ViewOutput &out);
    std::string QuorateSync(int64_t now) const;

    Probe probe_ = Probe::kAnswering;
    Intake intake_ = Intake::kTakes;
    Gap gap_ = Gap::kNone;
    std::optional<Refusal> refusal_;
    RingId silentIn_;  // the view the engine's grace began in
    int64_t lastAnswer_ = -1;
    int64_t awakeSince_ = -1;  // when this daemon last ran again after not running
    int64_t proofAt_ = INT64_MIN / 2;  // when the last of its own messages that came back was sent
    uint64_t echo_ = 0;        // the echo this node waits for; 0: none
    uint64_t echoSerial_ = 0;
    uint64_t heardEcho_ = 0;   // that echo, back here: another daemon's word awaited

    // ---- The stance of this node's members ---------------------------------------------
    // They are active only while this node's state is known, its engine
    // delivers (the proof above) and quorum holds on every count, with no
    // sign that it is gone (MayBeActive). They stand down on any sign that
    // quorum may be gone, before its pair or proof (DoubtWhy); only what
    // makes them active waits for pairs and proofs.
    //
    // Suspended members are told ABORT at the grace time when another side
    // may go on, or when the engine is what went silent (no proof, no answer,
    // nothing taken) - unless at that time the engine shows a sync of a ring
    // with the votes for quorum (it refuses messages for the sync, and
    // votequorum, which counts a sync's ring at its start, gives this node's
    // partition the votes): while such a sync runs no other side can be
    // quorate, and the abort waits for its end, up to syncMs after it began.
    // Members resume when no other side can have acted: quorum back without
    // anyone who could have gone on, a merge whose latest epoch is this
    // node's, or the engine back in the very view it went silent in.
    enum class Stance : uint8_t {
        kActive,
        // Suspended, with no grace, pair or quorum to wait for: until this
        // node holds the view's state and, after its own gap, the ring is
        // known to hold. (Also until the step's end weighs them.)
        kSuspended,
        kAwaitPair,     // quorum on every count, but a sign that it is gone: its pair decides
        kAwaitQuorum,   // no quorum, and no other side can have it: until quorum returns
        kGraceOutside,  // the abort armed: another side may go on
        kGraceEngine,   // the abort armed: the engine went silent
        kAborted,       // the grace is over and they were aborted
    };
    // What moves the stance, each transition written once (- : nothing):
    //
    //                  the step's end             engine news   quorate transfer   abort timer
    //  kActive         may not be active:         -             -                  -
    //                  Suspend, Weigh
    //  kSuspended,     may resume: Resume;        -             -                  -
    //  kAwaitPair,     else Weigh
    //  kAwaitQuorum
    //  kGraceOutside   -                          -             kSuspended         Abort
    //  kGraceEngine    -                          kSuspended    kSuspended         a quorate sync: wait,
    //                                                                              else Abort
    //  kAborted        may resume: Resume         -             -                  -
    //
    // The step's end comes after every event (Finish). Weigh chooses what
    // suspended members wait for: the engine's grace, a pair, the outside's
    // grace, quorum, or with nothing against them kSuspended; it weighs
    // nothing while the view does not know this node's state. Engine news
    // is a quorate ring, or, in the very view the engine's grace began in,
    // this daemon's message back fresh or the ring known to hold; the grace
    // it calls off is weighed again at the step's end (a ring of its own
    // without quorum keeps the grace). The abort timer is armed exactly in
    // the graces (SetStance).
    void StanceAtStepEnd(int64_t now, ViewOutput &out);
    void Suspend(int64_t now, ViewOutput &out);
    void Weigh(int64_t now, ViewOutput &out);
    void Resume(int64_t now, ViewOutput &out);
    // ANYVIEW: news in whatever view (a quorate ring), not only the one the grace began in.
    bool EngineNews(int64_t now, ViewOutput &out, bool anyView = false);
    void QuorateTransfer(bool trusted, int64_t now, ViewOutput &out);
    void GraceOver(int64_t now, ViewOutput &out);
    void Abort(int64_t now, ViewOutput &out);
    void SetStance(Stance next, int64_t now, ViewOutput &out);
    bool InGrace() const { return stance_ == Stance::kGraceOutside || stance_ == Stance::kGraceEngine; }
    bool MayBeActive(int64_t now) const;
    // While a transfer runs the state is not yet the cluster's, and after
    // this daemon's own gap what it hears may be long gone: what resumes
    // waits for the transfer's end and the proof that the ring holds.
    bool MayResume(int64_t now) const { return MayBeActive(now) && !InTransfer() && gap_ == Gap::kNone; }
    // Why quorum may be gone before the view knows it; empty when nothing says so.
    std::string DoubtWhy() const;
    bool MayLackQuorum(const std::vector<uint32_t> &nodes) const;
    std::string OutsideWhy() const;
    uint32_t OurVotes() const;
    void Release(int64_t now, ViewOutput &out);

    // No member yet, nothing told: the first quorate view makes them active.
    Stance stance_ = Stance::kSuspended;
    MemberEvents told_;
    // Until the daemon says otherwise, a member's process may run.
    bool membersAlive_ = true;
    bool abortedAlive_ = false;  // a process told ABORT still runs
};
