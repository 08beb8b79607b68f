#include "tools/vorcmd/view.h"

#include <algorithm>
#include <exception>
#include <iterator>

namespace {

// Room for the records a sender says its transfer holds, so that a million
// are not moved again and again as their parts come: a peer's word is only
// a hint, and room this machine cannot give is not taken.
void RoomFor(std::vector<MemberRecord> *records, uint32_t total)
{
    try {
        records->reserve(total);
    } catch (const std::exception &) {
    }
}

// The serial of a transfer that starts over because a daemon left.
constexpr uint32_t kLeftSerial = 0xffffffff;

std::string Who(Daemon d)
{
    return "node " + std::to_string(d.node) + " (pid " + std::to_string(d.pid) + ")";
}

const char *ReasonText(Reason r)
{
    switch (r) {
    case Reason::kJoin: return "joined";
    case Reason::kLeave: return "left";
    case Reason::kNodeDown: return "node down";
    case Reason::kNodeUp: return "node up";
    case Reason::kProcDown: return "its process ended";
    }
    return "?";
}

bool WithRing(const GroupChange &c)
{
    auto ring = [](const Address &a) {
        return a.reason == Reason::kNodeDown || a.reason == Reason::kNodeUp;
    };
    return std::any_of(c.left.begin(), c.left.end(), ring) ||
           std::any_of(c.joined.begin(), c.joined.end(), ring);
}

std::string NodeList(const std::set<uint32_t> &nodes)
{
    std::string s;
    for (uint32_t n : nodes) {
        if (!s.empty())
            s += ' ';
        s += std::to_string(n);
    }
    return s.empty() ? "none" : s;
}

std::string TransferText(const TransferId &id)
{
    std::string s = "ring " + RingText(id.ring);
    if (id.node != 0 || id.pid != 0)
        s += ", node " + std::to_string(id.node) + " pid " + std::to_string(id.pid) +
             (id.serial != 0 ? " request " + std::to_string(id.serial) : "");
    return s;
}

}  // namespace

void CollapseBatch(std::vector<MapEvent> &events, uint32_t me)
{
    // For each member, where its last ABORT, or else its last SUSPEND, is,
    // and where its last map is.
    std::map<uint32_t, size_t> from, lastMap;
    std::set<uint32_t> aborted;
    for (size_t i = 0; i < events.size(); i++) {
        const MapEvent &e = events[i];
        if (e.node != me || aborted.count(e.token))
            continue;
        if (e.event == CMGROUPEVENT_ABORT) {
            from[e.token] = i;
            aborted.insert(e.token);
        } else if (e.event == CMGROUPEVENT_SUSPEND) {
            from[e.token] = i;
        } else if (e.event == CMGROUPEVENT_RECONFIG) {
            lastMap[e.token] = i;
        }
    }
    std::vector<MapEvent> kept;
    for (size_t i = 0; i < events.size(); i++) {
        const MapEvent &e = events[i];
        if (e.node == me) {
            auto f = from.find(e.token);
            if (f != from.end() && (i < f->second || (aborted.count(e.token) && i > f->second)))
                continue;
            // A map that a later one of the batch replaces is already the past.
            if (e.event == CMGROUPEVENT_RECONFIG && lastMap[e.token] != i)
                continue;
        }
        kept.push_back(e);
    }
    events.swap(kept);
}

ProofTiming ChooseProofTiming(uint32_t tokenMs, uint32_t consensusMs, uint32_t graceMs)
{
    ProofTiming t;
    t.periodMs = std::max<uint32_t>(tokenMs / 4, 20);
    t.marginMs = graceMs / 2;
    const uint32_t budget = tokenMs + consensusMs + graceMs - t.marginMs;
    t.deadlineMs = std::max(budget - std::min(budget, t.periodMs), t.periodMs);
    return t;
}

void ViewOutput::Log(LogLine::Level level, std::string text, uint8_t limit)
{
    logs.push_back({level, std::move(text), limit});
}

View::View(State &state, ViewSettings settings) : state_(state), settings_(std::move(settings))
{
    // Nodes are up once the view shows them, and nothing may change before.
    state_ = State();
    state_.quorate = false;
    // No member yet, nothing told: the first quorate view makes the node active.
    suspended_ = true;
}

// ---- Events in ------------------------------------------------------------------------

ViewOutput View::OnGroupChange(const GroupChange &change, int64_t now)
{
    ViewOutput out;
    // A node's coming or going forms a new ring, told after the group's changes.
    if (WithRing(change))
        ringChanges_.push_back(change);
    else
        backlog_.push_back({Pending::kChange, {}, {}, {change}, {}, {}});
    Drain(now, out);
    return Finish(std::move(out), now);
}

ViewOutput View::OnRing(RingId ring, const std::vector<uint32_t> &nodes, int64_t now)
{
    ViewOutput out;
    if (!toldRing_ || ring > *toldRing_)
        toldRing_ = ring;
    Pending p{Pending::kRing, ring, nodes, std::move(ringChanges_), {}, {}, now};
    ringChanges_.clear();
    backlog_.push_back(std::move(p));
    Drain(now, out);
    return Finish(std::move(out), now);
}

ViewOutput View::OnQuorumRing(RingId ring, int64_t now)
{
    reportRing_ = ring;
    return Finish(ViewOutput(), now);
}

ViewOutput View::OnQuorum(bool quorate, const std::vector<uint32_t> &members, int64_t now)
{
    ViewOutput out;
    if (!reportRing_) {
        out.Log(LogLine::kDebug, "corosync: a quorum report before its ring's node list; ignored");
        return Finish(std::move(out), now);
    }
    const RingId ring = *reportRing_;
    lastReportQuorate_ = quorate;
    if (phase_ != Phase::kStarting && ringKnown_ && ring == ring_) {
        // The same ring with other votes: a quorum device's vote, expected votes changed.
        const bool was = ringQuorate_;
        ringQuorate_ = quorate;
        quorumMembers_ = members;
        if (was != quorate)
            out.Log(LogLine::kWarning, std::string("corosync: this node's partition ") +
                                           (quorate ? "has regained" : "lost") +
                                           " quorum in ring " + RingText(ring));
    } else if (!ringKnown_ || ring > ring_) {
        reports_[ring] = {quorate, members};
    }
    Drain(now, out);
    return Finish(std::move(out), now);
}

ViewOutput View::OnVotes(const VotesInfo &votes, int64_t now)
{
    ViewOutput out;
    votes_ = votes;
    lastAnswer_ = now;
    ArmStall(now, out);
    // A token through this node in a quorate ring: no one can leave it out
    // before a detection from then, and an engine's abort waits for that.
    if (votes.quorate && votes.tokenAt > tokenAt_ && votes.tokenAt <= now) {
        tokenAt_ = votes.tokenAt;
        const int64_t at = timerAt_[static_cast<int>(TimerKind::kAbort)];
        if (abortWhy_ == AbortWhy::kEngine && at >= 0 && OthersCanActAt() > at)
            Arm(TimerKind::kAbort, OthersCanActAt(), out);
    }
    if (!engineAnswering_) {
        engineAnswering_ = true;
        out.Log(LogLine::kInfo, "corosync answers again");
        if (!stuck_)
            SendEcho(out);
    }
    return Finish(std::move(out), now);
}

ViewOutput View::OnOwnDelivered(int64_t sentAt, RingId sentRing, int64_t now)
{
    ViewOutput out;
    // Back in the ring it went out in, which is still the engine's: the
    // engine delivered in it after SENTAT. (Held past the deadline, it
    // proves nothing: the ring may be gone, as the end of the step finds.)
    if (ringKnown_ && sentRing == ring_ && toldRing_ == ring_ && sentAt > proofAt_) {
        proofAt_ = sentAt;
        if (phase_ != Phase::kStarting)
            Arm(TimerKind::kDeadline, proofAt_ + settings_.proof.deadlineMs, out);
    }
    return Finish(std::move(out), now);
}

ViewOutput View::OnEngineStuck(bool stuck, int64_t now)
{
    ViewOutput out;
    if (stuck == stuck_)
        return Finish(std::move(out), now);
    stuck_ = stuck;
    if (stuck) {
        out.Log(LogLine::kWarning, "corosync takes none of this node's messages for " +
                                       std::to_string(settings_.transferMs) +
                                       " ms: this node's members stand down");
    } else {
        out.Log(LogLine::kInfo, "corosync takes this node's messages again");
        if (engineAnswering_)
            SendEcho(out);
    }
    return Finish(std::move(out), now);
}

ViewOutput View::OnMessage(Daemon from, Message msg, int64_t now)
{
    ViewOutput out;
    Pending p{Pending::kMessage, {}, {}, {}, from, std::move(msg)};
    backlog_.push_back(std::move(p));
    Drain(now, out);
    return Finish(std::move(out), now);
}

ViewOutput View::OnTimer(TimerKind kind, int64_t now)
{
    ViewOutput out;
    // A timer that was moved or disarmed after it fired is no news.
    int64_t &at = timerAt_[static_cast<int>(kind)];
    NoteRunning(now, out);
    if (at < 0 || now < at)
        return Finish(std::move(out), now);
    at = -1;
    switch (kind) {
    case TimerKind::kTransfer:
        Decide(now, out);
        break;
    case TimerKind::kAbort:
        AbortMembers(out);
        break;
    case TimerKind::kMaps:
        ReleaseDue(now, out);
        break;
    case TimerKind::kConfirm:
        if ((stale_ || proofPending_) && engineAnswering_ && !stuck_)
            ViewHolds("no ring change came", out);
        break;
    case TimerKind::kHeartbeat:
        SendHeartbeat(now, out);
        break;
    case TimerKind::kDeadline:
        break;  // what it means is weighed at the end of every step
    case TimerKind::kStall:
        if (now - std::max(lastAnswer_, awakeSince_) < settings_.stallMs) {
            ArmStall(now, out);
            break;
        }
        if (engineAnswering_) {
            engineAnswering_ = false;
            stale_ = true;
            heardEcho_ = 0;
            Arm(TimerKind::kConfirm, -1, out);
            out.Log(LogLine::kWarning, "corosync has not answered for " +
                                           std::to_string(settings_.stallMs) +
                                           " ms: this node's members stand down");
        }
        break;
    }
    return Finish(std::move(out), now);
}

// ---- The engine's order -------------------------------------------------------------

void View::Drain(int64_t now, ViewOutput &out)
{
    while (!backlog_.empty() && !out.fatal) {
        Pending &p = backlog_.front();
        if (p.kind == Pending::kRing) {
            if (!ApplyRing(p, now, out))
                return;  // its quorum is not told yet: all behind it waits
        } else if (phase_ == Phase::kStarting) {
            bool mine = false;
            if (p.kind == Pending::kChange)
                for (const Address &a : p.changes[0].joined)
                    mine = mine || a.daemon == Daemon{settings_.me, settings_.pid};
            if (mine)
                entry_ = p.changes[0];
            else if (entry_)
                early_.push_back(std::move(p));  // of the first view, whose ring is not told yet
            // Before this daemon's entry nothing is for it.
        } else if (p.kind == Pending::kChange) {
            ApplyChange(p.changes[0], now, out);
        } else {
            HandleMessage(p.from, p.msg, now, out);
        }
        backlog_.pop_front();
        if (phase_ == Phase::kStarting && entry_ && ringKnown_)
            Enter(now, out);
    }
}

bool View::ApplyRing(Pending &p, int64_t now, ViewOutput &out)
{
    // A daemon that connects while a ring forms is told that ring twice: on
    // connecting and once it formed. The repeat brings at most group changes.
    const bool repeat = ringKnown_ && p.ring <= ring_;
    Report report;  // none told: not quorate
    auto r = reports_.find(p.ring);
    if (repeat) {
        if (phase_ == Phase::kStarting)
            return true;
    } else if (r != reports_.end()) {
        report = r->second;
    } else if (reportRing_ && *reportRing_ > p.ring) {
        // votequorum went on to a later ring: it will not tell this one.
        out.Log(LogLine::kWarning, "corosync: no quorum told for ring " + RingText(p.ring) +
                                       "; taken as not quorate");
    } else {
        return false;
    }
    const bool wasQuorate = ringQuorate_;
    if (!repeat) {
        reports_.erase(reports_.begin(), reports_.upper_bound(p.ring));
        ringAt_ = p.at;
        // A ring told after a stall or a pause may have formed before it:
        // the proof that the ring holds is asked for again, in this one.
        if ((stale_ || proofPending_) && engineAnswering_ && !stuck_) {
            heardEcho_ = 0;
            Arm(TimerKind::kConfirm, -1, out);
            SendEcho(out);
        }
        ring_ = p.ring;
        ringNodes_ = p.nodes;
        ringKnown_ = true;
        ringQuorate_ = report.quorate;
        for (uint32_t n : quorumMembers_)
            if (std::find(report.members.begin(), report.members.end(), n) == report.members.end()) {
                lossAt_ = p.at;
                break;
            }
        quorumMembers_ = report.members;
        agreedQuorate_ = report.quorate;
        if (phase_ == Phase::kStarting)
            return true;
    }
    bool joined = false, changed = false;
    for (const GroupChange &c : p.changes) {
        for (const Address &a : c.left) {
            if (a.daemon == Daemon{settings_.me, settings_.pid}) {
                // Corosync lists this daemon as gone when it was away: it is back in this ring.
                continue;
            }
            if (!InView(a.daemon))
                continue;
            group_.erase(a.daemon.node);
            synced_.erase(a.daemon);
            changed = true;
            out.Log(LogLine::kInfo, "corosync: " + Who(a.daemon) + " is down (" + ReasonText(a.reason) + ")");
        }
        for (const Address &a : c.joined) {
            if (a.daemon == Daemon{settings_.me, settings_.pid} || InView(a.daemon))
                continue;
            if (group_.count(a.daemon.node)) {
                out.Log(LogLine::kWarning, "corosync: a second daemon on node " +
                                               std::to_string(a.daemon.node) + " (pid " +
                                               std::to_string(a.daemon.pid) + ") ignored");
                continue;
            }
            group_[a.daemon.node] = a.daemon.pid;
            joined = changed = true;
            out.Log(LogLine::kInfo, "corosync: " + Who(a.daemon) + " is up (" + ReasonText(a.reason) + ")");
        }
    }
    for (auto it = unknown_.begin(); it != unknown_.end();)
        it = InView(*it) ? std::next(it) : unknown_.erase(it);
    if (repeat) {
        if (joined || (transfer_ && changed))
            StartTransfer({ring_, 0, 0, 0}, now, out);
        else if (changed && ready_ && !leftOut_ && !transfer_)
            out.effects.Append(ApplyView(state_, Nodes(), Quorate(), ring_));
        return true;
    }
    if (wasQuorate != report.quorate)
        out.Log(LogLine::kWarning, std::string("corosync: ring ") + RingText(ring_) + ": this node's partition " +
                                       (report.quorate ? "has quorum" : "lost quorum"));
    else
        out.Log(LogLine::kDebug, "corosync: ring " + RingText(ring_) + (report.quorate ? ", quorate" : ", not quorate"));
    // A transfer under way started over when a daemon left: each sends again
    // what it knows of the nodes now outside the view.
    if (joined || (transfer_ && changed))
        StartTransfer({ring_, 0, 0, 0}, now, out);
    else if (ready_ && !leftOut_ && !transfer_)
        out.effects.Append(ApplyView(state_, Nodes(), Quorate(), ring_));
    return true;
}

void View::ApplyChange(const GroupChange &c, int64_t now, ViewOutput &out)
{
    bool left = false;
    for (const Address &a : c.left) {
        if (a.daemon == Daemon{settings_.me, settings_.pid}) {
            out.Log(LogLine::kError, "corosync: this daemon was taken out of the group; stopping");
            out.fatal = true;
            return;
        }
        if (!InView(a.daemon))
            continue;
        group_.erase(a.daemon.node);
        synced_.erase(a.daemon);
        unknown_.erase(a.daemon);
        left = true;
        out.Log(LogLine::kInfo, "corosync: " + Who(a.daemon) + " is down (" + ReasonText(a.reason) + ")");
    }
    for (const Address &a : c.joined) {
        if (a.daemon == Daemon{settings_.me, settings_.pid} || InView(a.daemon))
            continue;
        if (group_.count(a.daemon.node)) {
            out.Log(LogLine::kWarning, "corosync: a second daemon on node " +
                                           std::to_string(a.daemon.node) + " (pid " +
                                           std::to_string(a.daemon.pid) + ") ignored");
            continue;
        }
        group_[a.daemon.node] = a.daemon.pid;
        out.Log(LogLine::kInfo, "corosync: " + Who(a.daemon) + " is up (" + ReasonText(a.reason) + ")");
        StartTransfer({ring_, a.daemon.node, a.daemon.pid, 0}, now, out);
        return;
    }
    if (!left)
        return;
    if (transfer_)
        StartTransfer({ring_, c.left.front().daemon.node, c.left.front().daemon.pid, kLeftSerial}, now, out);
    else if (ready_ && !leftOut_)
        out.effects.Append(ApplyView(state_, Nodes(), Quorate(), ring_));
}

void View::Enter(int64_t now, ViewOutput &out)
{
    group_.clear();
    for (const Daemon &d : entry_->members) {
        if (d.node == settings_.me && d.pid != settings_.pid) {
            // The others hear only the first; this one would answer as if heard.
            out.Log(LogLine::kError, "another vorcmd (pid " + std::to_string(d.pid) +
                                         ") serves this node already");
            out.fatal = true;
            return;
        }
        group_.try_emplace(d.node, d.pid);
    }
    group_[settings_.me] = settings_.pid;
    entry_.reset();
    out.Log(LogLine::kInfo, "corosync: this daemon joined the group with " +
                                std::to_string(group_.size() - 1) + " others; it waits for their state");
    StartTransfer({ring_, settings_.me, settings_.pid, 0}, now, out);
    Arm(TimerKind::kHeartbeat, now + settings_.proof.periodMs, out);
    // What came after the entry goes next, in its order.
    for (auto it = early_.rbegin(); it != early_.rend(); ++it)
        backlog_.push_front(std::move(*it));
    early_.clear();
}

// ---- State transfer -------------------------------------------------------------------

void View::StartTransfer(const TransferId &id, int64_t now, ViewOutput &out)
{
    // What the view before delivered goes into the state each daemon now
    // sends: all that were in that view apply it here alike (whoever sent
    // it), and the others learn it as the senders' own members.
    if (!leftOut_)
        ApplyDeferred(out);
    transfer_ = TransferState{id, {}, {}, {}, {}};
    phase_ = Phase::kTransfer;
    leftOut_ = false;
    Arm(TimerKind::kTransfer, now + settings_.transferMs, out);
    Message m;
    m.kind = MsgKind::kSync;
    m.node = settings_.me;
    m.transfer = id;
    m.epoch = state_.epoch;
    m.hasState = ready_;
    m.nextGroupId = state_.nextGroupId;
    m.appliedSeq = appliedSeq_[{settings_.me, settings_.pid}];
    m.quorate = agreedQuorate_;
    if (ready_)
        m.members = TransferRecords(state_, settings_.me, Nodes(), toldAbort_);
    // What this node keeps from others for a while, so that a daemon that did
    // not see the holders go keeps it too.
    for (const auto &[key, until] : freed_)
        if (until > now)
            m.reserved.push_back({key.first, key.second, static_cast<uint32_t>(until - now)});
    out.sends.push_back(std::move(m));
    std::set<uint32_t> nodes = Nodes();
    out.Log(LogLine::kInfo, "corosync: state transfer (" + TransferText(id) +
                                ") with the daemons of nodes " + NodeList(nodes));
}

void View::HandleMessage(Daemon from, Message &m, int64_t now, ViewOutput &out)
{
    if (!InView(from)) {
        out.Log(LogLine::kWarning, "corosync: a message from " + Who(from) +
                                       ", not a daemon of this view, ignored",
                kLimitStranger);
        return;
    }
    if (m.node != from.node) {
        out.Log(LogLine::kWarning, "corosync: node " + std::to_string(from.node) +
                                       " sent a message that claims node " +
                                       std::to_string(m.node) + "; ignored",
                kLimitMalformed);
        return;
    }
    switch (m.kind) {
    case MsgKind::kOp:
        if (leftOut_)
            ApplyWhileLeftOut(from, m.op, out);
        else if (phase_ == Phase::kTransfer)
            deferred_.emplace_back(from, m);
        else
            ApplyOp(from, m.op, out);
        break;
    case MsgKind::kQuorumChange:
        // Its ring's report is the same on every node; applied where it falls
        // in the order, it changes the state at one place for all.
        if (m.epoch != ring_ || m.quorate == agreedQuorate_)
            break;
        agreedQuorate_ = m.quorate;
        out.Log(LogLine::kInfo, std::string("corosync: the view ") +
                                    (m.quorate ? "has quorum" : "lost quorum") + " (told by node " +
                                    std::to_string(from.node) + ")");
        if (phase_ == Phase::kServing)
            out.effects.Append(ApplyView(state_, Nodes(), Quorate(), ring_));
        break;
    case MsgKind::kSync:
        HandleSync(from, m, now, out);
        break;
    case MsgKind::kLeaveOut:
        HandleDecision(from, m, now, out);
        break;
    case MsgKind::kRejoin:
        out.Log(LogLine::kInfo, "corosync: " + Who(from) + " asks for a state transfer");
        StartTransfer({ring_, from.node, from.pid, m.serial}, now, out);
        break;
    case MsgKind::kEcho:
        if (from == Daemon{settings_.me, settings_.pid} && m.nonce == echo_) {
            // Its own echo proves nothing: a corosync back from a stall
            // delivers what it sends itself in a ring the others may have
            // left. Another daemon's word that it heard the echo does; else
            // a ring change would come within detection.
            echo_ = 0;
            if (engineAnswering_ && !stuck_) {
                if (stale_ || proofPending_) {
                    heardEcho_ = m.nonce;
                    Arm(TimerKind::kConfirm, now + 2 * int64_t{settings_.detectionMs}, out);
                } else if (abortWhy_ == AbortWhy::kEngine) {
                    ViewHolds("it took no messages for a while", out);  // it answered all along
                }
            }
        } else if (from != Daemon{settings_.me, settings_.pid} && InView(from)) {
            Message ack;
            ack.kind = MsgKind::kEchoAck;
            ack.node = settings_.me;
            ack.echoNode = from.node;
            ack.echoPid = from.pid;
            ack.nonce = m.nonce;
            out.sends.push_back(std::move(ack));
        }
        break;
    case MsgKind::kHeartbeat:
        break;  // its proof is its delivery to its sender
    case MsgKind::kEchoAck:
        if (m.echoNode == settings_.me && m.echoPid == settings_.pid && m.nonce == heardEcho_ &&
            from != Daemon{settings_.me, settings_.pid} && InView(from) && (stale_ || proofPending_) &&
            engineAnswering_ && !stuck_)
            ViewHolds(Who(from) + " heard this node's echo", out);
        break;
    }
}

void View::HandleSync(Daemon from, Message &m, int64_t now, ViewOutput &out)
{
    if (!transfer_ || m.transfer != transfer_->id || transfer_->done.count(from.node))
        return;  // of a transfer that is over
    Transfer &t = transfer_->partial[from.node];
    if (t.members.empty())
        RoomFor(&t.members, m.memberTotal);
    t.node = from.node;
    t.hasState = m.hasState;
    t.epoch = m.epoch;
    t.nextGroupId = m.nextGroupId;
    t.appliedSeq = m.appliedSeq;
    t.quorate = m.quorate;
    // Moved: a million members come in hundreds of parts.
    t.members.insert(t.members.end(), std::make_move_iterator(m.members.begin()),
                     std::make_move_iterator(m.members.end()));
    transfer_->reserved.insert(transfer_->reserved.end(), m.reserved.begin(), m.reserved.end());
    if (!m.last)
        return;
    transfer_->done[from.node] = std::move(t);
    transfer_->partial.erase(from.node);
    CompleteIfDone(now, out);
}

void View::HandleDecision(Daemon from, const Message &m, int64_t now, ViewOutput &out)
{
    if (!transfer_ || m.transfer != transfer_->id)
        return;
    Decision &d = transfer_->decisions[from.node];
    d.silent.insert(d.silent.end(), m.silent.begin(), m.silent.end());
    d.members.insert(d.members.end(), m.members.begin(), m.members.end());
    if (!m.last)
        return;
    Decision decision = std::move(d);
    transfer_->decisions.erase(from.node);
    // Only a decider of the latest epoch knows what the silent ones held.
    auto mine = transfer_->done.find(from.node);
    std::optional<RingId> latest = LatestEpoch(transfer_->done);
    if (mine == transfer_->done.end() ||
        (latest && !(mine->second.hasState && mine->second.epoch == *latest))) {
        out.Log(LogLine::kDebug, "corosync: node " + std::to_string(from.node) +
                                     "'s decision is not of the latest state; ignored");
        return;
    }
    Complete(&decision, now, out);
}

std::optional<RingId> View::LatestEpoch(const std::map<uint32_t, Transfer> &done) const
{
    std::optional<RingId> latest;
    for (const auto &[node, t] : done)
        if (t.hasState && (!latest || t.epoch > *latest))
            latest = t.epoch;
    return latest;
}

void View::CompleteIfDone(int64_t now, ViewOutput &out)
{
    if (!transfer_)
        return;
    for (const auto &[node, pid] : group_)
        if (!transfer_->done.count(node))
            return;
    Complete(nullptr, now, out);
}

void View::Complete(const Decision *decision, int64_t now, ViewOutput &out)
{
    RebuildInput in;
    std::set<Daemon> unknown;
    bool meSilent = false, meKnown = false;
    std::optional<RingId> latest = LatestEpoch(transfer_->done);
    bool trusted = false;
    // The quorum the state goes on with: as the lowest sender of the latest
    // state has it, the same on every node. A daemon that has just started
    // knows only its own votequorum's, which a change not yet agreed on may
    // precede.
    for (const auto &[node, t] : transfer_->done)
        if (!latest || (t.hasState && t.epoch == *latest)) {
            agreedQuorate_ = t.quorate;
            break;
        }
    quorumTold_.reset();  // a change told during the transfer may be told again
    for (const auto &[node, pid] : group_) {
        auto d = transfer_->done.find(node);
        if (d != transfer_->done.end()) {
            if (node == settings_.me)
                trusted = !latest || (d->second.hasState && d->second.epoch == *latest);
            in.senders.push_back(std::move(d->second));
            continue;
        }
        bool known = false;
        if (decision != nullptr)
            for (const SilentDaemon &s : decision->silent)
                if (s.node == node && s.pid == pid)
                    known = s.known;
        if (node == settings_.me) {
            meSilent = true;
            meKnown = known;
        }
        if (known)
            in.silent.insert(node);
        else
            unknown.insert({node, pid});
    }
    if (decision != nullptr)
        for (const MemberRecord &r : decision->members)
            if (in.silent.count(r.member.holder.node))
                in.silentMembers.push_back(r);
    in.up = Nodes();
    in.quorate = agreedQuorate_ && unknown.empty();
    in.ring = ring_;
    const TransferId id = transfer_->id;
    // A quorate view gives up the members of nodes outside it, also those
    // this node never knew of: their numbers wait for the grace here too.
    if (in.quorate)
        for (const Transfer &t : in.senders)
            for (const MemberRecord &r : t.members)
                if (r.primary && !in.up.count(r.member.holder.node))
                    Free({r.group, r.member.number}, now + TakeoverMs(now));
    // A reservation is kept as long as the longest of those sent.
    for (const Reserved &r : transfer_->reserved)
        Free({r.group, r.number}, now + r.remainingMs);
    transfer_.reset();
    Arm(TimerKind::kTransfer, -1, out);
    if (meSilent && !meKnown) {
        // The view does not know this node's state, so it could not keep its
        // members: keep them as they are and ask for a transfer with them.
        // What the others apply meanwhile comes with it, in their state.
        leftOut_ = true;
        // The others go on without quorum until this node's state is known
        // again, and decide its operations so: here the same.
        state_.quorate = false;
        std::deque<std::pair<Daemon, Message>> deferred;
        deferred.swap(deferred_);
        for (const auto &[from, op] : deferred)
            ApplyWhileLeftOut(from, op.op, out);
        Message m;
        m.kind = MsgKind::kRejoin;
        m.node = settings_.me;
        m.serial = ++rejoinSerial_;
        out.sends.push_back(std::move(m));
        out.Log(LogLine::kWarning, "corosync: the state transfer (" + TransferText(id) +
                                       ") went on without this daemon; asking for another");
        return;
    }
    if (!unknown.empty()) {
        std::set<uint32_t> nodes;
        for (const Daemon &d : unknown)
            nodes.insert(d.node);
        out.Log(LogLine::kWarning, "corosync: the daemons of nodes " + NodeList(nodes) +
                                       " did not send their state, and no one knows it: the "
                                       "view changes nothing until they do");
    }
    out.effects.Append(Rebuild(state_, in));
    // Each daemon's state now shows its operations up to what it sent with
    // it, or, for one left out, up to what the decider's showed.
    appliedSeq_.clear();
    for (const Transfer &t : in.senders)
        appliedSeq_[{t.node, group_[t.node]}] = t.appliedSeq;
    if (decision != nullptr)
        for (const SilentDaemon &sd : decision->silent)
            if (sd.known && InView({sd.node, sd.pid}))
                appliedSeq_[{sd.node, sd.pid}] = sd.appliedSeq;
    unknown_ = unknown;
    synced_.clear();
    for (const auto &[node, pid] : group_)
        if (!unknown.count({node, pid}))
            synced_.insert({node, pid});
    phase_ = Phase::kServing;
    ready_ = true;
    // A quorate view that kept this node's members (its epoch the latest) or
    // aborted them: either way no abort is left to wait for.
    if (in.quorate && AbortArmed()) {
        abortWhy_ = AbortWhy::kNone;
        Arm(TimerKind::kAbort, -1, out);
        if (trusted)
            out.Log(LogLine::kInfo, "corosync: the view keeps this node's state: nothing aborted");
    }
    if (meSilent) {
        Message m;
        m.kind = MsgKind::kRejoin;
        m.node = settings_.me;
        m.serial = ++rejoinSerial_;
        out.sends.push_back(std::move(m));
    }
    out.Log(LogLine::kInfo, "corosync: the state of the view: " + std::to_string(state_.groups.size()) +
                                " groups, " + (state_.quorate ? "quorate" : "without quorum") +
                                ", epoch " + RingText(state_.epoch));
    ApplyDeferred(out);
    EmitMissed(out);
}

// The maps this node's members missed while a transfer ran or the ring was
// unproven, as they are now.
void View::EmitMissed(ViewOutput &out)
{
    std::set<uint32_t> told;
    for (const MapEvent &e : out.effects.events)
        if (e.node == settings_.me && e.event == CMGROUPEVENT_RECONFIG)
            told.insert(e.token);
    for (const auto &[token, due] : transferMissed_) {
        auto t = state_.tokens.find(token);
        const StateMember *m = MemberByToken(state_, token);
        if (m == nullptr || !t->second.primary || m->holder.node != settings_.me)
            continue;
        int64_t &resume = resumeDue_[token];
        resume = std::max(resume, due);
        if (told.count(token))
            continue;
        const StateGroup &g = state_.groups.at(t->second.group);
        out.effects.events.push_back(
            {settings_.me, token, g.id, m->number, MapOf(g), CMGROUPEVENT_RECONFIG, false});
    }
    transferMissed_.clear();
}

void View::ApplyOp(Daemon from, const Operation &op, ViewOutput &out)
{
    uint64_t &applied = appliedSeq_[from];
    if (op.seq != 0 && op.seq <= applied)
        return;  // the state shows it already
    applied = std::max(applied, op.seq);
    out.effects.Append(Apply(state_, op));
}

// Left out, this daemon keeps its members as the others keep them: its own
// operations applied where the order puts them, as the others apply them
// (without quorum, so no join is granted); the others' come with their
// state in the transfer this daemon asked for, which every operation
// delivered before it is part of.
void View::ApplyWhileLeftOut(Daemon from, const Operation &op, ViewOutput &out)
{
    if (from == Daemon{settings_.me, settings_.pid} && ready_)
        ApplyOp(from, op, out);
}

void View::ApplyDeferred(ViewOutput &out)
{
    std::deque<std::pair<Daemon, Message>> deferred;
    deferred.swap(deferred_);
    for (const auto &[from, m] : deferred)
        ApplyOp(from, m.op, out);
}

void View::Decide(int64_t now, ViewOutput &out)
{
    if (!transfer_)
        return;
    Arm(TimerKind::kTransfer, now + settings_.transferMs, out);
    auto mine = transfer_->done.find(settings_.me);
    if (mine == transfer_->done.end())
        return;  // this node's own state is not through yet
    std::optional<RingId> latest = LatestEpoch(transfer_->done);
    if (latest && !(mine->second.hasState && mine->second.epoch == *latest))
        return;  // a daemon of a later epoch decides
    Message m;
    m.kind = MsgKind::kLeaveOut;
    m.node = settings_.me;
    m.transfer = transfer_->id;
    std::set<uint32_t> nodes;
    for (const auto &[node, pid] : group_) {
        if (transfer_->done.count(node))
            continue;
        const bool known = ready_ && synced_.count({node, pid}) != 0;
        m.silent.push_back({node, pid, known, known ? appliedSeq_[{node, pid}] : 0});
        nodes.insert(node);
        if (known) {
            std::vector<MemberRecord> theirs = MembersOf(state_, node);
            m.members.insert(m.members.end(), theirs.begin(), theirs.end());
        }
    }
    if (m.silent.empty())
        return;
    out.sends.push_back(std::move(m));
    out.Log(LogLine::kWarning, "corosync: the daemons of nodes " + NodeList(nodes) +
                                   " did not send their state within " +
                                   std::to_string(settings_.transferMs) +
                                   " ms: the transfer goes on without them");
}

// ---- This node's members ----------------------------------------------------------------

uint32_t View::OurVotes() const
{
    uint32_t ours = 0;
    for (uint32_t n : quorumMembers_)
        if (n < settings_.votes.size())
            ours += settings_.votes[n];
    return ours;
}

// Why the nodes outside this partition may be quorate without it; empty
// when no side can be. Votequorum's tie-breakers count too: with
// auto_tie_breaker an exact half may be quorate, and with
// last_man_standing or allow_downscale the others' expected votes may
// have shrunk below what this node knows; with two_node either node is.
std::string View::OutsideWhy() const
{
    if (!votes_)
        return "nothing is known of the votes";
    const uint32_t ours = OurVotes();
    const uint32_t outside = votes_->expected > ours ? votes_->expected - ours : 0;
    if (outside == 0)
        return "";
    const std::string n = std::to_string(outside);
    const QuorumRules &r = settings_.rules;
    if (votes_->quorum > 0 && outside >= votes_->quorum)
        return "the " + n + " votes outside can go on";
    if (r.autoTieBreaker && outside >= votes_->expected / 2)
        return "the " + n + " votes outside can go on by auto_tie_breaker";
    if (r.expectedShrinks)
        return "the " + n + " votes outside can go on with fewer expected votes";
    if (r.twoNode)
        return "the other node can go on by two_node";
    if (r.masterWins)
        return "the " + n + " votes outside can go on by the device's master_wins";
    return "";
}

bool View::OutsideMayGoOn() const
{
    return !OutsideWhy().empty();
}

void View::UpdateStance(int64_t now, ViewOutput &out)
{
    const bool engine = engineAnswering_ && !stuck_;
    const bool can = ready_ && !leftOut_ && engine && !stale_ && Fresh(now) && ringQuorate_ &&
                     agreedQuorate_ && state_.quorate && DoubtWhy().empty();
    const bool suspendNow = !suspended_ && !can;
    // While a transfer runs the state is not yet the cluster's, and after
    // this daemon's own gap what it hears may be long gone: what resumes
    // waits for the transfer's end and the proof that the ring holds.
    const bool resumeNow = suspended_ && can && !AbortArmed() &&
                           phase_ != Phase::kTransfer && !proofPending_;
    const uint32_t me = settings_.me;
    const int64_t takeover = TakeoverMs(now);
    for (auto it = freed_.begin(); it != freed_.end();)
        it = it->second <= now ? freed_.erase(it) : std::next(it);
    // What the state's changes mean for this node's members: first those
    // that join, whose first map may come in this same step.
    for (const MemberChange &c : out.effects.changes) {
        if (!c.added && c.departed && c.primary)
            Free({c.group, c.number}, now + takeover);
        if (c.holder.node != me || !c.added || !c.primary)
            continue;
        unconfigured_.insert(c.token);
        auto f = freed_.find({c.group, c.number});
        if (f != freed_.end())
            firstMapDue_[c.token] = f->second;
        // With a quorum device the side that the last ring's lost nodes
        // formed may count its vote for a while yet, and grant the same free
        // number there.
        const int64_t held = lossAt_ + int64_t{settings_.deviceHoldMs};
        if (settings_.deviceHoldMs > 0 && held > now) {
            int64_t &due = firstMapDue_[c.token];
            due = std::max(due, held);
        }
    }
    auto &events = out.effects.events;
    // While a transfer runs the state is not yet the cluster's: this node's
    // members hear of it once it is (and nothing stops SUSPEND or ABORT).
    const bool transfer = phase_ == Phase::kTransfer;
    events.erase(std::remove_if(events.begin(), events.end(),
                                [&](const MapEvent &e) {
                                    if (e.node != me)
                                        return false;
                                    if (toldAbort_.count(e.token))
                                        return true;
                                    if (e.event != CMGROUPEVENT_RECONFIG)
                                        return false;
                                    if ((transfer || (proofPending_ && unconfigured_.count(e.token))) &&
                                        !suspended_ && !suspendNow) {
                                        int64_t &due = transferMissed_[e.token];
                                        due = std::max(due, e.afterGrace ? now + takeover : now);
                                        return true;
                                    }
                                    if (!suspended_ && !suspendNow)
                                        return false;
                                    if (e.afterGrace) {
                                        int64_t &due = resumeDue_[e.token];
                                        due = std::max(due, now + takeover);
                                    }
                                    return true;
                                }),
                 events.end());
    // Then those that end: a member told ABORT ahead of the state is gone now.
    for (const MemberChange &c : out.effects.changes) {
        if (c.holder.node != me || c.added)
            continue;
        unconfigured_.erase(c.token);
        toldAbort_.erase(c.token);
        transferMissed_.erase(c.token);
        Drop(c.token, now);
    }
    if (suspendNow) {
        Suspend(now, out);
    } else if (resumeNow) {
        Resume(out);
    } else if (suspended_) {
        // Suspended while no other side could go on, and now one may (or the
        // engine went silent): the grace time starts.
        WeighAbort(now, out);
    }
    events.insert(events.end(), aborts_.begin(), aborts_.end());
    aborts_.clear();
    HoldOrPass(now, out);
}

// A map that is valid only later waits here, and so does what comes after it
// for the same member; SUSPEND and ABORT go at once and take the place of the
// maps that wait (the one at resume keeps their time).
void View::HoldOrPass(int64_t now, ViewOutput &out)
{
    const uint32_t me = settings_.me;
    auto &events = out.effects.events;
    std::vector<MapEvent> pass;
    for (MapEvent &e : events) {
        if (e.node != me) {
            pass.push_back(e);
            continue;
        }
        if (e.event == CMGROUPEVENT_SUSPEND || e.event == CMGROUPEVENT_ABORT) {
            Drop(e.token, now);
            if (e.event == CMGROUPEVENT_ABORT)
                resumeDue_.erase(e.token);
            pass.push_back(e);
            continue;
        }
        int64_t due = now;
        if (e.event == CMGROUPEVENT_RESUME) {
            // Active again with its map, so no sooner than that map is valid.
            auto d = resumeDue_.find(e.token);
            if (d != resumeDue_.end())
                due = std::max(due, d->second);
        } else if (e.event == CMGROUPEVENT_RECONFIG) {
            if (e.afterGrace)
                due = now + TakeoverMs(now);
            for (auto *times : {&firstMapDue_, &resumeDue_}) {
                auto d = times->find(e.token);
                if (d != times->end()) {
                    due = std::max(due, d->second);
                    times->erase(d);
                }
            }
        }
        auto h = held_.find(e.token);
        if (due <= now && (h == held_.end() || h->second.empty())) {
            if (e.event == CMGROUPEVENT_RECONFIG)
                unconfigured_.erase(e.token);  // its first map is out
            pass.push_back(e);
            continue;
        }
        std::deque<Held> &queue = held_[e.token];
        if (!queue.empty())
            due = std::max(due, queue.back().due);
        queue.push_back({e, due});
    }
    events.swap(pass);
    ReleaseDue(now, out);
}

void View::ReleaseDue(int64_t now, ViewOutput &out)
{
    int64_t next = -1;
    for (auto it = held_.begin(); it != held_.end();) {
        std::deque<Held> &queue = it->second;
        if (!queue.empty() && queue.front().due <= now && proofPending_ &&
            unconfigured_.count(it->first)) {
            // After this daemon's own gap a first map waits for the proof
            // that the ring holds, and then goes as the map is by then.
            int64_t &due = transferMissed_[it->first];
            due = std::max(due, queue.front().due);
            it = held_.erase(it);
            continue;
        }
        while (!queue.empty() && queue.front().due <= now) {
            MapEvent e = queue.front().event;
            e.afterGrace = false;  // its time has come
            if (e.event == CMGROUPEVENT_RECONFIG)
                unconfigured_.erase(e.token);
            out.effects.events.push_back(e);
            queue.pop_front();
        }
        if (queue.empty()) {
            it = held_.erase(it);
            continue;
        }
        next = next < 0 ? queue.front().due : std::min(next, queue.front().due);
        ++it;
    }
    if (next != timerAt_[static_cast<int>(TimerKind::kMaps)])
        Arm(TimerKind::kMaps, next, out);
}

// A member that is suspended or gone gets none of its held maps; one that
// resumes gets its map no sooner than they would have come.
void View::Drop(uint32_t token, int64_t now)
{
    auto h = held_.find(token);
    if (h == held_.end())
        return;
    if (!h->second.empty() && h->second.back().due > now) {
        int64_t &due = resumeDue_[token];
        due = std::max(due, h->second.back().due);
    }
    held_.erase(h);
}

void View::Suspend(int64_t now, ViewOutput &out)
{
    suspended_ = true;
    const uint32_t me = settings_.me;
    for (const auto &[name, g] : state_.groups) {
        const CMGROUPMAP map = MapOf(g);
        for (const auto &[number, m] : g.primaries)
            if (m.holder.node == me && !toldAbort_.count(m.token) && !unconfigured_.count(m.token))
                out.effects.events.push_back(
                    {me, m.token, g.id, number, map, CMGROUPEVENT_SUSPEND, false});
    }
    abortWhy_ = AbortWhy::kNone;
    WeighAbort(now, out);
}

// What suspended members wait for: the grace time when another side may go
// on or the engine went silent; else quorum, or the pair of what was only a
// sign; each said once.
void View::WeighAbort(int64_t now, ViewOutput &out)
{
    if (!ready_ || leftOut_ || abortDone_ || AbortArmed())
        return;
    const uint32_t ours = OurVotes();
    const std::string votes = votes_ ? " (votes " + std::to_string(ours) + " of " +
                                           std::to_string(votes_->expected) + ", quorum " +
                                           std::to_string(votes_->quorum) + ")"
                                     : "";
    std::string why;
    if (!engineAnswering_ || stuck_ || stale_) {
        abortWhy_ = AbortWhy::kEngine;
        Arm(TimerKind::kAbort, EngineAbortAt(now), out);
        why = !engineAnswering_ || stuck_
                  ? "corosync does not answer, and the others may go on without this node"
                  : "corosync was silent, and the others may have gone on without this node";
    } else if (ringQuorate_ && agreedQuorate_ && state_.quorate) {
        if (abortWhy_ != AbortWhy::kDoubt)
            out.Log(LogLine::kWarning, "corosync: " + DoubtWhy() + ": this node's members stand down until it is known");
        abortWhy_ = AbortWhy::kDoubt;
        return;
    } else if (OutsideMayGoOn()) {
        abortWhy_ = AbortWhy::kOutside;
        Arm(TimerKind::kAbort, now + settings_.graceMs, out);
        why = "no quorum" + votes + ", and " + OutsideWhy();
    } else {
        if (abortWhy_ != AbortWhy::kQuorum)
            out.Log(LogLine::kWarning, "corosync: no quorum" + votes +
                                           ", and no other side can have it: members stay suspended until quorum returns");
        abortWhy_ = AbortWhy::kQuorum;
        return;
    }
    out.Log(LogLine::kWarning, "corosync: " + why + ": this node's members are aborted in " +
                                   std::to_string(timerAt_[static_cast<int>(TimerKind::kAbort)] - now) + " ms");
}

void View::Resume(ViewOutput &out)
{
    suspended_ = false;
    abortWhy_ = AbortWhy::kNone;
    abortDone_ = false;
    Arm(TimerKind::kAbort, -1, out);
    const uint32_t me = settings_.me;
    size_t told = 0;
    for (const auto &[name, g] : state_.groups) {
        const CMGROUPMAP map = MapOf(g);
        for (const auto &[number, m] : g.primaries) {
            if (m.holder.node != me || toldAbort_.count(m.token))
                continue;
            // A join still waiting for its first map gets only that.
            if (!unconfigured_.count(m.token))
                out.effects.events.push_back({me, m.token, g.id, number, map, CMGROUPEVENT_RESUME, false});
            out.effects.events.push_back({me, m.token, g.id, number, map, CMGROUPEVENT_RECONFIG, false});
            told++;
        }
    }
    if (told > 0)
        out.Log(LogLine::kInfo, "corosync: this node's " + std::to_string(told) + " members resume");
}

void View::AbortMembers(ViewOutput &out)
{
    if (!suspended_ || !AbortArmed())
        return;
    abortWhy_ = AbortWhy::kNone;
    abortDone_ = true;
    const uint32_t me = settings_.me;
    Operation op;
    op.kind = OpKind::kAbort;
    op.node = me;
    op.holder.node = me;
    for (const auto &[name, g] : state_.groups) {
        const CMGROUPMAP map = MapOf(g);
        for (bool primary : {true, false})
            for (const auto &[number, m] : primary ? g.primaries : g.secondaries) {
                if (m.holder.node != me || toldAbort_.count(m.token))
                    continue;
                if (primary)
                    aborts_.push_back({me, m.token, g.id, number, map, CMGROUPEVENT_ABORT, false});
                toldAbort_.insert(m.token);
                op.tokens.push_back(m.token);
            }
    }
    out.Log(LogLine::kWarning, "corosync: the grace time is over without quorum: " +
                                   std::to_string(op.tokens.size()) + " of this node's members aborted");
    if (op.tokens.empty())
        return;
    Message m;
    m.kind = MsgKind::kOp;
    m.node = me;
    m.op = std::move(op);
    out.sends.push_back(std::move(m));
}

// ---- Helpers ------------------------------------------------------------------------------

// How long from NOW the members of a node that left may still be active:
// the grace after that node must have lost quorum. A quorum device keeps
// its vote on the lost side until it notices the device is gone, two of
// its heartbeats (0.8 of its timeout each) and a poll after the cut at the
// most; the ring came a detection after the cut at the least.
int64_t View::TakeoverMs(int64_t now) const
{
    const int64_t lost = ringAt_ + int64_t{settings_.deviceHoldMs};
    return int64_t{settings_.graceMs} + std::max<int64_t>(0, lost - now);
}

void View::Free(const std::pair<std::string, uint32_t> &number, int64_t until)
{
    auto [it, fresh] = freed_.try_emplace(number, until);
    if (!fresh)
        it->second = std::max(it->second, until);
}

void View::ProofDone(ViewOutput &out)
{
    if (!proofPending_)
        return;
    proofPending_ = false;
    if (phase_ != Phase::kTransfer)
        EmitMissed(out);
}

// The ring this daemon knew before a stall is still the engine's.
void View::ViewHolds(const std::string &why, ViewOutput &out)
{
    const bool wasStale = stale_;
    stale_ = false;
    heardEcho_ = 0;
    Arm(TimerKind::kConfirm, -1, out);
    ProofDone(out);
    if (abortWhy_ == AbortWhy::kEngine) {
        abortWhy_ = AbortWhy::kNone;
        Arm(TimerKind::kAbort, -1, out);
        out.Log(LogLine::kInfo, "corosync delivers again in the same view (" + why + "): nothing aborted");
    } else if (wasStale) {
        out.Log(LogLine::kInfo, "corosync delivers again in the same view (" + why + ")");
    }
}

void View::SendEcho(ViewOutput &out)
{
    Message m;
    m.kind = MsgKind::kEcho;
    m.node = settings_.me;
    m.nonce = echo_ = ++echoSerial_;
    out.sends.push_back(std::move(m));
}

void View::Arm(TimerKind kind, int64_t at, ViewOutput &out)
{
    timerAt_[static_cast<int>(kind)] = at;
    out.timers.push_back({kind, at});
}

// While it waits for the engine the stall timer wakes this daemon every
// quarter of the bound, and the engine's answers come more often: a gap of
// half the bound is time the daemon itself did not run (stopped, its machine
// paused), no news of the engine, whose silence counts from its return.
void View::NoteRunning(int64_t now, ViewOutput &out)
{
    if (lastEvent_ >= 0 && now - lastEvent_ > settings_.stallMs / 2) {
        awakeSince_ = now;
        // Its node may have been frozen whole, corosync too, and left out
        // by the others meanwhile: its members went on regardless, but no
        // first map goes out until the ring is known to hold.
        if (ready_ && !proofPending_) {
            proofPending_ = true;
            heardEcho_ = 0;
            if (engineAnswering_ && !stuck_)
                SendEcho(out);
        }
    }
    lastEvent_ = std::max(lastEvent_, now);
}

void View::ArmStall(int64_t now, ViewOutput &out)
{
    const int64_t due = std::max(lastAnswer_, awakeSince_) + settings_.stallMs;
    const int64_t tick = now + std::max<int64_t>(1, settings_.stallMs / 4);
    Arm(TimerKind::kStall, std::min(due, tick), out);
}

// A quorum that votequorum reports for the ring in place, other than the
// one the state was changed with, changes the state at one place in the
// order for all: the lowest daemon of the view tells it, and the next one
// does if that one goes before its word is delivered.
void View::TellQuorum(ViewOutput &out)
{
    if (phase_ != Phase::kServing || leftOut_ || ringQuorate_ == agreedQuorate_)
        return;
    if (quorumTold_ && quorumTold_->first == ring_ && quorumTold_->second == ringQuorate_)
        return;
    std::optional<uint32_t> lowest;
    for (const Daemon &d : synced_)
        if (InView(d) && !state_.unreachable.count(d.node) && (!lowest || d.node < *lowest))
            lowest = d.node;
    if (!lowest || *lowest != settings_.me)
        return;
    Message m;
    m.kind = MsgKind::kQuorumChange;
    m.node = settings_.me;
    m.epoch = ring_;
    m.quorate = ringQuorate_;
    out.sends.push_back(std::move(m));
    quorumTold_ = {ring_, ringQuorate_};
}

ViewOutput View::Finish(ViewOutput out, int64_t now)
{
    NoteRunning(now, out);
    CheckProof(now, out);
    TellQuorum(out);
    if (!out.fatal)
        UpdateStance(now, out);
    return out;
}

bool View::Fresh(int64_t now) const
{
    return now - proofAt_ < int64_t{settings_.proof.deadlineMs};
}

// No proof within the deadline: whatever comes later, the ring this daemon
// knows may be gone, as after a stall.
void View::CheckProof(int64_t now, ViewOutput &out)
{
    if (!ready_ || stale_ || Fresh(now))
        return;
    stale_ = true;
    heardEcho_ = 0;
    Arm(TimerKind::kConfirm, -1, out);
    out.Log(LogLine::kWarning, "corosync delivered none of this daemon's messages for " +
                                   std::to_string(now - std::max(proofAt_, int64_t{0})) +
                                   " ms: this node's members stand down until the ring is known to hold");
    if (engineAnswering_ && !stuck_)
        SendEcho(out);
}

void View::SendHeartbeat(int64_t now, ViewOutput &out)
{
    Message m;
    m.kind = MsgKind::kHeartbeat;
    m.node = settings_.me;
    out.sends.push_back(std::move(m));
    Arm(TimerKind::kHeartbeat, now + settings_.proof.periodMs, out);
}

// Why quorum may be gone before the view knows it; empty when nothing says so.
std::string View::DoubtWhy() const
{
    if (!lastReportQuorate_)
        return "votequorum reports no quorum";
    if (votes_ && !votes_->quorate)
        return "votequorum answers that this partition has no quorum";
    for (const Pending &p : backlog_)
        if (p.kind == Pending::kRing && (!ringKnown_ || p.ring > ring_) && MayLackQuorum(p.nodes))
            return "ring " + RingText(p.ring) + " may lack the votes for quorum";
    std::set<uint32_t> gone;
    for (const GroupChange &c : ringChanges_)
        for (const Address &a : c.left)
            if (a.reason == Reason::kNodeDown)
                gone.insert(a.daemon.node);
    if (!gone.empty()) {
        std::vector<uint32_t> rest;
        for (uint32_t n : ringNodes_)
            if (!gone.count(n))
                rest.push_back(n);
        if (MayLackQuorum(rest))
            return "nodes " + NodeList(gone) + " left, and the rest may lack the votes for quorum";
    }
    if (transfer_)
        for (const auto *senders : {&transfer_->done, &transfer_->partial})
            for (const auto &[node, t] : *senders)
                if (t.hasState && t.epoch > state_.epoch)
                    return "node " + std::to_string(node) + " holds a later state (epoch " +
                           RingText(t.epoch) + ")";
    return {};
}

// The votes of NODES may not make quorum: a tie-breaker's word is not known
// before votequorum's report, and a quorum device's is taken as it was.
bool View::MayLackQuorum(const std::vector<uint32_t> &nodes) const
{
    if (!votes_ || votes_->quorum == 0)
        return true;
    uint32_t sum = votes_->device && votes_->device->voting ? votes_->device->votes : 0;
    for (uint32_t n : nodes)
        if (n < settings_.votes.size())
            sum += settings_.votes[n];
    return sum < votes_->quorum;
}

// When this node's members are aborted for an engine gone silent: at the
// grace, and no earlier than the others could act, a detection and the
// grace (less the margin) after the engine last showed this node in a
// quorate ring.
int64_t View::OthersCanActAt() const
{
    const int64_t shown = std::max(proofAt_, tokenAt_);
    return shown + settings_.detectionMs + settings_.graceMs - settings_.proof.marginMs;
}

int64_t View::EngineAbortAt(int64_t now) const
{
    return std::max(now + int64_t{settings_.graceMs}, OthersCanActAt());
}

std::set<uint32_t> View::Nodes() const
{
    std::set<uint32_t> nodes;
    for (const auto &[node, pid] : group_)
        nodes.insert(node);
    return nodes;
}

bool View::InView(Daemon d) const
{
    auto it = group_.find(d.node);
    return it != group_.end() && it->second == d.pid;
}

ViewStatus View::Status() const
{
    ViewStatus s;
    s.ring = ring_;
    s.epoch = state_.epoch;
    s.quorate = !suspended_;
    s.viewQuorate = ringQuorate_;
    s.engineAnswering = engineAnswering_ && !stuck_;
    s.lastAnswerMs = lastAnswer_;
    s.lastProofMs = proofAt_ >= 0 ? proofAt_ : -1;
    s.transfer = phase_ == Phase::kTransfer;
    s.votes = votes_;
    s.daemons = group_;
    return s;
}

std::string View::Check() const
{
    std::string fault = CheckState(state_);
    if (!fault.empty())
        return fault;
    switch (phase_) {
    case Phase::kStarting:
        if (transfer_ || ready_)
            return "starting with a transfer or a state";
        break;
    case Phase::kTransfer:
        if (!transfer_ && !leftOut_)
            return "in a transfer without one";
        break;
    case Phase::kServing:
        if (transfer_ || leftOut_ || !ready_)
            return "serving with a transfer under way";
        if (state_.up != Nodes())
            return "the state's nodes up are not the view's";
        break;
    }
    if (phase_ != Phase::kStarting && !InView({settings_.me, settings_.pid}))
        return "this daemon is not in its own view";
    for (const Daemon &d : synced_)
        if (!InView(d))
            return Who(d) + " is synced but not in the view";
    for (const Daemon &d : unknown_)
        if (!InView(d))
            return Who(d) + " is unknown but not in the view";
    if (abortWhy_ != AbortWhy::kNone && !suspended_)
        return "an abort is armed for active members";
    if (!suspended_ && !(ready_ && engineAnswering_ && !stuck_ && ringQuorate_ && state_.quorate))
        return "members active without quorum or engine";
    if (!suspended_ && !Fresh(lastEvent_))
        return "members active without fresh proof that the engine delivers";
    if (!suspended_ && !DoubtWhy().empty())
        return "members active on a sign that quorum is gone: " + DoubtWhy();
    if (!deferred_.empty() && phase_ != Phase::kTransfer)
        return "operations wait with no transfer";
    if (leftOut_ && (state_.quorate || !deferred_.empty()))
        return "left out with a quorate state or operations waiting";
    return {};
}
