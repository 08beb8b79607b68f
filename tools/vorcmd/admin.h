// The daemon-only requests of vorcmctl, over the clients' socket with their
// message header: a header alone. kAdminStatusType, its status
// kAdminGroupsFlag to add the group state; kAdminEventsType, its status the
// seconds of history wanted (0: all that is kept). The reply is a JSON text
// in one or more replies of the type plus the reply base, each but the last
// with status kAdminMore, the last with 0. It holds no token: tokens are
// capabilities. kAdminEvictType carries an AdminEvict: the member of the
// group is killed if the sender is root or the member's own user; its reply
// is one JSON text, {"group","member","node","pid"} and "evicted":true, or
// "refused" with the reason.
#pragma once

#include <stdint.h>

constexpr uint16_t kAdminStatusType = 90;
constexpr uint16_t kAdminEventsType = 91;
constexpr uint16_t kAdminEvictType = 92;
constexpr int32_t kAdminGroupsFlag = 1;
constexpr int32_t kAdminMore = 1;

struct AdminEvict {
    char group[128];  // terminated within
    uint32_t member;
    uint32_t reserved;  // 0
};
static_assert(sizeof(AdminEvict) == 136);
