/*
 * Turns a failed step into an exit status and a report, as text on standard error or as a JSON
 * object on standard output, whichever g.json selects. A caller with an error record passes it to
 * Fail, which has Explain choose the words and Failed print them with the record's fields. Explain
 * and DaemonStatusOf both go through ExchangeOf, which recovers the daemon's answer from the
 * record's message text. An unreachable daemon leaves no such answer, so FailUnreachable examines
 * the run directory and the socket itself and hands its text to Report.
 */
#include "tools/vorcmctl/failure.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <optional>

#include "osd/cm/cmdll.h"
#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/unixinc.h"
#include "tools/vorcmctl/deadline.h"
#include "tools/vorcmctl/output.h"
#include "tools/vorcmd/refusals.h"

namespace {

// Why nothing answers at the socket, as far as this process can see: the
// library's start-up does not keep the system's reason.
std::string Unreachable(const char *runDirectory, const char *socketPath)
{
    // The folder is checked before the socket, so that a missing or closed-off folder is named
    // itself instead of showing up as a failed connection.
    struct stat st;
    if (stat(runDirectory, &st) != 0) {
        if (errno == ENOENT)
            return std::string("the folder ") + runDirectory + " does not exist";
        if (errno == EACCES)
            return std::string("permission to reach ") + runDirectory + " was refused";
        return std::string(runDirectory) + ": " + strerror(errno);
    }
    if (!S_ISDIR(st.st_mode))
        return std::string(runDirectory) + " is not a folder";
    // A real connection is tried, and closed at once if it opens: something listens there,
    // although the library could not start. After a failure the switch below reads errno, so no
    // call that may change it belongs between the two.
    COMMPORT probe = OpenCommPort(const_cast<char *>(socketPath));
    if (probe != nullptr) {
        CloseCommPort(probe);
        return "it accepts connections but does not answer as a cluster manager";
    }
    switch (errno) {
    // ENOENT means that no socket file is there, ECONNREFUSED that the file exists but no process
    // listens on it; both come to the same for the user.
    case ENOENT:
    case ECONNREFUSED:
        return "nothing listens there";
    case EACCES:
    case EPERM:
        return "permission was refused";
    default:
        return strerror(errno);
    }
}

// The daemon's answer as the library recorded a failed exchange: the
// channel's result (0: the daemon answered) and the reply's status.
struct Exchange {
    int channel = 0;
    int reply = 0;
};

std::optional<Exchange> ExchangeOf(const slos &e)
{
    int a = 0, b = 0, end = -1;
    if (sscanf(e.otherinfo_slos, CM_FMT_RPC_FAILED "%n", &a, &b, &end) == 2 &&
        e.otherinfo_slos[end] == '\0')
        return Exchange{a, b};
    end = -1;
    // %n is not counted in sscanf's result, so end, reset above, tells whether the whole form
    // matched, and the terminator test turns down a message that goes on after it. The single
    // number is split by its sign: -5 becomes {0, -5}, an answer of the daemon, and 5 becomes {5,
    // 0}, a failed channel.
    if (sscanf(e.otherinfo_slos, CM_FMT_EXIT_FAILED "%n", &a, &end) == 1 && end >= 0 &&
        e.otherinfo_slos[end] == '\0')
        return a < 0 ? Exchange{0, a} : Exchange{a, 0};
    // A message in neither form is no error: the callers then go by the record's category and
    // operation.
    return std::nullopt;
}

bool Is(const char *a, const char *b) { return strcmp(a, b) == 0; }

// The status the daemon answered with, where the record tells it: in the
// exchange's words, or as the two refusals the library words itself.
std::optional<int> DaemonStatusOf(const slos &e)
{
    // A failed channel ends the search with no status: the daemon's answer never arrived, so the
    // category must not be read as one.
    if (std::optional<Exchange> x = ExchangeOf(e))
        return x->channel == 0 ? std::optional<int>(x->reply) : std::nullopt;
    if (e.category_slos == CMERRCAT_INUSE)
        return CMREPLY_MEMBERINUSE;
    // Compares 11 characters, the length of "CMGetMember", so operations whose names go on after
    // it match too.
    if (e.category_slos == CMERRCAT_NOTFOUND && strncmp(e.opname_slos, "CMGetMember", 11) == 0)
        return CMREPLY_MEMBERNOTFOUND;
    return std::nullopt;
}

// What a refusal of the daemon means for the step that met it, and what to do.
std::string Refusal(const char *step, const Args &a, int status)
{
    const bool registering = Is(step, "register");
    switch (status) {
    case kStatusNoQuorum:
        return std::string("this node's partition has no quorum: ") +
               (registering ? "registrations" : "joins") +
               " are refused until it is back ('vorcmctl status' shows the quorum)";
    case CMREPLY_MEMBERINUSE:
        return "member " + std::to_string(a.member) + " of group " + a.group() +
               " is already in use: choose another number with --member";
    case CMREPLY_MEMBERNOTFOUND:
        return "the daemon holds no such membership of this process";
    // One status with two meanings: at a join or registration it concerns the user's right to
    // enter, at a later step the process that claims the membership.
    case kStatusNotHolder:
        if (Is(step, "join") || registering)
            return "this user may not join groups on this node: vorcmd admits root, its own "
                   "user and the users of its --group-users";
        return "the daemon does not take this process for the holder of the membership";
    case kStatusResource:
        return "the daemon cannot take the membership now: this process or this user holds as "
               "many memberships or as much member data as vorcmd allows "
               "(--max-memberships-per-process, --max-memberships-per-user, "
               "--max-data-per-user), or this node is not in the cluster; the daemon's log "
               "says which";
    case kStatusInvalid:
        if (Is(step, "join"))
            return "the daemon refused the join's values: --private and --public hold at most " +
                   std::to_string(CMMSG_MEMBERINFO_MAX_DATA) +
                   " bytes each, and the event pipe must be this user's own in the daemon's "
                   "run directory; the daemon's log says which";
        return "the daemon refused a value of the request; its log says which";
    case kStatusMalformed:
        return "the daemon did not understand the request (does vorcmd run this tool's version?)";
    default:
        return "the daemon refused the request with status " + std::to_string(status);
    }
}

// The words for a failure the library recorded in e at the step.
std::string Explain(const slos &e, const char *step, const Args &a)
{
    const bool leaving = Is(step, "leave") || Is(step, "deregister");
    // The exchange is tried first because it carries the daemon's own status. Category, operation
    // and location are consulted after it, and the general sentence at the end is reached when
    // none of them fits.
    if (std::optional<Exchange> x = ExchangeOf(e)) {
        if (x->channel != 0)
            return std::string("the connection to the daemon broke before its answer (did vorcmd "
                               "stop or restart?)") +
                   (leaving ? "; the membership ends with this process" : "");
        return Refusal(step, a, x->reply);
    }
    if (e.category_slos == CMERRCAT_INUSE)
        return Refusal(step, a, CMREPLY_MEMBERINUSE);
    if (e.category_slos == CMERRCAT_NOMEM)
        return "out of memory";
    if (e.category_slos == CMERRCAT_RESOURCE && Is(e.opname_slos, "CMGroupJoin")) {
        std::string why = "cannot make the member's event pipe in the run directory";
        // For this failure depinfo_slos is read as an errno value; with 0 there is no system
        // reason to add.
        if (e.depinfo_slos != 0)
            why += std::string(": ") + strerror(static_cast<int>(e.depinfo_slos));
        return why;
    }
    if (Is(e.opname_slos, "CMGroupJoin") && Is(e.location_slos, "10"))
        return "the daemon took the join but sent no reconfiguration to complete it in time";
    if (Is(e.opname_slos, "CMGroupGetStatus") && Is(e.location_slos, "3"))
        return "reading the group's events failed";
    // An empty operation name means that the record was not filled in. This test comes after those
    // that compare the name, which an empty one cannot match.
    if (e.opname_slos[0] == '\0')
        return Is(step, "join") ? "the join did not complete: its first event was no reconfiguration"
                                : "the library gave no reason";
    return "the cluster manager failed the request (the error record says how)";
}

}  // namespace

std::string SocketPath()
{
    // Sized as sun_path, the longest path a Unix socket address can hold. A path that does not fit
    // is still put together as a string, because the reports have to name it.
    char path[sizeof(sockaddr_un::sun_path)];
    if (CmSocketPath(path, sizeof path, CMRunDirectory) < 0)
        return std::string(CMRunDirectory ? CMRunDirectory : CM_DEFAULT_RUN_DIRECTORY) +
               "/" CM_SOCKET_NAME;
    return path;
}

int UsageError(const char *command, const std::string &reason)
{
    if (g.json) {
        OutJson(json::Object{{"error", "usage"},
                             {"command", command ? json::Value(command) : json::Value()},
                             {"reason", reason}});
        return kExitUsage;
    }
    // The command brings its own trailing space: "join" gives 'vorcmctl join --help', a null
    // command gives 'vorcmctl --help'.
    fprintf(stderr, "vorcmctl: %s; try 'vorcmctl %s--help'\n", reason.c_str(),
            command ? (std::string(command) + " ").c_str() : "");
    return kExitUsage;
}

std::string UnreachableReport(const std::string &socket, const std::string &reason)
{
    if (g.json)
        return json::Dump(json::Object{{"error", "unreachable"}, {"socket", socket}, {"reason", reason}}) +
               "\n";
    return "vorcmctl: cannot reach the cluster manager at " + socket + ": " + reason +
           " (is vorcmd running? --rundir names the folder of its socket)\n";
}

// The argument what stands directly before "within", so it must be empty or end with a space:
// empty, with "30", it reads "did not answer within 30 s". In JSON the error is "unreachable" here
// too, and the reason tells the cases apart.
std::string NoAnswerReport(const std::string &what, const std::string &within)
{
    const std::string reason = "it did not answer " + what + "within " + within + " s";
    if (g.json)
        return UnreachableReport(SocketPath(), reason);
    return "vorcmctl: the cluster manager at " + SocketPath() + " did not answer " + what + "within " +
           within + " s\n";
}

// The JSON form goes through Out, so a failed write is remembered for Finish. The text must bring
// its own newline.
void Report(const std::string &words)
{
    if (g.json)
        Out(words);
    else
        fputs(words.c_str(), stderr);
}


// The keys repeat those that Failed writes, with null where nothing is known; a key added there
// belongs here too.
int OutOfMemory()
{
    if (g.json)
        fputs("{\"error\":\"failed\",\"step\":null,\"reason\":\"out of memory\",\"daemon_status\":null,"
              "\"category\":null,\"operation\":null,\"location\":null,\"message\":null,"
              "\"os_error\":null}\n",
              stdout);
    else
        fputs("vorcmctl: out of memory\n", stderr);
    return kExitFailure;
}

int FailUnreachable()
{
    const char *dir = CMRunDirectory ? CMRunDirectory : CM_DEFAULT_RUN_DIRECTORY;
    char path[sizeof(sockaddr_un::sun_path)];
    // The socket is probed only if its path fits the buffer; otherwise path holds nothing to
    // connect to.
    std::string reason = CmSocketPath(path, sizeof path, CMRunDirectory) < 0
                             ? "the path is too long for a socket"
                             : Unreachable(dir, path);
    Report(UnreachableReport(SocketPath(), reason));
    return kExitUnreachable;
}

int Failed(const char *step, const std::string &reason, const slos *e)
{
    // A nonzero status from Ending takes the place of the failure, and nothing is printed here.
    if (int status = Ending())
        return status;
    std::optional<int> daemonStatus = e ? DaemonStatusOf(*e) : std::nullopt;
    if (g.json) {
        // Gives null for each field of a missing record, so the object has the same keys with and
        // without one.
        auto field = [e](auto get) { return e ? json::Value(get(*e)) : json::Value(); };
        OutJson(json::Object{
            {"error", "failed"},
            {"step", step},
            {"reason", reason},
            {"daemon_status", daemonStatus ? json::Value(*daemonStatus) : json::Value()},
            {"category", field([](const slos &r) { return r.category_slos; })},
            {"operation", field([](const slos &r) { return std::string(r.opname_slos); })},
            {"location", field([](const slos &r) { return std::string(r.location_slos); })},
            {"message", field([](const slos &r) { return std::string(r.otherinfo_slos); })},
            {"os_error", field([](const slos &r) { return r.depinfo_slos; })},
        });
        return kExitFailure;
    }
    std::string words = "vorcmctl: " + std::string(step) + " failed: " + reason + "\n";
    // The indented second line needs a named operation. With all parts present it reads like:
    // CMGroupJoin (category 3, location "10"): message [error 2].
    if (e && e->opname_slos[0] != '\0') {
        words += "  " + std::string(e->opname_slos) + " (category " + std::to_string(e->category_slos) +
                ", location \"" + e->location_slos + "\")";
        if (e->otherinfo_slos[0] != '\0')
            words += std::string(": ") + e->otherinfo_slos;
        if (e->depinfo_slos != 0)
            words += " [error " + std::to_string(e->depinfo_slos) + "]";
        words += "\n";
    }
    fputs(words.c_str(), stderr);
    return kExitFailure;
}

int Fail(const slos &e, const char *step, const Args &a, const std::string &reason)
{
    return Failed(step, reason.empty() ? Explain(e, step, a) : reason, &e);
}

