/*
 * Removes event pipes that ended processes left in the run directory, a bounded number of
 * directory entries per call. Ended queues a pid with its uid; Step opens the directory, takes the
 * queue as this pass's set and reads on from where the last call stopped. Look unlinks an entry
 * only if its name, type, owner and dead process all match that set.
 */
#include "tools/vorcmd/pipe_sweep.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "osd/cmsrvr/cmmsg.h"
#include "tools/vorcmd/cluster.h"
#include "tools/vorcmd/log.h"

namespace {

// No process of this pid runs: none, or one that has ended but is not
// reaped yet (a zombie).
bool NoneRuns(pid_t pid)
{
    // Signal 0 only probes: a failure such as EPERM still means that the process exists.
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    char path[32], stat[512];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    // The process may be reaped between the probe and this open.
    if (fd < 0)
        return errno == ENOENT;
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0)
        return false;
    stat[n] = '\0';
    // So the last parenthesis counts: "42 (a) b) Z 1" gives state Z.
    const char *end = strrchr(stat, ')');  // the name may hold anything
    return end != nullptr && end[1] == ' ' && end[2] == 'Z';
}

}  // namespace

PipeSweep::~PipeSweep()
{
    if (dir_ != nullptr)
        closedir(dir_);
}

void PipeSweep::Ended(pid_t pid, uid_t uid)
{
    next_[pid] = uid;
}

size_t PipeSweep::Step(size_t entries)
{
    if (dir_ == nullptr) {
        if (next_.empty())
            return 0;
        dir_ = opendir(runDirectory_.c_str());
        if (dir_ == nullptr) {
            LogWarning("cannot read the run directory %s for pipes left behind: %s", runDirectory_.c_str(),
                       strerror(errno));
            next_.clear();
            return 0;
        }
        // Pids that end during a pass wait for the next, as the walk may already be past their
        // pipes.
        pass_.swap(next_);
        next_.clear();
    }
    size_t removed = 0;
    // Entries skipped count too, so a return of 0 does not mean the pass is over.
    for (size_t i = 0; i < entries; i++) {
        errno = 0;
        const struct dirent *e = readdir(dir_);
        if (e == nullptr) {
            closedir(dir_);
            dir_ = nullptr;
            pass_.clear();
            break;
        }
        if (strncmp(e->d_name, CM_GROUP_EVENT_NAME, strlen(CM_GROUP_EVENT_NAME)) != 0)
            continue;
        if (Look(e->d_name))
            removed++;
    }
    return removed;
}

bool PipeSweep::Look(const char *name)
{
    const char *digits = name + strlen(CM_GROUP_EVENT_NAME);
    char *end = nullptr;
    errno = 0;
    const long pid = strtol(digits, &end, 10);
    if (errno != 0 || end == digits || *end != '_' || pid <= 0)
        return false;
    auto it = pass_.find(static_cast<pid_t>(pid));
    if (it == pass_.end())
        return false;
    const std::string path = runDirectory_ + "/" + name;
    // Only what the daemon would have opened for that process's join.
    if (!PipeNameFits(runDirectory_, it->first, path.c_str()))
        return false;
    struct stat st;
    // A pid in use again fails NoneRuns, and its pipe stays.
    if (fstatat(dirfd(dir_), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(st.st_mode) ||
        st.st_uid != it->second || !NoneRuns(it->first))
        return false;
    if (unlinkat(dirfd(dir_), name, 0) != 0)
        return false;
    LogDebug("pid %d: removed its unused event pipe %s", static_cast<int>(it->first), path.c_str());
    return true;
}
