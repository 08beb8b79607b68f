// The event pipes that clients made and never named to the daemon: a
// process killed between making its pipe and sending its join leaves the
// name in the run directory. A close must not read that directory (anyone
// may fill it with names), so a sweep reads it a slice at a time from the
// loop, one pass for the processes that ended before the pass began.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <sys/types.h>

#include <map>
#include <string>

class PipeSweep {
public:
    explicit PipeSweep(std::string runDirectory) : runDirectory_(std::move(runDirectory)) {}
    ~PipeSweep();
    PipeSweep(const PipeSweep &) = delete;
    PipeSweep &operator=(const PipeSweep &) = delete;

    // A process of user UID ended, or closed its last connection.
    void Ended(pid_t pid, uid_t uid);
    bool Pending() const { return dir_ != nullptr || !next_.empty(); }
    // Reads up to ENTRIES names; removes each FIFO named for a process of
    // the pass, of that process's user, while no process of that pid runs.
    // Returns how many it removed.
    size_t Step(size_t entries);

    static constexpr size_t kSliceEntries = 512;
    static constexpr int kSlicePauseMs = 10;  // between slices: a pass takes no core

private:
    bool Look(const char *name);

    std::string runDirectory_;
    std::map<pid_t, uid_t> next_;  // for the next pass
    std::map<pid_t, uid_t> pass_;  // for this one
    DIR *dir_ = nullptr;
};
