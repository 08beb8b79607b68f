// The daemon's own requests (status, events) over the clients' socket, by
// the library's portability layer: one request, a JSON text in one or more
// replies.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>

#include "tools/common/json.h"

struct AdminAnswer {
    enum Kind { kAnswered, kUnreachable, kNoAnswer, kFailed } kind = kFailed;
    json::Value value;   // kAnswered: the daemon's object
    std::string reason;  // otherwise: why not
};

// The daemon's object for the request (`what`, for the words), whole,
// waiting at most boundMs (0: no bound of its own); an object without all of
// `fields` is no answer.
// PAYLOAD follows the header.
AdminAnswer AskAdmin(const char *what, uint16_t type, int32_t flags, int boundMs,
                     std::initializer_list<const char *> fields, const std::string &payload = {});
