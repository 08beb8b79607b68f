/*
 * Carries what the view returns to the engine and the hooks, and brings the engine's deliveries
 * back to the view. Execute hands out logs and effects, sets timers, queues messages and ends in
 * Drain, which multicasts from the head of the queue, so messages leave in the order they were
 * queued. Deliver pairs this daemon's own deliveries with the remembered sends. Drain calls
 * Execute again when the engine's state changes, so the flags must be set before the view is told.
 */
#include "tools/vorcmd/driver.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

// A multicast the engine refused is tried again this much later.
constexpr int64_t kRetryMs = 2;
// The messages remembered until they come back; beyond, the rest go unchecked.
constexpr size_t kMaxUnechoed = 65536;

}  // namespace

Driver::Driver(State &state, const ViewSettings &settings, Engine &engine, uint32_t stuckMs, DriverHooks hooks)
    : view_(state, settings), engine_(engine), me_(settings.me), stuckMs_(stuckMs), hooks_(std::move(hooks))
{
}

void Driver::Execute(ViewOutput out)
{
    for (const LogLine &line : out.logs)
        hooks_.log(line);
    if (batching_)
        batch_.Append(std::move(out.effects));
    else
        hooks_.carry(out.effects);
    if (hooks_.stepped)
        hooks_.stepped();
    for (const TimerSet &t : out.timers)
        hooks_.timer(t.kind, t.at);
    for (Message &m : out.sends) {
        if (m.kind == MsgKind::kSync || m.kind == MsgKind::kLeaveOut) {
            for (Bytes &part : EncodeParts(m, m.members))
                Enqueue(std::move(part), 0);
        } else {
            // Numbered from the counter Submit uses, so the view's operations and the submitted
            // ones share one sequence.
            if (m.kind == MsgKind::kOp)
                m.op.seq = ++opSeq_;
            Enqueue(Encode(m), 0, m.kind == MsgKind::kHeartbeat);
        }
    }
    // Set before Drain, whose loop does not run once lost_ is set: what a fatal output queued is
    // not multicast.
    if (out.fatal)
        lost_ = true;
    Drain();
}

bool Driver::Submit(const Operation &op)
{
    if (lost_)
        return false;
    Message m;
    m.kind = MsgKind::kOp;
    m.node = me_;
    m.op = op;
    m.op.seq = ++opSeq_;
    Enqueue(Encode(m), op.request);
    Drain();
    // True means queued, not sent: if the engine stays stuck, the request may still end in
    // hooks_.refuse.
    return !lost_;
}

void Driver::Deliver(Daemon from, bool own, const uint8_t *data, size_t size)
{
    // Taken off before decoding, so that an own message that fails to decode still uses up its
    // send record and the next ones stay paired.
    if (own && !sent_.empty()) {
        const Sent s = sent_.front();
        sent_.pop_front();
        Execute(view_.OnOwnDelivered(s.at, s.ring, engine_.Now()));
    }
    Message m;
    const char *why = "";
    if (!Decode(data, size, &m, &why)) {
        uint16_t version = 0;
        if (WireVersionOf(data, size, &version) && version != kWireVersion) {
            if (hooks_.otherVersion)
                hooks_.otherVersion(from, version);
            return;
        }
        hooks_.log({LogLine::kWarning,
                    "corosync: node " + std::to_string(from.node) + " (pid " + std::to_string(from.pid) +
                        ") sent a message that is " + why + "; ignored",
                    kLimitMalformed});
        return;
    }
    Execute(view_.OnMessage(from, std::move(m), engine_.Now()));
}

void Driver::EndBatch()
{
    batching_ = false;
    Effects batch;
    batch.Append(std::move(batch_));
    batch_ = Effects();
    CollapseBatch(batch.events, me_);
    hooks_.carry(batch);
}

int64_t Driver::StuckAt() const
{
    // The extra 1 matches Drain's strict comparison: with a bound of 500, a message queued at 1000
    // has waited 500 at 1500, which is not yet too long, so this gives 1501.
    return stuck_ || queue_.empty() ? -1 : queue_.front().since + stuckMs_ + 1;
}

void Driver::Enqueue(Bytes bytes, uint64_t request, bool heartbeat)
{
    // A heartbeat proves only by its send time: one waiting is enough.
    if (heartbeat && std::any_of(queue_.begin(), queue_.end(), [](const Outgoing &o) { return o.heartbeat; }))
        return;
    queue_.push_back({std::move(bytes), request, engine_.Now(), heartbeat});
}

// The engine took nothing for the bound: the requests whose operations have
// not gone out are refused (what they reserved given back), the rest waits.
void Driver::Refuse()
{
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->request == 0) {
            ++it;
            continue;
        }
        hooks_.refuse(it->request);
        it = queue_.erase(it);
    }
    Execute(view_.OnEngineStuck(true, engine_.Now()));
}

// The view hears when the engine starts refusing this node's messages and
// when it takes them again.
void Driver::Refusing(bool refusing)
{
    if (refusing_ == refusing)
        return;
    // Changed first: Execute ends in Drain, which can come back here and must find the new state.
    refusing_ = refusing;
    Execute(view_.OnEngineRefuses(refusing, engine_.Now()));
}

void Driver::Drain()
{
    while (!queue_.empty() && !lost_) {
        Outgoing &o = queue_.front();
        const Engine::Send answer = engine_.Multicast(o.bytes);
        if (answer == Engine::Send::kOk) {
            queue_.pop_front();
            if (sent_.size() < kMaxUnechoed)
                sent_.push_back({engine_.Now(), view_.Status().ring});
            Refusing(false);
            continue;
        }
        if (answer == Engine::Send::kFailed) {
            lost_ = true;
            return;
        }
        if (!stuck_ && engine_.Now() - o.since > stuckMs_) {
            stuck_ = true;
            Refuse();
            if (queue_.empty())
                break;
        }
        hooks_.retry(engine_.Now() + kRetryMs);
        Refusing(true);
        return;
    }
    // Stuck ends only with an empty queue, not with the first message taken; Refuse may also have
    // emptied it.
    if (stuck_ && queue_.empty()) {
        stuck_ = false;
        Execute(view_.OnEngineStuck(false, engine_.Now()));
    }
}
