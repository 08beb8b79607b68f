#include "tests/support/host.h"

#include <string.h>

#include <mutex>

namespace {
std::mutex callsLock;
std::vector<vt::FillErrCall> calls;
}  // namespace

// As a host fills its record: category, error number and both texts, each
// cut to its field; the message is left empty.
extern "C" void slosFillErr(slos *err, sword category, sword errnum, const char *operation,
                            const char *location)
{
    err->category_slos = category;
    err->depinfo_slos = errnum;
    memset(err->opname_slos, 0, sizeof err->opname_slos);
    memset(err->location_slos, 0, sizeof err->location_slos);
    memset(err->otherinfo_slos, 0, sizeof err->otherinfo_slos);
    strncpy(err->opname_slos, operation, sizeof err->opname_slos - 1);
    strncpy(err->location_slos, location, sizeof err->location_slos - 1);
    std::lock_guard<std::mutex> hold(callsLock);
    calls.push_back({category, errnum, operation, location});
}

std::vector<vt::FillErrCall> vt::FillErrCalls()
{
    std::lock_guard<std::mutex> hold(callsLock);
    return calls;
}
