// A stand-in for a watchdog device, loaded with LD_PRELOAD into a program
// that opens one (the daemon knows nothing of it): it serves one path as
// the Linux watchdog API does. Open arms the device (one opener at a time,
// EBUSY for a second), WDIOC_SETTIMEOUT rounds up and feeds, WDIOC_GETTIMEOUT
// reads back, a write feeds, a 'V' in the last write before the close
// disarms; a close without it, the opener's death included, feeds once and
// leaves it armed, and a later open does not feed. On expiry it logs and
// kills the process that opened it last, or, where it is told that its PID
// namespace is a node of its own, resets the node: it kills every process
// of that namespace, as a reset would.
//
//   VORCM_WATCHDOG_STANDIN   the path it serves (never one under /dev)
//   VORCM_WATCHDOG_RESET     "namespace": the PID namespace is the node's
//                            (honoured only outside the machine's first one)
//   VORCM_WATCHDOG_STEP      the driver's granularity: timeouts are rounded
//                            up to a multiple of these seconds (default 1)
//   VORCM_WATCHDOG_NO_MAGIC  set: the device says it has no magic close,
//                            and every close stops it
//   VORCM_WATCHDOG_TAG       KEY=VALUE words added to each line of its log
//
// The device is a process of its own, the card, started by the first open
// and gone once it is disarmed and closed, or has reset the node: it
// outlives its opener as hardware does. The path is the card's socket. Its
// log, PATH.log, has one line per change, "SECONDS WHAT KEY=VALUE...", on
// CLOCK_MONOTONIC, which every namespace of the machine shares.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// What the opener sends the card, one packet each; the card answers a
// query with one Reply.
enum Op : uint8_t { kWrite = 'W', kSetTimeout = 'S', kGetTimeout = 'G', kKeepAlive = 'K' };
struct Request {
    uint8_t op;
    uint8_t magic;  // kWrite: a 'V' was in the data
    int32_t value;
};
struct Reply {
    int32_t value;
    int32_t error;  // an errno, or 0
};
constexpr char kBusy = 'B', kOpened = 'O';
constexpr uint32_t kInitNamespace = 0xEFFFFFFCu;  // the first PID namespace's inode
constexpr int kDefaultTimeoutS = 60;
constexpr int kMaxTimeoutS = 65535;

template <typename F>
F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// ---- the card: system calls only, for it is forked from a process that
// may have threads (and write and close are the interposer's own here).

void RawWrite(int fd, const void *data, size_t n)
{
    (void)!syscall(SYS_write, fd, data, n);
}

void RawClose(int fd)
{
    syscall(SYS_close, fd);
}

struct Line {
    char text[512];
    size_t n = 0;
    void Put(const char *s)
    {
        while (*s != '\0' && n < sizeof text - 2)
            text[n++] = *s++;
    }
    void PutInt(int64_t v, int minDigits = 1)
    {
        char digits[24];
        int d = 0;
        uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        do {
            digits[d++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0 || d < minDigits);
        if (v < 0)
            Put("-");
        while (d > 0 && n < sizeof text - 2)
            text[n++] = digits[--d];
    }
    void PutTime(int64_t ns)
    {
        PutInt(ns / 1000000000);
        Put(".");
        PutInt(ns / 1000 % 1000000, 6);
    }
};

int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Card {
    int listen = -1;
    int log = -1;
    const char *path = nullptr;
    const char *tag = nullptr;
    int step = 1;
    bool magicClose = true;
    bool ownNamespace = false;
    // The device.
    int conn = -1;
    int opener = -1;  // a pidfd of the process that opened it last
    bool armed = false;
    bool opened = false;   // once: a card is gone only after its first open
    bool release = false;  // the last write had the magic
    int timeoutS = kDefaultTimeoutS;
    int64_t deadline = 0;
    int64_t lastFeed = -1;

    Line Start(const char *what)
    {
        Line l;
        l.PutTime(NowNs());
        l.Put(" ");
        l.Put(what);
        if (tag[0] != '\0') {
            l.Put(" ");
            l.Put(tag);
        }
        return l;
    }
    void Write(Line &l)
    {
        l.text[l.n++] = '\n';
        RawWrite(log, l.text, l.n);
    }
    void Say(const char *what)
    {
        Line l = Start(what);
        Write(l);
    }
    void Feed()
    {
        lastFeed = NowNs();
        deadline = lastFeed + int64_t{timeoutS} * 1000000000;
    }

    void Accept()
    {
        int fd = accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (conn >= 0) {
            const char busy = kBusy;
            (void)!send(fd, &busy, 1, MSG_NOSIGNAL);
            RawClose(fd);
            Say("watchdog-busy");
            return;
        }
        struct ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            if (opener >= 0)
                RawClose(opener);
            opener = static_cast<int>(syscall(SYS_pidfd_open, cred.pid, 0));
        }
        conn = fd;
        opened = true;
        release = false;
        Line l = Start("watchdog-open");
        l.Put(armed ? " armed-already=1 left-ms=" : " armed-already=0 timeout=");
        if (armed) {
            l.PutInt((deadline - NowNs()) / 1000000);
        } else {
            l.PutInt(timeoutS);
            armed = true;
            Feed();
        }
        l.Put(" pid=");
        l.PutInt(cred.pid);
        Write(l);
        const char ok = kOpened;
        (void)!send(fd, &ok, 1, MSG_NOSIGNAL);
    }

    void Closed()
    {
        RawClose(conn);
        conn = -1;
        if (release || !magicClose) {
            armed = false;
            Say("watchdog-close disarmed=1");
            return;
        }
        // The kernel's own: an unexpected close pings once and goes on.
        Feed();
        Line l = Start("watchdog-close disarmed=0 timeout=");
        l.PutInt(timeoutS);
        Write(l);
    }

    void Serve()
    {
        Request r{};
        const ssize_t n = recv(conn, &r, sizeof r, 0);
        if (n <= 0) {
            if (n == 0 || (errno != EINTR && errno != EAGAIN))
                Closed();
            return;
        }
        Reply reply{0, 0};
        switch (r.op) {
        case kWrite:
            Feed();
            release = r.magic != 0;
            Say(release ? "watchdog-feed magic=1" : "watchdog-feed");
            return;  // no reply
        case kSetTimeout: {
            if (r.value < 1 || r.value > kMaxTimeoutS) {
                reply.error = EINVAL;
                break;
            }
            timeoutS = (r.value + step - 1) / step * step;
            Feed();
            Line l = Start("watchdog-timeout asked=");
            l.PutInt(r.value);
            l.Put(" set=");
            l.PutInt(timeoutS);
            Write(l);
            reply.value = timeoutS;
            break;
        }
        case kGetTimeout:
            reply.value = timeoutS;
            break;
        case kKeepAlive:
            Feed();
            Say("watchdog-feed");
            break;
        default:
            reply.error = EINVAL;
        }
        (void)!send(conn, &reply, sizeof reply, MSG_NOSIGNAL);
    }

    [[noreturn]] void Reset()
    {
        Line l = Start("watchdog-reset last-feed=");
        l.PutTime(lastFeed);
        l.Put(ownNamespace ? " killed=namespace" : " killed=opener");
        Write(l);
        unlink(path);
        if (ownNamespace)
            kill(-1, SIGKILL);  // all but its init and this card
        else if (opener >= 0)
            syscall(SYS_pidfd_send_signal, opener, SIGKILL, nullptr, 0);
        _exit(0);
    }

    [[noreturn]] void Run()
    {
        for (;;) {
            if (opened && !armed && conn < 0) {
                Say("watchdog-gone");
                unlink(path);
                _exit(0);
            }
            int wait = -1;
            if (armed) {
                const int64_t left = deadline - NowNs();
                if (left <= 0)
                    Reset();
                wait = static_cast<int>(left / 1000000 + 1);
            }
            struct pollfd fds[2] = {{listen, POLLIN, 0}, {conn, POLLIN, 0}};
            if (poll(fds, conn >= 0 ? 2 : 1, wait) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                Accept();
            if (conn >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
                Serve();
        }
    }
};

// ---- the opener's side

std::atomic<int> deviceFd{-1};

const char *Served()
{
    const char *path = getenv("VORCM_WATCHDOG_STANDIN");
    return path != nullptr && *path == '/' && strncmp(path, "/dev/", 5) != 0 ? path : nullptr;
}

bool OwnPidNamespace()
{
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 && st.st_ino != kInitNamespace;
}

void Address(const char *path, struct sockaddr_un *a)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    strncpy(a->sun_path, path, sizeof a->sun_path - 1);
}

// The card, started in a process of its own that no one waits for.
bool StartCard(const char *path)
{
    struct sockaddr_un a;
    Address(path, &a);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path);  // a card that is gone left it
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        const int e = errno;
        close(fd);
        return e == EADDRINUSE;  // another opener started one meanwhile
    }
    static char logPath[sizeof a.sun_path + 8];
    strncpy(logPath, path, sizeof a.sun_path);
    strcat(logPath, ".log");
    Card card;
    card.listen = fd;
    card.path = path;
    const char *tag = getenv("VORCM_WATCHDOG_TAG");
    card.tag = tag != nullptr ? tag : "";
    const char *step = getenv("VORCM_WATCHDOG_STEP");
    card.step = step != nullptr && atoi(step) > 0 ? atoi(step) : 1;
    card.magicClose = getenv("VORCM_WATCHDOG_NO_MAGIC") == nullptr;
    const char *reset = getenv("VORCM_WATCHDOG_RESET");
    card.ownNamespace = reset != nullptr && strcmp(reset, "namespace") == 0 && OwnPidNamespace();
    const int logFd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        if (fork() != 0)
            _exit(0);
        // Out of the way first: either may sit on 3 or 4.
        const int logHigh = logFd >= 0 ? fcntl(logFd, F_DUPFD, 10) : -1;
        const int listenHigh = fcntl(fd, F_DUPFD, 10);
        const int null = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR));
        for (int i = 0; i < 3; i++)
            dup2(null, i);
        card.log = logHigh >= 0 ? dup2(logHigh, 3) : -1;
        card.listen = dup2(listenHigh, 4);
        syscall(SYS_close_range, 5, ~0u, 0);
        card.Run();
    }
    close(fd);
    if (logFd >= 0)
        close(logFd);
    if (child < 0)
        return false;
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// Connects to the card of PATH, starting one where none runs: the device's fd.
int OpenDevice(const char *path)
{
    struct sockaddr_un a;
    Address(path, &a);
    for (int attempt = 0; attempt < 20; attempt++) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) {
            char answer = 0;
            if (recv(fd, &answer, 1, 0) == 1 && answer == kOpened) {
                deviceFd = fd;
                return fd;
            }
            close(fd);
            errno = answer == kBusy ? EBUSY : EIO;
            return -1;
        }
        close(fd);
        if ((errno != ECONNREFUSED && errno != ENOENT) || !StartCard(path))
            return -1;
    }
    errno = EIO;
    return -1;
}

bool IsServed(const char *path)
{
    const char *served = Served();
    return served != nullptr && path != nullptr && strcmp(path, served) == 0;
}

int Ask(int fd, uint8_t op, int value, int *out)
{
    Request r{op, 0, value};
    Reply reply{};
    if (send(fd, &r, sizeof r, MSG_NOSIGNAL) != sizeof r || recv(fd, &reply, sizeof reply, 0) != sizeof reply) {
        errno = EIO;
        return -1;
    }
    if (reply.error != 0) {
        errno = reply.error;
        return -1;
    }
    if (out != nullptr)
        *out = reply.value;
    return 0;
}

using OpenCall = int (*)(const char *, int, ...);

// The served path opens the device; any other goes to the call REAL.
int OpenOr(OpenCall real, const char *path, int flags, mode_t mode)
{
    return IsServed(path) ? OpenDevice(path) : real(path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    static auto real = Next<OpenCall>("open");
    return OpenOr(real, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    static auto real = Next<OpenCall>("open64");
    return OpenOr(real, path, flags, mode);
}

ssize_t write(int fd, const void *data, size_t n)
{
    if (fd >= 0 && fd == deviceFd.load()) {
        Request r{kWrite, static_cast<uint8_t>(memchr(data, 'V', n) != nullptr), 0};
        return send(fd, &r, sizeof r, MSG_NOSIGNAL) == sizeof r ? static_cast<ssize_t>(n) : -1;
    }
    static auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, data, n);
}

int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (fd < 0 || fd != deviceFd.load()) {
        static auto real = Next<int (*)(int, unsigned long, ...)>("ioctl");
        return real(fd, request, arg);
    }
    int *value = static_cast<int *>(arg);
    switch (request) {
    case WDIOC_GETSUPPORT: {
        struct watchdog_info info{};
        info.options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING |
                       (getenv("VORCM_WATCHDOG_NO_MAGIC") == nullptr ? WDIOF_MAGICCLOSE : 0);
        strncpy(reinterpret_cast<char *>(info.identity), "vorcm stand-in", sizeof info.identity - 1);
        memcpy(arg, &info, sizeof info);
        return 0;
    }
    case WDIOC_SETTIMEOUT:
        return Ask(fd, kSetTimeout, *value, value);
    case WDIOC_GETTIMEOUT:
        return Ask(fd, kGetTimeout, 0, value);
    case WDIOC_KEEPALIVE:
        return Ask(fd, kKeepAlive, 0, nullptr);
    default:
        errno = ENOTTY;
        return -1;
    }
}

int close(int fd)
{
    int expected = fd;
    if (fd >= 0)
        deviceFd.compare_exchange_strong(expected, -1);
    static auto real = Next<int (*)(int)>("close");
    return real(fd);
}

}  // extern "C"
