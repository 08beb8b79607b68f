/*
 * Starts a child program, collects what arrives on its output descriptor until end of file or a
 * deadline, then reaps it and sorts the wait status into an exit code or a signal. SpawnWith is
 * the starting half, and RunBounded builds on it. Two directory readers count a process's
 * descriptors and find files by prefix.
 */
#include "tests/support/bounded_run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/vorcmd_process.h"

namespace vt {

pid_t SpawnWith(const std::string &program, const std::vector<std::string> &args,
                const Environment &env, int *outFd)
{
    return SpawnProgram(program, args, outFd, [&env] {
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
    });
}

RunResult RunBounded(const std::string &program, const std::vector<std::string> &args,
                     const Environment &env, int timeoutMs)
{
    RunResult r;
    int fd = -1;
    pid_t pid = SpawnWith(program, args, env, &fd);
    if (pid < 0) {
        r.output = std::string("cannot start: ") + strerror(errno);
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The time left is worked out afresh on each pass, so an interrupted poll does not extend
        // the limit. The cast drops fractions: under a millisecond left counts as none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // Output read so far is kept, and the wait below normally reports SIGKILL in signal as
            // well.
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
        if (n > 0)
            r.output.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    if (WIFEXITED(status))
        r.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

int DescriptorsOf(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    // The dot test skips "." and "..". For this process itself the count includes the descriptor
    // opendir holds.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

std::vector<std::string> FilesWithPrefix(const std::string &dir, const std::string &prefix)
{
    // Stays empty when the directory cannot be opened.
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

}  // namespace vt
