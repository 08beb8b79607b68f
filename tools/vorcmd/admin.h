// The daemon-only requests of vorcmctl, over the clients' socket with their
// message header: a header alone. kAdminStatusType, its status
// kAdminGroupsFlag to add the group state; kAdminEventsType, its status the
// seconds of history wanted (0: all that is kept). The reply is a JSON text
// in one or more replies of the type plus the reply base, each but the last
// with status kAdminMore, the last with 0. It holds no token: tokens are
// capabilities.
#pragma once

#include <stdint.h>

constexpr uint16_t kAdminStatusType = 90;
constexpr uint16_t kAdminEventsType = 91;
constexpr int32_t kAdminGroupsFlag = 1;
constexpr int32_t kAdminMore = 1;
