// The daemon's event loop: the listening socket, the client connections with
// their buffers, the client processes, the members' full pipes, and the
// signals.
#pragma once

#include <sys/types.h>

#include <string>

#include "osd/cmsrvr/unixinc.h"
#include "tools/vorcmd/cluster.h"

struct Listener {
    LISTENPORT port = nullptr;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Puts a listening socket at the socket path of the run directory unless
// another daemon answers there: bound under a name of its own, then renamed
// over whatever file is at the path. Logs why and returns false when it
// cannot (a directory at the path: the message names its owner).
bool OpenListener(const std::string &runDirectory, Listener *listener);

// Closes the socket and removes its file if it is still the one we bound.
void CloseListener(Listener *listener);

// Blocks the signals the loop handles (SIGTERM, SIGINT, SIGHUP), so that
// they wait for it instead of ending the process midway; call before
// anything is created that the stop cleans up.
void BlockDaemonSignals();

struct ServeSettings {
    std::string configFile;                // re-read on SIGHUP; empty: the default file
    uint32_t maxConnectionsPerUser = 256;  // 0: no limit
};

// Serves clients until SIGTERM or SIGINT; SIGHUP re-reads and checks the
// configuration. Returns the exit status.
int Serve(Cluster &cluster, const Listener &listener, const ServeSettings &settings);
