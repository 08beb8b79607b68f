/*
 * Sends one request to the daemon and gathers its answer into a JSON object. AskAdmin connects,
 * writes a header with the payload behind it, then reads replies through ReadFully until one comes
 * without kAdminMore. The replies' texts are joined before parsing, and a single deadline covers
 * them all. How far this got decides the kind of the answer: no connection, no answer in time, an
 * unusable answer, or the object.
 */
#include "tools/vorcmctl/admin.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>

#include "osd/cm/cmdll.h"
#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/unixinc.h"
#include "tools/common/clock.h"
#include "tools/vorcmctl/output.h"
#include "tools/vorcmd/admin.h"

namespace {

// Reads exactly n bytes by the deadline in monotonic milliseconds (-1:
// none); false on the daemon's end, a failure, a signal or the deadline
// (*late).
bool ReadFully(int fd, void *buf, size_t n, int64_t deadline, bool *late)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        int wait = -1;
        if (deadline >= 0) {
            // Worked out anew each round, so a daemon that sends a few bytes at a time cannot
            // stretch the wait.
            const int64_t left = deadline - MonotonicMs();
            if (left <= 0) {
                *late = true;
                return false;
            }
            wait = static_cast<int>(left);
        }
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, wait);
        if (ready < 0)
            return false;  // a signal: the caller looks why
        // Back to the top, where the deadline check sets *late.
        if (ready == 0)
            continue;
        // Readiness from poll is no promise that recv will not block; with MSG_DONTWAIT such a
        // case returns EAGAIN and the loop polls again.
        ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // 0 means the daemon closed its end before all n bytes came.
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

AdminAnswer AskAdmin(const char *what, uint16_t type, int32_t flags, int boundMs,
                     std::initializer_list<const char *> fields, const std::string &payload)
{
    AdminAnswer answer;
    char path[sizeof(sockaddr_un::sun_path)];
    if (CmSocketPath(path, sizeof path, CMRunDirectory) < 0) {
        answer.kind = AdminAnswer::kUnreachable;
        answer.reason = "the path is too long for a socket";
        return answer;
    }
    COMMPORT port = OpenCommPort(path);
    if (port == nullptr) {
        answer.kind = AdminAnswer::kUnreachable;
        answer.reason = std::string("cannot connect: ") + strerror(errno);
        return answer;
    }
    // A bound of 0 becomes -1, which ReadFully takes as no deadline.
    const int64_t deadline = boundMs ? MonotonicMs() + boundMs : -1;
    CMMSG req{};
    std::string buf(CMMSG_LENGTH(payload.size()), '\0');
    req.type = type;
    req.size = static_cast<decltype(req.size)>(buf.size());
    req.procId = static_cast<ULONG>(getpid());
    req.status = flags;
    memcpy(buf.data(), &req, CMMSG_HEADER_SIZE);
    memcpy(buf.data() + CMMSG_HEADER_SIZE, payload.data(), payload.size());
    bool late = false;
    std::string text;
    bool ok = WriteCommPort(port, buf.data(), buf.size()) != 0;
    for (bool more = ok; more;) {
        CMMSG h;
        // The header's fields are looked at only once it has been read whole, and its size is
        // checked before the subtractions below rely on it.
        ok = ReadFully(port->connSocket, &h, CMMSG_HEADER_SIZE, deadline, &late) &&
             h.type == type + CMMSGTYPE_REPLYBASE && h.size >= CMMSG_MIN_LENGTH &&
             (h.status == 0 || h.status == kAdminMore);
        if (!ok)
            break;
        std::string part(h.size - CMMSG_HEADER_SIZE, '\0');
        ok = ReadFully(port->connSocket, part.data(), part.size(), deadline, &late);
        if (!ok)
            break;
        // The trailer at the end of each reply is not part of the text and would break the JSON
        // where two parts meet.
        text.append(part, 0, part.size() - CMMSG_TRAILER_SIZE);
        more = h.status == kAdminMore;
    }
    CloseCommPort(port);
    std::optional<json::Value> value = ok ? json::Parse(text) : std::nullopt;
    bool whole = value.has_value();
    for (const char *field : fields)
        whole = whole && value->Find(field) != nullptr;
    // Tested first, because a missed deadline also leaves no value and would otherwise be reported
    // as a daemon that does not know the request.
    if (late) {
        answer.kind = AdminAnswer::kNoAnswer;
        answer.reason = "it did not answer within " +
                        (g.timeoutGiven ? g.timeoutText : std::to_string(boundMs / 1000)) + " s";
    } else if (!whole) {
        answer.reason = std::string("the daemon does not answer the ") + what + " (a vorcmd of another version?)";
    } else {
        answer.kind = AdminAnswer::kAnswered;
        answer.value = std::move(*value);
    }
    return answer;
}

