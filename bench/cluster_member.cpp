// A member process for the cluster benchmark, through the client library.
//   cluster_member join RUNDIR GROUP COUNT  joins and leaves COUNT times, prints the
//                                           median time of a join (request to reply)
//   cluster_member hold RUNDIR GROUP MEMBER  joins and waits to be killed
//   cluster_member watch RUNDIR GROUP MEMBER  joins, then prints the monotonic time and
//                                           name of each event it reads, until killed
//                                           or aborted
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "osd/inc/vorccm.h"
#include "osd/cm/cmdll.h"

namespace {

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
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
        fprintf(stderr, "usage: cluster_member join|hold|watch RUNDIR GROUP N\n");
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
    CMMEMBERNUM member = static_cast<CMMEMBERNUM>(n);
    if (CMGroupJoin(&err, &ctx, group, &member, nullptr, 0, nullptr, 0, &hdl, nullptr, 0) != 1)
        Die("join", err);
    if (mode == "hold") {
        printf("holding\n");
        fflush(stdout);
        pause();
        return 0;
    }
    printf("watching\n");
    fflush(stdout);
    for (;;) {
        CMGROUPMAP map{};
        // A record valid only later is held back for the time-out, so the
        // time-out is kept short: it bounds how late such a record is seen.
        CMGROUPEVENT ev = CMGroupGetStatus(&err, &hdl, &map, 1, nullptr, 0);
        const char *name = ev == CMGROUPEVENT_RECONFIG  ? "reconfiguration"
                           : ev == CMGROUPEVENT_SUSPEND ? "suspend"
                           : ev == CMGROUPEVENT_RESUME  ? "resume"
                           : ev == CMGROUPEVENT_ABORT   ? "abort"
                                                        : nullptr;
        if (name != nullptr) {
            printf("%.6f %s\n", Now(), name);
            fflush(stdout);
            if (ev == CMGROUPEVENT_ABORT)
                return 0;
        } else if (ev != CMGROUPEVENT_NULL) {
            Die("event", err);
        }
    }
}
