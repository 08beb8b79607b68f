/*
 * Kills the processes of this node's members that outlive their ABORT, and keeps on disk the list
 * a later daemon needs to end them. DoomMember notes a process's start time and gives it to Fence;
 * StepFencing then kills those due, rewrites the record if it is stale and steps the watchdog, and
 * NextFencingAt says when to call it again. EndPredecessorMembers consumes the record at start,
 * StopFencing removes it after the last process has ended, and EvictMember kills on request.
 * Processes are signalled through pidfds, so a reused pid is not hit.
 */
#include "tools/vorcmd/fence.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
extern "C" {  // this C library's header declares no linkage of its own
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tools/common/clock.h"
#include "tools/common/json.h"
#include "tools/vorcmd/cluster.h"
#include "tools/vorcmd/log.h"

namespace {

constexpr const char *kRecordName = "vorcmd.members";
// WriteRecord and ReadRecord share this layout: this line, then "boot " and the boot id, then one
// "PID START" line for each process, such as "4711 98765". Another first line makes ReadRecord
// fail, and the start with it.
constexpr const char *kRecordMagic = "vorcmd members 1";

// Field 22 of /proc/PID/stat: when the process started, in clock ticks since
// boot; with the pid, it names one process of this boot. 0: unknown.
uint64_t StartTime(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return 0;
    // The last bracket ends field 2, so names with spaces or brackets cannot shift the count.
    const size_t close = line.rfind(')');  // the name may hold anything
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // The text after the bracket begins with field 3, so field 22 is the twentieth word read here.
    for (int i = 3; i <= 22 && rest >> field; i++)
        if (i == 22)
            return strtoull(field.c_str(), nullptr, 10);
    return 0;
}

// The kernel makes a new id at each boot, so a record's pids and start times count only while the
// id is the same.
std::string BootId()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

}  // namespace

OwnedFd &OwnedFd::operator=(OwnedFd &&o) noexcept
{
    // Without this test, moving an object onto itself would close its own descriptor.
    if (this != &o) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

OwnedFd::~OwnedFd()
{
    if (fd_ >= 0)
        close(fd_);
}

// A pidfd becomes readable when its process ends, even before it is reaped. The zero timeout makes
// this a look, not a wait; a failing poll counts as not gone.
bool ProcessGone(int pidfd)
{
    struct pollfd p = {pidfd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void Fence::Doom(pid_t pid, uint64_t serial, int pidfd, const std::string &group, uint32_t member, int64_t now,
                 uint32_t marginMs)
{
    const std::string what = "group " + Printable(group.c_str(), group.size()) + " member " + std::to_string(member);
    // One process can hold several memberships but has one entry, under its first deadline. With a
    // margin of 2000, told at 10000 and again at 11000, it is still due at 12000. The serial keeps
    // a new process with a reused pid apart.
    for (Entry &e : entries_) {
        if (e.pid == pid && e.serial == serial) {
            e.members += ", " + what;
            return;
        }
    }
    Entry e;
    // A duplicate, so that the entry can still watch and kill the process after the caller closes
    // its own descriptor.
    e.pidfd = OwnedFd(fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
    if (e.pidfd.get() < 0) {
        LogError("%s (pid %d): cannot keep its process descriptor (%s): it is killed now",
                 what.c_str(), pid, strerror(errno));
        // Without a descriptor of its own, the fence could not come back to this process at the
        // deadline, so it gets no margin and no entry.
        if (pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) == 0)
            kills_++;
        return;
    }
    e.pid = pid;
    e.serial = serial;
    e.group = group;
    e.member = member;
    e.members = what;
    e.abortedAt = now;
    e.killAt = now + marginMs;
    entries_.push_back(std::move(e));
}

bool Fence::Step(int64_t now, const std::function<void(const Kill &)> &killed)
{
    bool forgot = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry &e = *it;
        // Checked before the deadline, so a process that ended by itself is forgotten and not
        // reported as killed.
        if (ProcessGone(e.pidfd.get())) {
            it = entries_.erase(it);
            forgot = true;
            continue;
        }
        if (!e.killed && now >= e.killAt) {
            // The signal is sent once for each entry. The entry then stays until the pidfd shows
            // the end, which keeps Empty() false while the process may still run.
            e.killed = true;
            if (pidfd_send_signal(e.pidfd.get(), SIGKILL, nullptr, 0) == 0) {
                kills_++;
                // Reported only when the signal went out. ESRCH means the process ended just after
                // the check above; a later Step forgets it.
                killed(Kill{e.pid, e.members, e.group, e.member, now - e.abortedAt});
            } else if (errno != ESRCH) {
                LogError("%s (pid %d): told ABORT %lld ms ago and alive: cannot kill it: %s", e.members.c_str(),
                         e.pid, static_cast<long long>(now - e.abortedAt), strerror(errno));
            }
        }
        ++it;
    }
    return forgot;
}

// Gives 0, meaning look again soon, as soon as one entry has been killed, since 0 is below every
// deadline; NextFencingAt turns that into a real time.
int64_t Fence::NextAt() const
{
    int64_t next = -1;
    for (const Entry &e : entries_) {
        // A killed process is looked at until it is gone; the others at their time.
        const int64_t at = e.killed ? 0 : e.killAt;
        next = next < 0 ? at : std::min(next, at);
    }
    return next;
}

std::vector<pid_t> Fence::Pids() const
{
    std::vector<pid_t> pids;
    for (const Entry &e : entries_)
        pids.push_back(e.pid);
    return pids;
}

FeedRule MayFeed(const Cluster &cluster)
{
    std::string runs;
    // One process that still runs is enough; its pid goes into the reason.
    for (const auto &[token, m] : cluster.local)
        if (m.process != nullptr && !ProcessGone(m.process->pidfd)) {
            runs = "member pid " + std::to_string(m.process->pid) + " runs";
            break;
        }
    // The fence is asked as well as cluster.local, since a process told ABORT counts until a Step
    // has seen its end.
    const bool aborted = !cluster.fencing.fence.Empty();
    if (aborted && runs.empty())
        runs = "pid " + std::to_string(cluster.fencing.fence.Pids().front()) + ", told ABORT, has not ended";
    // With no backend to ask, feeding is allowed only while no member process can run.
    if (cluster.backend == nullptr)
        return {runs.empty(), runs};
    FeedRule rule = cluster.backend->MayFeed(!runs.empty(), aborted);
    if (!rule.may)
        rule.why += " and " + runs;
    return rule;
}

void DoomMember(Cluster &cluster, const Process &p, const std::string &group, uint32_t member)
{
    Fencing &f = cluster.fencing;
    if (!f.on || p.ended)
        return;
    // Its start time for the record, read now that it is certainly alive.
    if (auto it = f.startTimes.find(p.pid); it == f.startTimes.end() || it->second.first != p.serial)
        if (const uint64_t start = StartTime(p.pid); start != 0 && !ProcessGone(p.pidfd))
            f.startTimes[p.pid] = {p.serial, start};
    // Comes after the start time is stored: for processes told ABORT, Listed takes the time from
    // startTimes alone and leaves out those without one.
    f.fence.Doom(p.pid, p.serial, p.pidfd, group, member, MonotonicMs(), f.safetyMarginMs);
    // Only marks the record stale; the next StepFencing writes it.
    MembersChanged(f);
}

namespace {

// The processes of this node's members, held or told ABORT, with their start
// times (read while the pidfd shows each alive, so that a pid taken again
// later never matches).
std::vector<std::pair<pid_t, uint64_t>> Listed(Cluster &cluster)
{
    Fencing &f = cluster.fencing;
    // Keyed by pid, so a process with several memberships is listed once, and the list comes out
    // sorted, which lets KeepRecord compare it with the last one.
    std::map<pid_t, std::pair<uint64_t, uint64_t>> known;
    auto add = [&](const Process &p) {
        auto it = f.startTimes.find(p.pid);
        if (it != f.startTimes.end() && it->second.first == p.serial) {
            known[p.pid] = it->second;
            return;
        }
        // The order matters: a pidfd still alive after the read proves that the pid had not passed
        // to another process when its start time was read.
        const uint64_t start = StartTime(p.pid);
        if (start != 0 && !ProcessGone(p.pidfd))
            known[p.pid] = {p.serial, start};
    };
    for (const auto &[token, m] : cluster.local)
        if (m.process != nullptr && !m.process->ended)
            add(*m.process);
    for (pid_t pid : f.fence.Pids())
        if (auto it = f.startTimes.find(pid); it != f.startTimes.end())
            known[pid] = it->second;  // told ABORT: it was a member, and its time was read then
    // Replaces the whole map, which drops the start times of processes no longer listed.
    f.startTimes = known;
    std::vector<std::pair<pid_t, uint64_t>> list;
    for (const auto &[pid, t] : known)
        list.emplace_back(pid, t.second);
    return list;
}

bool WriteRecord(const std::string &path, const std::vector<std::pair<pid_t, uint64_t>> &list)
{
    std::string text = std::string(kRecordMagic) + "\nboot " + BootId() + "\n";
    for (const auto &[pid, start] : list)
        text += std::to_string(pid) + " " + std::to_string(start) + "\n";
    // Written beside the record and renamed over it, so a reader finds the old list or the new
    // one, not half of one. mkostemp creates the file writable by its owner only, as ReadRecord
    // demands.
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // A short write counts as a failure, and the old record stays in place.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void KeepRecord(Cluster &cluster)
{
    Fencing &f = cluster.fencing;
    if (f.recordPath.empty() || !f.recordStale)
        return;
    f.recordStale = false;
    std::vector<std::pair<pid_t, uint64_t>> list = Listed(cluster);
    // An unchanged list costs no write. As recorded starts empty, a daemon that has had no members
    // yet creates no file, which ReadRecord accepts.
    if (list == f.recorded)
        return;
    if (!WriteRecord(f.recordPath, list)) {
        // Stale again, so the next StepFencing retries; the warning is rate limited because this
        // can repeat at every step.
        f.recordStale = true;
        static LogLimit limit;
        LogWarningLimited(limit, "cannot write %s: %s; a daemon started after this one may not know its members",
                          f.recordPath.c_str(), strerror(errno));
        return;
    }
    f.recorded = std::move(list);
}

void RecordKill(Cluster &cluster, const Fence::Kill &k)
{
    LogWarning("%s (pid %d): alive %lld ms after its ABORT (WatchdogSafetyMargin %u ms): killed",
               k.members.c_str(), k.pid, static_cast<long long>(k.lateMs), cluster.fencing.safetyMarginMs);
    HistoryEntry h;
    h.kind = HistoryKind::kFence;
    // The text names every membership the process had; the group and member fields below hold only
    // the first.
    h.what = "killed the process of " + k.members;
    h.cause = "alive " + std::to_string(k.lateMs) + " ms after its ABORT";
    h.group = k.group;
    h.member = k.member;
    h.node = cluster.config.myNode;
    h.pid = k.pid;
    cluster.history.Add(std::move(h));
    cluster.counters.kills++;
}

}  // namespace

void StepFencing(Cluster &cluster, int64_t now)
{
    Fencing &f = cluster.fencing;
    if (!f.on)
        return;
    // Runs before KeepRecord, so that processes just forgotten leave the record in the same step.
    if (f.fence.Step(now, [&cluster](const Fence::Kill &k) { RecordKill(cluster, k); }))
        MembersChanged(f);
    KeepRecord(cluster);
    if (f.watchdog != nullptr)
        f.watchdog->Step(now);
}

int64_t NextFencingAt(const Cluster &cluster)
{
    const Fencing &f = cluster.fencing;
    if (!f.on)
        return -1;
    int64_t next = f.fence.NextAt();
    // A killed process has no deadline left, so it is looked at every kLookMs, 20 ms, until it has
    // ended.
    if (next == 0)
        next = MonotonicMs() + Fence::kLookMs;
    const int64_t feed = f.watchdog != nullptr ? f.watchdog->NextStepAt() : -1;
    if (feed >= 0)
        next = next < 0 ? feed : std::min(next, feed);
    return next;
}

void StopFencing(Cluster &cluster)
{
    Fencing &f = cluster.fencing;
    if (!f.on)
        return;
    TellLocalAbort(cluster);
    for (;;) {
        const int64_t now = MonotonicMs();
        // Stepping inside the loop also keeps the watchdog stepped while the last members end.
        StepFencing(cluster, now);
        if (f.fence.Empty())
            break;
        const int64_t next = NextFencingAt(cluster);
        // At most 20 ms, so a member that ends early is noticed soon: 1500 ms to the deadline
        // still sleeps 20. At least 1, since a negative timeout would make poll wait forever.
        poll(nullptr, 0, static_cast<int>(std::clamp<int64_t>(next - now, 1, Fence::kLookMs)));
    }
    // Reached only with the fence empty, since disarming earlier would leave a running member
    // without the watchdog behind it.
    if (f.watchdog != nullptr && f.watchdog->Armed()) {
        std::string why;
        if (f.watchdog->Disarm(&why))
            LogInfo("watchdog disarmed: no member of this node runs");
        else
            LogError("the watchdog cannot be disarmed (%s): it resets this node", why.c_str());
    }
    if (!f.recordPath.empty())
        unlink(f.recordPath.c_str());
}

// Answers with one JSON object: "refused" and the reason, or "evicted" once the signal has gone
// out. Node and pid are added as soon as the member is found, so later refusals carry them too.
// The cluster state is not changed here.
std::string EvictMember(Cluster &cluster, uid_t caller, const std::string &group, uint32_t number)
{
    json::Object out{{"group", group}, {"member", number}};
    auto refuse = [&out](const std::string &why) {
        out.emplace_back("refused", why);
        return json::Dump(out);
    };
    const std::string who = "member " + std::to_string(number) + " of group " + Printable(group.c_str(), group.size());
    auto g = cluster.state.groups.find(group);
    const StateMember *m = nullptr;
    bool primary = true;
    if (g != cluster.state.groups.end()) {
        // Primaries come first, and the null test keeps that match when a secondary has the same
        // number.
        for (bool p : {true, false}) {
            const auto &members = p ? g->second.primaries : g->second.secondaries;
            if (auto it = members.find(number); it != members.end() && m == nullptr) {
                m = &it->second;
                primary = p;
            }
        }
    }
    if (m == nullptr)
        return refuse("there is no " + who);
    const uint32_t node = m->holder.node;
    out.emplace_back("node", node);
    out.emplace_back("pid", m->holder.pid);
    if (node != cluster.config.myNode)
        return refuse(who + " runs on node " + std::to_string(node) +
                      (cluster.state.unreachable.count(node) ? ", whose daemon does not answer" : "") +
                      ": evict it there (vorcmctl evict on that node)");
    // The agreed state can still list a member whose process here has ended or is no longer held,
    // so the local entry decides.
    auto l = cluster.local.find(m->token);
    if (l == cluster.local.end() || l->second.process == nullptr || l->second.process->ended)
        return refuse(who + " is ending already");
    const Process &p = *l->second.process;
    // Checked against the uid of the process itself, after the lookup, so each caller but root
    // reaches only processes of its own user.
    if (caller != 0 && caller != p.uid)
        return refuse("only root or the member's own user (uid " + std::to_string(p.uid) + ") may evict " + who);
    // The signal ends the whole process, and with it any other membership it holds.
    if (pidfd_send_signal(p.pidfd, SIGKILL, nullptr, 0) != 0)
        return refuse("cannot kill pid " + std::to_string(p.pid) + ": " + strerror(errno));
    LogWarning("%s (pid %d): evicted by uid %u: killed", who.c_str(), p.pid, static_cast<unsigned>(caller));
    HistoryEntry h;
    h.kind = HistoryKind::kFence;
    h.what = std::string("evicted: the process of the ") + (primary ? "member" : "secondary member") + " killed";
    h.cause = "vorcmctl evict by uid " + std::to_string(caller);
    h.group = group;
    h.member = number;
    h.node = node;
    h.pid = p.pid;
    cluster.history.Add(std::move(h));
    out.emplace_back("evicted", true);
    return json::Dump(out);
}

std::string MemberRecordPath(const std::string &runDirectory)
{
    return runDirectory + "/" + kRecordName;
}

namespace {

// The record, if this daemon's user wrote it: any user may put files in
// the run directory, and what it lists is killed.
bool ReadRecord(const std::string &path, std::vector<std::pair<pid_t, uint64_t>> *list, bool *trusted)
{
    *trusted = false;
    // O_NOFOLLOW refuses a symbolic link in the record's place, and O_NONBLOCK keeps the open from
    // hanging on a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // No file is the normal case after a clean stop: success with an empty list.
    if (fd < 0)
        return errno == ENOENT;
    struct stat st;
    // Taken from the open descriptor, so the checks hold for the very file read below. 022 covers
    // writing by group and others, and the size limit of 1 MiB bounds the buffer.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0 ||
        st.st_size > (1 << 20)) {
        close(fd);
        LogWarning("%s is not a record this daemon's user wrote: ignored", path.c_str());
        return true;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    const ssize_t n = read(fd, text.data(), text.size());
    close(fd);
    // A record that cannot be read whole is an error, not an empty list: members might be missed.
    if (n != st.st_size)
        return false;
    std::istringstream in(text);
    std::string line, boot;
    if (!std::getline(in, line) || line != kRecordMagic || !std::getline(in, boot) || boot.rfind("boot ", 0) != 0)
        return false;
    *trusted = true;
    if (boot.substr(5) != BootId())
        return true;  // of an earlier boot: nothing of it runs
    long long pid = 0;
    unsigned long long start = 0;
    // Pid 0 and 1 are skipped, as is a value too large for pid_t.
    while (in >> pid >> start)
        if (pid > 1 && pid < INT32_MAX)
            list->emplace_back(static_cast<pid_t>(pid), start);
    return true;
}

}  // namespace

// Signals every process first and waits afterwards, so that they end side by side. A false return
// leaves the record in place for the next start.
bool EndPredecessorMembers(const std::string &recordPath)
{
    std::vector<std::pair<pid_t, uint64_t>> list;
    bool trusted = false;
    if (!ReadRecord(recordPath, &list, &trusted)) {
        LogError("cannot read %s, the record of the members of the daemon before this one: remove it once "
                 "none of them runs",
                 recordPath.c_str());
        return false;
    }
    std::vector<std::pair<pid_t, OwnedFd>> killed;
    for (const auto &[pid, start] : list) {
        OwnedFd fd(pidfd_open(pid, 0));
        // Its start time read after its pidfd was taken, and the pidfd still
        // alive: the same process as the record's.
        if (fd.get() < 0 || StartTime(pid) != start || ProcessGone(fd.get()))
            continue;
        // Only a process with the recorded start time gets here: if the record says "4711 98765"
        // and pid 4711 now started at 120000, it is another process and was skipped above.
        if (pidfd_send_signal(fd.get(), SIGKILL, nullptr, 0) != 0) {
            LogError("pid %d, a member of the daemon before this one, runs and cannot be killed: %s", pid,
                     strerror(errno));
            return false;
        }
        LogWarning("pid %d, a member of the daemon before this one, still ran (its number may be another's "
                   "by now): killed",
                   pid);
        killed.emplace_back(pid, std::move(fd));
    }
    int64_t said = MonotonicMs();
    for (auto &[pid, fd] : killed) {
        struct pollfd p = {fd.get(), POLLIN, 0};
        while (poll(&p, 1, 1000) == 0) {
            // Only the message is timed, about every 5 seconds; the wait itself has no limit,
            // because serving must not begin while a former member runs.
            if (MonotonicMs() - said >= 5000) {
                LogWarning("pid %d, killed, has not ended yet: waiting (nothing is served meanwhile)", pid);
                said = MonotonicMs();
            }
        }
    }
    // Removed only after the waits, so a daemon stopped in between leaves the list for the next
    // one.
    unlink(recordPath.c_str());
    return true;
}
