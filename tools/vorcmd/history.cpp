/*
 * Keeps the daemon's events in a bounded queue where seq_ equals dropped_ plus the entries held,
 * because Add and Pass each advance both sides together.
 */
#include "tools/vorcmd/history.h"

#include <utility>

#include "tools/common/clock.h"

const char *HistoryKindName(HistoryKind kind)
{
    switch (kind) {
    case HistoryKind::kJoin: return "join";
    case HistoryKind::kLeave: return "leave";
    case HistoryKind::kDeath: return "death";
    case HistoryKind::kAbort: return "abort";
    case HistoryKind::kSuspend: return "suspend";
    case HistoryKind::kResume: return "resume";
    case HistoryKind::kRing: return "ring";
    case HistoryKind::kNode: return "node";
    case HistoryKind::kQuorum: return "quorum";
    case HistoryKind::kDevice: return "device";
    case HistoryKind::kTransfer: return "transfer";
    case HistoryKind::kFence: return "fence";
    }
    return "?";
}

void History::Pass()
{
    ++seq_;
    dropped_++;
}

void History::Add(HistoryEntry entry)
{
    // Zero means unset; a time the caller set is kept.
    if (entry.wallMs == 0)
        entry.wallMs = WallMs();
    entry.seq = ++seq_;
    // With 2000 entries held, the next Add pops the oldest first, so the size never passes kSize.
    if (entries_.size() == kSize) {
        entries_.pop_front();
        dropped_++;
    }
    entries_.push_back(std::move(entry));
}
