// The daemon's resident memory with many slow connections, each holding the
// first byte of a request, against its memory with none, in the same run.
// Usage: bench_slow_connections VORCMD N [daemon options...]

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "osd/cmsrvr/cmmsg.h"

namespace {

// Scans the kernel's status text for the process; strtol skips the blanks after the six-character
// label and stops at the unit. Gives -1 when the file cannot be opened or has no such line.
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The caller owns the returned descriptor; on -1 nothing is left open.
int Connect(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The resident size once it has stopped changing for half a second.
long SettledKiB(pid_t pid)
{
    // No real size equals -1, so a size is returned only after two equal samples, one second at
    // the earliest.
    long last = -1;
    // Forty half-second rounds cap the wait at about 20 seconds; after that the last sample is
    // returned even if still changing.
    for (int i = 0; i < 40; i++) {
        usleep(500000);
        long now = ResidentKiB(pid);
        if (now == last)
            return now;
        last = now;
    }
    return last;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "Usage: %s VORCMD N [daemon options...]\n", argv[0]);
        return 2;
    }
    const int n = atoi(argv[2]);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        // Each connection costs a descriptor here, and the forked daemon inherits the raised limit
        // through execv.
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    char dir[] = "/tmp/vorcm-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    char path[sizeof(sockaddr_un::sun_path)];
    CmSocketPath(path, sizeof path, dir);

    std::vector<std::string> args = {argv[1], "--rundir", dir, "--foreground"};
    for (int i = 3; i < argc; i++)
        args.emplace_back(argv[i]);
    std::vector<char *> argp;
    // The pointers lead into the strings of args, so args must be complete first: growing it later
    // could move them.
    for (std::string &a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t daemon = fork();
    if (daemon == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execv(argp[0], argp.data());
        // Leaves without running the parent's exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    int probe = -1;
    // Allows the daemon about 5 seconds to start listening: 500 tries, 10 ms apart.
    for (int i = 0; i < 500 && (probe = Connect(path)) < 0; i++)
        usleep(10000);
    if (probe < 0) {
        fprintf(stderr, "the daemon does not answer on %s\n", path);
        kill(daemon, SIGKILL);
        return 1;
    }
    close(probe);
    const long before = SettledKiB(daemon);

    std::vector<int> fds;
    const char first = 0;
    for (int i = 0; i < n; i++) {
        int fd = Connect(path);
        // A failure ends the opening early, and the figures then cover only the connections made.
        if (fd < 0 || send(fd, &first, 1, MSG_NOSIGNAL) != 1) {
            fprintf(stderr, "connection %d: %s\n", i, strerror(errno));
            break;
        }
        fds.push_back(fd);
    }
    const long after = SettledKiB(daemon);
    // With 1000 connections, 4000 KiB before and 6000 after, this prints 1.50 times and 2048 bytes
    // per connection.
    printf("%zu slow connections: resident %ld KiB, with none %ld KiB: %.2f times, "
           "%.0f bytes per connection\n",
           fds.size(), after, before, static_cast<double>(after) / static_cast<double>(before),
           fds.empty() ? 0.0 : (after - before) * 1024.0 / static_cast<double>(fds.size()));

    for (int fd : fds)
        close(fd);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    rmdir(dir);
    return 0;
}
