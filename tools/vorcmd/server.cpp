#include "tools/vorcmd/server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/random.h>
extern "C" {  // this C library's header declares no linkage of its own
#include <sys/pidfd.h>
}
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <set>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "osd/cmsrvr/cmmsg.h"
#include "tools/common/clock.h"
#include "tools/vorcmd/config.h"
#include "tools/vorcmd/log.h"
#include "tools/vorcmd/notify.h"
#include "tools/vorcmd/pipe_sweep.h"
#include "tools/vorcmd/status.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

// One receive at most, into the scratch buffer all connections share; a
// connection itself keeps only the bytes it has of a request not answered yet.
constexpr size_t kReadChunk = 65536;
// How long accepting pauses when descriptors run out.
constexpr int kAcceptPauseMs = 100;
// Descriptors that other users' connections and joins leave to root, so that
// an administrator can still look and act when they have taken the rest.
constexpr int kRootDescriptors = 64;
// What a connection may have queued for a reader slower than its replies
// come: the rest of a reply made a part at a time is made as this drains.
constexpr size_t kMaxQueuedBytes = 256 * 1024;

// What an epoll event belongs to: the kind in the top byte, an id below.
enum Kind : uint64_t {
    kListen = 1, kSignal = 2, kConnection = 3, kProcess = 4, kPipe = 5, kBackendFd = 6,
};
constexpr uint64_t Key(Kind kind, uint64_t id) { return (uint64_t{kind} << 56) | id; }
constexpr Kind KindOf(uint64_t key) { return static_cast<Kind>(key >> 56); }
constexpr uint64_t IdOf(uint64_t key) { return key & ((uint64_t{1} << 56) - 1); }

struct Connection {
    COMMPORT port = nullptr;
    Requester from;
    Bytes in;              // received bytes not answered yet, in a buffer of their size
    std::deque<Bytes> out; // replies that the socket had no room for
    size_t outSent = 0;    // bytes of out.front() already sent
    size_t outBytes = 0;   // in out, from out.front()'s first
    std::shared_ptr<AdminReply> admin;  // a reply of which more parts are to be made
    bool peerClosed = false;
    bool held = false;     // a request waits for its operation: the next ones wait too
    bool watched = true;   // registered with epoll (not while held)
    uint32_t interest = 0;
};

// A user's connections, counted against the limit.
struct UserConnections {
    uint32_t count = 0;
    bool refusalLogged = false;  // it was told once; again after all have closed
};

struct Server {
    Server(Cluster &c, const Listener &l, const ServeSettings &st)
        : cluster(c), listener(l), settings(st), scratch(kReadChunk), sweep(c.runDirectory)
    {
    }
    Cluster &cluster;
    const Listener &listener;
    const ServeSettings &settings;
    Bytes scratch;
    int epoll = -1;
    int signals = -1;
    bool listening = false;
    int64_t resumeListeningAt = 0;  // monotonic milliseconds, while not listening
    bool stop = false;
    uint64_t nextConnection = 1;
    std::unordered_map<uint64_t, Connection> connections;
    // The live processes by pid; a record leaves when its process ends or
    // when it has neither connections nor memberships.
    std::unordered_map<pid_t, std::shared_ptr<Process>> processes;
    std::unordered_map<uid_t, UserConnections> users;  // users with connections
    size_t baseDescriptors = 0;  // open when the loop began
    size_t maxDescriptors = 0;   // the process's limit; 0: none known
    PipeSweep sweep;             // pipes of ended processes that never named them
    int64_t sweepAt = 0;         // monotonic milliseconds: its next slice
};

int Fd(const Connection &c) { return c.port->connSocket; }

// The descriptors in use, as the loop counts them: those open when it began,
// and one for each connection, process and membership (a primary's pipe; a
// join on its way holds its pipe too).
size_t DescriptorsInUse(const Server &s)
{
    return s.baseDescriptors + s.connections.size() + s.processes.size() + s.cluster.local.size() +
           s.cluster.waiting.size();
}

bool DescriptorsLow(const Server &s)
{
    return s.maxDescriptors != 0 && DescriptorsInUse(s) + kRootDescriptors >= s.maxDescriptors;
}

bool Watch(Server &s, int op, int fd, uint32_t events, uint64_t key)
{
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = key;
    return epoll_ctl(s.epoll, op, fd, &ev) == 0;
}

void Unwatch(Server &s, int fd)
{
    epoll_ctl(s.epoll, EPOLL_CTL_DEL, fd, nullptr);
}

bool HasEnded(const Process &p)
{
    struct pollfd pfd = {p.pidfd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0;
}

void ProcessEnded(Server &s, pid_t pid)
{
    auto it = s.processes.find(pid);
    if (it == s.processes.end())
        return;
    std::shared_ptr<Process> p = it->second;
    s.processes.erase(it);
    Unwatch(s, p->pidfd);
    p->ended = true;
    LogDebug("pid %d has ended", pid);
    EndProcessMemberships(s.cluster, p.get());
    LeftPipes(*p, true);
    s.sweep.Ended(pid, p->uid);
}

// Forgets a process that nothing refers to any more.
void ReleaseProcess(Server &s, pid_t pid)
{
    auto it = s.processes.find(pid);
    if (it == s.processes.end() || it->second.use_count() != 1)
        return;
    // Its connection may close before its end is seen: one that holds a pipe
    // of a refused join stays watched, so that its end removes the pipe.
    if (LeftPipes(*it->second, false) > 0) {
        if (!HasEnded(*it->second))
            return;
        LeftPipes(*it->second, true);
    }
    s.sweep.Ended(pid, it->second->uid);  // it may have ended with its connection
    Unwatch(s, it->second->pidfd);
    s.processes.erase(it);
}

// The descriptor that tells when the connecting process ends: straight from
// the socket where the kernel offers it, else by the pid it reported.
int PeerPidfd(int fd, pid_t pid)
{
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0)
        return pidfd;
    return pidfd_open(pid, 0);
}

// The record of the process behind a new connection. A pid whose recorded
// process has ended belongs to a new process: the old one's end is dealt
// with first.
std::shared_ptr<Process> ProcessFor(Server &s, pid_t pid, uid_t uid, int pidfd)
{
    auto it = s.processes.find(pid);
    if (it != s.processes.end()) {
        if (!HasEnded(*it->second)) {
            close(pidfd);
            return it->second;
        }
        ProcessEnded(s, pid);
    }
    auto p = std::make_shared<Process>(pid, uid, pidfd);
    if (!Watch(s, EPOLL_CTL_ADD, pidfd, EPOLLIN, Key(kProcess, static_cast<uint64_t>(pid)))) {
        LogWarning("pid %d: cannot watch the process: %s", pid, strerror(errno));
        return nullptr;
    }
    s.processes.emplace(pid, p);
    return p;
}

void CloseConnection(Server &s, uint64_t id)
{
    auto it = s.connections.find(id);
    if (it == s.connections.end())
        return;
    pid_t pid = it->second.from.process->pid;
    auto user = s.users.find(it->second.from.uid);
    if (user != s.users.end() && --user->second.count == 0)
        s.users.erase(user);
    Unwatch(s, Fd(it->second));
    CloseCommPort(it->second.port);
    s.connections.erase(it);
    LogDebug("pid %d: connection closed", pid);
    ReleaseProcess(s, pid);
}

void AddConnection(Server &s, COMMPORT port)
{
    int fd = port->connSocket;
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        LogWarning("connection without a usable peer process refused");
        CloseCommPort(port);
        return;
    }
    // Every local user may connect: one user's connections must not use up the
    // daemon, nor all users' together the descriptors it keeps for root.
    if (cred.uid != 0 && DescriptorsLow(s)) {
        static LogLimit low;
        LogWarningLimited(low, "uid %u (pid %d): connection refused: the daemon keeps its last %d "
                               "descriptors for root",
                          static_cast<unsigned>(cred.uid), cred.pid, kRootDescriptors);
        CloseCommPort(port);
        return;
    }
    const uint32_t limit = s.settings.maxConnectionsPerUser;
    auto user = s.users.find(cred.uid);
    if (limit != 0 && cred.uid != 0 && user != s.users.end() && user->second.count >= limit) {
        if (!user->second.refusalLogged) {
            LogWarning("uid %u (pid %d): has %u connections, the limit; further connections "
                       "refused",
                       static_cast<unsigned>(cred.uid), cred.pid, limit);
            user->second.refusalLogged = true;
        }
        CloseCommPort(port);
        return;
    }
    int pidfd = PeerPidfd(fd, cred.pid);
    std::shared_ptr<Process> process = pidfd >= 0 ? ProcessFor(s, cred.pid, cred.uid, pidfd) : nullptr;
    if (process == nullptr) {
        LogWarning("pid %d: connection refused: the process cannot be watched", cred.pid);
        CloseCommPort(port);
        return;
    }
    // What may run out of memory comes first: the caller closes the port then,
    // so no record may hold it yet.
    uint64_t id = s.nextConnection++;
    Connection &c = s.connections[id];
    try {
        s.users[cred.uid].count++;
    } catch (...) {
        s.connections.erase(id);
        throw;
    }
    c.port = port;
    c.from = {process, cred.uid, id};
    c.interest = EPOLLIN | EPOLLRDHUP;
    if (!Watch(s, EPOLL_CTL_ADD, fd, c.interest, Key(kConnection, id))) {
        LogWarning("pid %d: cannot watch the connection: %s", cred.pid, strerror(errno));
        CloseConnection(s, id);
        return;
    }
    LogDebug("pid %d (uid %u): connected", cred.pid, static_cast<unsigned>(cred.uid));
}

// Counted once, when the loop begins.
size_t OpenDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    size_t n = 0;
    while (const struct dirent *e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n > 0 ? n - 1 : 0;  // the directory's own
}

void Accept(Server &s)
{
    for (;;) {
        COMMPORT port = ConnectCommPort(s.listener.port);
        if (port != nullptr) {
            // Out of memory refuses this client only; nothing holds the port yet.
            try {
                AddConnection(s, port);
            } catch (const std::bad_alloc &) {
                LogWarning("connection refused: out of memory");
                CloseCommPort(port);
            }
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        // Out of descriptors or memory: stop accepting for a moment rather
        // than spin on a socket that stays readable.
        LogWarning("accept: %s; pausing for %d ms", strerror(errno), kAcceptPauseMs);
        Unwatch(s, s.listener.port->listenSocket);
        s.listening = false;
        s.resumeListeningAt = MonotonicMs() + kAcceptPauseMs;
        return;
    }
}

// Sends queued replies, each as one write of what is left of it. False when
// the connection has failed.
bool Flush(Connection &c)
{
    while (!c.out.empty()) {
        const Bytes &m = c.out.front();
        ssize_t n = send(Fd(c), m.data() + c.outSent, m.size() - c.outSent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c.outSent += static_cast<size_t>(n);
        if (c.outSent == m.size()) {
            c.outBytes -= m.size();
            c.out.pop_front();
            c.outSent = 0;
        }
    }
    return true;
}

// Reads what has arrived into the scratch buffer: *n bytes, 0 with nothing
// new. False when the connection has failed.
bool Receive(Server &s, Connection &c, size_t *n)
{
    *n = 0;
    ssize_t got = recv(Fd(c), s.scratch.data(), s.scratch.size(), MSG_DONTWAIT);
    if (got > 0)
        *n = static_cast<size_t>(got);
    else if (got == 0)
        c.peerClosed = true;
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return false;
    return true;
}

// Moves the replies made for this connection, in their order, to its queue.
void TakeReplies(Server &s, uint64_t id)
{
    auto &replies = s.cluster.replies;
    Connection &c = s.connections.at(id);
    for (auto it = replies.begin(); it != replies.end();) {
        if (it->first != id) {
            ++it;
            continue;
        }
        c.outBytes += it->second.size();
        c.out.push_back(std::move(it->second));
        c.held = false;
        it = replies.erase(it);
    }
    auto &admin = s.cluster.adminReplies;
    for (auto it = admin.begin(); it != admin.end();) {
        if (it->first != id) {
            ++it;
            continue;
        }
        c.admin = std::move(it->second);
        it = admin.erase(it);
    }
}

// Makes the next parts of an admin reply while the queue is below its cap;
// false when it made none.
bool Refill(Server &s, Connection &c)
{
    bool made = false;
    while (c.admin && c.outBytes < kMaxQueuedBytes) {
        Bytes part;
        if (!c.admin->Next(s.cluster, &part)) {
            c.admin.reset();
            break;
        }
        c.outBytes += part.size();
        c.out.push_back(std::move(part));
        made = true;
    }
    return made;
}

void Pump(Server &s, uint64_t id, const uint8_t *fresh, size_t freshSize);

bool ChangesState(uint16_t type)
{
    return type == CMMSGTYPE_GROUPJOIN || type == CMMSGTYPE_GROUPREGISTER ||
           type == CMMSGTYPE_GROUPEXIT || type == CMMSGTYPE_GROUPDEREGISTER;
}

// Hands out the replies whose operations have been applied, then lets their
// connections go on; a reply for a connection that closed meanwhile is dropped.
void SendReplies(Server &s)
{
    std::set<uint64_t> ids;
    for (auto &[id, reply] : s.cluster.replies)
        ids.insert(id);
    for (uint64_t id : ids) {
        if (s.connections.count(id))
            TakeReplies(s, id);
    }
    s.cluster.replies.clear();
    for (uint64_t id : ids)
        if (s.connections.count(id))
            Pump(s, id, nullptr, 0);
}

// Keeps what is left unanswered of the requests, which began in the kept
// bytes or in the fresh ones.
void KeepUnanswered(Connection &c, const uint8_t *data, size_t start, size_t end, bool kept)
{
    if (start == end)
        Bytes().swap(c.in);
    else if (kept)
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(start));
    else
        c.in.assign(data + start, data + end);
    c.in.shrink_to_fit();
}

void UpdateInterest(Server &s, uint64_t id, Connection &c)
{
    // A connection whose request waits for its operation is not watched at
    // all: it has nothing to send, its next requests wait in the socket, and a
    // hang-up would wake the loop again and again until the reply is made.
    const bool watch = !(c.held && c.out.empty());
    uint32_t interest = c.out.empty() ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
    if (c.peerClosed)
        interest &= ~static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP);
    if (!watch) {
        if (c.watched)
            Unwatch(s, Fd(c));
        c.watched = false;
        return;
    }
    if (interest != c.interest || !c.watched) {
        const int op = c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        c.interest = interest;
        c.watched = true;
        if (!Watch(s, op, Fd(c), interest, Key(kConnection, id)))
            CloseConnection(s, id);
    }
}

// Answers every whole request while the socket takes the replies, then
// decides what to wait for. The requests are the connection's kept bytes
// followed by `fresh`; without kept bytes they are answered where they lie,
// and only what is left unanswered is kept. A request is framed by its
// header's size; one that declares less than a header cannot be framed and
// ends the connection.
void Pump(Server &s, uint64_t id, const uint8_t *fresh, size_t freshSize)
{
    Connection &c = s.connections.at(id);
    if (!c.in.empty() && freshSize > 0) {
        c.in.insert(c.in.end(), fresh, fresh + freshSize);
        freshSize = 0;
    }
    const bool kept = !c.in.empty();
    const uint8_t *data = kept ? c.in.data() : fresh;
    const size_t end = kept ? c.in.size() : freshSize;
    size_t start = 0;
    for (;;) {
        if (!Flush(c)) {
            CloseConnection(s, id);
            return;
        }
        if (Refill(s, c))
            continue;
        if (!c.out.empty() || c.held || c.admin)
            break;
        size_t have = end - start;
        if (have < offsetof(CMMSG, seqNo))
            break;
        const uint8_t *msg = data + start;
        uint16_t size, type;
        memcpy(&size, msg + offsetof(CMMSG, size), sizeof size);
        memcpy(&type, msg + offsetof(CMMSG, type), sizeof type);
        // While a state transfer runs, what would change the state waits for
        // it; reads are answered from the state as it is.
        if (ChangesState(type) && !s.cluster.backend->Ready())
            break;
        if (size < CMMSG_MIN_LENGTH) {
            static LogLimit unframed;
            LogWarningLimited(unframed, "pid %d: request declares %u bytes; connection closed",
                              c.from.process->pid, size);
            CloseConnection(s, id);
            return;
        }
        if (have < size)
            break;
        Bytes reply;
        bool answered = HandleRequest(s.cluster, c.from, msg, size, &reply);
        start += size;
        TakeReplies(s, id);
        if (answered) {
            c.outBytes += reply.size();
            c.out.push_back(std::move(reply));
        } else {
            c.held = true;
        }
    }
    KeepUnanswered(c, data, start, end, kept);
    if (c.peerClosed && c.out.empty() && !c.held && !c.admin) {
        CloseConnection(s, id);
        return;
    }
    UpdateInterest(s, id, c);
}

void ConnectionEvent(Server &s, uint64_t id, uint32_t events)
{
    auto it = s.connections.find(id);
    if (it == s.connections.end())
        return;
    Connection &c = it->second;
    size_t n = 0;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && c.out.empty() && !c.peerClosed &&
        !Receive(s, c, &n)) {
        CloseConnection(s, id);
        return;
    }
    Pump(s, id, s.scratch.data(), n);
}

void ProcessEvent(Server &s, pid_t pid)
{
    auto it = s.processes.find(pid);
    // A stale event may name a pid whose record was replaced within the same wait.
    if (it != s.processes.end() && HasEnded(*it->second))
        ProcessEnded(s, pid);
}

// Waits for room in the pipes that filled since the last look, unless a
// pipe has room again already.
void WatchBlockedPipes(Server &s)
{
    std::vector<uint32_t> unwatched;
    for (uint32_t token : s.cluster.blocked) {
        // A member that left meanwhile closed its pipe, and its number may be reused.
        if (DeliverPending(s.cluster, token) != Delivery::kFull)
            continue;
        if (!Watch(s, EPOLL_CTL_ADD, EventPipeOf(s.cluster, token), EPOLLOUT, Key(kPipe, token)) &&
            errno != EEXIST) {
            // Out of kernel memory for watches: try again after the next event.
            LogWarning("cannot wait for room in an event pipe: %s", strerror(errno));
            unwatched.push_back(token);
        }
    }
    s.cluster.blocked.swap(unwatched);
}

// Lets the backend deliver what it has; a node that has just received the
// cluster's state answers the requests that waited for it.
bool BackendEvent(Server &s)
{
    Backend &backend = *s.cluster.backend;
    const bool wasReady = backend.Ready();
    if (!backend.Dispatch())
        return false;
    if (!wasReady && backend.Ready()) {
        SubmitHeld(s.cluster);
        std::vector<uint64_t> ids;
        for (auto &[id, c] : s.connections)
            ids.push_back(id);
        for (uint64_t id : ids)
            if (s.connections.count(id))
                Pump(s, id, nullptr, 0);
    }
    return true;
}

void PipeEvent(Server &s, uint32_t token)
{
    // kGone: the member's pipe is closed, and its watch with it.
    if (DeliverPending(s.cluster, token) == Delivery::kDone)
        Unwatch(s, EventPipeOf(s.cluster, token));
}

// The configuration names the cluster this daemon serves; its members know
// it by these, so a running daemon does not change them.
const char *ChangedIdentity(const ClusterConfig &running, const ClusterConfig &fresh)
{
    if (fresh.clusterName != running.clusterName)
        return "the cluster name";
    if (fresh.nodeNames != running.nodeNames)
        return "the node list";
    if (fresh.myNode != running.myNode)
        return "this host's node";
    return nullptr;
}

void Reload(Server &s)
{
    Notify("RELOADING=1");
    const std::string &file = s.settings.configFile;
    LogInfo("SIGHUP: re-reading the configuration %s",
            (file.empty() ? DefaultConfigPath() : file).c_str());
    ClusterConfig fresh;
    if (!LoadClusterConfig(file.empty() ? nullptr : file.c_str(), &fresh))
        LogWarning("the configuration file is bad; the running configuration stays");
    else if (const char *changed = ChangedIdentity(s.cluster.config, fresh))
        LogWarning("the configuration changes %s: refused (a restart changes it); the "
                   "running configuration stays",
                   changed);
    else
        LogInfo("the configuration is unchanged");
    Notify("READY=1");
}

void SignalEvent(Server &s)
{
    struct signalfd_siginfo si;
    while (read(s.signals, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGHUP) {
            Reload(s);
            continue;
        }
        if (!s.stop)
            Notify("STOPPING=1");
        LogInfo("signal %u (%s): stopping", si.ssi_signo, strsignal(static_cast<int>(si.ssi_signo)));
        s.stop = true;
    }
}

sigset_t DaemonSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void BlockDaemonSignals()
{
    // A shell that starts us in the background may have set them to be
    // ignored, and an ignored signal never reaches the signal descriptor.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    sigset_t set = DaemonSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

namespace {

// Who owns a path, for a message: "uid N (name)".
std::string OwnerOf(const struct stat &st)
{
    std::string who = "uid " + std::to_string(st.st_uid);
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        who += std::string(" (") + found->pw_name + ")";
    return who;
}

// A listening socket under a fresh name beside the socket path, no longer
// than CM_SOCKET_NAME so that it fits wherever the path does.
LISTENPORT ListenAside(const std::string &runDirectory, std::string *aside)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        uint32_t r = 0;
        if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
            return nullptr;
        char name[sizeof CM_SOCKET_NAME];
        snprintf(name, sizeof name, ".vorcmd-%08x", r);
        *aside = runDirectory + "/" + name;
        if (LISTENPORT port = OpenListenPort(aside->data()))
            return port;
        if (errno != EADDRINUSE)
            return nullptr;
    }
    return nullptr;
}

// Moves the socket into place. One rename replaces whatever other file is at
// the path, so that nobody can take the path between a removal and a bind;
// only a directory there keeps it: the message names its owner.
bool TakeSocketPath(const std::string &aside, const std::string &path)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        if (rename(aside.c_str(), path.c_str()) == 0)
            return true;
        const int error = errno;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;  // gone meanwhile: try again
        if ((error == EISDIR || error == ENOTEMPTY || error == EEXIST) && !S_ISDIR(st.st_mode))
            continue;  // a directory that was there is gone: try again
        if (S_ISDIR(st.st_mode))
            LogError("the socket path %s is a directory of %s; no client could reach the daemon "
                     "through it: remove it (rm -r) and start the daemon again",
                     path.c_str(), OwnerOf(st).c_str());
        else
            LogError("cannot put the socket at %s, where a file of %s is: %s", path.c_str(),
                     OwnerOf(st).c_str(), strerror(error));
        return false;
    }
    LogError("cannot put the socket at %s: a directory comes and goes there", path.c_str());
    return false;
}

}  // namespace

bool OpenListener(const std::string &runDirectory, Listener *listener)
{
    char path[sizeof(sockaddr_un::sun_path)];
    if (CmSocketPath(path, sizeof path, runDirectory.c_str()) < 0) {
        LogError("run directory %s is too long for a socket path", runDirectory.c_str());
        return false;
    }
    // Taking the path replaces whatever socket file is there: make sure no daemon still answers on it.
    if (COMMPORT other = OpenCommPort(path)) {
        CloseCommPort(other);
        LogError("another daemon is listening on %s", path);
        return false;
    }
    struct stat old;
    if (lstat(path, &old) == 0 && S_ISSOCK(old.st_mode))
        LogInfo("nobody answers on %s, left by a daemon that ended: taking it over", path);
    listener->path = path;  // before the socket exists: a copy that fails leaves none behind
    std::string aside;
    LISTENPORT port = ListenAside(runDirectory, &aside);
    struct stat st;
    if (port == nullptr || stat(aside.c_str(), &st) != 0 ||
        fcntl(port->listenSocket, F_SETFL, O_NONBLOCK) != 0) {
        LogError("cannot listen on %s: %s", aside.c_str(), strerror(errno));
        if (port != nullptr)
            unlink(aside.c_str());
        CloseListenPort(port);
        return false;
    }
    if (!TakeSocketPath(aside, path)) {
        unlink(aside.c_str());
        CloseListenPort(port);
        return false;
    }
    listener->port = port;
    listener->dev = st.st_dev;
    listener->ino = st.st_ino;
    return true;
}

void CloseListener(Listener *listener)
{
    if (listener->port == nullptr)
        return;
    CloseListenPort(listener->port);
    listener->port = nullptr;
    struct stat st;
    if (lstat(listener->path.c_str(), &st) == 0 && st.st_dev == listener->dev &&
        st.st_ino == listener->ino)
        unlink(listener->path.c_str());
}

namespace {

// False when the backend is lost and the daemon must stop.
bool HandleEvent(Server &s, const struct epoll_event &event)
{
    const uint64_t key = event.data.u64;
    switch (KindOf(key)) {
    case kListen:
        Accept(s);
        break;
    case kSignal:
        SignalEvent(s);
        break;
    case kConnection:
        // Out of memory while serving a client drops that client only.
        try {
            ConnectionEvent(s, IdOf(key), event.events);
        } catch (const std::bad_alloc &) {
            LogWarning("connection dropped: out of memory");
            CloseConnection(s, IdOf(key));
        }
        break;
    case kProcess:
        ProcessEvent(s, static_cast<pid_t>(IdOf(key)));
        break;
    case kPipe:
        PipeEvent(s, static_cast<uint32_t>(IdOf(key)));
        break;
    case kBackendFd:
        return BackendEvent(s);
    }
    return true;
}

// The event loop's descriptors: its signals, the listening socket, the backend.
bool SetUpLoop(Server &s)
{
    sigset_t signals = DaemonSignals();
    s.epoll = epoll_create1(EPOLL_CLOEXEC);
    s.signals = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (s.epoll < 0 || s.signals < 0 || !Watch(s, EPOLL_CTL_ADD, s.signals, EPOLLIN, Key(kSignal, 0)) ||
        !Watch(s, EPOLL_CTL_ADD, s.listener.port->listenSocket, EPOLLIN, Key(kListen, 0))) {
        LogError("cannot set up the event loop: %s", strerror(errno));
        return false;
    }
    const int backendFd = s.cluster.backend->Fd();
    if (backendFd >= 0 && !Watch(s, EPOLL_CTL_ADD, backendFd, EPOLLIN, Key(kBackendFd, 0))) {
        LogError("cannot watch the %s backend: %s", s.cluster.backend->Name(), strerror(errno));
        return false;
    }
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        s.maxDescriptors = static_cast<size_t>(rl.rlim_cur);
    s.baseDescriptors = OpenDescriptors();
    s.cluster.descriptorsLow = [&s] { return DescriptorsLow(s); };
    s.listening = true;
    LogDebug("listening on %s", s.listener.path.c_str());
    Notify("READY=1");
    return true;
}

// How long the loop may wait: forever, unless accepting is paused (for want
// of descriptors) and is to be resumed.
int ListenTimeout(Server &s)
{
    if (s.listening)
        return -1;
    int64_t wait = s.resumeListeningAt - MonotonicMs();
    if (wait <= 0) {
        s.listening = Watch(s, EPOLL_CTL_ADD, s.listener.port->listenSocket, EPOLLIN, Key(kListen, 0));
        if (!s.listening)
            s.resumeListeningAt = MonotonicMs() + kAcceptPauseMs;
        wait = kAcceptPauseMs;
    }
    return s.listening ? -1 : static_cast<int>(wait);
}

// A slice of the sweep for left pipes, at most every kSlicePauseMs.
void SweepPipes(Server &s)
{
    if (!s.sweep.Pending())
        return;
    const int64_t now = MonotonicMs();
    if (now < s.sweepAt)
        return;
    s.sweep.Step(PipeSweep::kSliceEntries);
    s.sweepAt = now + PipeSweep::kSlicePauseMs;
}

// How long the loop may wait: until the listener resumes, the fence's kills
// and the watchdog's feeds are due, or the sweep's next slice.
int LoopTimeout(Server &s)
{
    int timeout = ListenTimeout(s);
    auto sooner = [&timeout](int64_t at) {
        const int wait = static_cast<int>(std::clamp<int64_t>(at - MonotonicMs(), 0, INT32_MAX));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
    };
    if (const int64_t at = NextFencingAt(s.cluster); at >= 0)
        sooner(at);
    if (s.sweep.Pending())
        sooner(s.sweepAt);
    return timeout;
}

void TearDown(Server &s)
{
    s.cluster.descriptorsLow = nullptr;
    for (auto &[id, c] : s.connections)
        CloseCommPort(c.port);
    s.connections.clear();
    s.cluster.waiting.clear();
    s.cluster.replies.clear();
    s.cluster.local.clear();
    s.cluster.state = State();
    s.processes.clear();
    close(s.signals);
    close(s.epoll);
}

}  // namespace

int Serve(Cluster &cluster, const Listener &listener, const ServeSettings &settings)
{
    Server s{cluster, listener, settings};
    if (!SetUpLoop(s))
        return 1;

    int status = 0;
    struct epoll_event events[64];
    while (!s.stop) {
        const int timeout = LoopTimeout(s);
        int n = epoll_wait(s.epoll, events, 64, timeout);
        if (n < 0 && errno != EINTR) {
            LogError("epoll_wait: %s; stopping", strerror(errno));
            Notify("STOPPING=1");
            status = 1;
            break;
        }
        for (int i = 0; i < n; i++) {
            // A fault in handling one event must not end the daemon: it is
            // logged, and a connection it came from is dropped.
            try {
                if (!HandleEvent(s, events[i])) {
                    Notify("STOPPING=1");
                    status = 1;
                    s.stop = true;
                }
            } catch (const std::exception &e) {
                const uint64_t key = events[i].data.u64;
                LogError("an event of kind %u failed: %s; %s", static_cast<unsigned>(KindOf(key)),
                         e.what(), CheckInvariants(s.cluster).c_str());
                if (KindOf(key) == kConnection)
                    CloseConnection(s, IdOf(key));
            }
        }
        try {
            SendReplies(s);
            WatchBlockedPipes(s);
            SweepPipes(s);
            cluster.adminReplies.clear();  // of connections that closed meanwhile
        } catch (const std::exception &e) {
            LogError("sending replies failed: %s", e.what());
        }
        // Right after the batch: the watchdog's rule sees what it changed.
        StepFencing(cluster, MonotonicMs());
    }
    StopFencing(cluster);

    TearDown(s);
    return status;
}
