// Programs run with extra environment variables and a time limit, for the
// fault sweeps and the load test.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vt {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct RunResult {
    int exitStatus = -1;   // -1 unless it exited
    int signal = 0;        // the signal that ended it, if one did
    bool timedOut = false; // killed at the time limit
    std::string output;    // standard output and error together
};

// Starts program with args and env added to this process's environment;
// its standard output and error arrive on *outFd.
pid_t SpawnWith(const std::string &program, const std::vector<std::string> &args,
                const Environment &env, int *outFd);

// Runs it to its end, killing it (SIGKILL) after timeoutMs.
RunResult RunBounded(const std::string &program, const std::vector<std::string> &args,
                     const Environment &env, int timeoutMs);

// Descriptors a process holds open, from /proc; -1 if it cannot be read.
int DescriptorsOf(pid_t pid);

// Names in dir that start with prefix.
std::vector<std::string> FilesWithPrefix(const std::string &dir, const std::string &prefix);

}  // namespace vt
