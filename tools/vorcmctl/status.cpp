#include "tools/vorcmctl/status.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osd/cm/cmdll.h"
#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/unixinc.h"
#include "tools/common/clock.h"
#include "tools/vorcmctl/deadline.h"
#include "tools/vorcmctl/failure.h"
#include "tools/vorcmctl/output.h"
#include "tools/vorcmd/admin.h"

namespace {

// status --watch without --timeout: a daemon silent this long is a change.
constexpr int kWatchAskMs = 5000;
constexpr useconds_t kWatchPeriodUs = 200000;

struct StatusAnswer {
    enum Kind { kAnswered, kUnreachable, kNoAnswer, kFailed } kind = kFailed;
    json::Value status;  // kAnswered: the daemon's object
    std::string reason;  // otherwise: why not
};

// Reads exactly n bytes by the deadline in monotonic milliseconds (-1:
// none); false on the daemon's end, a failure, a signal or the deadline
// (*late).
bool ReadFully(int fd, void *buf, size_t n, int64_t deadline, bool *late)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        int wait = -1;
        if (deadline >= 0) {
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
        if (ready == 0)
            continue;
        ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The daemon's status object, whole (the daemon cuts a long one into
// several replies), waiting at most boundMs (0: no bound of its own).
StatusAnswer AskStatus(bool groups, int boundMs)
{
    StatusAnswer answer;
    char path[sizeof(sockaddr_un::sun_path)];
    if (CmSocketPath(path, sizeof path, CMRunDirectory) < 0) {
        answer.kind = StatusAnswer::kUnreachable;
        answer.reason = "the path is too long for a socket";
        return answer;
    }
    COMMPORT port = OpenCommPort(path);
    if (port == nullptr) {
        answer.kind = StatusAnswer::kUnreachable;
        answer.reason = std::string("cannot connect: ") + strerror(errno);
        return answer;
    }
    const int64_t deadline = boundMs ? MonotonicMs() + boundMs : -1;
    CMMSG req{};
    uint8_t buf[CMMSG_MIN_LENGTH] = {};
    req.type = kAdminStatusType;
    req.size = CMMSG_MIN_LENGTH;
    req.procId = static_cast<ULONG>(getpid());
    req.status = groups ? kAdminGroupsFlag : 0;
    memcpy(buf, &req, CMMSG_HEADER_SIZE);
    bool late = false;
    std::string text;
    bool ok = WriteCommPort(port, buf, sizeof buf) != 0;
    for (bool more = ok; more;) {
        CMMSG h;
        ok = ReadFully(port->connSocket, &h, CMMSG_HEADER_SIZE, deadline, &late) &&
             h.type == kAdminStatusType + CMMSGTYPE_REPLYBASE && h.size >= CMMSG_MIN_LENGTH &&
             (h.status == 0 || h.status == kAdminMore);
        if (!ok)
            break;
        std::string part(h.size - CMMSG_HEADER_SIZE, '\0');
        ok = ReadFully(port->connSocket, part.data(), part.size(), deadline, &late);
        if (!ok)
            break;
        text.append(part, 0, part.size() - CMMSG_TRAILER_SIZE);
        more = h.status == kAdminMore;
    }
    CloseCommPort(port);
    std::optional<json::Value> status = ok ? json::Parse(text) : std::nullopt;
    if (late) {
        answer.kind = StatusAnswer::kNoAnswer;
        answer.reason = "it did not answer within " +
                        (g.timeoutGiven ? g.timeoutText : std::to_string(boundMs / 1000)) + " s";
    } else if (!status || !status->Find("up") || !status->Find("nodes") || !status->Find("quorum")) {
        answer.reason = "the daemon does not answer the status request (a vorcmd of another version?)";
    } else {
        answer.kind = StatusAnswer::kAnswered;
        answer.status = std::move(*status);
    }
    return answer;
}

const json::Value &Field(const json::Value &object, std::string_view name)
{
    static const json::Value none;
    const json::Value *v = object.Find(name);
    return v ? *v : none;
}

std::string TextOf(const json::Value &v)
{
    if (const std::string *s = v.String())
        return *s;
    if (const int64_t *i = v.Int())
        return std::to_string(*i);
    if (const bool *b = v.Bool())
        return *b ? "true" : "false";
    return v.IsNull() ? "-" : json::Dump(v);
}

bool True(const json::Value &v) { return v.Bool() && *v.Bool(); }

// 0: this node is up in a quorate partition; 2: it is not.
int StatusExit(const json::Value &status)
{
    return True(Field(status, "up")) && True(Field(Field(status, "quorum"), "quorate")) ? 0
                                                                                         : kExitNoQuorum;
}

std::string QuorumText(const json::Value &quorum)
{
    std::string out = std::string(True(Field(quorum, "quorate")) ? "quorate" : "no quorum") +
                      ", votes " + TextOf(Field(quorum, "votes")) + " of " +
                      TextOf(Field(quorum, "expected"));
    if (const std::string *ring = Field(quorum, "ring").String())
        out += ", ring " + *ring;
    const json::Value &device = Field(quorum, "device");
    if (device.Members()) {
        const std::string votes = TextOf(Field(device, "votes"));
        out += ", quorum device " + TextOf(Field(device, "name")) + " (" + votes +
               (votes == "1" ? " vote, " : " votes, ") +
               (True(Field(device, "voting"))  ? "cast here)"
                : True(Field(device, "alive")) ? "not cast here)"
                                               : "its daemon here not running)");
    }
    return out;
}

const json::Array &Items(const json::Value &v)
{
    static const json::Array none;
    return v.Items() ? *v.Items() : none;
}

void PrintGroups(const json::Value &status)
{
    std::vector<std::vector<std::string>> rows;
    for (const json::Value &group : Items(Field(status, "groups")))
        for (const char *kind : {"primaries", "secondaries"})
            for (const json::Value &m : Items(Field(group, kind)))
                rows.push_back({TextOf(Field(group, "group")), TextOf(Field(group, "id")),
                                TextOf(Field(m, "member")), kind[0] == 'p' ? "primary" : "secondary",
                                TextOf(Field(m, "node")), TextOf(Field(m, "pid")),
                                TextOf(Field(m, "private_data_size")),
                                TextOf(Field(m, "public_data_size"))});
    Out("\n");
    PrintTable({"GROUP", "ID", "MEMBER", "KIND", "NODE", "PID", "PRIVATE DATA (BYTES)",
                "PUBLIC DATA (BYTES)"},
               rows);
    const std::string invariants = TextOf(Field(status, "invariants"));
    Out("next group id " + TextOf(Field(status, "next_group_id")) + "; invariants " +
        (invariants == "hold" ? "hold" : "broken: " + invariants) + "\n");
}

// What a --watch line shows and compares: the fields that change only with
// the cluster (a field that changes with time, such as an age, stays out).
json::Object WatchFields(const json::Value &status)
{
    return json::Object{{"up", Field(status, "up")},
                        {"nodes", Field(status, "nodes")},
                        {"quorum", Field(status, "quorum")}};
}

std::string WatchText(const json::Value &status)
{
    std::string up;
    for (const json::Value &node : Items(Field(status, "nodes")))
        if (TextOf(Field(node, "state")) == "up")
            up += (up.empty() ? "" : " ") + TextOf(Field(node, "node"));
    return "this node " + std::string(True(Field(status, "up")) ? "up" : "not in the cluster") +
           "; nodes up: " + (up.empty() ? "none" : up) + "; " + QuorumText(Field(status, "quorum"));
}

// The status's exit for an answer that is no status.
int NoStatusExit(const StatusAnswer &answer)
{
    return answer.kind == StatusAnswer::kFailed ? kExitFailure : kExitUnreachable;
}

json::Object NoStatusJson(const StatusAnswer &answer)
{
    if (answer.kind == StatusAnswer::kFailed)
        return json::Object{{"error", "failed"}, {"step", "status"}, {"reason", answer.reason}};
    return json::Object{{"error", "unreachable"}, {"socket", SocketPath()}, {"reason", answer.reason}};
}

// Asks every 200 ms and prints a line, with the time, whenever the nodes or
// the quorum change; a daemon that stops answering is a change too.
int WatchStatus()
{
    BoundTheWait(0, "", "");
    watching = 1;
    std::string last;
    int exitStatus = -1;  // none shown yet
    while (!interrupted && g.outputErrno == 0) {
        StatusAnswer answer = AskStatus(false, g.timeoutGiven ? g.timeoutMs : kWatchAskMs);
        if (interrupted)
            break;
        json::Object line;
        std::string text;
        if (answer.kind == StatusAnswer::kAnswered) {
            exitStatus = StatusExit(answer.status);
            line = WatchFields(answer.status);
            text = WatchText(answer.status);
        } else {
            exitStatus = NoStatusExit(answer);
            line = NoStatusJson(answer);
            text = "daemon: " + answer.reason;
        }
        std::string key = json::Dump(line);
        if (key != last) {
            Stamp now = Now();
            if (g.json) {
                line.insert(line.begin(), {"time", now.json});
                OutJson(line);
            } else {
                Out(now.text + "  " + text + "\n");
            }
            last = key;
        }
        usleep(kWatchPeriodUs);
    }
    return exitStatus < 0 ? 128 + interrupted : exitStatus;
}

}  // namespace

int Status(Session &, const Args &a)
{
    if (a.watch)
        return WatchStatus();
    StatusAnswer answer = AskStatus(a.groups, 0);  // the command's deadline bounds it
    if (int status = Ending())
        return status;
    if (answer.kind != StatusAnswer::kAnswered) {
        if (answer.kind == StatusAnswer::kFailed)
            return Failed("status", answer.reason, nullptr);
        Report(UnreachableReport(SocketPath(), answer.reason));
        return kExitUnreachable;
    }
    const json::Value &st = answer.status;
    if (g.json) {
        OutJson(st);
        return StatusExit(st);
    }
    std::vector<std::vector<std::string>> rows;
    for (const json::Value &node : Items(Field(st, "nodes")))
        rows.push_back({TextOf(Field(node, "node")), TextOf(Field(node, "name")),
                        TextOf(Field(node, "state"))});
    Out("backend " + TextOf(Field(st, "backend")) + ", cluster " + TextOf(Field(st, "cluster")) +
        ", this node " + TextOf(Field(st, "node")) + " (" + TextOf(Field(st, "node_name")) +
        "): " + (True(Field(st, "up")) ? "up" : "not in the cluster") + "; " +
        QuorumText(Field(st, "quorum")) + "\n");
    PrintTable({"NODE", "NAME", "STATE"}, rows);
    if (a.groups)
        PrintGroups(st);
    return StatusExit(st);
}

