// vorcmctl: the cluster manager from a shell. A host of its own, it works
// only through the node-monitor entry points, as a database server does.

#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "osd/cm/cmdll.h"
#include "rdbms/src/hdir/skgxn.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Global {
    bool json = false;
    bool verbose = false;
} g;

// ---- The host's side: its error record and its trace slot -------------------

extern "C" size_t Trace(skgcbctx *, const char *format, ...)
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
    if (errnum == 9402)
        snprintf(err->otherinfo_slos, sizeof err->otherinfo_slos,
                 "the cluster manager cannot be reached");
}

namespace {

// ---- Output ------------------------------------------------------------------

std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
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

// Fails with the error record: operation, category, location and message.
int Fail(const slos &e, const char *what)
{
    fprintf(stderr, "vorcmctl: %s failed: %s (category %d, location \"%s\"): %s", what,
            e.opname_slos, e.category_slos, e.location_slos, e.otherinfo_slos);
    if (e.depinfo_slos != 0)
        fprintf(stderr, " [error %d]", e.depinfo_slos);
    fprintf(stderr, "\n");
    return kExitFailure;
}

int UsageError(const char *command, const char *message)
{
    fprintf(stderr, "vorcmctl: %s; try 'vorcmctl %s--help'\n", message,
            command ? (std::string(command) + " ").c_str() : "");
    return kExitUsage;
}

// The members in a map, in ascending order, separated by sep.
std::string Members(const bitvec *bits, char sep)
{
    std::string out;
    for (unsigned n = 0; n < 64; n++) {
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

struct Session {
    slos ose{};
    std::vector<unsigned char> ctxMemory;
    skgcb callbacks{};

    skgxncx *ctx() { return reinterpret_cast<skgxncx *>(ctxMemory.data()); }

    bool Open()
    {
        size_t size = skgxnqtsz(&ose, skgxntpCTX, nullptr, 0);
        if (size == 0)
            return false;
        ctxMemory.assign(size, 0);
        callbacks.trace_skgcb = Trace;
        return skgxncin(&ose, ctx(), &callbacks, nullptr, nullptr, 0) == 1;
    }
    void Close()
    {
        slos e{};
        skgxncdel(&e, ctx(), nullptr, 0);
    }
    std::string NodeName(ub4 node)
    {
        sword maxName = skgxnqat(&ose, ctx(), skgxnatrMNL, nullptr, 0);
        std::vector<text> buf(static_cast<size_t>(maxName < 0 ? 0 : maxName) + 1);
        size_t length = 0;
        if (skgxnqname(&ose, ctx(), node, buf.data(), buf.size(), &length, nullptr, 0) != 1)
            return "";
        return std::string(reinterpret_cast<char *>(buf.data()), strnlen(reinterpret_cast<char *>(buf.data()), buf.size()));
    }
};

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
    return true;
}

volatile sig_atomic_t interrupted = 0;

void OnSignal(int) { interrupted = 1; }

// ---- Subcommands ----------------------------------------------------------------

int Info(Session &s)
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

int Nodes(Session &s)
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

int NodeNumber(Session &s, const char *name)
{
    ub4 node = 0;
    if (skgxnqanum(&s.ose, s.ctx(), reinterpret_cast<text *>(const_cast<char *>(name)), &node, nullptr,
                   0) != 1) {
        if (s.ose.category_slos == 7)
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

int Group(Session &s, const char *group)
{
    bitvec bits[8] = {};
    skgxnmap map{bits};
    text *name = reinterpret_cast<text *>(const_cast<char *>(group));
    if (skgxnqgrp(&s.ose, s.ctx(), name, &map, nullptr, 0) != 1)
        return Fail(s.ose, "group");
    std::vector<std::vector<std::string>> rows;
    std::string json;
    for (ub4 n = 0; n < 64; n++) {
        if (!(bits[n / 8] & (1u << (n % 8))))
            continue;
        size_t size = 0;
        slos e{};
        bool known = skgxnpbdata(&e, s.ctx(), name, n, nullptr, 0, &size, nullptr, 0) == 1;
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

int Join(Session &s, const char *group, ub4 member, const std::string &priv, const std::string &pub,
         bool watch, long count)
{
    size_t size = skgxnqtsz(&s.ose, skgxntpGHL, nullptr, 0);
    std::vector<unsigned char> handle(size);
    auto hdl = reinterpret_cast<skgxnghdl *>(handle.data());
    text *name = reinterpret_cast<text *>(const_cast<char *>(group));
    ub4 granted = member;
    if (skgxnreg(&s.ose, s.ctx(), name, &granted, const_cast<char *>(priv.data()), priv.size(),
                 const_cast<char *>(pub.data()), pub.size(), hdl, nullptr, 0) != 1)
        return Fail(s.ose, "join");
    bitvec bits[8] = {};
    skgxnmap map{bits};
    if (skgxnqgrp(&s.ose, s.ctx(), name, &map, nullptr, 0) != 1)
        return Fail(s.ose, "join");
    if (!g.json)
        printf("%-16s  %-6s  %-15s  %s\n", "GROUP", "MEMBER", "EVENT", "MEMBERS");
    PrintEvent(group, granted, skgxngeRCFG, bits);
    long seen = 1;
    int status = 0;
    while (watch && !interrupted && (count <= 0 || seen < count)) {
        skgxnge e = skgxnpstat(&s.ose, hdl, &map, 100, nullptr, 0);
        if (e == skgxngeNUL)
            continue;
        if (e == skgxngeERR) {
            if (interrupted)
                break;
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

int Register(Session &s, const char *group, ub4 member)
{
    size_t size = skgxnqtsz(&s.ose, skgxntpSHL, nullptr, 0);
    std::vector<unsigned char> handle(size);
    auto hdl = reinterpret_cast<skgxnshdl *>(handle.data());
    text *name = reinterpret_cast<text *>(const_cast<char *>(group));
    if (skgxnsrg(&s.ose, s.ctx(), name, member, hdl, nullptr, 0) != 1)
        return Fail(s.ose, "register");
    if (g.json)
        printf("{\"group\":%s,\"member\":%u,\"registered\":true}\n", JsonString(group).c_str(), member);
    else
        PrintTable({"GROUP", "MEMBER", "KIND"}, {{group, std::to_string(member), "secondary"}});
    if (skgxnsdr(&s.ose, hdl, nullptr, 0) != 1)
        return Fail(s.ose, "deregister");
    return 0;
}

int PublicData(Session &s, const char *group, ub4 member)
{
    text *name = reinterpret_cast<text *>(const_cast<char *>(group));
    size_t size = 0;
    if (skgxnpbdata(&s.ose, s.ctx(), name, member, nullptr, 0, &size, nullptr, 0) != 1)
        return Fail(s.ose, "public-data");
    std::vector<char> data(size + 1);
    size_t got = 0;
    if (skgxnpbdata(&s.ose, s.ctx(), name, member, data.data(), size, &got, nullptr, 0) != 1)
        return Fail(s.ose, "public-data");
    std::string bytes(data.data(), got);
    if (g.json)
        printf("{\"group\":%s,\"member\":%u,\"size\":%zu,\"data\":%s}\n", JsonString(group).c_str(),
               member, got, JsonString(bytes).c_str());
    else
        fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
}

// ---- Command line -----------------------------------------------------------------

struct Command {
    const char *name;
    const char *synopsis;
    const char *help;
};

constexpr Command kCommands[] = {
    {"info", "info", "Shows the cluster, this node, the limits, the manager's version and vendor."},
    {"nodes", "nodes", "Lists the active nodes with their names."},
    {"node-number", "node-number NAME", "Shows the number of the node called NAME (any letter case)."},
    {"group", "group NAME", "Lists the members of group NAME with the size of their public data."},
    {"join",
     "join NAME [--member N] [--private TEXT|@FILE] [--public TEXT|@FILE] [--watch] [--count N]",
     "Joins group NAME as a primary member (member 0 unless --member), prints the\n"
     "reconfiguration that completes the join and, with --watch, every event after it\n"
     "until interrupted or --count events in all; then leaves the group."},
    {"register", "register NAME --member N", "Registers as secondary member N of group NAME, then deregisters."},
    {"public-data", "public-data NAME MEMBER", "Prints the public data member MEMBER of group NAME joined with."},
};

void Usage(FILE *out)
{
    fprintf(out, "Usage: vorcmctl [--rundir DIR] [--json] [--verbose] COMMAND [ARGS]\n\nCommands:\n");
    for (const Command &c : kCommands)
        fprintf(out, "  %s\n", c.synopsis);
    fprintf(out,
            "\n"
            "  --rundir DIR  where the daemon's socket and the group-event pipes are\n"
            "                (default: " CM_DEFAULT_RUN_DIRECTORY ")\n"
            "  --json        print JSON (one object per line) for scripts\n"
            "  --verbose     show the library's diagnostic lines on standard error\n"
            "\n"
            "'vorcmctl COMMAND --help' describes a command. Exit status: 0 success,\n"
            "1 failure (the error record is printed), 2 usage error.\n");
}

const Command *Find(const char *name)
{
    for (const Command &c : kCommands)
        if (strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    enum { kRunDir = 1, kJson, kVerbose, kHelp, kMember, kPrivate, kPublic, kWatch, kCount };
    static const struct option globalOptions[] = {
        {"rundir", required_argument, nullptr, kRunDir}, {"json", no_argument, nullptr, kJson},
        {"verbose", no_argument, nullptr, kVerbose},     {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    std::string runDirectory;
    int c;
    while ((c = getopt_long(argc, argv, "+", globalOptions, nullptr)) != -1) {
        switch (c) {
        case kRunDir:
            runDirectory = optarg;
            break;
        case kJson:
            g.json = true;
            break;
        case kVerbose:
            g.verbose = true;
            break;
        case kHelp:
            Usage(stdout);
            return 0;
        default:
            return UsageError(nullptr, "unknown option");
        }
    }
    if (optind >= argc)
        return UsageError(nullptr, "no command given");
    const Command *command = Find(argv[optind]);
    if (command == nullptr)
        return UsageError(nullptr, (std::string("unknown command '") + argv[optind] + "'").c_str());

    // The command's own options and operands.
    static const struct option commandOptions[] = {
        {"help", no_argument, nullptr, kHelp},        {"member", required_argument, nullptr, kMember},
        {"private", required_argument, nullptr, kPrivate}, {"public", required_argument, nullptr, kPublic},
        {"watch", no_argument, nullptr, kWatch},      {"count", required_argument, nullptr, kCount},
        {"json", no_argument, nullptr, kJson},        {nullptr, 0, nullptr, 0},
    };
    int cargc = argc - optind;
    char **cargv = argv + optind;
    optind = 0;  // a new argument vector: start the scan afresh
    ub4 member = 0;
    bool haveMember = false, watch = false;
    long count = 0;
    std::string priv, pub;
    while ((c = getopt_long(cargc, cargv, "", commandOptions, nullptr)) != -1) {
        bool join = strcmp(command->name, "join") == 0;
        switch (c) {
        case kHelp:
            printf("Usage: vorcmctl [--rundir DIR] [--json] %s\n\n%s\n", command->synopsis, command->help);
            return 0;
        case kJson:
            g.json = true;
            break;
        case kMember:
            if ((!join && strcmp(command->name, "register") != 0) || !ParseNumber(optarg, &member))
                return UsageError(command->name, "bad --member");
            haveMember = true;
            break;
        case kPrivate:
        case kPublic:
            if (!join)
                return UsageError(command->name, "--private and --public belong to join");
            if (!LoadData(optarg, c == kPrivate ? &priv : &pub))
                return UsageError(command->name, (std::string("cannot read ") + (optarg + 1)).c_str());
            break;
        case kWatch:
            if (!join)
                return UsageError(command->name, "--watch belongs to join");
            watch = true;
            break;
        case kCount: {
            ub4 n;
            if (!join || !ParseNumber(optarg, &n) || n == 0)
                return UsageError(command->name, "bad --count");
            count = n;
            watch = true;
            break;
        }
        default:
            return UsageError(command->name, "unknown option");
        }
    }
    std::vector<const char *> operands(cargv + optind, cargv + cargc);
    const std::string name = command->name;
    size_t want = name == "info" || name == "nodes" ? 0 : name == "public-data" ? 2 : 1;
    if (operands.size() != want)
        return UsageError(command->name, want == 0 ? "no operands expected"
                                                    : "wrong number of operands");
    if (name == "register" && !haveMember)
        return UsageError(command->name, "--member is required");
    ub4 memberOperand = 0;
    if (name == "public-data" && !ParseNumber(operands[1], &memberOperand))
        return UsageError(command->name, "MEMBER must be a number");

    if (!runDirectory.empty())
        CMRunDirectory = runDirectory.c_str();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;  // no SA_RESTART: a signal ends the watch's wait
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Session s;
    if (!s.Open())
        return Fail(s.ose, "connect");
    int status;
    if (name == "info")
        status = Info(s);
    else if (name == "nodes")
        status = Nodes(s);
    else if (name == "node-number")
        status = NodeNumber(s, operands[0]);
    else if (name == "group")
        status = Group(s, operands[0]);
    else if (name == "join")
        status = Join(s, operands[0], member, priv, pub, watch, count);
    else if (name == "register")
        status = Register(s, operands[0], member);
    else
        status = PublicData(s, operands[0], memberOperand);
    s.Close();
    return status;
}
