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

ProofTiming ChooseProofTiming(uint32_t tokenMs, uint32_t consensusMs, uint32_t graceMs, uint32_t deviceHoldMs)
{
    ProofTiming t;
    t.periodMs = std::max<uint32_t>(tokenMs / 4, 20);
    t.marginMs = graceMs / 2;
    const uint32_t budget = tokenMs + consensusMs + deviceHoldMs + graceMs - t.marginMs;
    t.deadlineMs = std::max(budget - std::min(budget, t.periodMs), t.periodMs);
    return t;
}

void ViewOutput::Log(LogLine::Level level, std::string text, uint8_t limit)
{
    logs.push_back({level, std::move(text), limit});
}

View::View(State &state, ViewSettings settings)
    : state_(state), settings_(std::move(settings)),
      told_(state_, settings_.me, settings_.detectionMs, settings_.deviceHoldMs, OwnValues())
{
    // Nodes are up once the view shows them, and nothing may change before.
    state_ = State();
    state_.quorate = false;
}

std::string View::Who(Daemon d)
{
    return "node " + std::to_string(d.node) + " (pid " + std::to_string(d.pid) + ")";
}

std::string View::NodeList(const std::set<uint32_t> &nodes)
{
    std::string s;
    for (uint32_t n : nodes) {
        if (!s.empty())
            s += ' ';
        s += std::to_string(n);
    }
    return s.empty() ? "none" : s;
}

// ---- Events in (those of the engine's health: below) ----------------------------------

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
    if (service_ != Service::kStarting && ringKnown_ && ring == ring_) {
        // The same ring with other votes: a quorum device's vote, expected votes changed.
        const bool was = ringQuorate_;
        ringQuorate_ = quorate;
        quorumMembers_ = members;
        if (was != quorate)
            out.Log(quorate ? LogLine::kInfo : LogLine::kWarning, std::string("corosync: this node's partition ") +
                                           (quorate ? "has regained" : "lost") +
                                           " quorum in ring " + RingText(ring));
    } else if (!ringKnown_ || ring > ring_) {
        reports_[ring] = {quorate, members};
    }
    Drain(now, out);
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
        DecideOnSilent(now, out);
        break;
    case TimerKind::kAbort:
        GraceOver(now, out);
        break;
    case TimerKind::kMaps:
        Release(now, out);
        break;
    case TimerKind::kConfirm:
        if (Unconfirmed() && Responds())
            RingHolds("no ring change came", now, out);
        break;
    case TimerKind::kHeartbeat:
        SendHeartbeat(now, out);
        break;
    case TimerKind::kDeadline:
        break;  // what it means is weighed at the end of every step
    case TimerKind::kStall:
        OnStall(now, out);
        break;
    }
    return Finish(std::move(out), now);
}

ViewOutput View::OnMembersAlive(bool alive, bool aborted, int64_t now)
{
    membersAlive_ = alive;
    abortedAlive_ = alive && aborted;
    return Finish(ViewOutput(), now);
}

// Every event ends here: the quorum told if this daemon tells it, a
// transfer asked for once this daemon may ask, and the stance of this
// node's members weighed with all the step changed.
ViewOutput View::Finish(ViewOutput out, int64_t now)
{
    NoteRunning(now, out);
    TellQuorum(out);
    if (wantRejoin_)
        AskForTransfer(out);
    if (!out.fatal)
        StanceAtStepEnd(now, out);
    return out;
}

// ---- The engine's order -------------------------------------------------------------

void View::Drain(int64_t now, ViewOutput &out)
{
    while (!backlog_.empty() && !out.fatal) {
        Pending &p = backlog_.front();
        if (p.kind == Pending::kRing) {
            if (!ApplyRing(p, now, out))
                return;  // its quorum is not told yet: all behind it waits
        } else if (service_ == Service::kStarting) {
            bool mine = false;
            if (p.kind == Pending::kChange)
                for (const Address &a : p.changes[0].joined)
                    mine = mine || Me(a.daemon);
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
        if (service_ == Service::kStarting && entry_ && ringKnown_)
            Enter(now, out);
    }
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
    const size_t others = group_.size() - 1;
    out.Log(LogLine::kInfo, "corosync: this daemon joined the group with " + std::to_string(others) +
                                (others == 1 ? " other; it waits for its state" : " others; it waits for their state"));
    BeginTransfer({ring_, settings_.me, settings_.pid, 0}, now, out);
    Arm(TimerKind::kHeartbeat, now + settings_.proof.periodMs, out);
    // What came after the entry goes next, in its order.
    for (auto it = early_.rbegin(); it != early_.rend(); ++it)
        backlog_.push_front(std::move(*it));
    early_.clear();
}

// False while the ring's quorum is not told.
bool View::ApplyRing(Pending &p, int64_t now, ViewOutput &out)
{
    // A daemon that connects while a ring forms is told that ring twice: on
    // connecting and once it formed. The repeat brings at most group changes.
    const bool repeat = ringKnown_ && p.ring <= ring_;
    if (repeat && service_ == Service::kStarting)
        return true;
    const bool wasQuorate = ringQuorate_;
    if (!repeat) {
        const std::optional<Report> report = ReportOf(p, out);
        if (!report)
            return false;
        TakeRing(p, *report, now, out);
        if (service_ == Service::kStarting)
            return true;
    }
    bool joined = false, changed = false;
    for (const GroupChange &c : p.changes) {
        // Corosync lists this daemon as gone when it was away: it is back in this ring.
        for (const Address &a : c.left)
            changed = (!Me(a.daemon) && Depart(a, out)) || changed;
        for (const Address &a : c.joined)
            if (Arrive(a, out))
                joined = changed = true;
    }
    for (auto it = unknown_.begin(); it != unknown_.end();)
        it = InView(*it) ? std::next(it) : unknown_.erase(it);
    if (!repeat) {
        if (wasQuorate != ringQuorate_)
            out.Log(ringQuorate_ ? LogLine::kInfo : LogLine::kWarning,
                    std::string("corosync: ring ") + RingText(ring_) + ": this node's partition " +
                        (ringQuorate_ ? "has quorum" : "lost quorum"));
        else
            out.Log(LogLine::kDebug, "corosync: ring " + RingText(ring_) + (ringQuorate_ ? ", quorate" : ", not quorate"));
    }
    // A transfer under way starts over when a daemon left: each sends again
    // what it knows of the nodes now outside the view. A new ring is a new
    // view even where the group stayed the same.
    if (joined || (transfer_ && changed))
        BeginTransfer({ring_, 0, 0, 0}, now, out);
    else if ((changed || !repeat) && service_ == Service::kServing)
        out.effects.Append(ApplyView(state_, Nodes(), Quorate(), ring_));
    return true;
}

// The quorum votequorum told for the ring of P; none while it may still tell it.
std::optional<View::Report> View::ReportOf(const Pending &p, ViewOutput &out)
{
    auto r = reports_.find(p.ring);
    if (r != reports_.end())
        return r->second;
    if (reportRing_ && *reportRing_ > p.ring) {
        // votequorum went on to a later ring: it will not tell this one.
        out.Log(LogLine::kWarning, "corosync: no quorum told for ring " + RingText(p.ring) +
                                       "; taken as not quorate");
        return Report{};
    }
    return std::nullopt;
}

void View::TakeRing(const Pending &p, const Report &report, int64_t now, ViewOutput &out)
{
    reports_.erase(reports_.begin(), reports_.upper_bound(p.ring));
    // A ring told after a stall or a pause may have formed before it: the
    // proof that the ring holds is asked for again, in this one.
    if (Unconfirmed() && Responds()) {
        heardEcho_ = 0;
        Arm(TimerKind::kConfirm, -1, out);
        SendEcho(out);
    }
    ring_ = p.ring;
    ringNodes_ = p.nodes;
    ringKnown_ = true;
    ringQuorate_ = report.quorate;
    std::set<uint32_t> lost;
    for (uint32_t n : quorumMembers_)
        if (std::find(report.members.begin(), report.members.end(), n) == report.members.end())
            lost.insert(n);
    told_.NoteRing(p.at, lost);
    quorumMembers_ = report.members;
    agreedQuorate_ = report.quorate;
    // A quorate ring is news from the engine: its silence is over, and an
    // abort for it is weighed again from here (the transfer decides what
    // the others did meanwhile).
    if (report.quorate)
        EngineNews(now, out, true);
}

void View::ApplyChange(const GroupChange &c, int64_t now, ViewOutput &out)
{
    bool left = false;
    for (const Address &a : c.left) {
        if (Me(a.daemon)) {
            out.Log(LogLine::kError, "corosync: this daemon was taken out of the group; stopping");
            out.fatal = true;
            return;
        }
        if (Depart(a, out)) {
            unknown_.erase(a.daemon);
            left = true;
        }
    }
    for (const Address &a : c.joined)
        if (Arrive(a, out)) {
            BeginTransfer({ring_, a.daemon.node, a.daemon.pid, 0}, now, out);
            return;
        }
    if (!left)
        return;
    if (transfer_)
        BeginTransfer({ring_, c.left.front().daemon.node, c.left.front().daemon.pid, kLeftSerial}, now, out);
    else if (service_ == Service::kServing)
        out.effects.Append(ApplyView(state_, Nodes(), Quorate(), ring_));
}

// A daemon of the view goes; false if it was none.
bool View::Depart(const Address &a, ViewOutput &out)
{
    if (!InView(a.daemon))
        return false;
    group_.erase(a.daemon.node);
    synced_.erase(a.daemon);
    leftOut_.erase(a.daemon);
    if (rejoinWait_ && rejoinWait_->first == a.daemon)
        rejoinWait_.reset();
    out.Log(LogLine::kInfo, "corosync: " + Who(a.daemon) + " is down (" + ReasonText(a.reason) + ")");
    return true;
}

// A daemon comes; false if it is this one, known already or the second of its node.
bool View::Arrive(const Address &a, ViewOutput &out)
{
    if (Me(a.daemon) || InView(a.daemon))
        return false;
    if (group_.count(a.daemon.node)) {
        out.Log(LogLine::kWarning, "corosync: a second daemon on node " + std::to_string(a.daemon.node) +
                                       " (pid " + std::to_string(a.daemon.pid) + ") ignored");
        return false;
    }
    group_[a.daemon.node] = a.daemon.pid;
    out.Log(LogLine::kInfo, "corosync: " + Who(a.daemon) + " is up (" + ReasonText(a.reason) + ")");
    return true;
}

// ---- Messages --------------------------------------------------------------------------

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
        HandleOp(from, m, out);
        break;
    case MsgKind::kQuorumChange:
        HandleQuorumChange(from, m, out);
        break;
    case MsgKind::kSync:
        CollectState(from, m, now, out);
        break;
    case MsgKind::kLeaveOut:
        CollectDecision(from, m, now, out);
        break;
    case MsgKind::kRejoin:
        HandleRejoin(from, m, now, out);
        break;
    case MsgKind::kEcho:
        HandleEcho(from, m, now, out);
        break;
    case MsgKind::kHeartbeat:
        // Its proof is its delivery to its sender; here it is the view's clock.
        CountHeartbeat(from);
        break;
    case MsgKind::kEchoAck:
        HandleEchoAck(from, m, now, out);
        break;
    }
}

void View::HandleOp(Daemon from, const Message &m, ViewOutput &out)
{
    switch (service_) {
    case Service::kLeftOut:
        ApplyWhileLeftOut(from, m.op, out);
        break;
    case Service::kTransfer:
        deferred_.emplace_back(from, m);
        break;
    case Service::kStarting:
    case Service::kServing:
        ApplyOp(from, m.op, out);
        break;
    }
}

// Its ring's report is the same on every node; applied where it falls in the
// order, it changes the state at one place for all.
void View::HandleQuorumChange(Daemon from, const Message &m, ViewOutput &out)
{
    if (Me(from) && quorumTold_ == m.epoch)
        quorumTold_.reset();  // back: it may tell again
    if (m.epoch != ring_ || m.quorate == agreedQuorate_)
        return;
    std::string why;
    const std::optional<Daemon> lowest = LowestSynced();
    if (service_ == Service::kServing && lowest != from)
        why = "the lowest synced daemon, " + (lowest ? Who(*lowest) : std::string("none")) + ", tells it";
    else if (m.quorate && !ringQuorate_ && CannotBeQuorate(ringNodes_))
        why = "the nodes of ring " + RingText(ring_) + " lack the votes for quorum as this node's votequorum counts them";
    if (!why.empty()) {
        out.Log(LogLine::kWarning, "corosync: " + Who(from) + " says the view " +
                                       (m.quorate ? "has" : "lost") + " quorum; refused: " + why,
                kLimitDishonest);
        return;
    }
    agreedQuorate_ = m.quorate;
    out.Log(LogLine::kInfo, std::string("corosync: the view ") + (m.quorate ? "has quorum" : "lost quorum") +
                                " (told by node " + std::to_string(from.node) + ")");
    if (service_ == Service::kServing)
        out.effects.Append(ApplyView(state_, Nodes(), Quorate(), ring_));
}

// A quorum that votequorum reports for the ring in place, other than the
// one the state was changed with, changes the state at one place in the
// order for all: the lowest daemon of the view tells it, and the next one
// does if that one goes before its word is delivered. It tells again while
// they differ, one word at a time: whatever changed the state's quorum
// after its last word, that word decides.
void View::TellQuorum(ViewOutput &out)
{
    if (service_ != Service::kServing || ringQuorate_ == agreedQuorate_ || quorumTold_ == ring_)
        return;
    if (LowestSynced() != Daemon{settings_.me, settings_.pid})
        return;
    // What the others would refuse stays untold, until this node's count allows it.
    if (ringQuorate_ && CannotBeQuorate(ringNodes_))
        return;
    Message m;
    m.kind = MsgKind::kQuorumChange;
    m.node = settings_.me;
    m.epoch = ring_;
    m.quorate = ringQuorate_;
    out.sends.push_back(std::move(m));
    quorumTold_ = ring_;
}

// The synced daemon that tells the quorum: the lowest whose node is reachable.
std::optional<Daemon> View::LowestSynced() const
{
    for (const Daemon &d : synced_)
        if (InView(d) && !state_.unreachable.count(d.node))
            return d;
    return std::nullopt;
}

void View::ApplyOp(Daemon from, const Operation &op, ViewOutput &out)
{
    uint64_t &applied = appliedSeq_[from];
    if (op.seq != 0 && op.seq <= applied)
        return;  // the state shows it already
    applied = std::max(applied, op.seq);
    out.effects.Append(Apply(state_, op));
}

void View::ApplyDeferred(ViewOutput &out)
{
    std::deque<std::pair<Daemon, Message>> deferred;
    deferred.swap(deferred_);
    for (const auto &[from, m] : deferred)
        ApplyOp(from, m.op, out);
}

// ---- The state transfer, step by step ---------------------------------------------------

std::optional<RingId> View::TransferRun::LatestEpoch() const
{
    std::optional<RingId> latest;
    for (const auto &[node, t] : done)
        if (t.hasState && (!latest || t.epoch > *latest))
            latest = t.epoch;
    return latest;
}

bool View::TransferRun::OfLatest(uint32_t node) const
{
    auto t = done.find(node);
    const std::optional<RingId> latest = LatestEpoch();
    return t != done.end() && (!latest || (t->second.hasState && t->second.epoch == *latest));
}

// Begin. What the view before delivered goes into the state each daemon now
// sends: all that were in that view apply it here alike (whoever sent it),
// and the others learn it as the senders' own members. (Left out, nothing
// waits: this daemon decided each operation as it came.)
void View::BeginTransfer(const TransferId &id, int64_t now, ViewOutput &out)
{
    ApplyDeferred(out);
    transfer_ = TransferRun{id, {}, {}, {}, {}};
    service_ = Service::kTransfer;
    Arm(TimerKind::kTransfer, now + settings_.transferMs, out);
    Message m;
    m.kind = MsgKind::kSync;
    m.node = settings_.me;
    m.transfer = id;
    m.epoch = state_.epoch;
    m.hasState = hasState_;
    m.nextGroupId = state_.nextGroupId;
    m.appliedSeq = appliedSeq_[{settings_.me, settings_.pid}];
    m.quorate = agreedQuorate_;
    m.holdMs = told_.HoldLeft(now);
    m.fence = OwnValues();
    if (hasState_)
        m.members = TransferRecords(state_, settings_.me, Nodes(), told_.ToldAbort());
    // What this node keeps from others for a while, so that a daemon that did
    // not see the holders go keeps it too.
    m.reserved = told_.Reservations(now);
    out.sends.push_back(std::move(m));
    out.Log(LogLine::kInfo, "corosync: state transfer (" + TransferText(id) +
                                ") with the daemons of nodes " + NodeList(Nodes()));
}

// Collect: a part of a sender's state; its last part may be the last one missing.
void View::CollectState(Daemon from, Message &m, int64_t now, ViewOutput &out)
{
    told_.NoteValues(from.node, m.fence);  // whatever transfer it is of
    if (!transfer_ || m.transfer != transfer_->id || transfer_->done.count(from.node))
        return;  // of a transfer that is over
    if (m.epoch > m.transfer.ring) {
        out.Log(LogLine::kWarning, "corosync: " + Who(from) + " sent a state of epoch " + RingText(m.epoch) +
                                       ", later than the transfer's ring " + RingText(m.transfer.ring) +
                                       "; refused",
                kLimitDishonest);
        return;
    }
    Transfer &t = transfer_->partial[from.node];
    if (t.members.empty())
        RoomFor(&t.members, m.memberTotal);
    t.node = from.node;
    t.hasState = m.hasState;
    t.epoch = m.epoch;
    t.nextGroupId = m.nextGroupId;
    t.appliedSeq = m.appliedSeq;
    t.quorate = m.quorate;
    transfer_->holdUntil = std::max(transfer_->holdUntil, now + int64_t{m.holdMs});
    // Moved: a million members come in hundreds of parts.
    t.members.insert(t.members.end(), std::make_move_iterator(m.members.begin()),
                     std::make_move_iterator(m.members.end()));
    transfer_->reserved.insert(transfer_->reserved.end(), m.reserved.begin(), m.reserved.end());
    if (!m.last)
        return;
    transfer_->done[from.node] = std::move(t);
    transfer_->partial.erase(from.node);
    for (const auto &[node, pid] : group_)
        if (!transfer_->done.count(node))
            return;
    Settle(nullptr, now, out);
}

// Collect: a part of a decision on the silent; once whole, it settles if its
// decider is of the latest epoch, which alone knows what the silent held.
void View::CollectDecision(Daemon from, const Message &m, int64_t now, ViewOutput &out)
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
    if (!transfer_->OfLatest(from.node)) {
        out.Log(LogLine::kDebug, "corosync: node " + std::to_string(from.node) +
                                     "'s decision is not of the latest state; ignored");
        return;
    }
    Settle(&decision, now, out);
}

// Decide, at the bound (and again at every bound after): a daemon whose own
// state is through and of the latest epoch names the silent, with what it
// knows of each.
void View::DecideOnSilent(int64_t now, ViewOutput &out)
{
    if (!transfer_)
        return;
    Arm(TimerKind::kTransfer, now + settings_.transferMs, out);
    if (!transfer_->done.count(settings_.me))
        return;  // this node's own state is not through yet
    if (!transfer_->OfLatest(settings_.me))
        return;  // a daemon of a later epoch decides
    Message m;
    m.kind = MsgKind::kLeaveOut;
    m.node = settings_.me;
    m.transfer = transfer_->id;
    std::set<uint32_t> nodes;
    for (const auto &[node, pid] : group_) {
        if (transfer_->done.count(node))
            continue;
        const bool known = hasState_ && synced_.count({node, pid}) != 0;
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

// Settle: every daemon sent (DECISION null), or a decision came.
void View::Settle(const Decision *decision, int64_t now, ViewOutput &out)
{
    const Tally tally = Count(decision);
    agreedQuorate_ = tally.agreedQuorate;
    quorumTold_.reset();  // a change told during the transfer may be told again
    // A quorate view gives up the members of nodes outside it, also those
    // this node never knew of: their numbers wait for the takeover here too.
    if (tally.in.quorate)
        for (const Transfer &t : tally.in.senders)
            for (const MemberRecord &r : t.members)
                if (r.primary && !tally.in.up.count(r.member.holder.node))
                    told_.Reserve(r.group, r.member.number, told_.TakeoverAt(now, r.member.holder.node));
    // A reservation is kept as long as the longest of those sent.
    for (const Reserved &r : transfer_->reserved)
        told_.Reserve(r.group, r.number, now + r.remainingMs);
    // The views the senders came from may have lost nodes this one never had.
    told_.HoldUntil(transfer_->holdUntil);
    NoteLeftOut(tally, *transfer_);
    const TransferId id = transfer_->id;
    transfer_.reset();
    Arm(TimerKind::kTransfer, -1, out);
    if (tally.meSilent && !tally.meKnown)
        LeaveSelfOut(id, out);
    else
        Adopt(tally, decision, now, out);
}

// Who sent and who is silent, known or not, with the senders' states moved
// out of the transfer.
View::Tally View::Count(const Decision *decision)
{
    Tally tally;
    RebuildInput &in = tally.in;
    const std::optional<RingId> latest = transfer_->LatestEpoch();
    // The quorum the state goes on with: as the lowest sender of the latest
    // state has it, the same on every node. A daemon that has just started
    // knows only its own votequorum's, which a change not yet agreed on may
    // precede.
    tally.agreedQuorate = agreedQuorate_;
    for (const auto &[node, t] : transfer_->done)
        if (!latest || (t.hasState && t.epoch == *latest)) {
            tally.agreedQuorate = t.quorate;
            break;
        }
    for (const auto &[node, pid] : group_) {
        auto d = transfer_->done.find(node);
        if (d != transfer_->done.end()) {
            if (node == settings_.me)
                tally.trusted = !latest || (d->second.hasState && d->second.epoch == *latest);
            in.senders.push_back(std::move(d->second));
            continue;
        }
        bool known = false;
        if (decision != nullptr)
            for (const SilentDaemon &s : decision->silent)
                if (s.node == node && s.pid == pid)
                    known = s.known;
        if (node == settings_.me) {
            tally.meSilent = true;
            tally.meKnown = known;
        }
        if (known)
            in.silent.insert(node);
        else
            tally.unknown.insert({node, pid});
    }
    if (decision != nullptr)
        for (const MemberRecord &r : decision->members)
            if (in.silent.count(r.member.holder.node))
                in.silentMembers.push_back(r);
    in.up = Nodes();
    in.quorate = tally.agreedQuorate && tally.unknown.empty();
    in.ring = ring_;
    return tally;
}

// Settle, left out: the view does not know this node's state, so it could
// not keep its members. They stay as they are, and this daemon asks for a
// transfer with them; what the others apply meanwhile comes with it, in
// their state.
void View::LeaveSelfOut(const TransferId &id, ViewOutput &out)
{
    service_ = Service::kLeftOut;
    // The others go on without quorum until this node's state is known
    // again, and decide its operations so: here the same.
    state_.quorate = false;
    std::deque<std::pair<Daemon, Message>> deferred;
    deferred.swap(deferred_);
    for (const auto &[from, op] : deferred)
        ApplyWhileLeftOut(from, op.op, out);
    AskForTransfer(out);
    out.Log(LogLine::kWarning, "corosync: the state transfer (" + TransferText(id) +
                                   ") went on without this daemon; asking for another");
}

// Settle: the state rebuilt from the senders' and what the decider knew.
void View::Adopt(const Tally &tally, const Decision *decision, int64_t now, ViewOutput &out)
{
    if (!tally.unknown.empty()) {
        std::set<uint32_t> nodes;
        for (const Daemon &d : tally.unknown)
            nodes.insert(d.node);
        out.Log(LogLine::kWarning, "corosync: the daemons of nodes " + NodeList(nodes) +
                                       " did not send their state, and no one knows it: the "
                                       "view changes nothing until they do");
    }
    out.effects.Append(Rebuild(state_, tally.in));
    // Each daemon's state now shows its operations up to what it sent with
    // it, or, for one left out, up to what the decider's showed.
    appliedSeq_.clear();
    for (const Transfer &t : tally.in.senders)
        appliedSeq_[{t.node, group_[t.node]}] = t.appliedSeq;
    if (decision != nullptr)
        for (const SilentDaemon &sd : decision->silent)
            if (sd.known && InView({sd.node, sd.pid}))
                appliedSeq_[{sd.node, sd.pid}] = sd.appliedSeq;
    unknown_ = tally.unknown;
    synced_.clear();
    for (const auto &[node, pid] : group_)
        if (!tally.unknown.count({node, pid}))
            synced_.insert({node, pid});
    service_ = Service::kServing;
    hasState_ = true;
    if (tally.in.quorate)
        QuorateTransfer(tally.trusted, now, out);
    if (tally.meSilent)
        AskForTransfer(out);
    out.Log(LogLine::kInfo, "corosync: the state of the view: " + std::to_string(state_.groups.size()) +
                                " groups, " + (state_.quorate ? "quorate" : "without quorum") +
                                ", epoch " + RingText(state_.epoch));
    ApplyDeferred(out);
    told_.Missed(out.effects.events);
}

// Asks at once if it may, else once it may (Finish asks again after every
// event): no transfer runs, and it is not waiting out the bound.
void View::AskForTransfer(ViewOutput &out)
{
    wantRejoin_ = true;
    if (transfer_ || !RejoinRefusal({settings_.me, settings_.pid}).empty())
        return;
    wantRejoin_ = false;
    Message m;
    m.kind = MsgKind::kRejoin;
    m.node = settings_.me;
    m.serial = ++rejoinSerial_;
    out.sends.push_back(std::move(m));
}

void View::HandleRejoin(Daemon from, const Message &m, int64_t now, ViewOutput &out)
{
    if (transfer_) {
        out.Log(LogLine::kDebug, "corosync: " + Who(from) + " asks for a state transfer; the one under way takes its state");
        return;
    }
    if (const std::string why = RejoinRefusal(from); !why.empty()) {
        out.Log(LogLine::kWarning, "corosync: " + Who(from) + " asks for a state transfer; refused: " + why,
                kLimitDishonest);
        return;
    }
    out.Log(LogLine::kInfo, "corosync: " + Who(from) + " asks for a state transfer");
    BeginTransfer({ring_, from.node, from.pid, m.serial}, now, out);
    transfer_->asker = from;
}

std::string View::RejoinRefusal(Daemon d) const
{
    if (!leftOut_.count(d))
        return "the last state transfer did not leave it out";
    if (rejoinWait_ && rejoinWait_->first == d && rejoinWait_->second > 0)
        return "it was silent in the transfer it asked for, and asks again within the transfer's bound";
    return {};
}

// Settle: who this transfer left out, and whether its asker waits the bound.
void View::NoteLeftOut(const Tally &tally, const TransferRun &run)
{
    leftOut_ = tally.unknown;
    for (uint32_t node : tally.in.silent)
        leftOut_.insert({node, group_[node]});
    rejoinWait_.reset();
    wantRejoin_ = false;
    if (run.asker && leftOut_.count(*run.asker)) {
        const uint32_t period = std::max<uint32_t>(settings_.proof.periodMs, 1);
        rejoinWait_ = {*run.asker, (settings_.transferMs + period - 1) / period};
    }
}

// The bound's time in agreed order: the heartbeats of the lowest daemon of
// the view other than the one that waits.
void View::CountHeartbeat(Daemon from)
{
    if (!rejoinWait_ || rejoinWait_->second == 0)
        return;
    for (const auto &[node, pid] : group_) {
        const Daemon d{node, pid};
        if (d == rejoinWait_->first)
            continue;
        if (d == from)
            rejoinWait_->second--;
        return;
    }
}

// Left out, this daemon keeps its members as the others keep them: its own
// operations applied where the order puts them, as the others apply them
// (without quorum, so no join is granted); the others' come with their
// state in the transfer this daemon asked for, which every operation
// delivered before it is part of.
void View::ApplyWhileLeftOut(Daemon from, const Operation &op, ViewOutput &out)
{
    if (Me(from) && hasState_)
        ApplyOp(from, op, out);
}

// ---- The engine's health: one function per event ------------------------------------

ViewOutput View::OnVotes(const VotesInfo &votes, int64_t now)
{
    ViewOutput out;
    votes_ = votes;
    lastAnswer_ = now;
    ArmStall(now, out);
    if (probe_ == Probe::kSilent) {
        probe_ = Probe::kStale;
        out.Log(LogLine::kInfo, "corosync answers again");
        if (intake_ == Intake::kTakes)
            SendEcho(out);
    }
    return Finish(std::move(out), now);
}

// The stall timer: no answer for the bound, counted from this daemon's own return.
void View::OnStall(int64_t now, ViewOutput &out)
{
    if (now - std::max(lastAnswer_, awakeSince_) < settings_.stallMs) {
        ArmStall(now, out);
        return;
    }
    if (probe_ == Probe::kSilent)
        return;
    probe_ = Probe::kSilent;
    heardEcho_ = 0;
    Arm(TimerKind::kConfirm, -1, out);
    out.Log(LogLine::kWarning, "corosync has not answered for " + std::to_string(settings_.stallMs) +
                                   " ms: this node's members stand down");
}

ViewOutput View::OnEngineStuck(bool stuck, int64_t now)
{
    ViewOutput out;
    const Intake intake = stuck ? Intake::kTakesNothing : Intake::kTakes;
    if (intake == intake_)
        return Finish(std::move(out), now);
    intake_ = intake;
    if (stuck) {
        out.Log(LogLine::kWarning, "corosync takes none of this node's messages for " +
                                       std::to_string(settings_.transferMs) +
                                       " ms: this node's members stand down");
    } else {
        out.Log(LogLine::kInfo, "corosync takes this node's messages again");
        if (probe_ != Probe::kSilent)
            SendEcho(out);
    }
    return Finish(std::move(out), now);
}

ViewOutput View::OnEngineRefuses(bool refusing, int64_t now)
{
    if (refusing != refusal_.has_value())
        refusal_ = refusing ? std::optional<Refusal>(Refusal{now, false}) : std::nullopt;
    return Finish(ViewOutput(), now);
}

// While it waits for the engine the stall timer wakes this daemon every
// quarter of the bound, and the engine's answers come more often: a gap of
// half the bound is time the daemon itself did not run (stopped, its machine
// paused), no news of the engine, whose silence counts from its return.
void View::NoteRunning(int64_t now, ViewOutput &out)
{
    if (lastEvent_ >= 0 && now - lastEvent_ > settings_.stallMs / 2) {
        awakeSince_ = now;
        if (hasState_ && gap_ == Gap::kNone) {
            gap_ = Gap::kUnproven;
            heardEcho_ = 0;
            if (Responds())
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

void View::HandleEcho(Daemon from, const Message &m, int64_t now, ViewOutput &out)
{
    if (Me(from) && m.nonce == echo_) {
        echo_ = 0;
        if (!Responds())
            return;
        if (Unconfirmed()) {
            // Another daemon's word that it heard the echo proves the ring;
            // else a ring change would come within detection.
            heardEcho_ = m.nonce;
            Arm(TimerKind::kConfirm, now + 2 * int64_t{settings_.detectionMs}, out);
        } else if (stance_ == Stance::kGraceEngine) {
            RingHolds("it took no messages for a while", now, out);  // it answered all along
        }
    } else if (!Me(from)) {
        Message ack;
        ack.kind = MsgKind::kEchoAck;
        ack.node = settings_.me;
        ack.echoNode = from.node;
        ack.echoPid = from.pid;
        ack.nonce = m.nonce;
        out.sends.push_back(std::move(ack));
    }
}

void View::HandleEchoAck(Daemon from, const Message &m, int64_t now, ViewOutput &out)
{
    if (m.echoNode == settings_.me && m.echoPid == settings_.pid && m.nonce == heardEcho_ && !Me(from) &&
        Unconfirmed() && Responds())
        RingHolds(Who(from) + " heard this node's echo", now, out);
}

// The ring this daemon knew before a silence or its own gap is still the engine's.
void View::RingHolds(const std::string &why, int64_t now, ViewOutput &out)
{
    const bool wasStale = probe_ == Probe::kStale;
    if (wasStale)
        probe_ = Probe::kAnswering;
    heardEcho_ = 0;
    Arm(TimerKind::kConfirm, -1, out);
    if (gap_ == Gap::kUnproven) {
        gap_ = Gap::kNone;
        if (!InTransfer())
            told_.Missed(out.effects.events);
    }
    if (EngineNews(now, out))
        out.Log(LogLine::kInfo, "corosync delivers again in the same view (" + why + "): nothing aborted");
    else if (wasStale)
        out.Log(LogLine::kInfo, "corosync delivers again in the same view (" + why + ")");
}

void View::SendEcho(ViewOutput &out)
{
    Message m;
    m.kind = MsgKind::kEcho;
    m.node = settings_.me;
    m.nonce = echo_ = ++echoSerial_;
    out.sends.push_back(std::move(m));
}

// ---- The proof ---------------------------------------------------------------------------

ViewOutput View::OnOwnDelivered(int64_t sentAt, RingId sentRing, int64_t now)
{
    ViewOutput out;
    // Back in the ring it went out in, which is still the engine's: the
    // engine delivered in it after SENTAT. (Held past the deadline, it
    // proves nothing: the ring may be gone, as the end of the step finds.)
    if (ringKnown_ && sentRing == ring_ && toldRing_ == ring_ && sentAt > proofAt_) {
        proofAt_ = sentAt;
        if (service_ != Service::kStarting)
            Arm(TimerKind::kDeadline, proofAt_ + settings_.proof.deadlineMs, out);
        // Back in the very view it went without: the ring held, and no one
        // can have left this node out.
        if (Delivers(now) && EngineNews(now, out))
            out.Log(LogLine::kInfo, "corosync delivers this daemon's messages again in the same view: nothing aborted");
    }
    return Finish(std::move(out), now);
}

bool View::Fresh(int64_t now) const
{
    return now - proofAt_ < int64_t{settings_.proof.deadlineMs};
}

void View::SendHeartbeat(int64_t now, ViewOutput &out)
{
    Message m;
    m.kind = MsgKind::kHeartbeat;
    m.node = settings_.me;
    out.sends.push_back(std::move(m));
    Arm(TimerKind::kHeartbeat, now + settings_.proof.periodMs, out);
}

// Why the engine's silence cannot yet mean that the others went on: it
// syncs a ring that has the votes for quorum; empty when it does not.
std::string View::QuorateSync(int64_t now) const
{
    // Votequorum counts a sync's ring from its start: only a word since then is of it.
    if (!refusal_ || now >= refusal_->since + settings_.syncMs || probe_ == Probe::kSilent || !votes_ ||
        lastAnswer_ < refusal_->since || votes_->quorum == 0 || votes_->votes < votes_->quorum)
        return {};
    return "corosync syncs a ring with the votes for quorum (votes " + std::to_string(votes_->votes) +
           ", quorum " + std::to_string(votes_->quorum) + ")";
}

// ---- The stance: its transitions, as the table in view.h has them ------------------------

void View::StanceAtStepEnd(int64_t now, ViewOutput &out)
{
    // Weighed before the step's changes reach the members' events: none of
    // them moves it.
    const bool may = MayBeActive(now);
    told_.TakeChanges(out.effects, now, {stance_ == Stance::kActive && may, InTransfer(), gap_ == Gap::kUnproven});
    switch (stance_) {
    case Stance::kActive:
        if (!may)
            Suspend(now, out);
        break;
    case Stance::kSuspended:
    case Stance::kAwaitPair:
    case Stance::kAwaitQuorum:
        if (MayResume(now))
            Resume(now, out);
        else
            Weigh(now, out);
        break;
    case Stance::kAborted:
        if (MayResume(now))
            Resume(now, out);
        break;
    case Stance::kGraceOutside:
    case Stance::kGraceEngine:
        break;  // only their own events end them
    }
    const int64_t next = told_.Route(out.effects.events, now, gap_ == Gap::kUnproven);
    if (next != timerAt_[static_cast<int>(TimerKind::kMaps)])
        Arm(TimerKind::kMaps, next, out);
}

void View::Suspend(int64_t now, ViewOutput &out)
{
    SetStance(Stance::kSuspended, now, out);
    told_.Suspend(out.effects.events, now);
    Weigh(now, out);
}

// What suspended members wait for, each said as they begin to wait for it.
void View::Weigh(int64_t now, ViewOutput &out)
{
    if (!StateKnown() || InGrace() || stance_ == Stance::kAborted)
        return;
    const std::string votes = votes_ ? " (votes " + std::to_string(OurVotes()) + " of " +
                                           std::to_string(votes_->expected) + ", quorum " +
                                           std::to_string(votes_->quorum) + ")"
                                     : "";
    std::string why;
    if (!Delivers(now)) {
        SetStance(Stance::kGraceEngine, now, out);
        why = !Responds()                  ? "corosync does not answer"
              : probe_ == Probe::kStale    ? "corosync was silent"
                                           : "corosync delivered none of this daemon's messages for " +
                                              std::to_string(now - std::max(proofAt_, int64_t{0})) + " ms";
        why += ", and the others may go on without this node";
    } else if (QuorateOnEveryCount()) {
        // With no sign against quorum only the transfer or the proof keeps them.
        const std::string doubt = DoubtWhy();
        const Stance next = doubt.empty() ? Stance::kSuspended : Stance::kAwaitPair;
        if (next == Stance::kAwaitPair && stance_ != next)
            out.Log(LogLine::kWarning, "corosync: " + doubt + ": this node's members stand down until it is known");
        SetStance(next, now, out);
        return;
    } else if (!OutsideWhy().empty()) {
        SetStance(Stance::kGraceOutside, now, out);
        why = "no quorum" + votes + ", and " + OutsideWhy();
    } else {
        if (stance_ != Stance::kAwaitQuorum)
            out.Log(LogLine::kWarning, "corosync: no quorum" + votes +
                                           ", and no other side can have it: members stay suspended until quorum returns");
        SetStance(Stance::kAwaitQuorum, now, out);
        return;
    }
    out.Log(LogLine::kWarning, "corosync: " + why + ": this node's members are aborted in " +
                                   std::to_string(timerAt_[static_cast<int>(TimerKind::kAbort)] - now) + " ms");
}

void View::Resume(int64_t now, ViewOutput &out)
{
    SetStance(Stance::kActive, now, out);
    const size_t told = told_.Resume(out.effects.events);
    if (told > 0)
        out.Log(LogLine::kInfo, "corosync: this node's " + std::to_string(told) + " members resume");
}

// The engine delivers after all: a grace it caused is called off, to be
// weighed again at the step's end. Whether there was one.
bool View::EngineNews(int64_t now, ViewOutput &out, bool anyView)
{
    if (stance_ != Stance::kGraceEngine || (!anyView && ring_ != silentIn_))
        return false;
    SetStance(Stance::kSuspended, now, out);
    return true;
}

// A quorate view that kept this node's members (its epoch the latest) or
// aborted them: either way no abort is left to wait for.
void View::QuorateTransfer(bool trusted, int64_t now, ViewOutput &out)
{
    if (!InGrace())
        return;
    SetStance(Stance::kSuspended, now, out);
    if (trusted)
        out.Log(LogLine::kInfo, "corosync: the view keeps this node's state: nothing aborted");
}

void View::GraceOver(int64_t now, ViewOutput &out)
{
    if (!InGrace())
        return;  // called off meanwhile
    const std::string sync = stance_ == Stance::kGraceEngine ? QuorateSync(now) : "";
    if (!sync.empty()) {
        // No other side can be quorate while it lasts: wait and look again.
        if (!refusal_->waitTold)
            out.Log(LogLine::kWarning, "corosync: " + sync + ": this node's members wait for its end, "
                                       "aborted only if it lasts beyond " + std::to_string(settings_.syncMs) + " ms");
        refusal_->waitTold = true;
        Arm(TimerKind::kAbort, std::min(refusal_->since + settings_.syncMs, now + settings_.proof.periodMs), out);
        return;
    }
    Abort(now, out);
}

void View::Abort(int64_t now, ViewOutput &out)
{
    SetStance(Stance::kAborted, now, out);
    Operation op;
    op.kind = OpKind::kAbort;
    op.node = settings_.me;
    op.holder.node = settings_.me;
    op.tokens = told_.Abort();
    out.Log(LogLine::kWarning, "corosync: the grace time is over without quorum: " +
                                   std::to_string(op.tokens.size()) + " of this node's members aborted");
    if (op.tokens.empty())
        return;
    Message m;
    m.kind = MsgKind::kOp;
    m.node = settings_.me;
    m.op = std::move(op);
    out.sends.push_back(std::move(m));
}

// The abort timer follows the stance: armed a grace from now as one begins,
// disarmed as it ends.
void View::SetStance(Stance next, int64_t now, ViewOutput &out)
{
    const bool was = InGrace();
    if (next == Stance::kGraceEngine && stance_ != next)
        silentIn_ = ring_;
    stance_ = next;
    if (InGrace() && !was)
        Arm(TimerKind::kAbort, now + settings_.graceMs, out);
    else if (!InGrace() && was)
        Arm(TimerKind::kAbort, -1, out);
}

bool View::MayBeActive(int64_t now) const
{
    return StateKnown() && Delivers(now) && QuorateOnEveryCount() && DoubtWhy().empty();
}

// The kMaps timer: held maps that came due.
FeedRule View::Feed(int64_t now) const
{
    if ((stance_ == Stance::kActive && MayBeActive(now) && gap_ == Gap::kNone && !abortedAlive_) ||
        !membersAlive_)
        return {true, ""};
    const std::string why = abortedAlive_                ? "a process told ABORT still runs"
                            : !Responds()                ? "corosync does not answer"
                            : !StateKnown()              ? "this node waits for the cluster's state"
                            : !Fresh(now)                ? "corosync delivered none of this daemon's messages lately"
                            : gap_ == Gap::kUnproven     ? "after this daemon did not run, the ring is not known to hold"
                            : !QuorateOnEveryCount()     ? "this node is not quorate"
                            : stance_ == Stance::kActive ? DoubtWhy()
                                                         : "this node's members are suspended";
    return {false, why};
}

void View::Release(int64_t now, ViewOutput &out)
{
    const int64_t next = told_.Release(out.effects.events, now, gap_ == Gap::kUnproven);
    if (next != timerAt_[static_cast<int>(TimerKind::kMaps)])
        Arm(TimerKind::kMaps, next, out);
}

// ---- The signs of lost quorum --------------------------------------------------------------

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

// The signs, each enough to stand down on: a report "not quorate" for any
// ring, votequorum's own word to the probe, a ring told (or nodes gone
// before their ring) without the votes for quorum, a transfer that shows a
// later epoch than this node's.
std::string View::DoubtWhy() const
{
    if (!lastReportQuorate_)
        return "votequorum reports no quorum";
    if (votes_ && !votes_->quorate)
        return "votequorum answers that this partition has no quorum";
    // (A tie-breaker may make a partition with fewer quorate.)
    if (votes_ && votes_->quorum > 0 && votes_->votes < votes_->quorum && !settings_.rules.autoTieBreaker &&
        !settings_.rules.twoNode)
        return "votequorum counts " + std::to_string(votes_->votes) + " votes here, fewer than quorum (" +
               std::to_string(votes_->quorum) + ")";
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

// The votes of NODES may not make quorum, before votequorum's report: a
// quorum device's taken as it was, an exact half winning if it holds the
// tie-breaker node.
bool View::MayLackQuorum(const std::vector<uint32_t> &nodes) const
{
    if (!votes_ || votes_->quorum == 0)
        return true;
    uint32_t sum = votes_->device && votes_->device->voting ? votes_->device->votes : 0;
    for (uint32_t n : nodes)
        if (n < settings_.votes.size())
            sum += settings_.votes[n];
    const QuorumRules &r = settings_.rules;
    if (r.autoTieBreaker && r.tieBreaker && 2 * sum == votes_->expected &&
        std::find(nodes.begin(), nodes.end(), *r.tieBreaker) != nodes.end())
        return false;
    return sum < votes_->quorum;
}

// The votes of NODES cannot make quorum as this node's votequorum counts
// them: with all a quorum device may add, and no rule that lowers the
// quorum or lets a half win. Unsure (a device configured that votequorum
// does not show here), they can.
bool View::CannotBeQuorate(const std::vector<uint32_t> &nodes) const
{
    const QuorumRules &r = settings_.rules;
    if (!votes_ || votes_->quorum == 0 || r.expectedShrinks || r.twoNode || r.masterWins ||
        (settings_.deviceHoldMs > 0 && !votes_->device))
        return false;
    uint32_t sum = votes_->device ? votes_->device->votes : 0;
    for (uint32_t n : nodes)
        if (n < settings_.votes.size())
            sum += settings_.votes[n];
    if (r.autoTieBreaker && 2 * sum >= votes_->expected)
        return false;
    return sum < votes_->quorum;
}

// ---- Helpers ------------------------------------------------------------------------------

void View::Arm(TimerKind kind, int64_t at, ViewOutput &out)
{
    timerAt_[static_cast<int>(kind)] = at;
    out.timers.push_back({kind, at});
}

std::set<uint32_t> View::Nodes() const
{
    std::set<uint32_t> nodes;
    for (const auto &[node, pid] : group_)
        nodes.insert(node);
    return nodes;
}

FenceValues View::OwnValues() const
{
    return {settings_.watchdogTimeoutMs > 0, settings_.watchdogTimeoutMs, settings_.safetyMarginMs,
            settings_.graceMs, settings_.proof.deadlineMs};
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
    s.membersActive = stance_ == Stance::kActive;
    s.viewQuorate = ringQuorate_;
    s.engineAnswering = Responds();
    s.lastAnswerMs = lastAnswer_;
    s.lastProofMs = proofAt_ >= 0 ? proofAt_ : -1;
    s.transfer = InTransfer();
    s.votes = votes_;
    s.daemons = group_;
    s.takeoverMs = TakeoverDelayMs(OwnValues(), settings_.detectionMs, settings_.deviceHoldMs);
    return s;
}

std::string View::Check() const
{
    std::string fault = CheckState(state_);
    if (!fault.empty())
        return fault;
    switch (service_) {
    case Service::kStarting:
        if (transfer_ || hasState_)
            return "starting with a transfer or a state";
        break;
    case Service::kTransfer:
        if (!transfer_)
            return "in a transfer without one";
        break;
    case Service::kLeftOut:
        if (transfer_ || state_.quorate || !deferred_.empty())
            return "left out with a transfer, a quorate state or operations waiting";
        break;
    case Service::kServing:
        if (transfer_ || !hasState_)
            return "serving with a transfer under way";
        if (state_.up != Nodes())
            return "the state's nodes up are not the view's";
        break;
    }
    if (service_ != Service::kStarting && !InView({settings_.me, settings_.pid}))
        return "this daemon is not in its own view";
    for (const Daemon &d : synced_)
        if (!InView(d))
            return Who(d) + " is synced but not in the view";
    for (const Daemon &d : unknown_)
        if (!InView(d))
            return Who(d) + " is unknown but not in the view";
    for (const Daemon &d : leftOut_)
        if (!InView(d))
            return Who(d) + " is left out but not in the view";
    if (InGrace() != (timerAt_[static_cast<int>(TimerKind::kAbort)] >= 0))
        return "the abort is armed outside a grace, or a grace without it";
    if (stance_ == Stance::kActive && !(hasState_ && Responds() && ringQuorate_ && state_.quorate))
        return "members active without quorum or engine";
    if (stance_ == Stance::kActive && !Fresh(lastEvent_))
        return "members active without fresh proof that the engine delivers";
    if (stance_ == Stance::kActive && !DoubtWhy().empty())
        return "members active on a sign that quorum is gone: " + DoubtWhy();
    if (!deferred_.empty() && service_ != Service::kTransfer)
        return "operations wait with no transfer";
    return {};
}
