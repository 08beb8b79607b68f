// Built where the corosync client libraries are not found.
#include "tools/vorcmd/corosync.h"

#include "tools/vorcmd/log.h"

bool CorosyncBuiltIn()
{
    return false;
}

bool StartCorosync(Cluster &)
{
    LogError("the corosync backend is not built into this vorcmd");
    return false;
}

bool CheckCorosync(Cluster &, const std::string &)
{
    LogError("the corosync backend is not built into this vorcmd");
    return false;
}
