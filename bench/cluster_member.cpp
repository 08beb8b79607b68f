// A member process for the cluster benchmark, through the client library.
//   cluster_member join RUNDIR GROUP COUNT  joins and leaves COUNT times, prints the
//                                           median time of a join (request to reply)
//   cluster_member hold RUNDIR GROUP MEMBER  joins and waits to be killed
//   cluster_member watch RUNDIR GROUP MEMBER [TIMEOUT_MS]
//                                           joins, then prints the monotonic time, name
//                                           and member map of each event it reads, until
//                                           killed or aborted (each read waits up to
//                                           TIMEOUT_MS, default 1; a record held back
//                                           until its time is read again then)
//   cluster_member register RUNDIR PREFIX COUNT  once connected prints "ready" and waits
//                                           for SIGUSR1; then registers as member 0 of
//                                           COUNT groups, PREFIX0 on, prints the time
//                                           before the first and after the last, and
//                                           waits to be killed
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "osd/cm/cmdll.h"
#include "osd/cmsrvr/cmmsg.h"
#include "osd/inc/vorccm.h"
#include "tools/common/clock.h"
#include "tools/common/events.h"

namespace {

double Now()
{
    return static_cast<double>(MonotonicNs()) / 1e9;
}

// "10,12", the members of a map.
std::string Members(const CMGROUPMAP &map)
{
    std::string s;
    for (unsigned i = 0; i < 8 * sizeof map.MemberBits; i++)
        if (map.MemberBits[i / 8] & (1u << (i % 8))) {
            if (!s.empty())
                s += ',';
            s += std::to_string(i);
        }
    return s.empty() ? "-" : s;
}

// The record the handle holds when it is valid only from a time on (the
// wall clock's), or null.
const GROUPEVENT *Timed(const IMPLGRPHANDLE &hdl)
{
    const auto *ev = static_cast<const GROUPEVENT *>(hdl.groupEvent);
    return ev != nullptr && ev->ValidTime.tv_usec != -1 ? ev : nullptr;
}

// When the record just read became valid, on the monotonic clock; "-" for
// one valid at once.
std::string ValidTime(const IMPLGRPHANDLE &hdl)
{
    const GROUPEVENT *ev = Timed(hdl);
    if (ev == nullptr)
        return "-";
    struct timeval wall;
    gettimeofday(&wall, nullptr);
    const double since = (wall.tv_sec - ev->ValidTime.tv_sec) +
                         (wall.tv_usec - ev->ValidTime.tv_usec) / 1e6;
    char text[32];
    snprintf(text, sizeof text, "%.6f", Now() - since);
    return text;
}

void SleepUntilValid(const IMPLGRPHANDLE &hdl)
{
    const GROUPEVENT *ev = Timed(hdl);
    if (ev == nullptr)
        return;
    const struct timespec at = {ev->ValidTime.tv_sec, ev->ValidTime.tv_usec * 1000L};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR)
        ;
}

[[noreturn]] void Die(const char *what, const VORERR &err)
{
    fprintf(stderr, "cluster_member: %s: %s\n", what, err.OtherInfo);
    exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: cluster_member join|hold|watch|register RUNDIR GROUP N [TIMEOUT_MS]\n");
        return 2;
    }
    const std::string mode = argv[1];
    CMRunDirectory = argv[2];
    auto *group = reinterpret_cast<CMGROUPNAME>(argv[3]);
    const long n = atol(argv[4]);
    VORERR err{};
    IMPLCONTEXT ctx{};
    if (InitCMLibrary() != 1) {
        fprintf(stderr, "%s: no cluster manager in %s\n", argv[0], argv[2]);
        return 1;
    }
    if (CMInitContext(&err, &ctx, nullptr, nullptr, nullptr, 0) != 1)
        Die("context", err);
    IMPLGRPHANDLE hdl{};
    if (mode == "join") {
        std::vector<double> us;
        for (long i = 0; i < n; i++) {
            CMMEMBERNUM member = static_cast<CMMEMBERNUM>(i % 32);
            double t0 = Now();
            if (CMGroupJoin(&err, &ctx, group, &member, nullptr, 0, nullptr, 0, &hdl, nullptr, 0) != 1)
                Die("join", err);
            us.push_back((Now() - t0) * 1e6);
            if (CMGroupExit(&err, &hdl, nullptr, 0) != 1)
                Die("exit", err);
        }
        std::sort(us.begin(), us.end());
        printf("join count=%ld median_us=%.1f p99_us=%.1f\n", n, us[us.size() / 2],
               us[us.size() * 99 / 100]);
        return 0;
    }
    if (mode == "register") {
        // Secondary members: no pipe each, so that a process can hold many.
        std::vector<IMPLGRPHANDLE> handles(static_cast<size_t>(n));
        // Started one by one, the registrars all begin together.
        sigset_t go;
        sigemptyset(&go);
        sigaddset(&go, SIGUSR1);
        sigprocmask(SIG_BLOCK, &go, nullptr);
        printf("ready\n");
        fflush(stdout);
        int sig = 0;
        sigwait(&go, &sig);
        printf("%.6f start\n", Now());
        for (long i = 0; i < n; i++) {
            const std::string name = argv[3] + std::to_string(i);
            if (CMGroupRegister(&err, &ctx, reinterpret_cast<CMGROUPNAME>(const_cast<char *>(name.c_str())),
                                0, &handles[static_cast<size_t>(i)], nullptr, 0) != 1)
                Die("register", err);
        }
        printf("%.6f registered count=%ld\n", Now(), n);
        fflush(stdout);
        pause();
        return 0;
    }
    CMMEMBERNUM member = static_cast<CMMEMBERNUM>(n);
    if (CMGroupJoin(&err, &ctx, group, &member, nullptr, 0, nullptr, 0, &hdl, nullptr, 0) != 1)
        Die("join", err);
    if (mode == "hold") {
        printf("holding\n");
        fflush(stdout);
        pause();
        return 0;
    }
    const CMTIME timeout = argc > 5 ? static_cast<CMTIME>(atol(argv[5])) : 1;
    printf("watching\n");
    fflush(stdout);
    for (;;) {
        CMGROUPMAP map{};
        // The library holds a record back until it is valid and sleeps the
        // time-out on each try: a held record is read again at its time, so
        // that it is seen when it becomes valid, not up to a time-out later.
        CMTIME wait = timeout;
        if (hdl.groupEventPendingFlag) {
            SleepUntilValid(hdl);
            wait = 0;
        }
        CMGROUPEVENT ev = CMGroupGetStatus(&err, &hdl, &map, wait, nullptr, 0);
        const double t = Now();
        const char *name = GroupEventName(ev);
        if (name != nullptr) {
            printf("%.6f %s members=%s valid=%s\n", t, name, Members(map).c_str(),
                   ValidTime(hdl).c_str());
            fflush(stdout);
            if (ev == CMGROUPEVENT_ABORT)
                return 0;
        } else if (ev != CMGROUPEVENT_NULL) {
            Die("event", err);
        }
    }
}
