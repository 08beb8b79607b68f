// Fencing on this node, for the cluster's sake: a member told ABORT (or
// that its daemon decided to abort) and still alive WatchdogSafetyMargin
// later is killed through its pidfd, so that its number is free when the
// others take it over; what a successor daemon needs to do the same for
// this daemon's members is kept in the run directory; and the watchdog
// device, when there is one, is fed by one rule (MayFeed).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/vorcmd/watchdog.h"

struct Cluster;
struct Process;

// A descriptor, closed with its owner.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    OwnedFd &operator=(OwnedFd &&o) noexcept;
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    ~OwnedFd();
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// The processes told ABORT, until each has ended.
class Fence {
public:
    struct Kill {
        pid_t pid = 0;
        std::string members;  // "group G member N", comma-separated
        std::string group;    // the first membership's, for the history
        uint32_t member = 0;
        int64_t lateMs = 0;   // since its ABORT
    };
    // PIDFD is the process's (it is duplicated): it is killed at NOW +
    // MARGINMS unless it has ended. A process told ABORT twice keeps its
    // first time.
    void Doom(pid_t pid, uint64_t serial, int pidfd, const std::string &group, uint32_t member, int64_t now,
              uint32_t marginMs);
    // Forgets the processes that have ended and kills those due, telling
    // KILLED; true when it forgot any.
    bool Step(int64_t now, const std::function<void(const Kill &)> &killed);
    // When Step must run next; -1: nothing waits.
    int64_t NextAt() const;
    // As of the last Step.
    bool Empty() const { return entries_.empty(); }
    size_t Waiting() const { return entries_.size(); }
    uint64_t Kills() const { return kills_; }
    std::vector<pid_t> Pids() const;

    // While a killed process has not been reaped yet, how often Step looks.
    static constexpr int64_t kLookMs = 20;

private:
    struct Entry {
        pid_t pid = 0;
        uint64_t serial = 0;
        OwnedFd pidfd;
        std::string group;
        uint32_t member = 0;
        std::string members;
        int64_t abortedAt = 0;
        int64_t killAt = 0;
        bool killed = false;
    };
    std::vector<Entry> entries_;
    uint64_t kills_ = 0;
};

// True once the process behind PIDFD has ended.
bool ProcessGone(int pidfd);

// What a daemon without a watchdog says once at start and in its status.
constexpr const char *kUnprotected =
    "no watchdog: the members of a node that freezes, or whose daemon stops or freezes, are unprotected: they "
    "may run on while the others take their numbers over";

// The cluster's fencing on this node.
struct Fencing {
    bool on = false;  // the corosync backend: members can be aborted
    uint32_t safetyMarginMs = 0;
    uint32_t syncMs = 0;  // the view's: how long a quorate sync may hold an abort back
    Fence fence;
    std::unique_ptr<Watchdog> watchdog;  // --watchdog; null: none
    // The members' processes the run directory's record lists, with the
    // start times read while each was known alive.
    std::string recordPath;  // empty: no record kept
    std::map<pid_t, std::pair<uint64_t, uint64_t>> startTimes;  // pid -> (serial, start time)
    std::vector<std::pair<pid_t, uint64_t>> recorded;            // as last written
    bool recordStale = true;  // this node's members changed since it was written
};

// Whether the watchdog may be fed now: the backend decides (the corosync
// one's view: View::Feed), told whether a process of this node's members
// can still run (a pidfd that has not reported its end).
FeedRule MayFeed(const Cluster &cluster);

// This node's memberships changed: the record is written again.
inline void MembersChanged(Fencing &f)
{
    f.recordStale = true;
}

// An aborted membership of this node's process P.
void DoomMember(Cluster &cluster, const Process &p, const std::string &group, uint32_t member);

// After each batch of events and when NextFencingAt comes: kills the members
// due, keeps the run directory's record, and feeds the watchdog if it may.
void StepFencing(Cluster &cluster, int64_t now);
int64_t NextFencingAt(const Cluster &cluster);

// A clean stop: this node's members are told ABORT, those still alive at
// the safety margin are killed, and only once all have ended is the
// watchdog disarmed and the record removed. It waits (the daemon serves
// nothing any more).
void StopFencing(Cluster &cluster);

// vorcmctl evict: the member of GROUP that NUMBER names (a primary, else a
// secondary) is killed through its pidfd if CALLER is root or its own user;
// its number is freed once its end is seen, as any member's. The answer's
// JSON text. A member of another node is refused for now: the caller's
// credentials would travel to its daemon in a daemons' message, and one of
// a lost node may go only once the takeover bound has passed.
std::string EvictMember(Cluster &cluster, uid_t caller, const std::string &group, uint32_t number);

// The record's path in the run directory.
std::string MemberRecordPath(const std::string &runDirectory);

// At start, before the watchdog is armed or anything served: the members of
// an earlier daemon that the record lists and that still run are killed,
// and this waits until they have ended. False: the record cannot be trusted
// or read (logged).
bool EndPredecessorMembers(const std::string &recordPath);
