/*
 * Turns the command line into a Command, its Args and the settings in g, and prints the help.
 * ParseCommandLine scans in two stages: the global options up to the first word that is no option,
 * then ParseCommand from the command's name on, with that command's options and operands. The
 * tables kCommands and kOptions drive the checks as well as the usage text. When ParseCommandLine
 * returns false the program is to end with *status, which is 0 after help or the version; g and
 * *args may by then be partly filled in.
 */
#include "tools/vorcmctl/cli.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "osd/cm/cmdll.h"
#include "osd/cmsrvr/cmmsg.h"
#include "tools/vorcmctl/commands.h"
#include "tools/vorcmctl/failure.h"
#include "tools/vorcmctl/output.h"
#include "tools/vorcmctl/events.h"
#include "tools/vorcmctl/status.h"
#include "tools/vorcmctl/top.h"

namespace {

// What the daemon accepts: members of a 64-bit map, names that fit the
// request's name field with their terminator.
constexpr ub4 kMembers = 8 * sizeof(CMGROUPMAP{}.MemberBits);
constexpr size_t kMaxGroupName = sizeof(GROUPJOIN{}.groupName) - 1;

// Reads a decimal number that fits 32 bits; *out is untouched on failure.
bool ParseNumber(const char *s, ub4 *out)
{
    char *end;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    // The empty string needs its own test, since *end is '\0' there too. strtoul accepts a minus
    // and negates, so with a 64-bit unsigned long -18446744073709551615 would read as 1. The
    // comparison matters where unsigned long is wider than ub4: 4294967296 is refused.
    if (*s == '\0' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul || *s == '-')
        return false;
    *out = static_cast<ub4>(v);
    return true;
}

// Seconds as digits with an optional fraction, at most a day; in whole
// milliseconds, rounded up.
bool ParseSeconds(const char *s, int *ms)
{
    constexpr long kMaxMs = 86400 * 1000L;
    const char *p = s;
    long total = 0;
    // Stopping once total passes the limit keeps a long run of digits from overflowing; the check
    // at the end then refuses the value.
    for (; *p >= '0' && *p <= '9' && total <= kMaxMs; p++)
        total = total * 10 + (*p - '0') * 1000;
    if (p == s)
        return false;
    if (*p == '.') {
        const char *fraction = ++p;
        bool below = false;  // a part of a millisecond
        // The first three digits count 100, 10 and 1 ms, after which scale stays 0. "1.5" gives
        // 1000 + 500 = 1500.
        for (long scale = 100; *p >= '0' && *p <= '9'; p++, scale /= 10) {
            if (scale > 0)
                total += (*p - '0') * scale;
            else
                below = below || *p != '0';
        }
        if (p == fraction)
            return false;
        // Rounding up keeps a tiny bound from turning into 0, which stands for no bound: "0.0001"
        // gives 1 ms.
        total += below;
    }
    if (*p != '\0' || total > kMaxMs)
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
    // Binary mode and the stream buffer iterators take the bytes as they are, white space and zero
    // bytes included.
    std::ifstream f(arg + 1, std::ios::binary);
    if (!f)
        return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// A command's own options, as bits of Command::options and Command::required.
enum Option : unsigned {
    kMember = 1u << 0,
    kPrivate = 1u << 1,
    kPublic = 1u << 2,
    kWatch = 1u << 3,
    kCount = 1u << 4,
    kGroups = 1u << 5,
    kLive = 1u << 6,
    kSince = 1u << 7,
};

// How an option is spelled, and whether it takes a value; the value's text is also what the
// synopsis shows.
struct OptionInfo {
    Option bit;
    const char *name;
    const char *value;  // nullptr for a flag
};

// The order here is the order in a synopsis. ParseCommand offers the whole table to getopt_long
// for whichever command is running.
constexpr OptionInfo kOptions[] = {
    {kMember, "member", "N"},
    {kPrivate, "private", "TEXT|@FILE"},
    {kPublic, "public", "TEXT|@FILE"},
    {kWatch, "watch", nullptr},
    {kCount, "count", "N"},
    {kGroups, "groups", nullptr},
    {kLive, "live", nullptr},
    {kSince, "since", "SECONDS"},
};

// Each entry gives the name, the function, the operands, the options allowed, those of them
// required, and the help. The operands do double duty: they are printed in the synopsis, and split
// into words they set how many operands must be given and how each is checked. A required option
// must be among the allowed ones too, or the command could never be run.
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
     "and implies --watch. Then leaves the group. Each line has the time. A member\n"
     "the cluster aborts is gone: the watch ends there with exit status 4."},
    {"register", Register, "GROUP", kMember, kMember,
     "Registers as secondary member N of GROUP, then deregisters."},
    {"public-data", PublicData, "GROUP MEMBER", 0, 0,
     "Prints the public data member MEMBER of GROUP joined with."},
    {"status", Status, "", kGroups | kWatch | kLive, 0,
     "Shows the daemon's backend, this node, its partition's quorum (quorate or not,\n"
     "votes, expected votes, the ring) and every configured node with its state;\n"
     "--groups adds the daemon's whole group state (without tokens), the same on\n"
     "every node of a cluster; --watch prints a line with the time at every change\n"
     "of the nodes or the quorum until interrupted (not with --groups); --live is top.\n"
     "Exit status 0 when this node is up in a quorate partition, 2 when it is not,\n"
     "1 when the request failed, 3 when the daemon cannot be reached or does not\n"
     "answer in time."},
    {"events", Events, "", kSince, 0,
     "Prints what the daemon did and why, oldest first, each with its time: joins,\n"
     "leaves, deaths, this node's members suspended, resumed and aborted, rings, nodes\n"
     "up and down, quorum, the quorum device, state transfers. --since SECONDS keeps\n"
     "to the last SECONDS seconds. The daemon keeps the last 2000."},
    {"metrics", Metrics, "", 0, 0,
     "Prints the daemon's state and counters in the Prometheus text format, for\n"
     "node_exporter's textfile collector: quorum, votes, nodes up, members per group,\n"
     "joins, refusals, suspends, aborts, state transfers and their time, corosync's\n"
     "last answer. Nothing listens on a port."},
    {"evict", Evict, "GROUP MEMBER", 0, 0,
     "Kills the process of member MEMBER of GROUP through this node's daemon (root or\n"
     "the member's own user only); its number is free once the process is gone."},
    {"top", Top, "", 0, 0,
     "One screen, drawn again at every change until interrupted: this node, the quorum\n"
     "and the device, every node with its state and why it is down, each group with\n"
     "its members by node, and the last events with their times."},
};

// Splits at spaces; a run of spaces makes no empty word, and "" gives an empty list. The
// terminator is handled like a space so that the last word is kept.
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

// Builds the usage line from the tables, with optional options in brackets: register gives
// "register GROUP --member N", while metrics, without operands or options, is just its name.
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

}  // namespace

// The command list comes from kCommands, but the options and exit statuses below it are written
// out by hand and must be kept in step with the parsers and kGlobalSynopsis.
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
           "                     (default 30; 0: wait without a bound)\n"
           "  -h, --help         show this help; 'vorcmctl COMMAND --help' describes a command\n"
           "  --version          show the version\n"
           "\n"
           "Exit status: 0 success; 1 the cluster refused or failed the request (what\n"
           "happened, then the error record); 2 status only: this node is not up in a\n"
           "quorate partition; 3 the daemon cannot be reached or does not answer in time;\n"
           "4 join only: the cluster aborted the membership; 64 usage error; 128+N ended\n"
           "by signal N before it was done.\n";
    Out(out);
}

namespace {

// An exact match, with no abbreviations. The result points into the static table, so it stays
// valid for the whole run.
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
    // Numbers count from 0, so with a 64-bit map 63 passes and 64 is refused.
    if (*member >= kMembers) {
        *status = UsageError(c.name, "member numbers run from 0 to " + std::to_string(kMembers - 1));
        return false;
    }
    return true;
}

// Serves both stages; command is nullptr when --timeout stands before the command's name. A later
// --timeout replaces an earlier one, and the text is kept as typed so that AskAdmin can quote it
// in its message.
bool ParseTimeout(const char *command, const char *value, int *status)
{
    if (!ParseSeconds(value, &g.timeoutMs)) {
        *status = UsageError(command, "bad --timeout: seconds, at most 86400 (0: no bound)");
        return false;
    }
    g.timeoutText = value;
    g.timeoutGiven = true;
    return true;
}

// The operand named `name` checked, and kept in args.
bool CheckOperand(const Command &c, const std::string &name, const char *value, Args *args,
                  int *status)
{
    // The words from the command's operands select the check. A word other than GROUP and MEMBER,
    // such as NAME, is accepted as it stands.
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
    // A member number is kept here as text too, next to its parsed form in args->member, so
    // positions in operands match those in the synopsis.
    args->operands.push_back(value);
    return true;
}

// The value of one of the command's own options, kept in args.
bool TakeOption(const Command &c, unsigned bit, const char *value, Args *args, int *status)
{
    switch (bit) {
    case kMember:
        return ParseMember(c, value, "bad --member", &args->member, status);
    case kPrivate:
    case kPublic:
        // LoadData can fail only for an @FILE value, so value + 1 is the file's name without the
        // '@'.
        if (!LoadData(value, bit == kPrivate ? &args->priv : &args->pub)) {
            *status = UsageError(c.name, std::string("cannot read ") + (value + 1));
            return false;
        }
        return true;
    case kWatch:
        args->watch = true;
        return true;
    case kGroups:
        args->groups = true;
        return true;
    case kLive:
        args->live = true;
        return true;
    case kSince:
        // 0 is refused rather than taken as no limit; the same goes for --count below.
        if (!ParseNumber(value, &args->since) || args->since == 0) {
            *status = UsageError(c.name, "bad --since: a number of seconds, 1 or more");
            return false;
        }
        return true;
    case kCount:
        if (!ParseNumber(value, &args->count) || args->count == 0) {
            *status = UsageError(c.name, "bad --count");
            return false;
        }
        // A count of events makes sense only while watching, so --watch need not be given as well.
        args->watch = true;
        return true;
    }
    return true;
}

// The options required, and those that do not go together.
bool CheckCombination(const Command &c, unsigned given, int *status)
{
    for (const OptionInfo &o : kOptions) {
        if ((c.required & o.bit) && !(given & o.bit)) {
            *status = UsageError(c.name, std::string("--") + o.name + " is required");
            return false;
        }
    }
    const char *clash = nullptr;
    // Only the first clash found is reported. g.json may come from before or after the command's
    // name; since this runs when all options have been read, their order does not matter.
    if ((given & kLive) && (given & (kWatch | kGroups)))
        clash = "--live shows everything: not with --watch or --groups";
    else if ((given & kLive) && g.json)
        clash = "--live is for a terminal; --json goes with --watch";
    else if ((given & kWatch) && (given & kGroups))
        clash = "--watch follows the nodes and the quorum, not --groups";
    if (clash == nullptr)
        return true;
    *status = UsageError(c.name, clash);
    return false;
}

// Parses argv from the command's name on; false with *status set to end there.
bool ParseCommand(const Command &c, int argc, char **argv, Args *args, int *status)
{
    // getopt_long returns these through the same int as the option bits, so they must differ from
    // every bit of Option. 'h' (104), 1000 and 1001 are no powers of two, and neither are the ':'
    // and '?' it returns for errors.
    enum { kHelpOption = 'h', kJsonOption = 1000, kTimeoutOption };
    std::vector<struct option> longOptions = {
        {"help", no_argument, nullptr, kHelpOption},
        {"json", no_argument, nullptr, kJsonOption},
        {"timeout", required_argument, nullptr, kTimeoutOption},
    };
    // All commands' options are offered, not just this command's, so that a misplaced one can be
    // named as "not an option of" the command instead of unknown.
    for (const OptionInfo &o : kOptions)
        longOptions.push_back({o.name, o.value ? required_argument : no_argument, nullptr,
                               static_cast<int>(o.bit)});
    longOptions.push_back({nullptr, 0, nullptr, 0});
    // The first stage left optind pointing into the full argv. In glibc 0 also resets the
    // scanner's inner state, which matters here as the option string changes too.
    optind = 0;  // a new argument vector: start the scan afresh
    unsigned given = 0;
    int opt;
    // Without a leading '+', GNU getopt moves operands behind the options, so "join G --member 3"
    // and "join --member 3 G" both work. The leading ':' makes a missing value return ':' rather
    // than '?'.
    while ((opt = getopt_long(argc, argv, ":h", longOptions.data(), nullptr)) != -1) {
        const char *optionText = argv[optind - 1];
        // Help ends the parse at once, before required options and operands are checked, so
        // "register --help" works alone.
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
        // Checked before TakeOption, so that a misplaced option is refused without its value being
        // parsed or its file read.
        if (!(c.options & bit)) {
            *status = UsageError(c.name, std::string("--") + name + " is not an option of " + c.name);
            return false;
        }
        // Records what was typed, which CheckCombination needs; args alone could not tell --watch
        // from the watch that --count sets.
        given |= bit;
        if (!TakeOption(c, bit, optarg, args, status))
            return false;
    }
    if (!CheckCombination(c, given, status))
        return false;
    // After the scan the operands are argv[optind] onwards. For "join G --member 3" argc is 4 and
    // optind ends at 3, which leaves one operand to match the single word GROUP.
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


}  // namespace

// Returns true with *command and *args ready to run. In "vorcmctl --json join G --member 3" the
// first scan stops at index 2, and ParseCommand gets the four words from "join" on.
bool ParseCommandLine(int argc, char **argv, const Command **command, Args *args,
                      std::string *runDirectory, int *status)
{
    enum { kHelpOption = 'h', kRunDir = 1000, kJson, kVerbose, kVersion, kTimeout };
    static const struct option globalOptions[] = {
        {"rundir", required_argument, nullptr, kRunDir}, {"json", no_argument, nullptr, kJson},
        {"verbose", no_argument, nullptr, kVerbose},     {"help", no_argument, nullptr, kHelpOption},
        {"version", no_argument, nullptr, kVersion},     {"timeout", required_argument, nullptr, kTimeout},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages are ours, one line each
    *status = 0;
    int opt;
    // The '+' stops the scan at the command's name; without it getopt would go on into the
    // command's own options and reject them as unknown. For the same reason --rundir and --verbose
    // must come before the command, while --json and --timeout are accepted on either side.
    while ((opt = getopt_long(argc, argv, "+:h", globalOptions, nullptr)) != -1) {
        switch (opt) {
        case kRunDir:
            *runDirectory = optarg;
            break;
        case kJson:
            g.json = true;
            break;
        case kVerbose:
            g.verbose = true;
            break;
        case kTimeout:
            if (!ParseTimeout(nullptr, optarg, status))
                return false;
            break;
        // *status is still 0 here, so help and the version end the program as a success.
        case kHelpOption:
            Usage();
            return false;
        case kVersion:
            Out(std::string("vorcmctl ") + VORCM_VERSION + "\n");
            return false;
        case ':':
            *status = UsageError(nullptr, std::string(argv[optind - 1]) + " needs a value");
            return false;
        default:
            *status = UsageError(nullptr, std::string("unknown option '") + argv[optind - 1] + "'");
            return false;
        }
    }
    if (optind >= argc) {
        *status = UsageError(nullptr, "no command given");
        return false;
    }
    *command = Find(argv[optind]);
    if (*command == nullptr) {
        *status = UsageError(nullptr, std::string("unknown command '") + argv[optind] + "'");
        return false;
    }
    // The command's name becomes argv[0] of the second scan, the place getopt skips as the
    // program's name. Both arguments are computed from optind before ParseCommand resets it.
    return ParseCommand(**command, argc - optind, argv + optind, args, status);
}
