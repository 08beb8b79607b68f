// A host's realistic session through the CM* interface, for the fault
// sweeps: start, context, node queries, a join with data, status, member
// data, exit, a registration and its end, and the context's deletion. It
// goes on past a failed step where a host could, and says how it went:
//   0  every step succeeded
//   1  a step failed and filled its error record (printed)
//   2  a step failed and left its error record empty
// Usage: fault_driver RUNDIR [MEMBER GROUP HOLD_MS]: HOLD_MS is how long
// it stays a member before it goes on (the load test kills it meanwhile).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "osd/cm/cmdll.h"

namespace {

int Outcome = 0;

bool Step(const char *name, CMSTATUS ok, const VORERR &err)
{
    if (ok)
        return true;
    if (err.Operation[0] == '\0') {
        fprintf(stderr, "%s failed without an error record\n", name);
        Outcome = 2;
    } else {
        fprintf(stderr, "%s failed: %s [%s]: %s (category %u, os error %u)\n", name,
                err.Operation, err.Location, err.OtherInfo, err.ErrorCategory, err.OSErrorCode);
        if (Outcome == 0)
            Outcome = 1;
    }
    return false;
}

UCHAR *Name(const char *s) { return reinterpret_cast<UCHAR *>(const_cast<char *>(s)); }

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 5) {
        fprintf(stderr, "usage: fault_driver RUNDIR [MEMBER GROUP HOLD_MS]\n");
        return 64;
    }
    const char *group = argc == 5 ? argv[3] : "sweep";
    const long holdMs = argc == 5 ? atol(argv[4]) : 0;
    CMRunDirectory = argv[1];
    if (!InitCMLibrary()) {
        fprintf(stderr, "the library did not start\n");  // its start has no record to fill
        return 1;
    }
    VORERR err{};
    IMPLCONTEXT ctx;
    auto fresh = [&err]() -> VORERR & { return err = VORERR{}; };
    if (!Step("CMInitContext", CMInitContext(&fresh(), &ctx, nullptr, nullptr, nullptr, 0), err))
        return Outcome;

    CMNODENUM node = 0;
    Step("CMGetNodeNum", CMGetNodeNum(&fresh(), &ctx, &node, nullptr, 0), err);
    UCHAR nodeName[128];
    ULONG nodeNameSize = 0;
    Step("CMGetNodeName",
         CMGetNodeName(&fresh(), &ctx, 0, nodeName, sizeof nodeName, &nodeNameSize, nullptr, 0), err);
    ULONG nodes[64], active = 0;
    Step("CMGetNodeList", CMGetNodeList(&fresh(), &ctx, nodes, 64, &active, nullptr, 0), err);

    IMPLGRPHANDLE primary, secondary;
    CMMEMBERNUM member = argc == 5 ? static_cast<CMMEMBERNUM>(atoi(argv[2])) : 3;
    char priv[] = "private data", pub[] = "public data";
    bool joined = Step("CMGroupJoin",
                       CMGroupJoin(&fresh(), &ctx, Name(group), &member, priv, sizeof priv, pub,
                                   sizeof pub, &primary, nullptr, 0),
                       err);
    if (joined && holdMs > 0) {
        timespec hold = {holdMs / 1000, holdMs % 1000 * 1000000};
        nanosleep(&hold, nullptr);
    }
    CMGROUPMAP map;
    Step("CMGroupGetList", CMGroupGetList(&fresh(), &ctx, Name(group), &map, nullptr, 0), err);
    char info[64];
    ULONG infoSize = 0;
    if (joined) {
        Step("CMGroupGetStatus",
             CMGroupGetStatus(&fresh(), &primary, &map, 0, nullptr, 0) != CMGROUPEVENT_EINVAL, err);
        Step("CMGetMemberPrivateInfo",
             CMGetMemberPrivateInfo(&fresh(), &primary, member, info, sizeof info, &infoSize,
                                    nullptr, 0),
             err);
    }
    Step("CMGetMemberPublicInfo",
         CMGetMemberPublicInfo(&fresh(), &ctx, Name(group), member, info, sizeof info, &infoSize,
                               nullptr, 0),
         err);
    if (joined)
        Step("CMGroupExit", CMGroupExit(&fresh(), &primary, nullptr, 0), err);
    if (Step("CMGroupRegister",
             CMGroupRegister(&fresh(), &ctx, Name(group), member, &secondary, nullptr, 0), err))
        Step("CMGroupDeregister", CMGroupDeregister(&fresh(), &secondary, nullptr, 0), err);
    Step("CMDeleteContext", CMDeleteContext(&fresh(), &ctx, nullptr, 0), err);
    return Outcome;
}
