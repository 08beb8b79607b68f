// The corosync backend: the node's daemons form one process group of the
// node's corosync and apply every operation in the order it delivers them.
#pragma once

#include "tools/vorcmd/cluster.h"

// Whether this vorcmd was built with the corosync client libraries.
bool CorosyncBuiltIn();

// Connects to the node's corosync, checks its node list against the
// configuration, joins the daemons' group and makes this engine
// cluster.backend, which leaves the group and disconnects when it ends.
// Logs why and returns false when it cannot.
bool StartCorosync(Cluster &cluster);

// Checks what the start would read of corosync's configuration, through cmap
// where corosync runs, else from configFile, and logs every problem; joins
// nothing. False when the daemon would not start.
bool CheckCorosync(Cluster &cluster, const std::string &configFile);
