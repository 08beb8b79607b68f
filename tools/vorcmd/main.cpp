// vorcmd: the cluster-manager daemon of one node.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
extern "C" {  // this C library's header declares no linkage of its own
#include <sys/pidfd.h>
}
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <new>
#include <string>

#include "osd/cmsrvr/cmmsg.h"
#include "tools/common/clock.h"
#include "tools/vorcmd/cluster.h"
#include "tools/vorcmd/config.h"
#include "tools/vorcmd/corosync.h"
#include "tools/vorcmd/log.h"
#include "tools/vorcmd/notify.h"
#include "tools/vorcmd/server.h"

namespace {

constexpr int kExitFailure = 1;
// A usage error; 64 is EX_USAGE of sysexits.h, as vorcmctl has it.
constexpr int kExitUsage = 64;

constexpr uint32_t kDefaultMaxConnectionsPerUser = 256;
constexpr uint32_t kDefaultMaxMembershipsPerProcess = 256;

struct Options {
    std::string runDirectory = CM_DEFAULT_RUN_DIRECTORY;
    const char *configFile = nullptr;
    std::string backend = "local";
    bool foreground = false;
    bool verbose = false;
    uint32_t maxConnectionsPerUser = kDefaultMaxConnectionsPerUser;
    uint32_t maxMembershipsPerProcess = kDefaultMaxMembershipsPerProcess;
    uint32_t maxMembershipsPerUser = kDefaultMaxMembershipsPerUser;
    uint32_t maxDataPerUser = kDefaultMaxDataPerUser;
    GroupUsers groupUsers{false, {}};  // root alone unless told
    uint32_t graceMs = kDefaultGraceMs;
    uint32_t stateTimeoutMs = 0;  // 0: corosync's token + consensus
    bool allowTwoNode = false;
    std::string peerKey;  // empty: DefaultPeerKeyPath()
    bool checkConfig = false;
    std::string watchdog;  // the device; empty: none
};

// corosync.conf where corosync does not run, as corosync itself finds it.
std::string CorosyncConfigPath()
{
    const char *path = getenv("COROSYNC_MAIN_CONFIG_FILE");
    return path != nullptr && *path != '\0' ? path : "/etc/corosync/corosync.conf";
}

// One text, the help as printed (the completion reads its options from it):
// longer than a screen, and no clearer in parts.
void Usage(FILE *out)
{
    fprintf(out,
            "Usage: vorcmd [--config FILE] [--rundir DIR] [--backend local|corosync]\n"
            "              [--foreground] [--verbose]\n"
            "              [--max-connections-per-user N] [--max-memberships-per-process N]\n"
            "              [--max-memberships-per-user N] [--max-data-per-user BYTES]\n"
            "              [--group-users USER,...|all] [--peer-key FILE]\n"
            "              [--grace-ms N] [--state-timeout-ms N]\n"
            "              [--allow-two-node-without-device] [--watchdog DEVICE]\n"
            "              [--check-config]\n"
            "\n"
            "The cluster-manager daemon of this node. Clients of libvorcm reach it through\n"
            "the socket " CM_SOCKET_NAME " in the run directory and receive group events\n"
            "through the pipes they create beside it.\n"
            "\n"
            "With the local backend (the default) this daemon runs on a single node and\n"
            "cannot see the others: it holds the groups alone and reports every node the\n"
            "configuration lists as up. With the corosync backend it is one of the\n"
            "cluster's daemons, one per node, that share their groups through the node's\n"
            "corosync; a node is up while its daemon runs.\n"
            "\n"
            "  --config FILE  read the parameters from FILE (default: %s)\n"
            "  --backend NAME local (default) or corosync%s\n"
            "  --rundir DIR   directory of the socket and the group-event pipes\n"
            "                 (default: " CM_DEFAULT_RUN_DIRECTORY "; created if missing)\n"
            "  --foreground   stay attached and log to standard error; without it the\n"
            "                 daemon detaches and logs to syslog\n"
            "  --verbose      also log connections and requests; without it the daemon\n"
            "                 logs its start and stop, membership changes, members' deaths,\n"
            "                 warnings and errors\n"
            "  --max-connections-per-user N\n"
            "                 refuse more connections of one user (default %u; 0: no limit)\n"
            "  --max-memberships-per-process N\n"
            "                 refuse more joins and registrations of one process (default %u;\n"
            "                 0: no limit)\n"
            "  --max-memberships-per-user N\n"
            "                 refuse more joins and registrations of one user other than root\n"
            "                 (default %u; 0: no limit)\n"
            "  --max-data-per-user BYTES\n"
            "                 refuse a join that takes the private and public data that one\n"
            "                 user other than root holds beyond BYTES (default %u; 0: no limit)\n"
            "  --group-users USER,...|all\n"
            "                 the users, by name or number, whose processes may join and\n"
            "                 register in groups, and so read their members' private data,\n"
            "                 besides root and the daemon's own; all: every user (default:\n"
            "                 root and the daemon's user alone)\n"
            "  --grace-ms N   corosync backend: how long the members of a partition that\n"
            "                 lost quorum have to stop after their SUSPEND before they are\n"
            "                 aborted; the quorate side's reconfigurations for the nodes\n"
            "                 that left are valid only that much later (default %u)\n"
            "  --state-timeout-ms N\n"
            "                 corosync backend: how long a state transfer waits for a\n"
            "                 daemon's state before the others go on without it; its\n"
            "                 members keep their numbers (default: corosync's token +\n"
            "                 consensus)\n"
            "  --peer-key FILE corosync backend: the daemons' key, the same file on every\n"
            "                 node, readable by root alone; every message between the\n"
            "                 daemons is sealed and checked with it (default: %s)\n"
            "  --allow-two-node-without-device\n"
            "                 corosync backend: start although corosync's quorum has\n"
            "                 two_node set and no quorum device, where both halves of a\n"
            "                 split stay quorate and a member number can be held on both:\n"
            "                 unsafe unless something outside fences the other node\n"
            "  --watchdog DEVICE\n"
            "                 corosync backend: hold this node's watchdog device (such as\n"
            "                 /dev/watchdog0) with WatchdogTimerMargin as its timeout, and\n"
            "                 feed it only while this node's members are active or none of\n"
            "                 them runs: a node whose daemon stops or freezes is reset.\n"
            "                 Without it, a frozen node's members are unprotected\n"
            "  --check-config read the configuration, the options and, with the corosync\n"
            "                 backend, corosync's node list and quorum section (through\n"
            "                 cmap where corosync runs, else from %s),\n"
            "                 report every problem the start would meet, and exit 0 or 1\n"
            "                 without serving anything\n"
            "  -h, --help     show this text and exit\n"
            "  --version      show the version and exit\n"
            "\n"
            "SIGTERM or SIGINT stops the daemon and removes its socket. SIGHUP re-reads\n"
            "and checks the configuration file; the cluster name, the node list and this\n"
            "host's node cannot change while the daemon runs.\n",
            DefaultConfigPath().c_str(),
            CorosyncBuiltIn() ? "" : " (not built into this vorcmd)",
            kDefaultMaxConnectionsPerUser, kDefaultMaxMembershipsPerProcess,
            kDefaultMaxMembershipsPerUser, static_cast<unsigned>(kDefaultMaxDataPerUser),
            kDefaultGraceMs, DefaultPeerKeyPath().c_str(), CorosyncConfigPath().c_str());
}

// A limit: a decimal number from 0 to 2^32-1.
bool ParseLimit(const char *text, uint32_t *limit)
{
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number.
    // Asking for a digit first rules these out, and the empty string too.
    if (*text < '0' || *text > '9')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    // "10x" fails because end stops at the x, and 4294967296 because it is one above UINT32_MAX.
    // On failure *limit keeps its old value.
    if (errno != 0 || *end != '\0' || v > UINT32_MAX)
        return false;
    *limit = static_cast<uint32_t>(v);
    return true;
}

// "all", or user names and numbers separated by commas; names are looked up
// now, once. False with *why for a name that is no user.
bool ParseGroupUsers(const char *text, GroupUsers *users, std::string *why)
{
    *users = GroupUsers{false, {}};
    if (strcmp(text, "all") == 0) {
        users->everyone = true;
        return true;
    }
    std::string list = text;
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        const std::string name = list.substr(at, comma - at);
        at = comma + 1;
        uint32_t uid = 0;
        if (ParseLimit(name.c_str(), &uid) && uid != UINT32_MAX) {
            users->uids.insert(static_cast<uid_t>(uid));
            continue;
        }
        struct passwd *pw = name.empty() ? nullptr : getpwnam(name.c_str());
        if (pw == nullptr) {
            *why = "no user '" + name + "'";
            return false;
        }
        users->uids.insert(pw->pw_uid);
    }
    return true;
}

enum OptionId {
    kConfig = 1,
    kRunDir,
    kForeground,
    kVerbose,
    kMaxConnections,
    kMaxMemberships,
    kMaxUserMemberships,
    kMaxUserData,
    kGroupUsers,
    kBackendOption,
    kGrace,
    kStateTimeout,
    kAllowTwoNode,
    kPeerKey,
    kCheckConfig,
    kWatchdog,
    kVersion,
    kHelp = 'h',
};

const struct option kLongOptions[] = {
    {"config", required_argument, nullptr, kConfig},
    {"rundir", required_argument, nullptr, kRunDir},
    {"foreground", no_argument, nullptr, kForeground},
    {"verbose", no_argument, nullptr, kVerbose},
    {"backend", required_argument, nullptr, kBackendOption},
    {"max-connections-per-user", required_argument, nullptr, kMaxConnections},
    {"max-memberships-per-process", required_argument, nullptr, kMaxMemberships},
    {"max-memberships-per-user", required_argument, nullptr, kMaxUserMemberships},
    {"max-data-per-user", required_argument, nullptr, kMaxUserData},
    {"group-users", required_argument, nullptr, kGroupUsers},
    {"grace-ms", required_argument, nullptr, kGrace},
    {"state-timeout-ms", required_argument, nullptr, kStateTimeout},
    {"allow-two-node-without-device", no_argument, nullptr, kAllowTwoNode},
    {"peer-key", required_argument, nullptr, kPeerKey},
    {"check-config", no_argument, nullptr, kCheckConfig},
    {"watchdog", required_argument, nullptr, kWatchdog},
    {"version", no_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// The options that take a number: the field each sets and its range. A
// range from 0 is a limit, where 0 means none; a unit names milliseconds.
struct NumberOption {
    int id;
    uint32_t Options::*field;
    uint32_t min;
    uint32_t max;
    bool milliseconds;
};

const NumberOption kNumberOptions[] = {
    {kMaxConnections, &Options::maxConnectionsPerUser, 0, UINT32_MAX, false},
    {kMaxMemberships, &Options::maxMembershipsPerProcess, 0, UINT32_MAX, false},
    {kMaxUserMemberships, &Options::maxMembershipsPerUser, 0, UINT32_MAX, false},
    {kMaxUserData, &Options::maxDataPerUser, 0, UINT32_MAX, false},
    // An hour at most: members wait that long for their ABORT.
    {kGrace, &Options::graceMs, 0, 3600000, true},
    {kStateTimeout, &Options::stateTimeoutMs, 1, 3600000, true},
};

const char *OptionName(int id)
{
    const struct option *o = kLongOptions;
    while (o->name != nullptr && o->val != id)
        o++;
    return o->name;
}

bool UsageError(int *exitStatus)
{
    fprintf(stderr, "Try 'vorcmd --help'.\n");
    *exitStatus = kExitUsage;
    return false;
}

// False (with *exitStatus) for a number out of the option's range.
bool TakeNumber(const NumberOption &n, const char *text, Options *opt, int *exitStatus)
{
    uint32_t v = 0;
    if (ParseLimit(text, &v) && v >= n.min && v <= n.max) {
        opt->*n.field = v;
        return true;
    }
    if (n.milliseconds)
        fprintf(stderr, "vorcmd: --%s needs a number of milliseconds from %u to %u, not '%s'\n",
                OptionName(n.id), n.min, n.max, text);
    else
        fprintf(stderr, "vorcmd: --%s needs a number from 0 (no limit) to %u, not '%s'\n",
                OptionName(n.id), n.max, text);
    return UsageError(exitStatus);
}

bool TakeBackend(const char *text, Options *opt, int *exitStatus)
{
    opt->backend = text;
    if (opt->backend == "corosync" && !CorosyncBuiltIn()) {
        fprintf(stderr, "vorcmd: the corosync backend is not built into this vorcmd\n");
        *exitStatus = kExitFailure;
        return false;
    }
    if (opt->backend != "local" && opt->backend != "corosync") {
        fprintf(stderr, "vorcmd: --backend is local or corosync, not '%s'\n", text);
        return UsageError(exitStatus);
    }
    return true;
}

// One option of the command line; false with *exitStatus when the daemon
// is not to run (an error, or --help and --version).
bool TakeOption(int c, const char *arg, Options *opt, int *exitStatus)
{
    for (const NumberOption &n : kNumberOptions)
        if (n.id == c)
            return TakeNumber(n, arg, opt, exitStatus);
    switch (c) {
    case kConfig:
        opt->configFile = arg;
        return true;
    case kRunDir:
        opt->runDirectory = arg;
        return true;
    case kForeground:
        opt->foreground = true;
        return true;
    case kVerbose:
        opt->verbose = true;
        return true;
    case kBackendOption:
        return TakeBackend(arg, opt, exitStatus);
    case kGroupUsers: {
        std::string why;
        if (ParseGroupUsers(arg, &opt->groupUsers, &why))
            return true;
        fprintf(stderr, "vorcmd: --group-users takes user names or numbers separated by "
                        "commas, or all: %s\n",
                why.c_str());
        return UsageError(exitStatus);
    }
    case kAllowTwoNode:
        opt->allowTwoNode = true;
        return true;
    case kPeerKey:
        if (*arg != '/') {
            fprintf(stderr, "vorcmd: --peer-key needs an absolute path\n");
            return UsageError(exitStatus);
        }
        opt->peerKey = arg;
        return true;
    case kCheckConfig:
        opt->checkConfig = true;
        return true;
    case kWatchdog:
        opt->watchdog = arg;
        return true;
    case kVersion:
        printf("vorcmd %s\n", VORCMD_VERSION);
        *exitStatus = 0;
        return false;
    case kHelp:
        Usage(stdout);
        *exitStatus = 0;
        return false;
    default:
        return UsageError(exitStatus);
    }
}

bool ParseOptions(int argc, char **argv, Options *opt, int *exitStatus)
{
    int c;
    while ((c = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1)
        if (!TakeOption(c, optarg, opt, exitStatus))
            return false;
    if (optind < argc) {
        fprintf(stderr, "vorcmd: unexpected argument '%s'\n", argv[optind]);
        return UsageError(exitStatus);
    }
    if (!opt->watchdog.empty() && (opt->backend != "corosync" || opt->watchdog[0] != '/')) {
        fprintf(stderr, "vorcmd: --watchdog needs --backend corosync and an absolute path\n");
        return UsageError(exitStatus);
    }
    // Clients name their pipes by this path: it must not depend on a working directory.
    if (opt->runDirectory.empty() || opt->runDirectory[0] != '/') {
        fprintf(stderr, "vorcmd: --rundir needs an absolute path\n");
        *exitStatus = kExitUsage;
        return false;
    }
    return true;
}

// Clients of every user create their pipes in the run directory, so one
// that is made here is world-writable and sticky, like /tmp.
bool PrepareRunDirectory(const std::string &dir)
{
    struct stat st;
    // A directory that exists is taken as it is, with its mode unchanged; stat also follows a
    // symbolic link to one.
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        LogError("run directory %s is not a directory", dir.c_str());
        return false;
    }
    // The umask cuts down the mode given to mkdir (with 022, 01777 becomes 01755), so chmod sets
    // it again. Only the last component is created: a missing parent makes mkdir fail. The chain
    // stops at the first step that fails, so errno below belongs to that step.
    if (errno != ENOENT || mkdir(dir.c_str(), 01777) != 0 || chmod(dir.c_str(), 01777) != 0) {
        LogError("cannot create run directory %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    LogInfo("created run directory %s", dir.c_str());
    return true;
}

// Members' deaths are seen through process descriptors; without them the
// daemon could not keep its promise to the members that remain.
bool CanWatchProcesses()
{
    // A trial on our own pid, which certainly exists, so a failure cannot mean that the process
    // has gone.
    int fd = pidfd_open(getpid(), 0);
    if (fd < 0) {
        LogError("this kernel cannot watch processes (pidfd_open: %s)", strerror(errno));
        return false;
    }
    close(fd);
    return true;
}

// Each client holds a connection and each member a pipe: allow as many as the system lets us.
void RaiseDescriptorLimit()
{
    struct rlimit rl;
    // Raising the soft limit up to the hard one needs no privilege. A failure is ignored: the
    // daemon then runs with the limit it had.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Runs setUp in a child that leaves the terminal's session; this process
// waits for it and ends with 0 once the child serves, 1 if setUp failed, so
// that start-up faults still reach whoever started us.
bool Detach(const std::function<bool()> &setUp)
{
    // Carries one byte from the child to the waiting parent: 1 once setUp has succeeded, 0 when it
    // failed.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        LogError("pipe: %s", strerror(errno));
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        LogError("fork: %s", strerror(errno));
        return false;
    }
    if (pid > 0) {
        // With this copy of the write end open, the read below would never see end of file if the
        // child died without writing, and the parent would wait forever.
        close(ready[1]);
        char ok = 0;
        // The parent ends here, so after a successful fork only the child returns from Detach. End
        // of file counts as failure, just like a 0 byte. _exit runs no exit handlers and does not
        // flush the stdio buffers that the child has copies of.
        _exit(read(ready[0], &ok, 1) == 1 && ok == 1 ? 0 : kExitFailure);
    }
    close(ready[0]);
    // A process just forked leads no process group, which setsid requires.
    setsid();
    char ok = setUp() ? 1 : 0;
    // Leaving the working directory keeps its file system free to be unmounted. It comes after
    // setUp, which still runs in the directory the daemon was started from.
    if (ok && chdir("/") != 0)
        ok = 0;
    if (ok) {
        // Standard error is replaced only after setUp, whose messages thus still reach the
        // terminal. If /dev/null cannot be opened, the old descriptors stay.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            // open may itself have returned 0, 1 or 2 if that number was free; closing it then
            // would undo the redirection.
            if (null > STDERR_FILENO)
                close(null);
        }
    }
    (void)!write(ready[1], &ok, 1);
    close(ready[1]);
    return ok == 1;
}

// WatchdogTimerMargin above the grace and the safety margin, or the refusal logged.
bool MarginsFit(const Options &opt, const ClusterConfig &config)
{
    const std::string low = MarginRefusal(config.timerMarginMs, opt.graceMs, config.safetyMarginMs);
    if (!low.empty())
        LogError("%s", low.c_str());
    return low.empty();
}

// --check-config: what the start would read and check, each problem logged;
// nothing is made, bound or joined.
int CheckConfig(const Options &opt, const ServeSettings &settings)
{
    Cluster cluster;
    bool ok = LoadClusterConfig(opt.configFile == nullptr ? nullptr : settings.configFile.c_str(), &cluster.config);
    if (ok) {
        const ClusterConfig &config = cluster.config;
        std::string nodes;
        for (const std::string &name : config.nodeNames)
            nodes += (nodes.empty() ? "" : " ") + name;
        LogInfo("configuration %s: cluster %s, nodes %s, this host node %u (%s)",
                (settings.configFile.empty() ? DefaultConfigPath() : settings.configFile).c_str(),
                config.clusterName.c_str(), nodes.c_str(), config.myNode, config.nodeNames[config.myNode].c_str());
    }
    struct stat st;
    if (stat(opt.runDirectory.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            LogError("run directory %s is not a directory", opt.runDirectory.c_str());
            ok = false;
        }
    } else if (errno == ENOENT) {
        LogInfo("run directory %s does not exist: the start makes it", opt.runDirectory.c_str());
    } else {
        LogError("run directory %s: %s", opt.runDirectory.c_str(), strerror(errno));
        ok = false;
    }
    // The device is never opened here: opening arms it.
    if (!opt.watchdog.empty() && ok && !MarginsFit(opt, cluster.config))
        ok = false;
    if (opt.backend == "corosync" && ok) {
        cluster.allowTwoNode = opt.allowTwoNode;
        cluster.peerKeyPath = opt.peerKey.empty() ? DefaultPeerKeyPath() : opt.peerKey;
        ok = CheckCorosync(cluster, CorosyncConfigPath());
    }
    if (ok)
        LogInfo("the configuration is good: vorcmd would start with it");
    else
        LogError("vorcmd would not start: the problems are above");
    return ok ? 0 : kExitFailure;
}

// What a failure that threw says in the log.
const char *Reason(const std::exception &e)
{
    return dynamic_cast<const std::bad_alloc *>(&e) != nullptr ? "out of memory" : e.what();
}

bool ConfigureCluster(const Options &opt, const ServeSettings &settings, Cluster *cluster)
{
    if (!LoadClusterConfig(opt.configFile == nullptr ? nullptr : settings.configFile.c_str(),
                           &cluster->config))
        return false;
    cluster->runDirectory = opt.runDirectory;
    cluster->maxMembershipsPerProcess = opt.maxMembershipsPerProcess;
    cluster->maxMembershipsPerUser = opt.maxMembershipsPerUser;
    cluster->maxDataPerUser = opt.maxDataPerUser;
    cluster->groupUsers = opt.groupUsers;
    cluster->groupUsers.uids.insert(geteuid());  // a daemon run by a user serves that user
    cluster->graceMs = opt.graceMs;
    cluster->transferMs = opt.stateTimeoutMs;
    cluster->allowTwoNode = opt.allowTwoNode;
    cluster->peerKeyPath = opt.peerKey.empty() ? DefaultPeerKeyPath() : opt.peerKey;
    Fencing &fencing = cluster->fencing;
    fencing.on = opt.backend == "corosync";
    fencing.safetyMarginMs = cluster->config.safetyMarginMs;
    if (fencing.on)
        fencing.recordPath = MemberRecordPath(opt.runDirectory);
    if (!opt.watchdog.empty()) {
        if (!MarginsFit(opt, cluster->config))
            return false;
        fencing.watchdog = std::make_unique<Watchdog>([cluster] { return MayFeed(*cluster); });
    }
    return true;
}

// Only a daemon that has the socket path may end what an earlier one left
// running, and the watchdog is armed only once that is gone, before any
// member of this daemon's is.
bool StartFencing(const Options &opt, Cluster &cluster)
{
    Fencing &fencing = cluster.fencing;
    if (!fencing.on)
        return true;
    if (!EndPredecessorMembers(fencing.recordPath))
        return false;
    if (fencing.watchdog == nullptr) {
        LogWarning("%s (--watchdog gives one); members that ignore their ABORT are killed all the same",
                   kUnprotected);
        return true;
    }
    std::string why;
    const ClusterConfig &config = cluster.config;
    const WatchdogSettings w{opt.watchdog, config.timerMarginMs, opt.graceMs, config.safetyMarginMs, fencing.syncMs};
    if (!fencing.watchdog->Arm(w, MonotonicMs(), &why)) {
        LogError("%s", why.c_str());
        return false;
    }
    const WatchdogStatus ws = fencing.watchdog->Status(MonotonicMs());
    LogInfo("watchdog %s%s armed: timeout %u s (WatchdogTimerMargin %u ms)", opt.watchdog.c_str(),
            ws.identity.empty() ? "" : (" (" + ws.identity + ")").c_str(), ws.timeoutS, config.timerMarginMs);
    return true;
}

bool StartBackend(const Options &opt, Cluster &cluster)
{
    if (opt.backend != "corosync") {
        StartLocal(cluster);
        return true;
    }
    try {
        return StartCorosync(cluster);
    } catch (const std::exception &e) {
        LogError("corosync: %s", Reason(e));
        return false;
    }
}

void LogStarted(const Options &opt, const ServeSettings &settings, const ClusterConfig &config,
                const Listener &listener)
{
    std::string nodes;
    for (const std::string &name : config.nodeNames)
        nodes += (nodes.empty() ? "" : " ") + name;
    LogInfo("vorcmd %s started: run directory %s, socket %s, configuration %s; cluster %s, "
            "nodes %s, this host node %u (%s)",
            VORCMD_VERSION, opt.runDirectory.c_str(), listener.path.c_str(),
            (settings.configFile.empty() ? DefaultConfigPath() : settings.configFile).c_str(),
            config.clusterName.c_str(), nodes.c_str(), config.myNode,
            config.nodeNames[config.myNode].c_str());
}

int Main(int argc, char **argv)
{
    Options opt;
    int exitStatus = 0;
    if (!ParseOptions(argc, argv, &opt, &exitStatus))
        return exitStatus;
    LogOpen(false, opt.verbose);

    // SIGHUP reads the file again after the daemon has left its working directory.
    ServeSettings settings;
    if (opt.configFile != nullptr) {
        char *real = realpath(opt.configFile, nullptr);
        settings.configFile = real != nullptr ? real : opt.configFile;
        free(real);
    }
    settings.maxConnectionsPerUser = opt.maxConnectionsPerUser;
    if (opt.checkConfig)
        return CheckConfig(opt, settings);

    Cluster cluster;
    if (!ConfigureCluster(opt, settings, &cluster))
        return kExitFailure;

    BlockDaemonSignals();
    RaiseDescriptorLimit();
    if (!CanWatchProcesses())
        return kExitFailure;
    Listener listener;
    // The socket is bound by the process that serves it: clients see its pid as the peer's.
    auto listen = [&] {
        return PrepareRunDirectory(opt.runDirectory) && OpenListener(opt.runDirectory, &listener);
    };
    // The backend comes first: a node that cannot see the cluster must not listen.
    auto start = [&] { return StartBackend(opt, cluster) && listen() && StartFencing(opt, cluster); };
    if (opt.foreground ? !start() : !Detach(start))
        return kExitFailure;
    if (!opt.foreground)
        LogOpen(true, opt.verbose);
    int status = 1;
    try {  // from here on the socket is ours to remove, whatever ends us
        LogStarted(opt, settings, cluster.config, listener);
        status = Serve(cluster, listener, settings);
    } catch (const std::exception &e) {  // out of memory, most likely: say so before ending
        LogError("%s", Reason(e));
        Notify("STOPPING=1");
    }
    CloseListener(&listener);
    cluster.backend.reset();  // the corosync one leaves its group before "stopped" is logged
    if (status == 0)
        LogInfo("stopped");
    else
        LogError("stopped by a fault");
    return status;
}

}  // namespace

// Memory may run out before the daemon serves too (it reads its configuration
// and builds its tables): that ends it with the reason and status 1, not an
// abort. A detached daemon's child reports it the same way on the way out.
int main(int argc, char **argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::exception &e) {
        LogError("%s", Reason(e));
    }
    return kExitFailure;
}
