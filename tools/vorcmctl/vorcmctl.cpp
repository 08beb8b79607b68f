// vorcmctl: the cluster manager from a shell. A host of its own, it works
// only through the node-monitor entry points, as a database server does.

#include <errno.h>
#include <getopt.h>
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
#include <string>
#include <vector>

#include "osd/cm/cmdll.h"
#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/unixinc.h"
#include "rdbms/src/hdir/skgxn.h"
#include "tools/vorcmd/admin.h"

namespace {

constexpr int kExitFailure = 1;      // the cluster refused or failed the request
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;  // no cluster manager at the socket

// What the daemon accepts: members of a 64-bit map, names that fit the
// request's name field with their terminator.
constexpr ub4 kMembers = 8 * sizeof(CMGROUPMAP{}.MemberBits);
constexpr size_t kMaxGroupName = sizeof(GROUPJOIN{}.groupName) - 1;

struct Global {
    bool json = false;
    bool verbose = false;
} g;

// ---- The host's side: its error record and its trace slot -------------------

extern "C" __attribute__((format(printf, 2, 3))) size_t Trace(skgcbctx *, const char *format, ...)
{
    if (!g.verbose)
        return 0;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    return 0;
}

}  // namespace

extern "C" void slosFillErr(slos *err, sword category, sword errnum, const char *operation,
                            const char *location)
{
    memset(err, 0, sizeof *err);
    err->category_slos = category;
    err->depinfo_slos = errnum;
    snprintf(err->opname_slos, sizeof err->opname_slos, "%s", operation);
    snprintf(err->location_slos, sizeof err->location_slos, "%s", location);
    if (errnum == SKGXN_ENOTSTARTED)
        snprintf(err->otherinfo_slos, sizeof err->otherinfo_slos,
                 "the cluster manager cannot be reached");
}

namespace {

// ---- Output ------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t Utf8Length(const std::string &s, size_t i)
{
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                                          : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++)
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
    // No overlong forms, surrogates or code points beyond U+10FFFF.
    unsigned char d = n > 1 ? at(i + 1) : 0;
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
        (c == 0xF4 && d > 0x8F))
        return 0;
    return n;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD, for JSON is text.
std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = Utf8Length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            i++;
            continue;
        }
        if (n > 1) {
            out.append(s, i, n);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    return out + "\"";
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
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out;
        for (size_t i = 0; i < cells.size(); i++) {
            out += cells[i];
            if (i + 1 < cells.size())
                out += std::string(width[i] - cells[i].size() + 2, ' ');
        }
        printf("%s\n", out.c_str());
    };
    line(header);
    for (const auto &r : rows)
        line(r);
}

// ---- Failures: one line on standard error, or one object on standard output --

// The cluster failed the request `what`: the error record.
int Fail(const slos &e, const char *what)
{
    if (g.json) {
        printf("{\"error\":\"failed\",\"step\":%s,\"category\":%d,\"operation\":%s,\"location\":%s,"
               "\"message\":%s,\"os_error\":%d}\n",
               JsonString(what).c_str(), e.category_slos, JsonString(e.opname_slos).c_str(),
               JsonString(e.location_slos).c_str(), JsonString(e.otherinfo_slos).c_str(),
               e.depinfo_slos);
        fflush(stdout);
        return kExitFailure;
    }
    fprintf(stderr, "vorcmctl: %s failed: %s (category %d, location \"%s\"): %s", what,
            e.opname_slos, e.category_slos, e.location_slos, e.otherinfo_slos);
    if (e.depinfo_slos != 0)
        fprintf(stderr, " [error %d]", e.depinfo_slos);
    fprintf(stderr, "\n");
    return kExitFailure;
}

int UsageError(const char *command, const std::string &message)
{
    if (g.json) {
        printf("{\"error\":\"usage\",\"command\":%s,\"message\":%s}\n",
               command ? JsonString(command).c_str() : "null", JsonString(message).c_str());
        return kExitUsage;
    }
    fprintf(stderr, "vorcmctl: %s; try 'vorcmctl %s--help'\n", message.c_str(),
            command ? (std::string(command) + " ").c_str() : "");
    return kExitUsage;
}

// Nothing that is not already there is allocated: this runs when memory is out.
int OutOfMemory()
{
    if (g.json)
        fputs("{\"error\":\"failed\",\"step\":null,\"message\":\"out of memory\"}\n", stdout);
    else
        fputs("vorcmctl: out of memory\n", stderr);
    return kExitFailure;
}

// Why nothing answers at the socket, as far as this process can see: the
// library's start-up does not keep the system's reason.
std::string Unreachable(const char *runDirectory, const char *socketPath)
{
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
    COMMPORT probe = OpenCommPort(const_cast<char *>(socketPath));
    if (probe != nullptr) {
        CloseCommPort(probe);
        return "it accepts connections but does not answer as a cluster manager";
    }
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
    std::string socketPath, reason;
    if (CmSocketPath(path, sizeof path, CMRunDirectory) < 0) {
        socketPath = std::string(dir) + "/" CM_SOCKET_NAME;
        reason = "the path is too long for a socket";
    } else {
        socketPath = path;
        reason = Unreachable(dir, path);
    }
    if (g.json) {
        printf("{\"error\":\"unreachable\",\"socket\":%s,\"message\":%s}\n",
               JsonString(socketPath).c_str(), JsonString(reason).c_str());
        return kExitUnreachable;
    }
    fprintf(stderr,
            "vorcmctl: cannot reach the cluster manager at %s: %s (is vorcmd running? "
            "--rundir names the folder of its socket)\n",
            socketPath.c_str(), reason.c_str());
    return kExitUnreachable;
}

// The members in a map, in ascending order, separated by sep.
std::string Members(const bitvec *bits, char sep)
{
    std::string out;
    for (unsigned n = 0; n < kMembers; n++) {
        if (!(bits[n / 8] & (1u << (n % 8))))
            continue;
        if (!out.empty())
            out += sep;
        out += std::to_string(n);
    }
    return out;
}

std::string MembersText(const bitvec *bits)
{
    std::string out = Members(bits, ' ');
    return out.empty() ? "-" : out;
}

std::string MembersJson(const bitvec *bits)
{
    std::string out(1, '[');
    out += Members(bits, ',');
    out += ']';
    return out;
}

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
    std::list<std::vector<unsigned char>> handles;
    skgcb callbacks{};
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
        size_t size = skgxnqtsz(&ose, skgxntpCTX, nullptr, 0);
        if (size == 0)
            return false;
        ctxMemory.assign(size, 0);
        callbacks.trace_skgcb = Trace;
        open = skgxncin(&ose, ctx(), &callbacks, nullptr, nullptr, 0) == 1;
        return open;
    }
    // Memory for a group handle of the given type, kept until the context is gone.
    template <typename Handle>
    Handle *NewHandle(skgxntp type)
    {
        size_t size = skgxnqtsz(&ose, type, nullptr, 0);
        return reinterpret_cast<Handle *>(handles.emplace_back(size, 0).data());
    }
    std::string NodeName(ub4 node)
    {
        sword maxName = skgxnqat(&ose, ctx(), skgxnatrMNL, nullptr, 0);
        std::vector<text> buf(static_cast<size_t>(maxName < 0 ? 0 : maxName) + 1);
        size_t length = 0;
        if (skgxnqname(&ose, ctx(), node, buf.data(), buf.size(), &length, nullptr, 0) != 1)
            return "";
        const char *name = reinterpret_cast<char *>(buf.data());
        return std::string(name, strnlen(name, buf.size()));
    }
};

text *Text(const char *s) { return reinterpret_cast<text *>(const_cast<char *>(s)); }

bool ParseNumber(const char *s, ub4 *out)
{
    char *end;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    if (*s == '\0' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul || *s == '-')
        return false;
    *out = static_cast<ub4>(v);
    return true;
}

// TEXT, or @FILE for a file's bytes.
bool LoadData(const char *arg, std::string *out)
{
    if (arg[0] != '@') {
        *out = arg;
        return true;
    }
    std::ifstream f(arg + 1, std::ios::binary);
    if (!f)
        return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

volatile sig_atomic_t interrupted = 0;

void OnSignal(int) { interrupted = 1; }

// ---- Commands ---------------------------------------------------------------------

// A command's options and operands, checked against its table entry.
struct Args {
    std::vector<const char *> operands;
    ub4 member = 0;         // --member, or the MEMBER operand
    std::string priv, pub;  // --private, --public
    bool watch = false;
    ub4 count = 0;          // 0: no limit
    bool groups = false;    // --groups
};

int Info(Session &s, const Args &)
{
    ub4 node = 0;
    if (skgxnqcnum(&s.ose, s.ctx(), &node, nullptr, 0) != 1)
        return Fail(s.ose, "info");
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
        printf("{\"cluster\":%s,\"node\":%u,\"node_name\":%s,\"max_nodes\":%d,\"max_members\":%d,"
               "\"max_node_name\":%d,\"version\":%s,\"vendor\":%s}\n",
               JsonString(cluster).c_str(), node, JsonString(nodeName).c_str(), maxNodes, maxMembers,
               maxName, JsonString(version).c_str(), JsonString(vendorText).c_str());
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

int Nodes(Session &s, const Args &)
{
    sword maxNodes = skgxnqat(&s.ose, s.ctx(), skgxnatrMCS, nullptr, 0);
    std::vector<ub4> nodes(static_cast<size_t>(maxNodes < 0 ? 0 : maxNodes));
    size_t active = 0;
    if (skgxnqvnds(&s.ose, s.ctx(), nodes.data(), nodes.size(), &active, nullptr, 0) != 1)
        return Fail(s.ose, "nodes");
    std::vector<std::vector<std::string>> rows;
    std::string json;
    for (size_t i = 0; i < active; i++) {
        std::string name = s.NodeName(nodes[i]);
        rows.push_back({std::to_string(nodes[i]), name});
        json += std::string(json.empty() ? "" : ",") + "{\"node\":" + std::to_string(nodes[i]) +
                ",\"name\":" + JsonString(name) + "}";
    }
    if (g.json)
        printf("{\"active\":%zu,\"nodes\":[%s]}\n", active, json.c_str());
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
            snprintf(s.ose.otherinfo_slos, sizeof s.ose.otherinfo_slos, "no node is named %s", name);
        return Fail(s.ose, "node-number");
    }
    std::string actual = s.NodeName(node);
    if (g.json)
        printf("{\"name\":%s,\"node\":%u}\n", JsonString(actual).c_str(), node);
    else
        PrintTable({"NODE", "NAME"}, {{std::to_string(node), actual}});
    return 0;
}

int Group(Session &s, const Args &a)
{
    const char *group = a.operands[0];
    bitvec bits[8] = {};
    skgxnmap map{bits};
    if (skgxnqgrp(&s.ose, s.ctx(), Text(group), &map, nullptr, 0) != 1)
        return Fail(s.ose, "group");
    std::vector<std::vector<std::string>> rows;
    std::string json;
    for (ub4 n = 0; n < kMembers; n++) {
        if (!(bits[n / 8] & (1u << (n % 8))))
            continue;
        size_t size = 0;
        slos e{};
        bool known = skgxnpbdata(&e, s.ctx(), Text(group), n, nullptr, 0, &size, nullptr, 0) == 1;
        rows.push_back({std::to_string(n), known ? std::to_string(size) : "-"});
        json += std::string(json.empty() ? "" : ",") + "{\"member\":" + std::to_string(n) +
                ",\"public_data_size\":" + (known ? std::to_string(size) : "null") + "}";
    }
    if (g.json)
        printf("{\"group\":%s,\"members\":[%s]}\n", JsonString(group).c_str(), json.c_str());
    else
        PrintTable({"MEMBER", "PUBLIC DATA (BYTES)"}, rows);
    return 0;
}

void PrintEvent(const char *group, ub4 member, skgxnge event, const bitvec *bits)
{
    if (g.json)
        printf("{\"group\":%s,\"member\":%u,\"event\":\"%s\",\"members\":%s}\n",
               JsonString(group).c_str(), member, EventName(event), MembersJson(bits).c_str());
    else
        printf("%-16s  %-6u  %-15s  %s\n", group, member, EventName(event), MembersText(bits).c_str());
    fflush(stdout);
}

int Join(Session &s, const Args &a)
{
    const char *group = a.operands[0];
    auto hdl = s.NewHandle<skgxnghdl>(skgxntpGHL);
    ub4 granted = a.member;
    if (skgxnreg(&s.ose, s.ctx(), Text(group), &granted, const_cast<char *>(a.priv.data()),
                 a.priv.size(), const_cast<char *>(a.pub.data()), a.pub.size(), hdl, nullptr,
                 0) != 1)
        return Fail(s.ose, "join");
    bitvec bits[8] = {};
    skgxnmap map{bits};
    int status = 0;
    if (skgxnqgrp(&s.ose, s.ctx(), Text(group), &map, nullptr, 0) != 1) {
        status = Fail(s.ose, "join");
    } else {
        if (!g.json)
            printf("%-16s  %-6s  %-15s  %s\n", "GROUP", "MEMBER", "EVENT", "MEMBERS");
        PrintEvent(group, granted, skgxngeRCFG, bits);
    }
    ub4 seen = 1;
    while (status == 0 && a.watch && !interrupted && (a.count == 0 || seen < a.count)) {
        skgxnge e = skgxnpstat(&s.ose, hdl, &map, 100, nullptr, 0);
        if (e == skgxngeNUL)
            continue;
        if (e == skgxngeERR) {
            if (!interrupted)
                status = Fail(s.ose, "watch");
            break;
        }
        PrintEvent(group, granted, e, bits);
        seen++;
    }
    slos e{};
    if (skgxndrg(&e, hdl, nullptr, 0) != 1)
        return Fail(e, "leave");
    return status;
}

int Register(Session &s, const Args &a)
{
    const char *group = a.operands[0];
    auto hdl = s.NewHandle<skgxnshdl>(skgxntpSHL);
    if (skgxnsrg(&s.ose, s.ctx(), Text(group), a.member, hdl, nullptr, 0) != 1)
        return Fail(s.ose, "register");
    if (g.json)
        printf("{\"group\":%s,\"member\":%u,\"registered\":true}\n", JsonString(group).c_str(),
               a.member);
    else
        PrintTable({"GROUP", "MEMBER", "KIND"}, {{group, std::to_string(a.member), "secondary"}});
    if (skgxnsdr(&s.ose, hdl, nullptr, 0) != 1)
        return Fail(s.ose, "deregister");
    return 0;
}

int PublicData(Session &s, const Args &a)
{
    const char *group = a.operands[0];
    size_t size = 0;
    if (skgxnpbdata(&s.ose, s.ctx(), Text(group), a.member, nullptr, 0, &size, nullptr, 0) != 1)
        return Fail(s.ose, "public-data");
    std::vector<char> data(size + 1);
    size_t got = 0;
    if (skgxnpbdata(&s.ose, s.ctx(), Text(group), a.member, data.data(), size, &got, nullptr,
                    0) != 1)
        return Fail(s.ose, "public-data");
    std::string bytes(data.data(), got);
    if (g.json)
        printf("{\"group\":%s,\"member\":%u,\"size\":%zu,\"data\":%s}\n", JsonString(group).c_str(),
               a.member, got, JsonString(bytes).c_str());
    else
        fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
}

// The daemon's own view, by a request only vorcmd answers: its backend, and
// every configured node up or down. Exit status 0 when this node is up in the
// cluster.

bool ReadAll(int fd, void *buf, size_t n)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The status text, whole: the daemon cuts a long one into several replies.
bool AskStatus(bool groups, std::string *text, std::string *why)
{
    char path[sizeof(sockaddr_un::sun_path)];
    if (CmSocketPath(path, sizeof path, CMRunDirectory) < 0) {
        *why = "the socket path is too long";
        return false;
    }
    COMMPORT port = OpenCommPort(path);
    if (port == nullptr) {
        *why = std::string("cannot connect: ") + strerror(errno);
        return false;
    }
    CMMSG req{};
    uint8_t buf[CMMSG_MIN_LENGTH] = {};
    req.type = kAdminStatusType;
    req.size = CMMSG_MIN_LENGTH;
    req.procId = static_cast<ULONG>(getpid());
    req.status = groups ? kAdminGroupsFlag : 0;
    memcpy(buf, &req, CMMSG_HEADER_SIZE);
    bool ok = WriteCommPort(port, buf, sizeof buf) != 0;
    for (bool more = ok; more;) {
        CMMSG h;
        ok = ReadAll(port->connSocket, &h, CMMSG_HEADER_SIZE) &&
             h.type == kAdminStatusType + CMMSGTYPE_REPLYBASE && h.size >= CMMSG_MIN_LENGTH;
        if (!ok)
            break;
        std::string part(h.size - CMMSG_HEADER_SIZE, '\0');
        ok = ReadAll(port->connSocket, part.data(), part.size());
        if (!ok)
            break;
        part.resize(part.size() - CMMSG_TRAILER_SIZE);
        *text += part;
        more = h.status == kAdminMore;
        ok = h.status == 0 || h.status == kAdminMore;
        if (!ok)
            break;
    }
    CloseCommPort(port);
    if (!ok)
        *why = "the daemon does not answer the status request (a vorcmd of another version?)";
    return ok;
}

// The few fields of the daemon's status text the table shows, read from the
// text the daemon itself made: one object, plain fields, no nesting but the lists.
std::string Field(const std::string &object, const std::string &name)
{
    std::string key = "\"" + name + "\":";
    size_t at = object.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    if (object[at] == '"') {
        std::string out;
        for (size_t i = at + 1; i < object.size() && object[i] != '"'; i++) {
            if (object[i] == '\\' && i + 1 < object.size())
                i++;
            out += object[i];
        }
        return out;
    }
    size_t end = object.find_first_of(",}]", at);
    return object.substr(at, end - at);
}

// The configured nodes of a status text: number, name, state.
std::vector<std::vector<std::string>> NodeRows(const std::string &text)
{
    std::vector<std::vector<std::string>> rows;
    size_t nodes = text.find("\"nodes\":[");
    size_t end = text.find(']', nodes);
    for (size_t at = text.find('{', nodes); nodes != std::string::npos && at < end;
         at = text.find('{', at + 1)) {
        std::string node = text.substr(at, text.find('}', at) - at + 1);
        rows.push_back({Field(node, "number"), Field(node, "name"), Field(node, "state")});
    }
    return rows;
}

// Healthy: this node is up in a partition that has quorum.
bool Healthy(const std::string &text)
{
    return Field(text, "up") == "true" && Field(text, "quorate") == "true";
}

std::string QuorumText(const std::string &text)
{
    return std::string(Field(text, "quorate") == "true" ? "quorate" : "no quorum") + ", votes " +
           Field(text, "votes") + " of " + Field(text, "expected");
}

// One line of --watch: what it compares, so also what it prints.
std::string WatchLine(bool asked, const std::string &text, const std::string &why)
{
    if (!asked)
        return g.json ? "{\"error\":" + JsonString(why) + "}" : "daemon: " + why;
    std::string up, json;
    for (const auto &row : NodeRows(text)) {
        if (row[2] != "up")
            continue;
        up += (up.empty() ? "" : " ") + row[0];
        json += (json.empty() ? "" : ",") + row[0];
    }
    if (g.json)
        return "{\"up\":" + Field(text, "up") + ",\"nodes_up\":[" + json +
               "],\"quorate\":" + Field(text, "quorate") + ",\"votes\":" + Field(text, "votes") +
               ",\"expected\":" + Field(text, "expected") + "}";
    return "this node " + std::string(Field(text, "up") == "true" ? "up" : "not in the cluster") +
           "; nodes up: " + (up.empty() ? "none" : up) + "; " + QuorumText(text);
}

// Asks every 200 ms and prints a line, with the time, whenever the nodes or
// the quorum change; a daemon that stops answering is a change too.
int WatchStatus()
{
    std::string last;
    bool healthy = false;
    while (!interrupted) {
        std::string text, why;
        bool asked = AskStatus(false, &text, &why);
        healthy = asked && Healthy(text);
        std::string line = WatchLine(asked, text, why);
        if (line != last) {
            char stamp[32];
            time_t now = time(nullptr);
            strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&now));
            if (g.json)
                printf("%s\n", line.c_str());
            else
                printf("%s  %s\n", stamp, line.c_str());
            fflush(stdout);
            last = line;
        }
        usleep(200000);
    }
    return healthy ? 0 : kExitFailure;
}

int Status(Session &, const Args &a)
{
    if (a.watch)
        return WatchStatus();
    std::string text, why;
    if (!AskStatus(a.groups, &text, &why)) {
        if (g.json)
            printf("{\"command\":\"status\",\"error\":%s}\n", JsonString(why).c_str());
        else
            fprintf(stderr, "vorcmctl: status: %s\n", why.c_str());
        return kExitFailure;
    }
    const bool up = Field(text, "up") == "true";
    const int exitStatus = Healthy(text) ? 0 : kExitFailure;
    if (g.json) {
        fputs(text.c_str(), stdout);
        return exitStatus;
    }
    printf("backend %s, cluster %s, this node %s (%s): %s; %s\n", Field(text, "backend").c_str(),
           Field(text, "cluster").c_str(), Field(text, "node").c_str(),
           Field(text, "name").c_str(), up ? "up" : "not in the cluster", QuorumText(text).c_str());
    PrintTable({"NODE", "NAME", "STATE"}, NodeRows(text));
    if (a.groups)
        printf("%s", text.c_str());
    return exitStatus;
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
     "and implies --watch. Then leaves the group."},
    {"register", Register, "GROUP", kMember, kMember,
     "Registers as secondary member N of GROUP, then deregisters."},
    {"public-data", PublicData, "GROUP MEMBER", 0, 0,
     "Prints the public data member MEMBER of GROUP joined with."},
    {"status", Status, "", kGroups | kWatch, 0,
     "Shows the daemon's backend, this node, its partition's quorum (quorate or not,\n"
     "votes, expected votes) and every configured node, up or down; --groups adds\n"
     "the daemon's whole group state (without tokens), the same on every node of a\n"
     "cluster; --watch prints a line at every change of the nodes or the quorum\n"
     "until interrupted. Exit status 0 when this node is up in a quorate partition,\n"
     "1 otherwise."},
};

std::vector<std::string> Words(const char *s)
{
    std::vector<std::string> out;
    std::string word;
    for (const char *p = s;; p++) {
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

void Usage(FILE *out)
{
    fprintf(out, "Usage: vorcmctl [--rundir DIR] [--json] [--verbose] COMMAND [ARGS]\n"
                 "       vorcmctl --version\n\nCommands:\n");
    for (const Command &c : kCommands)
        fprintf(out, "  %s\n", Synopsis(c).c_str());
    fprintf(out,
            "\n"
            "  --rundir DIR  where the daemon's socket and the group-event pipes are\n"
            "                (default: " CM_DEFAULT_RUN_DIRECTORY ")\n"
            "  --json        print JSON (one object per line) for scripts; a failure is\n"
            "                an object with \"error\" set, on standard output\n"
            "  --verbose     show the library's diagnostic lines on standard error\n"
            "  -h, --help    show this help; 'vorcmctl COMMAND --help' describes a command\n"
            "  --version     show the version\n"
            "\n"
            "Exit status: 0 success; 1 the cluster refused or failed the request (the\n"
            "error record is printed); 2 usage error; 3 the daemon cannot be reached.\n");
}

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
    if (*member >= kMembers) {
        *status = UsageError(c.name, "member numbers run from 0 to " + std::to_string(kMembers - 1));
        return false;
    }
    return true;
}

// The operand named `name` checked, and kept in args.
bool CheckOperand(const Command &c, const std::string &name, const char *value, Args *args,
                  int *status)
{
    if (name == "GROUP") {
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
    args->operands.push_back(value);
    return true;
}

// Parses argv from the command's name on; false with *status set to end there.
bool ParseCommand(const Command &c, int argc, char **argv, Args *args, int *status)
{
    enum { kHelpOption = 'h', kJsonOption = 1000 };
    std::vector<struct option> longOptions = {
        {"help", no_argument, nullptr, kHelpOption},
        {"json", no_argument, nullptr, kJsonOption},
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
            printf("Usage: vorcmctl [--rundir DIR] [--json] %s\n\n%s\n", Synopsis(c).c_str(), c.help);
            *status = 0;
            return false;
        }
        if (opt == kJsonOption) {
            g.json = true;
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
    enum { kHelpOption = 'h', kRunDir = 1000, kJson, kVerbose, kVersion };
    static const struct option globalOptions[] = {
        {"rundir", required_argument, nullptr, kRunDir}, {"json", no_argument, nullptr, kJson},
        {"verbose", no_argument, nullptr, kVerbose},     {"help", no_argument, nullptr, kHelpOption},
        {"version", no_argument, nullptr, kVersion},     {nullptr, 0, nullptr, 0},
    };
    std::string runDirectory;
    opterr = 0;  // the messages are ours, one line each
    int opt;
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
        case kHelpOption:
            Usage(stdout);
            return 0;
        case kVersion:
            printf("vorcmctl %s\n", VORCM_VERSION);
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
    int status = 0;
    if (!ParseCommand(*command, argc - optind, argv + optind, &args, &status))
        return status;

    if (!runDirectory.empty())
        CMRunDirectory = runDirectory.c_str();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;  // no SA_RESTART: a signal ends the watch's wait
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Session s;
    if (!s.Open()) {
        if (s.ose.depinfo_slos == SKGXN_ENOTSTARTED)
            return FailUnreachable();
        return Fail(s.ose, "connect");
    }
    return command->run(s, args);
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc &) {
        return OutOfMemory();
    }
}
