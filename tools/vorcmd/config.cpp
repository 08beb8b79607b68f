#include "tools/vorcmd/config.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include "osd/cmsrvr/cmmsg.h"

namespace {

constexpr const char *kDefaultClusterName = "vorcm";

bool SameName(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string HostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

}  // namespace

// Without $VCMS_HOME, the home is the install prefix: the directory above
// the one that holds the daemon.
std::string ConfigHome()
{
    const char *home = getenv("VCMS_HOME");
    if (home != nullptr && *home != '\0')
        return home;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return ".";
    std::string path(exe, static_cast<size_t>(n));
    std::string bin = path.substr(0, path.rfind('/'));
    std::string prefix = bin.substr(0, bin.rfind('/'));
    return prefix.empty() ? "/" : prefix;
}

std::string DefaultConfigPath()
{
    return ConfigHome() + "/vorcm/admin/" + kConfigFileName;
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

bool LoadClusterConfig(const char *configFile, ClusterConfig *config)
{
    (void)configFile;
    std::string host = HostName();
    std::string why;
    if (!BuildClusterConfig(kDefaultClusterName, {host}, host, config, &why)) {
        fprintf(stderr, "vorcmd: %s\n", why.c_str());
        return false;
    }
    return true;
}
