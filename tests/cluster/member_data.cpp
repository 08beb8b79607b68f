// Joins GROUP as member MINE and prints the private and the public data of
// member OTHER, each on a line of its own, then leaves.
//   member_data RUNDIR GROUP MINE OTHER
#include <stdio.h>
#include <stdlib.h>

#include "osd/cm/cmdll.h"
#include "osd/inc/vorccm.h"

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: member_data RUNDIR GROUP MINE OTHER\n");
        return 2;
    }
    CMRunDirectory = argv[1];
    auto *group = reinterpret_cast<CMGROUPNAME>(argv[2]);
    CMMEMBERNUM mine = static_cast<CMMEMBERNUM>(atoi(argv[3]));
    const CMMEMBERNUM other = static_cast<CMMEMBERNUM>(atoi(argv[4]));
    VORERR err{};
    IMPLCONTEXT ctx{};
    if (InitCMLibrary() != 1) {
        fprintf(stderr, "%s: no cluster manager in %s\n", argv[0], argv[1]);
        return 1;
    }
    IMPLGRPHANDLE hdl{};
    if (CMInitContext(&err, &ctx, nullptr, nullptr, nullptr, 0) != 1 ||
        CMGroupJoin(&err, &ctx, group, &mine, nullptr, 0, nullptr, 0, &hdl, nullptr, 0) != 1) {
        fprintf(stderr, "member_data: %s\n", err.OtherInfo);
        return 1;
    }
    char data[8192];
    ULONG size = 0;
    int status = 0;
    if (CMGetMemberPrivateInfo(&err, &hdl, other, data, sizeof data, &size, nullptr, 0) == 1)
        printf("private %.*s\n", static_cast<int>(size), data);
    else
        status = 1;
    if (CMGetMemberPublicInfo(&err, &ctx, group, other, data, sizeof data, &size, nullptr, 0) == 1)
        printf("public %.*s\n", static_cast<int>(size), data);
    else
        status = 1;
    if (status != 0)
        fprintf(stderr, "member_data: %s\n", err.OtherInfo);
    CMGroupExit(&err, &hdl, nullptr, 0);
    return status;
}
