// The daemon's resident memory under join and exit churn, sampled every 30 s
// with its heap's part, against its memory after the first minute of the run.
//   bench_churn VORCMD SECONDS [WORKERS [CYCLES [BYTES [RATE [FIRST]]]]]
//   bench_churn --attach PID RUNDIR SECONDS [WORKERS [CYCLES [BYTES [RATE [FIRST]]]]]
// WORKERS host processes (default 8), member numbers FIRST (default 0)
// onwards, each join and leave CYCLES times (default 200) through the
// library with BYTES (default 16) of private and of public data, in turn in a
// group they all share and in one of their own that changes with each
// process, and end; each is replaced at once, and now and then one is
// killed. RATE (operations a second, all workers together; 0, the default:
// no limit) slows them down. The first form starts a single-node daemon of
// its own; the second measures the daemon PID that serves RUNDIR
// (bench/churn.sh: one on corosync).

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "osd/cm/cmdll.h"

namespace {

// A line of /proc/PID/status in KiB: VmRSS is RssAnon (the heap, among
// others) and RssFile (mapped files: the libraries, and with corosync its
// IPC rings) and RssShmem.
long StatusKiB(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return strtol(line.c_str() + strlen(field), nullptr, 10);
    return -1;
}

struct Resident {
    long total, anon, file;
};

Resident ResidentOf(pid_t pid)
{
    return {StatusKiB(pid, "VmRSS:"), StatusKiB(pid, "RssAnon:"), StatusKiB(pid, "RssFile:")};
}

Resident Sample(pid_t pid, double seconds, long operations)
{
    Resident r = ResidentOf(pid);
    printf("%8.0f %12ld %10ld %10ld %10ld\n", seconds, operations, r.total, r.anon, r.file);
    fflush(stdout);
    return r;
}

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One host process: its library session, CYCLES joins and exits, the end.
[[noreturn]] void Worker(const char *runDir, int index, long generation, long cycles,
                         ULONG bytes, useconds_t pause, std::atomic<long> *operations)
{
    CMRunDirectory = runDir;
    int null = open("/dev/null", O_WRONLY);  // the library's diagnostic lines
    dup2(null, STDERR_FILENO);
    VORERR err{};
    IMPLCONTEXT ctx{};
    if (InitCMLibrary() != 1 || CMInitContext(&err, &ctx, nullptr, nullptr, nullptr, 0) != 1)
        _exit(1);
    // One group all workers share, whose members get each other's
    // reconfigurations, and one of the worker's own that comes and goes.
    std::string own = "churn-" + std::to_string(index) + "-" + std::to_string(generation % 4);
    char shared[] = "churn";
    std::vector<char> data(bytes, 'd');
    for (long i = 0; i < cycles; i++) {
        IMPLGRPHANDLE hdl{};
        CMMEMBERNUM member = static_cast<CMMEMBERNUM>(index);
        auto group = reinterpret_cast<CMGROUPNAME>(i % 2 == 0 ? shared : own.data());
        if (CMGroupJoin(&err, &ctx, group, &member, data.data(), bytes, data.data(), bytes, &hdl,
                        nullptr, 0) != 1) {
            // The number's last holder may have been killed a moment ago.
            if (err.ErrorCategory == CMERRCAT_INUSE)
                continue;
            _exit(1);
        }
        if (CMGroupExit(&err, &hdl, nullptr, 0) != 1)
            _exit(1);
        operations->fetch_add(2, std::memory_order_relaxed);
        if (pause != 0)
            usleep(pause);
    }
    CMDeleteContext(&err, &ctx, nullptr, 0);
    _exit(0);
}

// A single-node daemon of our own on a fresh run directory; its pid, or -1.
pid_t StartDaemon(const char *vorcmd, char *dir)
{
    if (mkdtemp(dir) == nullptr || chmod(dir, 0700) != 0)
        return -1;
    pid_t daemon = fork();
    if (daemon == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execl(vorcmd, vorcmd, "--rundir", dir, "--foreground", "--max-connections-per-user", "0",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return daemon;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool attach = argc > 1 && strcmp(argv[1], "--attach") == 0;
    const int first = attach ? 4 : 2;  // SECONDS
    if (argc <= first) {
        fprintf(stderr,
                "Usage: %s VORCMD SECONDS [WORKERS [CYCLES [BYTES [RATE [FIRST]]]]]\n"
                "       %s --attach PID RUNDIR SECONDS [WORKERS [CYCLES [BYTES [RATE [FIRST]]]]]\n",
                argv[0], argv[0]);
        return 2;
    }
    const double seconds = atof(argv[first]);
    const int workers = argc > first + 1 ? atoi(argv[first + 1]) : 8;
    const long cycles = argc > first + 2 ? atol(argv[first + 2]) : 200;
    const ULONG bytes = argc > first + 3 ? static_cast<ULONG>(atol(argv[first + 3])) : 16;
    const double rate = argc > first + 4 ? atof(argv[first + 4]) : 0;
    const int firstMember = argc > first + 5 ? atoi(argv[first + 5]) : 0;
    // Each worker's share of the rate: a join and an exit, then a pause.
    const auto pause = static_cast<useconds_t>(rate > 0 ? 2e6 * workers / rate : 0);
    if (workers < 1 || firstMember < 0 || firstMember + workers > 64 || cycles < 1 || bytes > 7960) {
        fprintf(stderr, "%s: member numbers from 0 to 63, at least one cycle, at most 7960 bytes\n",
                argv[0]);
        return 2;
    }
    char ownDir[] = "/tmp/vorcm-churn-XXXXXX";
    const char *dir = attach ? argv[3] : ownDir;
    pid_t daemon = attach ? static_cast<pid_t>(atol(argv[2])) : StartDaemon(argv[1], ownDir);
    char path[sizeof(sockaddr_un::sun_path)];
    CmSocketPath(path, sizeof path, dir);
    bool up = false;
    for (int i = 0; i < 500 && daemon > 0 && !up; i++) {
        COMMPORT probe = OpenCommPort(path);
        up = probe != nullptr;
        CloseCommPort(probe);
        if (!up)
            usleep(10000);
    }
    if (!up) {
        fprintf(stderr, "the daemon does not answer on %s\n", path);
        if (!attach && daemon > 0)
            kill(daemon, SIGKILL);
        return 1;
    }
    auto *operations = static_cast<std::atomic<long> *>(
        mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (operations) std::atomic<long>(0);

    std::vector<pid_t> running(static_cast<size_t>(workers), -1);
    std::vector<long> generation(static_cast<size_t>(workers), 0);
    long failed = 0, killed = 0;
    const double start = Now();
    double nextSample = start;
    printf("%8s %12s %10s %10s %10s\n", "seconds", "operations", "rss_kib", "anon_kib", "file_kib");
    const Resident atStart = Sample(daemon, 0, 0);
    Resident firstMinute = {-1, -1, -1};
    while (Now() - start < seconds) {
        for (int i = 0; i < workers; i++) {
            pid_t &pid = running[static_cast<size_t>(i)];
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                    killed++;
                else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    failed++;
                pid = -1;
            }
            // Now and then a host dies in the middle, a member or not.
            if (pid > 0 && random() % 1000 == 0)
                kill(pid, SIGKILL);
            if (pid < 0) {
                long g = generation[static_cast<size_t>(i)]++;
                pid = fork();
                if (pid == 0)
                    Worker(dir, firstMember + i, g, cycles, bytes, pause, operations);
            }
        }
        const double now = Now();
        if (now >= nextSample) {
            Resident r = Sample(daemon, now - start, operations->load());
            if (firstMinute.total < 0 && now - start >= 60)
                firstMinute = r;
            nextSample += 30;
        }
        usleep(2000);
    }
    for (pid_t pid : running)
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    const double elapsed = Now() - start;
    const Resident atEnd = ResidentOf(daemon);
    printf("%.0f s, %ld operations (%.0f a second), %ld host processes killed, %ld failed\n",
           elapsed, operations->load(), static_cast<double>(operations->load()) / elapsed, killed,
           failed);
    printf("resident %ld KiB at the start (anon %ld), %ld after the first minute (anon %ld), %ld at "
           "the end (anon %ld)",
           atStart.total, atStart.anon, firstMinute.total, firstMinute.anon, atEnd.total, atEnd.anon);
    if (firstMinute.total > 0)
        printf(": %.3f times the first minute's, %+.1f KiB a minute since",
               static_cast<double>(atEnd.total) / static_cast<double>(firstMinute.total),
               static_cast<double>(atEnd.total - firstMinute.total) / ((elapsed - 60) / 60));
    printf("\n");
    if (!attach) {
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
        unlink(path);
        rmdir(dir);
    }
    return failed == 0 ? 0 : 1;
}
