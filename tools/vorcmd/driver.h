// Between the view and an engine: what the view returns goes out here
// (messages through a queue the engine may refuse for a while, timers,
// effects on this node's members), and what the engine delivers comes in
// (own messages matched with their send, the rest decoded). No engine call
// of its own and no clock: the engine interface multicasts and tells the
// time, so that the daemon drives it with corosync and the tests with their
// simulation, through the same send path.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>

#include "tools/vorcmd/seal.h"
#include "tools/vorcmd/view.h"
#include "tools/vorcmd/wire.h"

class Engine {
public:
    enum class Send : uint8_t {
        kOk,        // taken: it is delivered in the agreed order
        kTryAgain,  // refused for now (a sync runs, or the queue is full)
        kFailed,    // never again: the engine says why (logged)
    };
    virtual ~Engine() = default;
    virtual Send Multicast(const Bytes &bytes) = 0;
    virtual int64_t Now() = 0;  // monotonic milliseconds
};

// What the driver leaves to its caller.
struct DriverHooks {
    std::function<void(const LogLine &)> log;
    // Effects for this node to carry out; within a batch, at its end.
    std::function<void(const Effects &)> carry;
    std::function<void(TimerKind, int64_t at)> timer;  // at -1: disarmed
    // Call Retry() at AT: a refused multicast waits in the queue.
    std::function<void(int64_t at)> retry;
    // A request whose operation the engine did not take: refused.
    std::function<void(uint64_t request)> refuse;
    // After the view handled an event and its output went out.
    std::function<void()> stepped;
    // A message of another version of the daemons' protocol.
    std::function<void(Daemon from, uint16_t version)> otherVersion;
};

class Driver {
public:
    // STUCKMS: how long the engine may refuse before it counts as taking nothing.
    // SEALER seals what goes out and checks what comes in, before it is decoded.
    Driver(State &state, const ViewSettings &settings, Engine &engine, uint32_t stuckMs, Sealer sealer,
           DriverHooks hooks);

    View &view() { return view_; }
    const View &view() const { return view_; }

    // Carries out what the view returned for an event.
    void Execute(ViewOutput out);
    // An operation of this node's, sent in order; false once the engine is lost.
    bool Submit(const Operation &op);
    // A message the engine delivered: OWN when this daemon sent it.
    void Deliver(Daemon from, bool own, const uint8_t *data, size_t size);
    // The retry the driver asked for is due.
    void Retry() { Drain(); }
    // A message of this daemon's that goes out around the driver (the tests'
    // forgeries in its name), sealed in its order as if the driver sent it.
    void SealAsOwn(Bytes *message) { sealer_.Seal(message); }
    // Effects are held from here to EndBatch, which collapses and carries them.
    void BeginBatch() { batching_ = true; }
    void EndBatch();

    // The engine failed, the view ended the daemon, or the caller gave up.
    bool Lost() const { return lost_; }
    void Lose() { lost_ = true; }
    bool Stuck() const { return stuck_; }
    // When the message at the queue's head will have waited past the stuck
    // bound; -1: nothing waits, or the engine already counts as stuck.
    int64_t StuckAt() const;

private:
    struct Outgoing {
        Bytes bytes;
        uint64_t request = 0;
        int64_t since = 0;
        bool heartbeat = false;
        bool sealed = false;  // numbered when first offered, so in the order sent
    };
    // What went out, in order, for when each comes back: when, and in which
    // of the view's rings. The engine delivers a daemon's own messages to it
    // in the order sent.
    struct Sent {
        int64_t at = 0;
        RingId ring;
    };

    void Enqueue(Bytes bytes, uint64_t request, bool heartbeat = false);
    void Drain();
    void Refuse();
    void Refusing(bool refusing);

    View view_;
    Engine &engine_;
    Sealer sealer_;
    uint32_t me_;
    uint32_t stuckMs_;
    DriverHooks hooks_;
    std::deque<Outgoing> queue_;
    std::deque<Sent> sent_;
    uint64_t opSeq_ = 0;  // this daemon's operations, counted as they go out
    bool stuck_ = false;
    bool refusing_ = false;  // the last multicast was refused
    bool lost_ = false;
    bool batching_ = false;
    Effects batch_;
};
