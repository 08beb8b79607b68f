/*
 * Runs programs as child processes and exchanges raw message bytes with a server. Spawning sends
 * the child's stdout and stderr into one pipe. A one-shot run reads that pipe to its end and then
 * reaps the child, while the long-running process has a thread that drains it into a log guarded
 * by a mutex. That process counts as ready once a connection to its socket opens, and stopping it
 * reaps the child before joining the reader.
 */
#include "tests/support/vorcmd_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "osd/cmsrvr/cmmsg.h"

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

void ReadAll(int fd, const std::function<void(const char *, size_t)> &sink)
{
    char buf[4096];
    ssize_t n;
    // An interrupted read is retried. The loop ends on another error or at end of file, which
    // comes only when every copy of the pipe's write end is closed.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            sink(buf, static_cast<size_t>(n));
    close(fd);
}

}  // namespace

pid_t SpawnProgram(const std::string &program, const std::vector<std::string> &args, int *outFd,
                   const ChildSetup &inChild)
{
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers refer to the strings in all, which must not grow or change from here on.
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // The copies dup2 makes lack the close-on-exec flag, so the program keeps its stdout and
    // stderr while both original ends close at exec.
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // Runs after the redirection, so anything it prints lands in the pipe too.
        if (inChild)
            inChild();
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held this write end, its reader would never see end of file.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return -1;
    }
    *outFd = out[0];
    return pid;
}

int RunProgram(const std::string &program, const std::vector<std::string> &args,
               std::string *output, const ChildSetup &inChild)
{
    int fd = -1;
    pid_t pid = SpawnProgram(program, args, &fd, inChild);
    if (pid < 0)
        return -1;
    output->clear();
    // Reading comes before waitpid because a child that fills the pipe blocks in write and would
    // never exit.
    ReadAll(fd, [output](const char *p, size_t n) { output->append(p, n); });
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunVorcmd(const std::vector<std::string> &args, std::string *output, const ChildSetup &inChild)
{
    return RunProgram(VORCMD_PATH, args, output, inChild);
}

VorcmdProcess::VorcmdProcess(const std::string &runDir, const std::vector<std::string> &args,
                             const ChildSetup &inChild)
{
    char path[sizeof(sockaddr_un::sun_path)];
    if (CmSocketPath(path, sizeof path, runDir.c_str()) < 0) {
        ADD_FAILURE() << "run directory too long: " << runDir;
        return;
    }
    socketPath_ = path;
    std::vector<std::string> all = {"--rundir", runDir, "--foreground"};
    all.insert(all.end(), args.begin(), args.end());
    int fd = -1;
    pid_ = SpawnProgram(VORCMD_PATH, all, &fd, inChild);
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start vorcmd: " << strerror(errno);
        return;
    }
    // Started before the wait below, so the child cannot stall on a full pipe and its early output
    // is there for the failure message.
    reader_ = std::thread([this, fd] {
        ReadAll(fd, [this](const char *p, size_t n) {
            std::lock_guard<std::mutex> hold(mutex_);
            log_.append(p, n);
        });
    });
    for (auto end = Clock::now() + kWait; Clock::now() < end;) {
        // The probe is a real connection, opened and closed at once, so the server may see it
        // before the test's own.
        if (COMMPORT cp = OpenCommPort(socketPath_.data())) {
            CloseCommPort(cp);
            ready_ = true;
            return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // The child is already reaped and its pid may be reused, so Stop must not signal it.
            pid_ = -1;
            break;
        }
        usleep(10000);
    }
    ADD_FAILURE() << "vorcmd did not come up:\n" << Log();
}

VorcmdProcess::~VorcmdProcess()
{
    if (pid_ > 0)
        Stop();
    // Needed even when Stop was skipped, since destroying a joinable thread ends the process.
    if (reader_.joinable())
        reader_.join();
}

// Returns the raw wait status, to be read with WIFEXITED and the like, or -1 when no child is
// running.
int VorcmdProcess::Stop(int sig)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, sig);
    int status = 0;
    for (auto end = Clock::now() + kWait;;) {
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            break;
        if (Clock::now() > end) {
            ADD_FAILURE() << "vorcmd did not stop on signal " << sig;
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(10000);
    }
    pid_ = -1;
    // Joining here means the log holds the output up to the pipe's end once Stop returns.
    if (reader_.joinable())
        reader_.join();
    return status;
}

std::string VorcmdProcess::Log()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return log_;
}

size_t VorcmdProcess::LogCount(const std::string &text)
{
    std::string log = Log();
    size_t n = 0;
    // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

bool VorcmdProcess::WaitForLog(const std::string &text, size_t times)
{
    for (auto end = Clock::now() + kWait; Clock::now() < end; usleep(10000))
        if (LogCount(text) >= times)
            return true;
    return false;
}

WireConnection::WireConnection(const std::string &socketPath)
{
    std::string path = socketPath;
    port_ = OpenCommPort(path.data());
}

WireConnection::~WireConnection()
{
    CloseCommPort(port_);
}

bool WireConnection::Send(const Bytes &message)
{
    return ok() && WriteCommPort(port_, const_cast<uint8_t *>(message.data()),
                                 static_cast<int>(message.size()));
}

Bytes WireConnection::Receive(int capacity, int timeoutMs)
{
    if (!ok())
        return {};
    struct pollfd p = {fd(), POLLIN, 0};
    // A timeout and a failed poll give an empty result, as does a read that returns nothing;
    // ClosedByPeer tells a hang-up apart.
    if (poll(&p, 1, timeoutMs) <= 0)
        return {};
    Bytes buf(static_cast<size_t>(capacity));
    int n = ReadCommPort(port_, buf.data(), capacity, nullptr);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

Bytes WireConnection::Exchange(const Bytes &request, int capacity)
{
    if (!Send(request))
        return {};
    return Receive(capacity);
}

bool WireConnection::ClosedByPeer(int timeoutMs)
{
    if (!ok())
        return false;
    for (auto end = Clock::now() + std::chrono::milliseconds(timeoutMs); Clock::now() < end;) {
        struct pollfd p = {fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        // Pending data is read and thrown away to reach the end of the stream, so call Receive
        // first for a reply that matters. Errors such as a reset count as closed.
        ssize_t n = recv(fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

CMMSG HeaderOf(const Bytes &message)
{
    CMMSG h{};
    // A message shorter than a header leaves the remaining fields zero.
    std::copy_n(message.begin(), std::min(message.size(), sizeof h), reinterpret_cast<uint8_t *>(&h));
    return h;
}

}  // namespace vt
