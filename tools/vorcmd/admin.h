// The daemon-only request of vorcmctl status, over the clients' socket with
// their message header: a header alone, type kAdminStatusType, its status
// kAdminGroupsFlag to add the group state. The reply is a JSON text in one or
// more replies of the type plus the reply base, each but the last with status
// 1, the last with 0. It holds no token: tokens are capabilities.
#pragma once

#include <stdint.h>

constexpr uint16_t kAdminStatusType = 90;
constexpr int32_t kAdminGroupsFlag = 1;
constexpr int32_t kAdminMore = 1;
