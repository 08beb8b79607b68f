// The statuses of the daemon's refusals beside the client interface's own
// (CMREPLY_MEMBERNOTFOUND -7, CMREPLY_MEMBERINUSE -10): what the daemon
// sends and what vorcmctl tells an operator they mean.
#pragma once

#include <stdint.h>

constexpr int32_t kStatusMalformed = -1;   // sizes that disagree, an unknown type
// The asker does not hold the membership it names, or its user may not join groups.
constexpr int32_t kStatusNotHolder = -13;
// No token could be made, the process or its user holds too many memberships
// or too much data, or the daemon keeps its last descriptors for root.
constexpr int32_t kStatusResource = -12;
constexpr int32_t kStatusInvalid = -22;    // a value refused: name, number, pipe, data size
// A join or registration while this node's partition has no quorum: only a
// quorate partition changes the cluster. Try again once it is back.
constexpr int32_t kStatusNoQuorum = -11;

// A refusal's status in words, for the log.
constexpr const char *StatusWords(int32_t status)
{
    switch (status) {
    case kStatusMalformed: return "malformed";
    case kStatusNotHolder: return "not the holder";
    case kStatusResource: return "no resource";
    case kStatusInvalid: return "invalid value";
    case kStatusNoQuorum: return "no quorum";
    case -7: return "no such member";
    case -10: return "member number in use";
    default: return "refused";
    }
}
