// vorcmctl: the cluster manager from a shell. A host of its own, it works
// only through the node-monitor entry points, as a database server does,
// and through the daemon's own status request. Its output and exit statuses
// are described in vorcmctl(8).

#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osd/cm/cmdll.h"
#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/unixinc.h"
#include "rdbms/src/hdir/skgxn.h"
#include "tools/common/json.h"
#include "tools/vorcmd/admin.h"
#include "tools/vorcmd/refusals.h"

namespace {

constexpr int kExitFailure = 1;      // the cluster refused or failed the request
constexpr int kExitNoQuorum = 2;     // status: this node is not up in a quorate partition
constexpr int kExitUnreachable = 3;  // no cluster manager at the socket, or none that answers
// Usage errors keep out of the range of answers: a health check must never
// read a mistyped option as "no quorum". 64 is EX_USAGE of sysexits.h.
constexpr int kExitUsage = 64;

// What the daemon accepts: members of a 64-bit map, names that fit the
// request's name field with their terminator.
constexpr ub4 kMembers = 8 * sizeof(CMGROUPMAP{}.MemberBits);
constexpr size_t kMaxGroupName = sizeof(GROUPJOIN{}.groupName) - 1;

// A join's watch waits this long for an event at a time, in the library's
// hundredths of a second.
constexpr sb4 kEventWait = 100;
constexpr int kEventWaitMs = kEventWait * 10;
// How long the leave of an interrupted watch may take: the membership ends
// with the process anyway, and the operator asked to stop.
constexpr int kLeaveBoundMs = 2000;
// status --watch without --timeout: a daemon silent this long is a change.
constexpr int kWatchAskMs = 5000;
constexpr useconds_t kWatchPeriodUs = 200000;

struct Global {
    bool json = false;
    bool verbose = false;
    int timeoutMs = 0;        // --timeout; 0: none
    std::string timeoutText;  // as given, for the messages
    int outputErrno = 0;      // the first failed write to standard output
} g;

// ---- The host's side: its error record and its trace slot -------------------

extern "C" __attribute__((format(printf, 2, 3))) size_t Trace(skgcbctx *, const char *format, ...)
{
    // The library may trace at any time once the session has been opened; without --verbose the
    // line is dropped before its arguments are touched.
    if (!g.verbose)
        return 0;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    return 0;
}

}  // namespace

// The node-monitor library expects its host to define this function, so it has C linkage and
// stands outside the unnamed namespace, where the linker can find it. It writes the record that
// Fail prints later.
extern "C" void slosFillErr(slos *err, sword category, sword errnum, const char *operation,
                            const char *location)
{
    // Clearing first means no text of an earlier failure survives: otherinfo_slos is filled below
    // for one error number only and is otherwise left empty. snprintf cuts long texts and still
    // terminates them.
    memset(err, 0, sizeof *err);
    err->category_slos = category;
    // Main compares this number with SKGXN_ENOTSTARTED to choose between exit status 3 and 1, so
    // it must be stored as it was passed in.
    err->depinfo_slos = errnum;
    snprintf(err->opname_slos, sizeof err->opname_slos, "%s", operation);
    snprintf(err->location_slos, sizeof err->location_slos, "%s", location);
    if (errnum == SKGXN_ENOTSTARTED)
        snprintf(err->otherinfo_slos, sizeof err->otherinfo_slos,
                 "the cluster manager cannot be reached");
}

namespace {

// ---- Ending at once: signals and the deadline ----------------------------------
//
// The library waits in system calls, which a signal interrupts (no
// SA_RESTART): SIGINT, SIGTERM or the timer at the deadline makes the call in
// progress fail, and the command ends on that failure with its status. A
// signal that came between two calls misses the wait after it: the timer then
// ends the process itself kUnwindMs later, with the words prepared for it.
// During a watch a signal only ends the watch; a second signal ends at once.

constexpr int kUnwindMs = 500;

volatile sig_atomic_t interrupted = 0;  // the first SIGINT or SIGTERM
volatile sig_atomic_t timedOut = 0;     // the daemon did not answer in time
volatile sig_atomic_t watching = 0;     // waiting for changes: a signal ends the wait
volatile sig_atomic_t unwinding = 0;    // ending: the timer's next tick ends the process
volatile sig_atomic_t unwindStatus = 0;
char lastWords[1024];                   // what the timer's end prints, and where
volatile sig_atomic_t lastWordsSize = 0;
int lastWordsFd = STDERR_FILENO;
timer_t timer{};
bool haveTimer = false;

void Arm(int ms)
{
    if (!haveTimer)
        return;
    itimerspec when{};
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    timer_settime(timer, 0, &when, nullptr);  // async-signal-safe
}

void OnSignal(int sig)
{
    if (interrupted)
        _exit(128 + interrupted);
    const int saved = errno;
    interrupted = sig;
    if (!watching) {
        lastWordsSize = 0;
        unwindStatus = 128 + sig;
        unwinding = 1;
        Arm(kUnwindMs);
    }
    errno = saved;
}

void OnTimer(int)
{
    if (unwinding) {
        ssize_t written = write(lastWordsFd, lastWords, static_cast<size_t>(lastWordsSize));
        (void)written;  // nothing more can be done about it
        _exit(unwindStatus);
    }
    const int saved = errno;
    timedOut = 1;
    unwinding = 1;
    unwindStatus = kExitUnreachable;
    Arm(kUnwindMs);
    errno = saved;
}

void InstallHandlers()
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGALRM);
    sa.sa_handler = OnSignal;  // no SA_RESTART: the signal ends the wait in progress
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnTimer;
    sigaction(SIGALRM, &sa, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    haveTimer = timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0;
}

// From now on the wait is bounded by ms (0: not bounded); words (on fd) are
// what a daemon that does not answer in time gets said of it.
void Deadline(int ms, const std::string &words, int fd)
{
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, &old);
    size_t n = std::min(words.size(), sizeof lastWords);
    memcpy(lastWords, words.data(), n);
    lastWordsSize = static_cast<sig_atomic_t>(n);
    lastWordsFd = fd;
    Arm(ms);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// ---- Output ------------------------------------------------------------------

// Everything for standard output goes through here: a write that fails is
// remembered, and the command then ends with status 1 (Finish).
void Out(std::string_view s)
{
    if (g.outputErrno != 0)
        return;
    if (fwrite(s.data(), 1, s.size(), stdout) != s.size() || fflush(stdout) != 0)
        g.outputErrno = errno != 0 ? errno : EIO;
}

void OutJson(const json::Value &v)
{
    Out(json::Dump(v) + "\n");
}

// A header line and aligned rows; the last column is not padded.
void PrintTable(const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> width(header.size());
    for (size_t i = 0; i < header.size(); i++) {
        width[i] = header[i].size();
        for (const auto &r : rows)
            width[i] = std::max(width[i], r[i].size());
    }
    std::string out;
    auto line = [&](const std::vector<std::string> &cells) {
        for (size_t i = 0; i < cells.size(); i++) {
            out += cells[i];
            if (i + 1 < cells.size())
                out += std::string(width[i] - cells[i].size() + 2, ' ');
        }
        out += '\n';
    };
    line(header);
    for (const auto &r : rows)
        line(r);
    Out(out);
}

// The time of a line: local to the second and milliseconds for reading,
// UTC in RFC 3339 for scripts.
struct Stamp {
    std::string text, json;
};

Stamp Now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{}, utc{};
    localtime_r(&ts.tv_sec, &local);
    gmtime_r(&ts.tv_sec, &utc);
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    char a[32], b[48];
    strftime(a, sizeof a, "%H:%M:%S", &local);
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[48], stamp[64];
    snprintf(text, sizeof text, "%s.%03d", a, ms);
    snprintf(stamp, sizeof stamp, "%s.%03dZ", b, ms);
    return {text, stamp};
}

// ---- Failures: words, and the error record's fields under them -------------------

std::string SocketPath()
{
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
    fprintf(stderr, "vorcmctl: %s; try 'vorcmctl %s--help'\n", reason.c_str(),
            command ? (std::string(command) + " ").c_str() : "");
    return kExitUsage;
}

// The one writer of "unreachable": a socket nothing answers at, and why.
std::string UnreachableReport(const std::string &socket, const std::string &reason)
{
    if (g.json)
        return json::Dump(json::Object{{"error", "unreachable"}, {"socket", socket}, {"reason", reason}}) +
               "\n";
    return "vorcmctl: cannot reach the cluster manager at " + socket + ": " + reason +
           " (is vorcmd running? --rundir names the folder of its socket)\n";
}

// A daemon that is there but does not answer `what` within the bound.
std::string NoAnswerReport(const std::string &what, const std::string &within)
{
    const std::string reason = "it did not answer " + what + "within " + within + " s";
    if (g.json)
        return UnreachableReport(SocketPath(), reason);
    return "vorcmctl: the cluster manager at " + SocketPath() + " did not answer " + what + "within " +
           within + " s\n";
}

void Report(const std::string &text)
{
    if (g.json)
        Out(text);
    else
        fputs(text.c_str(), stderr);
}

void BoundTheWait(int ms, const std::string &what, const std::string &within)
{
    Deadline(ms, NoAnswerReport(what, within), g.json ? STDOUT_FILENO : STDERR_FILENO);
}

// Whether a signal or the deadline cut the request short.
bool CutShort() { return (interrupted && !watching) || timedOut; }

// When cut short, the status to end with (the deadline's words printed,
// once); else 0.
int Ending()
{
    static bool told = false;
    if (interrupted && !watching)
        return 128 + interrupted;
    if (!timedOut)
        return 0;
    if (!told)
        Report(std::string(lastWords, static_cast<size_t>(lastWordsSize)));
    told = true;
    return kExitUnreachable;
}

// Nothing that is not already there is allocated: this runs when memory is out.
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

// Why nothing answers at the socket, as far as this process can see: the
// library's start-up does not keep the system's reason.
std::string Unreachable(const char *runDirectory, const char *socketPath)
{
    // The checks go from the outside in: first the folder, then its type, then a trial connection.
    // Each step narrows the reason, and a missing folder is reported as such instead of as a
    // socket error.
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
    // Main comes here only after the library's start-up has failed. A connection that succeeds now
    // therefore shows that something listens but did not serve as a cluster manager. The probe
    // sends nothing and is closed at once.
    COMMPORT probe = OpenCommPort(const_cast<char *>(socketPath));
    if (probe != nullptr) {
        CloseCommPort(probe);
        return "it accepts connections but does not answer as a cluster manager";
    }
    // errno still holds the reason OpenCommPort left behind; a call placed between the two could
    // overwrite it. A socket file without a listener gives ECONNREFUSED and a missing file gives
    // ENOENT, which mean the same to the user.
    switch (errno) {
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

int FailUnreachable()
{
    const char *dir = CMRunDirectory ? CMRunDirectory : CM_DEFAULT_RUN_DIRECTORY;
    char path[sizeof(sockaddr_un::sun_path)];
    std::string reason = CmSocketPath(path, sizeof path, CMRunDirectory) < 0
                             ? "the path is too long for a socket"
                             : Unreachable(dir, path);
    Report(UnreachableReport(SocketPath(), reason));
    return kExitUnreachable;
}

// A command's options and operands, checked against its table entry.
struct Args {
    std::vector<const char *> operands;
    ub4 member = 0;         // --member, or the MEMBER operand
    std::string priv, pub;  // --private, --public
    bool watch = false;
    ub4 count = 0;          // 0: no limit
    bool groups = false;    // --groups
    const char *group() const { return operands.empty() ? "" : operands[0]; }
};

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
    if (sscanf(e.otherinfo_slos, CM_FMT_EXIT_FAILED "%n", &a, &end) == 1 && end >= 0 &&
        e.otherinfo_slos[end] == '\0')
        return a < 0 ? Exchange{0, a} : Exchange{a, 0};
    return std::nullopt;
}

bool Is(const char *a, const char *b) { return strcmp(a, b) == 0; }

// The status the daemon answered with, where the record tells it: in the
// exchange's words, or as the two refusals the library words itself.
std::optional<int> DaemonStatusOf(const slos &e)
{
    if (std::optional<Exchange> x = ExchangeOf(e))
        return x->channel == 0 ? std::optional<int>(x->reply) : std::nullopt;
    if (e.category_slos == CMERRCAT_INUSE)
        return CMREPLY_MEMBERINUSE;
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
        if (e.depinfo_slos != 0)
            why += std::string(": ") + strerror(static_cast<int>(e.depinfo_slos));
        return why;
    }
    if (Is(e.opname_slos, "CMGroupJoin") && Is(e.location_slos, "10"))
        return "the daemon took the join but sent no reconfiguration to complete it in time";
    if (Is(e.opname_slos, "CMGroupGetStatus") && Is(e.location_slos, "3"))
        return "reading the group's events failed";
    if (e.opname_slos[0] == '\0')
        return Is(step, "join") ? "the join did not complete: its first event was no reconfiguration"
                                : "the library gave no reason";
    return "the cluster manager failed the request (the error record says how)";
}

// The one writer of "failed": the words, then the error record's fields
// (none when the failure is the tool's own).
int Failed(const char *step, const std::string &reason, const slos *e)
{
    if (int status = Ending())
        return status;
    std::optional<int> daemonStatus = e ? DaemonStatusOf(*e) : std::nullopt;
    if (g.json) {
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
    std::string text = "vorcmctl: " + std::string(step) + " failed: " + reason + "\n";
    if (e && e->opname_slos[0] != '\0') {
        text += "  " + std::string(e->opname_slos) + " (category " + std::to_string(e->category_slos) +
                ", location \"" + e->location_slos + "\")";
        if (e->otherinfo_slos[0] != '\0')
            text += std::string(": ") + e->otherinfo_slos;
        if (e->depinfo_slos != 0)
            text += " [error " + std::to_string(e->depinfo_slos) + "]";
        text += "\n";
    }
    fputs(text.c_str(), stderr);
    return kExitFailure;
}

int Fail(const slos &e, const char *step, const Args &a, const std::string &reason = {})
{
    return Failed(step, reason.empty() ? Explain(e, step, a) : reason, &e);
}

// Output that could not be written is a failure too, said where it still can be.
int Finish(int status)
{
    if (g.outputErrno == 0 && fflush(stdout) != 0)
        g.outputErrno = errno != 0 ? errno : EIO;
    if (g.outputErrno == 0)
        return status;
    fprintf(stderr, "vorcmctl: cannot write to standard output: %s\n", strerror(g.outputErrno));
    return status == 0 || status == kExitNoQuorum ? kExitFailure : status;
}

// ---- Groups and events ------------------------------------------------------------

// The members in a map, in ascending order.
std::vector<unsigned> Members(const bitvec *bits)
{
    std::vector<unsigned> out;
    for (unsigned n = 0; n < kMembers; n++)
        if (bits[n / 8] & (1u << (n % 8)))
            out.push_back(n);
    return out;
}

std::string MembersText(const bitvec *bits)
{
    std::string out;
    for (unsigned n : Members(bits))
        out += (out.empty() ? "" : " ") + std::to_string(n);
    return out.empty() ? "-" : out;
}

json::Array MembersJson(const bitvec *bits)
{
    json::Array out;
    for (unsigned n : Members(bits))
        out.push_back(n);
    return out;
}

// Names an event for output. Join takes care of skgxngeNUL and skgxngeERR before it prints, so
// those two values do not reach this switch from there.
const char *EventName(skgxnge e)
{
    switch (e) {
    case skgxngeRCFG:
        return "reconfiguration";
    case skgxngeSUS:
        return "suspend";
    case skgxngeRES:
        return "resume";
    case skgxngeABT:
        return "abort";
    default:
        return "unknown";
    }
}

// ---- The session: a started library and one context ----------------------------

// The library links every group handle into its context and walks them when
// the context is deleted, also those whose exit or join failed: the handles'
// memory lives here, beside the context's, and goes after its deletion. A
// deletion that fails (the daemon is gone) keeps the context and the
// memberships it could not end, pipes and buffers included, for a retry the
// tool will not make: it releases them itself before it ends.
struct Session {
    slos ose{};
    std::vector<unsigned char> ctxMemory;
    // A list of separate buffers, so adding a handle does not move the earlier ones, whose
    // addresses the library holds.
    std::list<std::vector<unsigned char>> handles;
    skgcb callbacks{};
    // Set only when the context was really created. The destructor relies on it, so that it does
    // not delete a context that never came into being.
    bool open = false;

    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session()
    {
        if (!open)
            return;
        slos e{};
        if (skgxncdel(&e, ctx(), nullptr, 0) == 1)
            return;
        if (LPIMPLCONTEXT left = CheckCtxIsValid(ctx())) {
            for (LPLISTNODE n = left->grpHdlList.next; n != &left->grpHdlList; n = n->next)
                JoinCleanup(CONTAINING_RECORD(n, IMPLGRPHANDLE, listNode));
        }
    }

    skgxncx *ctx() { return reinterpret_cast<skgxncx *>(ctxMemory.data()); }

    // False with ose filled when the library cannot start or the context
    // cannot be made.
    bool Open()
    {
        // The library states how much memory it wants for a context, and the host provides it; the
        // size must be asked for before skgxncin. A size of 0 means failure, with the reason in
        // ose.
        size_t size = skgxnqtsz(&ose, skgxntpCTX, nullptr, 0);
        if (size == 0)
            return false;
        ctxMemory.assign(size, 0);
        // The callbacks are a member and not a local, so that they live as long as the context
        // that was created with them.
        callbacks.trace_skgcb = Trace;
        open = skgxncin(&ose, ctx(), &callbacks, nullptr, nullptr, 0) == 1;
        return open;
    }
    // Memory for a group handle of the given type, kept until the context is gone.
    template <typename Handle>
    Handle *NewHandle(skgxntp type)
    {
        // The caller must pass the type constant that matches Handle, as the template cannot check
        // it: Join pairs skgxnghdl with skgxntpGHL, and Register pairs skgxnshdl with skgxntpSHL.
        // The buffer starts out zeroed.
        size_t size = skgxnqtsz(&ose, type, nullptr, 0);
        return reinterpret_cast<Handle *>(handles.emplace_back(size, 0).data());
    }
    // Returns the node's name, or an empty string when the query fails. It writes to the session's
    // error record, so a caller that still needs an earlier error must use it first.
    std::string NodeName(ub4 node)
    {
        sword maxName = skgxnqat(&ose, ctx(), skgxnatrMNL, nullptr, 0);
        // One byte more than the longest name leaves room for a terminator, and a negative answer
        // counts as 0, so the buffer is never empty. strnlen below stops at the buffer's end even
        // if no terminator was written.
        std::vector<text> buf(static_cast<size_t>(maxName < 0 ? 0 : maxName) + 1);
        size_t length = 0;
        if (skgxnqname(&ose, ctx(), node, buf.data(), buf.size(), &length, nullptr, 0) != 1)
            return "";
        const char *name = reinterpret_cast<char *>(buf.data());
        return std::string(name, strnlen(name, buf.size()));
    }
};

// The entry points take pointers to non-const text, hence the cast. The strings passed through
// here are command operands, which point into argv.
text *Text(const char *s) { return reinterpret_cast<text *>(const_cast<char *>(s)); }

// Accepts a decimal number that fits in 32 bits and takes up the whole string; on failure *out
// keeps its old value.
bool ParseNumber(const char *s, ub4 *out)
{
    char *end;
    // strtoul reports overflow only through errno and does not clear it on success, so it must be
    // zero beforehand. The range test alone would not notice overflow where unsigned long has 32
    // bits.
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    // "12x" stops at x and fails on *end. An empty string parses as 0 and needs its own test. So
    // does a leading minus, because strtoul accepts it and negates: with 64 bits,
    // -18446744073709551615 would come out as 1.
    if (*s == '\0' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul || *s == '-')
        return false;
    *out = static_cast<ub4>(v);
    return true;
}

// Seconds as digits with an optional fraction, more than 0 and at most a
// day; in whole milliseconds, rounded up.
bool ParseSeconds(const char *s, int *ms)
{
    constexpr long kMaxMs = 86400 * 1000L;
    const char *p = s;
    long total = 0;
    for (; *p >= '0' && *p <= '9' && total <= kMaxMs; p++)
        total = total * 10 + (*p - '0') * 1000;
    if (p == s)
        return false;
    if (*p == '.') {
        const char *fraction = ++p;
        bool below = false;  // a part of a millisecond
        for (long scale = 100; *p >= '0' && *p <= '9'; p++, scale /= 10) {
            if (scale > 0)
                total += (*p - '0') * scale;
            else
                below = below || *p != '0';
        }
        if (p == fraction)
            return false;
        total += below;
    }
    if (*p != '\0' || total <= 0 || total > kMaxMs)
        return false;
    *ms = static_cast<int>(total);
    return true;
}

// TEXT, or @FILE for a file's bytes.
bool LoadData(const char *arg, std::string *out)
{
    if (arg[0] != '@') {
        *out = arg;
        return true;
    }
    // Binary mode and stream iterators on the buffer keep every byte, blanks and line ends
    // included, and a file may be empty. Because @ marks a file, data that itself begins with @
    // has to come from one.
    std::ifstream f(arg + 1, std::ios::binary);
    if (!f)
        return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// ---- Commands ---------------------------------------------------------------------

int Info(Session &s, const Args &a)
{
    ub4 node = 0;
    if (skgxnqcnum(&s.ose, s.ctx(), &node, nullptr, 0) != 1)
        return Fail(s.ose, "info", a);
    sword maxNodes = skgxnqat(&s.ose, s.ctx(), skgxnatrMCS, nullptr, 0);
    sword maxMembers = skgxnqat(&s.ose, s.ctx(), skgxnatrMGS, nullptr, 0);
    sword maxName = skgxnqat(&s.ose, s.ctx(), skgxnatrMNL, nullptr, 0);
    skgxnvers mine{2, 0}, theirs{0, 0};
    text vendor[128] = {};
    skgxnever(&s.ose, &mine, &theirs, vendor, sizeof vendor - 1, nullptr, 0);
    std::string nodeName = s.NodeName(node);
    // The cluster's name is cached at start-up; no entry point reports it.
    std::string cluster = reinterpret_cast<const char *>(CMDllInfo.clusterName);
    std::string version = std::to_string(theirs.major_skgxnvers) + "." +
                          std::to_string(theirs.minor_skgxnvers);
    std::string vendorText = reinterpret_cast<char *>(vendor);
    if (g.json) {
        OutJson(json::Object{{"cluster", cluster},
                             {"node", node},
                             {"node_name", nodeName},
                             {"max_nodes", maxNodes},
                             {"max_members", maxMembers},
                             {"max_node_name", maxName},
                             {"version", version},
                             {"vendor", vendorText}});
        return 0;
    }
    PrintTable({"FIELD", "VALUE"}, {{"cluster", cluster},
                                    {"node", std::to_string(node) + " (" + nodeName + ")"},
                                    {"max nodes", std::to_string(maxNodes)},
                                    {"max members", std::to_string(maxMembers)},
                                    {"max node name", std::to_string(maxName)},
                                    {"version", version},
                                    {"vendor", vendorText}});
    return 0;
}

int Nodes(Session &s, const Args &a)
{
    sword maxNodes = skgxnqat(&s.ose, s.ctx(), skgxnatrMCS, nullptr, 0);
    std::vector<ub4> nodes(static_cast<size_t>(maxNodes < 0 ? 0 : maxNodes));
    size_t active = 0;
    if (skgxnqvnds(&s.ose, s.ctx(), nodes.data(), nodes.size(), &active, nullptr, 0) != 1)
        return Fail(s.ose, "nodes", a);
    std::vector<std::vector<std::string>> rows;
    json::Array list;
    for (size_t i = 0; i < active; i++) {
        std::string name = s.NodeName(nodes[i]);
        rows.push_back({std::to_string(nodes[i]), name});
        list.push_back(json::Object{{"node", nodes[i]}, {"name", name}});
    }
    if (g.json)
        OutJson(json::Object{{"active", active}, {"nodes", std::move(list)}});
    else
        PrintTable({"NODE", "NAME"}, rows);
    return 0;
}

int NodeNumber(Session &s, const Args &a)
{
    const char *name = a.operands[0];
    ub4 node = 0;
    if (skgxnqanum(&s.ose, s.ctx(), Text(name), &node, nullptr, 0) != 1) {
        if (s.ose.category_slos == CMERRCAT_NOTFOUND)
            return Fail(s.ose, "node-number", a,
                        std::string("no node is named ") + name + " ('vorcmctl nodes' lists them)");
        return Fail(s.ose, "node-number", a);
    }
    std::string actual = s.NodeName(node);
    if (g.json)
        OutJson(json::Object{{"node", node}, {"name", actual}});
    else
        PrintTable({"NODE", "NAME"}, {{std::to_string(node), actual}});
    return 0;
}

int Group(Session &s, const Args &a)
{
    const char *group = a.group();
    bitvec bits[8] = {};
    skgxnmap map{bits};
    if (skgxnqgrp(&s.ose, s.ctx(), Text(group), &map, nullptr, 0) != 1)
        return Fail(s.ose, "group", a);
    std::vector<std::vector<std::string>> rows;
    json::Array members;
    for (unsigned n : Members(bits)) {
        size_t size = 0;
        slos e{};
        bool known = skgxnpbdata(&e, s.ctx(), Text(group), n, nullptr, 0, &size, nullptr, 0) == 1;
        rows.push_back({std::to_string(n), known ? std::to_string(size) : "-"});
        members.push_back(json::Object{{"member", n},
                                       {"public_data_size", known ? json::Value(size) : json::Value()}});
    }
    if (g.json)
        OutJson(json::Object{{"group", group}, {"members", std::move(members)}});
    else
        PrintTable({"MEMBER", "PUBLIC DATA (BYTES)"}, rows);
    return 0;
}

void PrintEvent(const char *group, ub4 member, skgxnge event, const bitvec *bits)
{
    Stamp now = Now();
    if (g.json) {
        OutJson(json::Object{{"time", now.json},
                             {"group", group},
                             {"member", member},
                             {"event", EventName(event)},
                             {"members", MembersJson(bits)}});
        return;
    }
    char line[512];
    snprintf(line, sizeof line, "%-12s  %-16s  %-6u  %-15s  ", now.text.c_str(), group, member,
             EventName(event));
    Out(line + MembersText(bits) + "\n");
}

int Join(Session &s, const Args &a)
{
    const char *group = a.group();
    auto hdl = s.NewHandle<skgxnghdl>(skgxntpGHL);
    ub4 granted = a.member;
    s.ose = slos{};  // a join that fails without a word leaves it empty
    if (skgxnreg(&s.ose, s.ctx(), Text(group), &granted, const_cast<char *>(a.priv.data()),
                 a.priv.size(), const_cast<char *>(a.pub.data()), a.pub.size(), hdl, nullptr,
                 0) != 1)
        return Fail(s.ose, "join", a);
    bitvec bits[8] = {};
    skgxnmap map{bits};
    int status = 0;
    if (skgxnqgrp(&s.ose, s.ctx(), Text(group), &map, nullptr, 0) != 1) {
        status = Fail(s.ose, "join", a);
    } else {
        // From the first line on, the caller may take the member as held: a
        // signal from then on ends the watch and the member leaves.
        watching = a.watch;
        if (!g.json) {
            char header[128];
            snprintf(header, sizeof header, "%-12s  %-16s  %-6s  %-15s  %s\n", "TIME", "GROUP",
                     "MEMBER", "EVENT", "MEMBERS");
            Out(header);
        }
        PrintEvent(group, granted, skgxngeRCFG, bits);
    }
    // Waiting for an event is no wait on an answer; each look at the group
    // (one request, then at most kEventWaitMs for an event) is. A signal
    // ends the watch, and the member leaves.
    for (ub4 seen = 1; status == 0 && a.watch && !interrupted && g.outputErrno == 0 &&
                       (a.count == 0 || seen < a.count);) {
        BoundTheWait(g.timeoutMs ? g.timeoutMs + kEventWaitMs : 0, "", g.timeoutText);
        skgxnge e = skgxnpstat(&s.ose, hdl, &map, kEventWait, nullptr, 0);
        if (interrupted)
            break;
        if (e == skgxngeERR) {
            status = Fail(s.ose, "watch", a);
            break;
        }
        if (e != skgxngeNUL) {
            PrintEvent(group, granted, e, bits);
            seen++;
        }
    }
    if (timedOut)
        return status;  // no answer to wait for: the membership ends with the process
    // The leave after a signal is bounded, as the operator asked to stop; a
    // second signal ends it at once.
    if (interrupted && watching)
        BoundTheWait(kLeaveBoundMs, "the leave ", std::to_string(kLeaveBoundMs / 1000));
    else if (a.watch)
        BoundTheWait(g.timeoutMs, "", g.timeoutText);
    watching = interrupted && watching;
    slos e{};
    int left = skgxndrg(&e, hdl, nullptr, 0) == 1 ? 0 : Fail(e, "leave", a);
    watching = 0;
    return left != 0 ? left : status;
}

int Register(Session &s, const Args &a)
{
    const char *group = a.group();
    auto hdl = s.NewHandle<skgxnshdl>(skgxntpSHL);
    if (skgxnsrg(&s.ose, s.ctx(), Text(group), a.member, hdl, nullptr, 0) != 1)
        return Fail(s.ose, "register", a);
    if (g.json)
        OutJson(json::Object{{"group", group}, {"member", a.member}, {"registered", true}});
    else
        PrintTable({"GROUP", "MEMBER", "KIND"}, {{group, std::to_string(a.member), "secondary"}});
    if (skgxnsdr(&s.ose, hdl, nullptr, 0) != 1)
        return Fail(s.ose, "deregister", a);
    return 0;
}

// A member the daemon does not know: no group of that name, or a group
// without that member. The group's map tells which.
std::string NoSuchMember(Session &s, const Args &a)
{
    bitvec bits[8] = {};
    skgxnmap map{bits};
    slos e{};
    if (skgxnqgrp(&e, s.ctx(), Text(a.group()), &map, nullptr, 0) != 1)
        return "group " + std::string(a.group()) + " has no member " + std::to_string(a.member);
    if (Members(bits).empty())
        return "no group named " + std::string(a.group()) + ": no member has joined it";
    return "group " + std::string(a.group()) + " has no member " + std::to_string(a.member) +
           " (its members: " + MembersText(bits) + ")";
}

int PublicData(Session &s, const Args &a)
{
    const char *group = a.group();
    auto failed = [&] {
        if (s.ose.category_slos == CMERRCAT_NOTFOUND && !CutShort())
            return Fail(s.ose, "public-data", a, NoSuchMember(s, a));
        return Fail(s.ose, "public-data", a);
    };
    size_t size = 0;
    if (skgxnpbdata(&s.ose, s.ctx(), Text(group), a.member, nullptr, 0, &size, nullptr, 0) != 1)
        return failed();
    std::vector<char> data(size + 1);
    size_t got = 0;
    if (skgxnpbdata(&s.ose, s.ctx(), Text(group), a.member, data.data(), size, &got, nullptr,
                    0) != 1)
        return failed();
    std::string bytes(data.data(), got);
    if (g.json)
        OutJson(json::Object{{"group", group},
                             {"member", a.member},
                             {"public_data_size", got},
                             {"public_data", bytes}});
    else
        Out(bytes);
    return 0;
}

// ---- status: the daemon's own view, by a request only vorcmd answers ----------------

struct StatusAnswer {
    enum Kind { kAnswered, kUnreachable, kNoAnswer, kFailed } kind = kFailed;
    json::Value status;  // kAnswered: the daemon's object
    std::string reason;  // otherwise: why not
};

// Reads exactly n bytes by the deadline (-1: none); false on the daemon's
// end, a failure, a signal or the deadline (*late).
bool ReadFully(int fd, void *buf, size_t n, const timespec *deadline, bool *late)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        int wait = -1;
        if (deadline) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long left = (deadline->tv_sec - now.tv_sec) * 1000LL +
                             (deadline->tv_nsec - now.tv_nsec) / 1000000;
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
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += boundMs / 1000;
    deadline.tv_nsec += static_cast<long>(boundMs % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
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
        ok = ReadFully(port->connSocket, &h, CMMSG_HEADER_SIZE, boundMs ? &deadline : nullptr, &late) &&
             h.type == kAdminStatusType + CMMSGTYPE_REPLYBASE && h.size >= CMMSG_MIN_LENGTH &&
             (h.status == 0 || h.status == kAdminMore);
        if (!ok)
            break;
        std::string part(h.size - CMMSG_HEADER_SIZE, '\0');
        ok = ReadFully(port->connSocket, part.data(), part.size(), boundMs ? &deadline : nullptr, &late);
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
                        (g.timeoutMs ? g.timeoutText : std::to_string(boundMs / 1000)) + " s";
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
        StatusAnswer answer = AskStatus(false, g.timeoutMs ? g.timeoutMs : kWatchAskMs);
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

// ---- The command table ------------------------------------------------------------

// A command's own options, as bits of Command::options and Command::required.
enum Option : unsigned {
    kMember = 1u << 0,
    kPrivate = 1u << 1,
    kPublic = 1u << 2,
    kWatch = 1u << 3,
    kCount = 1u << 4,
    kGroups = 1u << 5,
};

// One row per option of any command. ParseCommand builds its getopt table from these rows, and
// Synopsis lists options in their order.
struct OptionInfo {
    Option bit;
    const char *name;
    const char *value;  // nullptr for a flag
};

constexpr OptionInfo kOptions[] = {
    {kMember, "member", "N"},
    {kPrivate, "private", "TEXT|@FILE"},
    {kPublic, "public", "TEXT|@FILE"},
    {kWatch, "watch", nullptr},
    {kCount, "count", "N"},
    {kGroups, "groups", nullptr},
};

// Operands are named in the table; GROUP and MEMBER are checked as the
// daemon would check them, others are passed on as they are.
struct Command {
    // required must be a subset of options; a bit found only in required would be demanded by one
    // check and rejected by another. The number of words in operands is also the number of
    // arguments that ParseCommand insists on.
    const char *name;
    int (*run)(Session &, const Args &);
    const char *operands;  // blank-separated names
    unsigned options;
    unsigned required;
    const char *help;
};

constexpr Command kCommands[] = {
    {"info", Info, "", 0, 0,
     "Shows the cluster, this node, the limits, the manager's version and vendor."},
    {"nodes", Nodes, "", 0, 0, "Lists the active nodes with their names."},
    {"node-number", NodeNumber, "NAME", 0, 0,
     "Shows the number of the node called NAME (any letter case)."},
    {"group", Group, "GROUP", 0, 0,
     "Lists the members of GROUP with the size of their public data."},
    {"join", Join, "GROUP", kMember | kPrivate | kPublic | kWatch | kCount, 0,
     "Joins GROUP as a primary member (member 0 unless --member), prints the\n"
     "reconfiguration that completes the join and, with --watch, every event after it\n"
     "until interrupted; --count N stops after N events in all, the first included,\n"
     "and implies --watch. Then leaves the group. Each line has the time."},
    {"register", Register, "GROUP", kMember, kMember,
     "Registers as secondary member N of GROUP, then deregisters."},
    {"public-data", PublicData, "GROUP MEMBER", 0, 0,
     "Prints the public data member MEMBER of GROUP joined with."},
    {"status", Status, "", kGroups | kWatch, 0,
     "Shows the daemon's backend, this node, its partition's quorum (quorate or not,\n"
     "votes, expected votes, the ring) and every configured node with its state;\n"
     "--groups adds the daemon's whole group state (without tokens), the same on\n"
     "every node of a cluster; --watch prints a line with the time at every change\n"
     "of the nodes or the quorum until interrupted (not with --groups).\n"
     "Exit status 0 when this node is up in a quorate partition, 2 when it is not,\n"
     "1 when the request failed, 3 when the daemon cannot be reached or does not\n"
     "answer in time."},
};

std::vector<std::string> Words(const char *s)
{
    std::vector<std::string> out;
    std::string word;
    for (const char *p = s;; p++) {
        // The terminator is treated as a blank, so the last word is stored as well. Empty words
        // are skipped, and a command without operands yields an empty list.
        if (*p == ' ' || *p == '\0') {
            if (!word.empty())
                out.push_back(word);
            word.clear();
            if (*p == '\0')
                return out;
        } else {
            word += *p;
        }
    }
}

// Builds the usage line from the table, so help and parser cannot drift apart. Optional options
// are put in brackets: register gives "register GROUP --member N", while join shows "[--member
// N]".
std::string Synopsis(const Command &c)
{
    std::string out = c.name;
    if (*c.operands)
        out += std::string(" ") + c.operands;
    for (const OptionInfo &o : kOptions) {
        if (!(c.options & o.bit))
            continue;
        std::string text = std::string("--") + o.name + (o.value ? std::string(" ") + o.value : "");
        out += (c.required & o.bit) ? " " + text : " [" + text + "]";
    }
    return out;
}

constexpr char kGlobalSynopsis[] = "[--rundir DIR] [--json] [--verbose] [--timeout SECONDS]";

void Usage()
{
    std::string out = std::string("Usage: vorcmctl ") + kGlobalSynopsis +
                      " COMMAND [ARGS]\n"
                      "       vorcmctl --version\n\nCommands:\n";
    for (const Command &c : kCommands)
        out += "  " + Synopsis(c) + "\n";
    out += "\n"
           "  --rundir DIR       where the daemon's socket and the group-event pipes are\n"
           "                     (default: " CM_DEFAULT_RUN_DIRECTORY ")\n"
           "  --json             print JSON (one object per line) for scripts; a failure is\n"
           "                     an object with \"error\" set, on standard output\n"
           "  --verbose          show the library's diagnostic lines on standard error\n"
           "  --timeout SECONDS  give up on a daemon that does not answer within SECONDS\n"
           "  -h, --help         show this help; 'vorcmctl COMMAND --help' describes a command\n"
           "  --version          show the version\n"
           "\n"
           "Exit status: 0 success; 1 the cluster refused or failed the request (what\n"
           "happened, then the error record); 2 status only: this node is not up in a\n"
           "quorate partition; 3 the daemon cannot be reached or does not answer in time;\n"
           "64 usage error; 128+N ended by signal N before it was done.\n";
    Out(out);
}

// Names must match exactly; a null result means there is no such command, and the caller reports
// it.
const Command *Find(const char *name)
{
    for (const Command &c : kCommands)
        if (strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

// A member number the daemon accepts; false with *status set.
bool ParseMember(const Command &c, const char *value, const char *notANumber, ub4 *member,
                 int *status)
{
    if (!ParseNumber(value, member)) {
        *status = UsageError(c.name, notANumber);
        return false;
    }
    // Checked here so that a bad number ends as a usage error with status 2 and not as a refusal
    // by the daemon. The caller supplies the text for a non-number, since the value may come from
    // --member or from an operand.
    if (*member >= kMembers) {
        *status = UsageError(c.name, "member numbers run from 0 to " + std::to_string(kMembers - 1));
        return false;
    }
    return true;
}

bool ParseTimeout(const char *command, const char *value, int *status)
{
    if (!ParseSeconds(value, &g.timeoutMs)) {
        *status = UsageError(command, "bad --timeout: seconds, more than 0 and at most 86400");
        return false;
    }
    g.timeoutText = value;
    return true;
}

// The operand named `name` checked, and kept in args.
bool CheckOperand(const Command &c, const std::string &name, const char *value, Args *args,
                  int *status)
{
    if (name == "GROUP") {
        // The length is counted in bytes, the measure of the request's name field. A longer name
        // is refused, because cutting it could silently address a different group.
        size_t n = strlen(value);
        if (n == 0 || n > kMaxGroupName) {
            *status = UsageError(c.name, n == 0 ? "the group name is empty"
                                                : "a group name has at most " +
                                                      std::to_string(kMaxGroupName) + " characters");
            return false;
        }
    } else if (name == "MEMBER") {
        if (!ParseMember(c, value, "MEMBER must be a number", &args->member, status))
            return false;
    }
    // Every operand is kept as text too, MEMBER included, so the positions match the names in the
    // table and operands[0] is the group for the group commands.
    args->operands.push_back(value);
    return true;
}

// Parses argv from the command's name on; false with *status set to end there.
bool ParseCommand(const Command &c, int argc, char **argv, Args *args, int *status)
{
    enum { kHelpOption = 'h', kJsonOption = 1000, kTimeoutOption };
    std::vector<struct option> longOptions = {
        {"help", no_argument, nullptr, kHelpOption},
        {"json", no_argument, nullptr, kJsonOption},
        {"timeout", required_argument, nullptr, kTimeoutOption},
    };
    for (const OptionInfo &o : kOptions)
        longOptions.push_back({o.name, o.value ? required_argument : no_argument, nullptr,
                               static_cast<int>(o.bit)});
    longOptions.push_back({nullptr, 0, nullptr, 0});
    optind = 0;  // a new argument vector: start the scan afresh
    unsigned given = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, ":h", longOptions.data(), nullptr)) != -1) {
        const char *optionText = argv[optind - 1];
        if (opt == kHelpOption) {
            Out(std::string("Usage: vorcmctl ") + kGlobalSynopsis + " " + Synopsis(c) + "\n\n" +
                c.help + "\n");
            *status = 0;
            return false;
        }
        if (opt == kJsonOption) {
            g.json = true;
            continue;
        }
        if (opt == kTimeoutOption) {
            if (!ParseTimeout(c.name, optarg, status))
                return false;
            continue;
        }
        if (opt == ':') {
            *status = UsageError(c.name, std::string(optionText) + " needs a value");
            return false;
        }
        if (opt == '?') {
            *status = UsageError(c.name, std::string("unknown option '") + optionText + "'");
            return false;
        }
        auto bit = static_cast<unsigned>(opt);
        const char *name = "";
        for (const OptionInfo &o : kOptions)
            if (o.bit == bit)
                name = o.name;
        if (!(c.options & bit)) {
            *status = UsageError(c.name, std::string("--") + name + " is not an option of " + c.name);
            return false;
        }
        given |= bit;
        switch (bit) {
        case kMember:
            if (!ParseMember(c, optarg, "bad --member", &args->member, status))
                return false;
            break;
        case kPrivate:
        case kPublic:
            if (!LoadData(optarg, bit == kPrivate ? &args->priv : &args->pub)) {
                *status = UsageError(c.name, std::string("cannot read ") + (optarg + 1));
                return false;
            }
            break;
        case kWatch:
            args->watch = true;
            break;
        case kGroups:
            args->groups = true;
            break;
        case kCount:
            if (!ParseNumber(optarg, &args->count) || args->count == 0) {
                *status = UsageError(c.name, "bad --count");
                return false;
            }
            args->watch = true;
            break;
        }
    }
    for (const OptionInfo &o : kOptions) {
        if ((c.required & o.bit) && !(given & o.bit)) {
            *status = UsageError(c.name, std::string("--") + o.name + " is required");
            return false;
        }
    }
    if ((given & kWatch) && (given & kGroups)) {
        *status = UsageError(c.name, "--watch follows the nodes and the quorum, not --groups");
        return false;
    }
    std::vector<std::string> names = Words(c.operands);
    if (static_cast<size_t>(argc - optind) != names.size()) {
        *status = UsageError(c.name, names.empty() ? "no operands expected" : "wrong number of operands");
        return false;
    }
    for (size_t i = 0; i < names.size(); i++)
        if (!CheckOperand(c, names[i], argv[optind + static_cast<int>(i)], args, status))
            return false;
    return true;
}

int Main(int argc, char **argv)
{
    enum { kHelpOption = 'h', kRunDir = 1000, kJson, kVerbose, kVersion, kTimeout };
    static const struct option globalOptions[] = {
        {"rundir", required_argument, nullptr, kRunDir}, {"json", no_argument, nullptr, kJson},
        {"verbose", no_argument, nullptr, kVerbose},     {"help", no_argument, nullptr, kHelpOption},
        {"version", no_argument, nullptr, kVersion},     {"timeout", required_argument, nullptr, kTimeout},
        {nullptr, 0, nullptr, 0},
    };
    std::string runDirectory;
    opterr = 0;  // the messages are ours, one line each
    int opt, status = 0;
    while ((opt = getopt_long(argc, argv, "+:h", globalOptions, nullptr)) != -1) {
        switch (opt) {
        case kRunDir:
            runDirectory = optarg;
            break;
        case kJson:
            g.json = true;
            break;
        case kVerbose:
            g.verbose = true;
            break;
        case kTimeout:
            if (!ParseTimeout(nullptr, optarg, &status))
                return status;
            break;
        case kHelpOption:
            Usage();
            return 0;
        case kVersion:
            Out(std::string("vorcmctl ") + VORCM_VERSION + "\n");
            return 0;
        case ':':
            return UsageError(nullptr, std::string(argv[optind - 1]) + " needs a value");
        default:
            return UsageError(nullptr, std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind >= argc)
        return UsageError(nullptr, "no command given");
    const Command *command = Find(argv[optind]);
    if (command == nullptr)
        return UsageError(nullptr, std::string("unknown command '") + argv[optind] + "'");
    Args args;
    if (!ParseCommand(*command, argc - optind, argv + optind, &args, &status))
        return status;

    if (!runDirectory.empty())
        CMRunDirectory = runDirectory.c_str();
    InstallHandlers();
    BoundTheWait(g.timeoutMs, "", g.timeoutText);

    Session s;
    if (!s.Open()) {
        if (int ending = Ending())
            return ending;
        if (s.ose.depinfo_slos == SKGXN_ENOTSTARTED)
            return FailUnreachable();
        return Fail(s.ose, "connect", args);
    }
    status = command->run(s, args);
    Arm(0);  // done: what is left to do waits for no answer
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    int status;
    try {
        status = Main(argc, argv);
    } catch (const std::bad_alloc &) {
        return OutOfMemory();
    }
    return Finish(status);
}
