// The cluster as the configuration names it: its name, its nodes in
// node-number order, and which of them this host is.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/vorcmd/timing.h"

struct ClusterConfig {
    std::string clusterName;
    std::vector<std::string> nodeNames;  // index: node number
    uint32_t myNode = 0;
    // WatchdogSafetyMargin and WatchdogTimerMargin, in milliseconds.
    uint32_t safetyMarginMs = kDefaultSafetyMarginMs;
    uint32_t timerMarginMs = kDefaultWatchdogTimerMarginMs;
};

// The configuration file's name; it lives in <home>/vorcm/admin/.
constexpr const char *kConfigFileName = "vorcm.conf";

// The home of the configuration: $VCMS_HOME, else the one configured at build time.
std::string ConfigHome();

// The file read when no --config names one.
std::string DefaultConfigPath();

// The daemons' key (seal.h) when no --peer-key names one: beside the
// configuration file, the same file on every node.
constexpr const char *kPeerKeyFileName = "peer.key";
std::string DefaultPeerKeyPath();

// Checks the parameters and finds this host among the nodes (letter case
// ignored). On a fault says why in *why and returns false.
bool BuildClusterConfig(const std::string &clusterName, const std::vector<std::string> &nodeNames,
                        const std::string &hostName, ClusterConfig *config, std::string *why);

// Reads the configuration file (configFile, or the default file when it is
// NULL), completing absent parameters from defaults and the host name. On a
// fault prints which and why on standard error and returns false.
bool LoadClusterConfig(const char *configFile, ClusterConfig *config);
