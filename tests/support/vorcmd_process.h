// The real daemon, vorcmd, as a child process of the test on a private run
// directory; and a raw connection that speaks its wire protocol through the
// library's ports.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osd/cmsrvr/unixinc.h"
#include "tests/support/testdaemon.h"

namespace vt {

// What a child runs just before it becomes the program: its environment or
// limits. It must not return if it cannot do its part (call _exit).
using ChildSetup = std::function<void()>;

// Runs program with args to its end; its exit status, or -1 when a signal
// ended it. Standard output and standard error go to *output.
int RunProgram(const std::string &program, const std::vector<std::string> &args,
               std::string *output, const ChildSetup &inChild = {});
// Starts program with args; its standard output and error arrive on *outFd.
// -1 when it cannot be started.
pid_t SpawnProgram(const std::string &program, const std::vector<std::string> &args, int *outFd,
                   const ChildSetup &inChild = {});
// RunProgram for vorcmd.
int RunVorcmd(const std::vector<std::string> &args, std::string *output, const ChildSetup &inChild = {});

class VorcmdProcess {
public:
    // Starts "vorcmd --rundir runDir --foreground" followed by args, and waits
    // (up to 10 s) until its socket answers; inChild runs in the child before
    // the program.
    explicit VorcmdProcess(const std::string &runDir, const std::vector<std::string> &args = {},
                           const ChildSetup &inChild = {});
    ~VorcmdProcess();  // stops it as Stop() does, if it still runs
    VorcmdProcess(const VorcmdProcess &) = delete;
    VorcmdProcess &operator=(const VorcmdProcess &) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    const std::string &socketPath() const { return socketPath_; }

    // Sends sig, waits for the end (SIGKILL after 10 s) and returns the wait status.
    int Stop(int sig = SIGTERM);
    // What it wrote on standard error so far.
    std::string Log();
    // How often text appears in the log so far.
    size_t LogCount(const std::string &text);
    // Waits up to 10 s until text appears in the log `times` times.
    bool WaitForLog(const std::string &text, size_t times = 1);

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string socketPath_;
    std::thread reader_;
    std::mutex mutex_;
    std::string log_;
};

// One connection to the daemon's socket.
class WireConnection {
public:
    explicit WireConnection(const std::string &socketPath);
    ~WireConnection();
    WireConnection(const WireConnection &) = delete;
    WireConnection &operator=(const WireConnection &) = delete;

    bool ok() const { return port_ != nullptr; }
    int fd() const { return port_->connSocket; }
    bool Send(const Bytes &message);
    // What one receive delivers, waiting at most timeoutMs; empty on a
    // time-out, a failure or the daemon's hang-up.
    Bytes Receive(int capacity = 65536, int timeoutMs = 10000);
    Bytes Exchange(const Bytes &request, int capacity = 65536);
    // True when the daemon closes the connection within timeoutMs; unread
    // replies before the end are skipped.
    bool ClosedByPeer(int timeoutMs = 10000);

private:
    COMMPORT port_ = nullptr;
};

// The header and the payload record of a received message; fields beyond
// what was received read as zero.
CMMSG HeaderOf(const Bytes &message);
template <typename T>
T PayloadOf(const Bytes &message)
{
    T t{};
    if (message.size() > CMMSG_HEADER_SIZE)
        std::memcpy(&t, message.data() + CMMSG_HEADER_SIZE,
                    std::min(sizeof t, message.size() - CMMSG_HEADER_SIZE));
    return t;
}

}  // namespace vt
