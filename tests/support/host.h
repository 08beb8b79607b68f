// The host side every test program provides: slosFillErr, which records its
// calls so that tests can see what the entry layer reported.
#pragma once

#include <string>
#include <vector>

#include "rdbms/src/hdir/slos.h"

namespace vt {

struct FillErrCall {
    sword category;
    sword errnum;
    std::string operation;
    std::string location;
};

// The calls made so far in this process.
std::vector<FillErrCall> FillErrCalls();

}  // namespace vt
