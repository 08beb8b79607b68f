#include "tools/vorcmd/config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/unixinc.h"
#include "tools/vorcmd/log.h"

namespace {

constexpr const char *kDefaultClusterName = "vorcm";

bool SameName(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// The home is fixed when the daemon is built, not found from where it lies:
// a copy run from elsewhere still reads the administrator's file.
std::string ConfigHome()
{
    const char *home = getenv("VCMS_HOME");
    if (home != nullptr && *home != '\0')
        return home;
    return VORCM_CONFIG_HOME;
}

std::string DefaultConfigPath()
{
    return ConfigHome() + "/vorcm/admin/" + kConfigFileName;
}

std::string DefaultPeerKeyPath()
{
    return ConfigHome() + "/vorcm/admin/" + kPeerKeyFileName;
}

bool BuildClusterConfig(const std::string &clusterName, const std::vector<std::string> &nodeNames,
                        const std::string &hostName, ClusterConfig *config, std::string *why)
{
    // Names travel in 128-byte fields with their terminator.
    constexpr size_t kMaxName = CM_NODENAME_SLOT_SIZE - 1;
    if (clusterName.empty() || clusterName.size() > kMaxName) {
        *why = "ClusterName must have 1 to " + std::to_string(kMaxName) + " characters";
        return false;
    }
    if (nodeNames.empty() || nodeNames.size() > CM_NODENAME_SLOTS) {
        *why = "PublicNodeNames must list 1 to " + std::to_string(CM_NODENAME_SLOTS) + " nodes";
        return false;
    }
    config->myNode = UINT32_MAX;
    for (size_t i = 0; i < nodeNames.size(); i++) {
        const std::string &name = nodeNames[i];
        if (name.empty() || name.size() > kMaxName) {
            *why = "node name \"" + name + "\" in PublicNodeNames must have 1 to " +
                   std::to_string(kMaxName) + " characters";
            return false;
        }
        for (size_t j = 0; j < i; j++) {
            if (SameName(nodeNames[j], name)) {
                *why = "node \"" + name + "\" appears twice in PublicNodeNames";
                return false;
            }
        }
        if (SameName(name, hostName))
            config->myNode = static_cast<uint32_t>(i);
    }
    if (config->myNode == UINT32_MAX) {
        *why = "HostName \"" + hostName + "\" is not among PublicNodeNames";
        return false;
    }
    config->clusterName = clusterName;
    config->nodeNames = nodeNames;
    return true;
}

namespace {

// The reader reads a file in pieces of at most this many characters and
// takes each piece as a line.
constexpr size_t kPiece = CONFIG_LINE_SIZE;

// Checks one piece as the reader will take it, with the reader's own scans:
// its name with isValidParameter, its value with isValidValue.
bool CheckPiece(char *line, std::string *why)
{
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n')
        line[len - 1] = '\0';  // still scanned: it ends what it follows
    char name[kPiece] = {};
    size_t pos = CfgScanName(line, len, name);
    if (!isValidParameter(name)) {
        *why = "unknown parameter \"" + Printable(name, sizeof name) + "\"";
        if (strchr(name, '#') != nullptr)
            *why += " (a comment's \"#\" may follow spaces only)";
        return false;
    }
    if (skipLine(name))
        return true;

    const int type = CfgParameterType(name);
    char value[kPiece + 1] = {};
    if (!CfgScanValue(line, len, pos, type, value))
        return true;  // gives no value; the reader reads on
    if (type == REG_MULTI_SZ) {
        const char *list = line + pos + strspn(line + pos, "= ");
        if (strstr(list, "  ") != nullptr) {
            *why = std::string(name) + ": two spaces in a row end the list there";
            return false;
        }
        if (isValidValue(name, value))
            return true;
        *why = std::string(name) + ": first name too long";
        return false;
    }
    if (type == REG_SZ) {
        if (isValidValue(name, value))
            return true;
        *why = std::string(name) + ": value too long (" + std::to_string(strlen(value)) +
               " characters)";
        return false;
    }
    int number;
    memcpy(&number, value, sizeof number);
    if (isValidValue(name, &number))
        return true;
    *why = std::string(name) + ": " + std::to_string(number) + " is out of range";
    return false;
}

// Every line must pass before the reader sees the file: the reader ends the
// process on the first bad one without saying which.
bool CheckFile(const std::string &path, FILE *f)
{
    char piece[kPiece];
    int line = 1;
    bool continued = false;
    while (fgets(piece, sizeof piece, f) != nullptr) {
        size_t len = strlen(piece);
        bool ends = len > 0 && piece[len - 1] == '\n';
        std::string why;
        if (!CheckPiece(piece, &why)) {
            LogError("%s: line %d: %s%s", path.c_str(), line, why.c_str(),
                     continued ? " (the line is longer than 499 characters, and the reader "
                                 "takes the rest as a line of its own)"
                               : "");
            return false;
        }
        if (ends)
            line++;
        continued = !ends;
    }
    return true;
}

std::vector<std::string> ListStrings(const char *list)
{
    std::vector<std::string> out;
    for (const char *s = list; *s != '\0'; s += strlen(s) + 1)
        out.emplace_back(s);
    return out;
}

// The reader opens VCMS_HOME "/vorcm/admin/" keyName, or "./" keyName while
// VCMS_HOME is NULL: a file named on the command line is read from its own
// directory.
struct ConfigLocation {
    std::string path;     // what the messages name
    std::string home;     // VCMS_HOME, empty for NULL
    std::string keyName;  // the file name the reader is given
    bool required;        // a file named on the command line must exist
};

bool Locate(const char *configFile, ConfigLocation *loc)
{
    if (configFile == nullptr) {
        loc->home = ConfigHome();
        loc->keyName = kConfigFileName;
        loc->path = DefaultConfigPath();
        loc->required = false;
    } else {
        char *real = realpath(configFile, nullptr);
        if (real == nullptr) {
            LogError("cannot read %s: %s", configFile, strerror(errno));
            return false;
        }
        loc->path = real;
        free(real);
        loc->keyName = loc->path.substr(loc->path.rfind('/') + 1);
        loc->required = true;
    }
    if (loc->path.size() >= kPiece) {  // the reader's path limit
        LogError("configuration path %s is too long", loc->path.c_str());
        return false;
    }
    return true;
}

// Runs the reader with the location's VCMS_HOME and working directory.
void ReadTable(const ConfigLocation &loc, REGVALUEINFO *table)
{
    std::string home = loc.home;
    VCMS_HOME = home.empty() ? nullptr : home.data();
    int here = -1;
    if (home.empty()) {
        here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string dir = loc.path.substr(0, loc.path.rfind('/'));
        if (chdir(dir.empty() ? "/" : dir.c_str()) != 0)
            LogWarning("cannot enter %s: %s", dir.c_str(), strerror(errno));
    }
    GetRegConfigValues(const_cast<char *>(loc.keyName.c_str()), table);
    if (here >= 0) {
        if (fchdir(here) != 0)
            LogWarning("cannot return to the working directory: %s", strerror(errno));
        close(here);
    }
    VCMS_HOME = nullptr;
}

}  // namespace

namespace {

const char *FileKind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "of another kind";
}

// Opens the file for the check only if it is a regular file: a device may
// never end, a FIFO waits for a writer (its very open would, without
// O_NONBLOCK), a directory reads as empty. Null with errno set, or with errno
// 0 and *kind naming what the path is instead.
FILE *OpenRegular(const std::string &path, const char **kind)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *kind = FileKind(st.st_mode);
        close(fd);
        errno = 0;
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (f == nullptr)
        close(fd);
    return f;
}

}  // namespace

bool LoadClusterConfig(const char *configFile, ClusterConfig *config)
{
    ConfigLocation loc;
    if (!Locate(configFile, &loc))
        return false;
    const char *kind = nullptr;
    if (FILE *f = OpenRegular(loc.path, &kind)) {
        bool good = CheckFile(loc.path, f);
        fclose(f);
        if (!good)
            return false;
    } else if (errno == 0) {
        LogError("cannot read %s: it is %s, not a regular file", loc.path.c_str(), kind);
        return false;
    } else if (loc.required || errno != ENOENT) {
        LogError("cannot read %s: %s", loc.path.c_str(), strerror(errno));
        return false;
    } else {
        LogInfo("no configuration file %s: this host is the only node", loc.path.c_str());
    }

    // Absent parameters are completed here but never written back: the file is the administrator's.
    char clusterName[kPiece] = {}, nodeNames[kPiece + 1] = {}, hostName[kPiece] = {};
    snprintf(clusterName, sizeof clusterName, "%s", kDefaultClusterName);
    // The reader has checked their ranges (1000 to 180000, 100 to 180000).
    int timerMargin = kDefaultWatchdogTimerMarginMs, safetyMargin = kDefaultSafetyMarginMs;
    REGVALUEINFO table[] = {
        {const_cast<char *>("ClusterName"), clusterName, FALSE, sizeof clusterName, REG_SZ, 0},
        {const_cast<char *>("PublicNodeNames"), nodeNames, TRUE, sizeof nodeNames - 1, REG_MULTI_SZ, 0},
        {const_cast<char *>("HostName"), hostName, TRUE, sizeof hostName, REG_SZ, 0},
        {const_cast<char *>("WatchdogTimerMargin"), &timerMargin, FALSE, sizeof timerMargin, REG_DWORD, 0},
        {const_cast<char *>("WatchdogSafetyMargin"), &safetyMargin, FALSE, sizeof safetyMargin, REG_DWORD, 0},
        {nullptr, nullptr, FALSE, 0, 0, 0},
    };
    ReadTable(loc, table);

    std::string why;
    if (!BuildClusterConfig(clusterName, ListStrings(nodeNames), hostName, config, &why)) {
        LogError("%s: %s", loc.path.c_str(), why.c_str());
        return false;
    }
    config->timerMarginMs = static_cast<uint32_t>(timerMargin);
    config->safetyMarginMs = static_cast<uint32_t>(safetyMargin);
    return true;
}
