// What the daemon did and why, newest last, for vorcmctl events: joins,
// leaves, deaths, this node's members suspended, resumed and aborted, rings,
// nodes, quorum, the quorum device, state transfers. Bounded: the oldest go
// first, and the count of those gone is kept.
#pragma once

#include <stdint.h>

#include <deque>
#include <optional>
#include <string>

// The kinds, as vorcmctl events names them; kFence: a member's process killed.
enum class HistoryKind : uint8_t {
    kJoin, kLeave, kDeath, kAbort, kSuspend, kResume, kRing, kNode, kQuorum, kDevice, kTransfer,
    kFence,
};
const char *HistoryKindName(HistoryKind kind);

struct HistoryEntry {
    int64_t wallMs = 0;  // the time, milliseconds since the epoch
    uint64_t seq = 0;    // counts every entry ever made, from 1
    HistoryKind kind = HistoryKind::kJoin;
    std::string what;    // what happened, in words
    std::string cause;   // why, where the daemon knows; empty: none said
    std::string group;   // member kinds: the group, the member, its node and process
    std::optional<uint32_t> member, node;
    std::optional<int32_t> pid;
};

class History {
public:
    static constexpr size_t kSize = 2000;
    void Add(HistoryEntry entry);
    // An entry that the next kSize push out: counted as made and gone, not made.
    void Pass();
    const std::deque<HistoryEntry> &Entries() const { return entries_; }
    uint64_t Dropped() const { return dropped_; }

private:
    std::deque<HistoryEntry> entries_;
    uint64_t seq_ = 0;
    uint64_t dropped_ = 0;
};

// What the counters of vorcmctl metrics count, since the daemon started.
struct Counters {
    uint64_t joins = 0;          // memberships granted, primary and secondary
    uint64_t leaves = 0;         // ended by exit or deregistration
    uint64_t deaths = 0;         // ended with their process or node
    uint64_t refusals = 0;       // requests refused
    uint64_t suspends = 0;       // this node's members told SUSPEND
    uint64_t resumes = 0;
    uint64_t aborts = 0;         // this node's members aborted
    uint64_t kills = 0;          // their processes killed, alive past the safety margin
    uint64_t transfers = 0;      // state transfers completed
    uint64_t transferMs = 0;     // their time, in all
    int64_t lastTransferMs = -1; // the last one's; -1: none yet
};
