// Portability layer shared with the cluster-manager daemon.

#include "osd/cmsrvr/unixinc.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>
#include <new>
#include <type_traits>

static_assert(std::is_integral_v<tid_t>, "thread ids are compared as whole integers");

namespace {

constexpr tid_t kNoOwner = static_cast<tid_t>(-1);

std::atomic_ref<tid_t> Owner(FASTLOCK *lock) { return std::atomic_ref<tid_t>(lock->owner); }

// Closes a descriptor without losing the errno of the step that failed before.
void CloseKeepingErrno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// Fills a UNIX-domain address; a path that does not fit with its terminator is refused.
bool SetSocketPath(struct sockaddr_un *addr, const char *path)
{
    size_t len = strlen(path);
    if (len >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path, len + 1);
    return true;
}

// The daemon's socket lives in a world-writable directory, so whoever binds it
// first would receive our requests: only the superuser or our own user counts
// as the daemon.
bool PeerIsTrusted(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    if (cred.uid == 0 || cred.uid == geteuid())
        return true;
    errno = EACCES;
    return false;
}

// Waits without limit until fd reports one of events; false when the wait itself fails.
bool WaitFor(int fd, short events)
{
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, -1) >= 0;
}

// Holds a POSIX mutex for a scope.
class MutexHold {
public:
    explicit MutexHold(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexHold() { pthread_mutex_unlock(m_); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    pthread_mutex_t *m_;
};

// Thread slots. A DWORD cannot carry an address on x86_64, so an index is
// the 1-based position of its cell in a process-wide table, on every build
// alike (0 stays TlsAlloc's failure result). The table grows in blocks that
// are published once and never freed, so lookups take no lock; only TlsAlloc
// serialises. This table and its lock are the layer's own globals.
constexpr DWORD kTlsBlockCells = 1024;
constexpr DWORD kTlsBlocks = 1024;
std::atomic<std::atomic<LPVOID> *> tlsBlocks[kTlsBlocks];
std::atomic<DWORD> tlsCount{0};  // indices handed out
pthread_mutex_t tlsAllocLock = PTHREAD_MUTEX_INITIALIZER;

// The cell of an index TlsAlloc handed out, else null: an index that was
// never handed out designates no memory at all.
std::atomic<LPVOID> *TlsCell(DWORD index)
{
    if (index == 0 || index > tlsCount.load(std::memory_order_acquire))
        return nullptr;
    DWORD i = index - 1;
    return &tlsBlocks[i / kTlsBlockCells].load(std::memory_order_acquire)[i % kTlsBlockCells];
}

// Event values. Every change wakes all waiters: they may wait for different
// values, and a single wake-up could reach one whose value still differs
// while another's now matches.
std::atomic_ref<ULONG> Val(LPEVENTVALUE eVal) { return std::atomic_ref<ULONG>(eVal->val); }

// With eVal->lock held.
void ChangeEventValue(LPEVENTVALUE eVal, ULONG val)
{
    Val(eVal).store(val, std::memory_order_relaxed);
    eVal->changes++;
    pthread_cond_broadcast(&eVal->cond);
}

// Serialises every InterlockedIncrement of the process.
pthread_mutex_t IILock = PTHREAD_MUTEX_INITIALIZER;

// The tri-state lock. Releases wake all waiters for the same reason as event
// values: masters and global holders wait for different states.
void TakeTriLock(TRILOCK_STATE as)
{
    MutexHold hold(&TriLockMutex);
    while (!(TriLockState == UNLOCKED || (as == MASTERLOCKED && TriLockState == MASTERUNLOCKED))) {
        int rc = pthread_cond_wait(&TriLockCond, &TriLockMutex);
        if (rc == EFAULT || rc == EINVAL)  // the condition or the mutex is unusable
            Exit(1);
    }
    TriLockState = as;
}

void ReleaseTriLock(TRILOCK_STATE to)
{
    MutexHold hold(&TriLockMutex);
    TriLockState = to;
    pthread_cond_broadcast(&TriLockCond);
}

// ---- Configuration file


constexpr size_t kPathSize = 500;     // the path with its terminator
constexpr size_t kListLineSize = 1024;
constexpr size_t kListLineLimit = 1022;

// A path that would not fit its buffer is refused like a file that cannot
// be opened; it is never cut or written past the buffer.
FILE *OpenConfig(const char *keyName, const char *mode)
{
    char path[kPathSize];
    int n = VCMS_HOME != nullptr ? snprintf(path, sizeof path, "%s/vorcm/admin/%s", VCMS_HOME, keyName)
                                 : snprintf(path, sizeof path, "./%s", keyName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return fopen(path, mode);
}

// Invalid content ends the process: the daemon must not run on a file it
// misreads.
[[noreturn]] void RejectConfig(FILE *f)
{
    fclose(f);
    Exit(1);
}

// The list line: the name, "=", each string followed by a space, and "\n"
// in place of the last space (of the "=" for an empty list). A line that
// would pass 1022 characters with its newline is cut to the first 1022
// characters of that text and "\n", and gives -4; so is an over-long name,
// which would otherwise leave no room for anything.
int ListLine(char (&line)[kListLineSize], const char *name, const char *list)
{
    size_t n = 0;  // length of the joined text; line holds its first kListLineLimit characters
    auto append = [&](const char *text, size_t len) {
        if (n < kListLineLimit)
            memcpy(line + n, text, std::min(len, kListLineLimit - n));
        n += len;
    };
    int result = 0;
    auto cutAtLimit = [&] {
        if (n > kListLineLimit) {
            n = kListLineLimit + 1;
            result = -4;
        }
    };
    append(name, strlen(name));
    append("=", 1);
    cutAtLimit();
    for (const char *s = list; result == 0 && *s != '\0'; s += strlen(s) + 1) {
        append(s, strlen(s));
        append(" ", 1);
        cutAtLimit();
    }
    line[n - 1] = '\n';
    line[n] = '\0';
    return result;
}

enum class Rule { Text, Number, Any, TimerMargin, SafetyMargin };

struct Parameter {
    const char *name;
    int type;  // how the reader takes the value: REG_SZ, REG_DWORD or REG_MULTI_SZ
    Rule rule;
    int min;
    int max;  // for a text or list: the most characters of its (first) string
};

// The known parameters, in the order of PARAMETER_LIST.
constexpr Parameter kParameters[] = {
    {"CmDiskFile", REG_SZ, Rule::Text, 0, 256},
    {"MissCount", REG_DWORD, Rule::Number, 2, 1000},
    {"PollInterval", REG_DWORD, Rule::Number, 10, 180000},
    {"ClusterName", REG_SZ, Rule::Text, 0, 256},
    {"PublicNodeNames", REG_MULTI_SZ, Rule::Text, 0, 4096},
    {"PrivateNodeNames", REG_MULTI_SZ, Rule::Text, 0, 4096},
    {"HostName", REG_SZ, Rule::Text, 0, 256},
    {"ServiceName", REG_SZ, Rule::Text, 0, 256},
    {"ServicePort", REG_DWORD, Rule::Any, 0, 0},
    {"HeartBeat", REG_DWORD, Rule::Any, 0, 0},
    {"WatchdogTimerMargin", REG_DWORD, Rule::TimerMargin, 1000, 180000},
    {"WatchdogSafetyMargin", REG_DWORD, Rule::SafetyMargin, 100, 180000},
};

const Parameter *FindParameter(const char *name)
{
    for (const Parameter &p : kParameters)
        if (strcmp(name, p.name) == 0)
            return &p;
    return nullptr;
}

}  // namespace

extern "C" {

const int PollInterval = 1000;

// ---- Recursive lock ---------------------------------------------------------

BOOL InitFastLock(FASTLOCK *lock)
{
    lock->refcount = 0;
    Owner(lock).store(kNoOwner, std::memory_order_relaxed);
    return pthread_mutex_init(&lock->mutex, nullptr) == 0;
}

BOOL FastLock(FASTLOCK *lock)
{
    tid_t self = pthread_self();
    if (Owner(lock).load(std::memory_order_relaxed) != self) {
        if (pthread_mutex_lock(&lock->mutex) != 0)
            return FALSE;
        Owner(lock).store(self, std::memory_order_relaxed);
    }
    lock->refcount++;
    return TRUE;
}

BOOL FastUnlock(FASTLOCK *lock)
{
    if (Owner(lock).load(std::memory_order_relaxed) != pthread_self())
        return FALSE;
    if (--lock->refcount > 0)
        return TRUE;
    Owner(lock).store(kNoOwner, std::memory_order_relaxed);
    return pthread_mutex_unlock(&lock->mutex) == 0;
}

BOOL DestroyFastLock(FASTLOCK *lock)
{
    Owner(lock).store(kNoOwner, std::memory_order_relaxed);
    lock->refcount = -1;
    return pthread_mutex_destroy(&lock->mutex) == 0;
}

// ---- Socket ports -------------------------------------------------------------

LISTENPORT OpenListenPort(LISTENPORT_ID lpi)
{
    auto lp = static_cast<LISTENPORT>(calloc(1, sizeof(struct _LISTENPORT_)));
    if (lp == nullptr)
        return nullptr;
    if (!SetSocketPath(&lp->local, lpi)) {
        free(lp);
        return nullptr;
    }
    lp->listenSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lp->listenSocket < 0) {
        free(lp);
        return nullptr;
    }
    unlink(lpi);  // a stale socket file of an earlier run
    if (bind(lp->listenSocket, reinterpret_cast<struct sockaddr *>(&lp->local),
             sizeof lp->local) != 0) {
        CloseKeepingErrno(lp->listenSocket);
        free(lp);
        return nullptr;
    }
    chmod(lpi, 0777);  // every user's processes connect, whatever our umask
    if (listen(lp->listenSocket, 5) != 0) {
        CloseKeepingErrno(lp->listenSocket);
        free(lp);
        return nullptr;
    }
    return lp;
}

BOOL CloseListenPort(LISTENPORT lp)
{
    if (lp == nullptr)
        return FALSE;
    int rc = close(lp->listenSocket);
    free(lp);
    return rc == 0;
}

COMMPORT ConnectCommPort(LISTENPORT lp)
{
    if (lp == nullptr)
        return nullptr;
    auto cp = static_cast<COMMPORT>(calloc(1, sizeof(struct _COMMPORT_)));
    if (cp == nullptr)
        return nullptr;
    socklen_t fromlen = sizeof cp->from;
    cp->connSocket = accept4(lp->listenSocket, reinterpret_cast<struct sockaddr *>(&cp->from),
                             &fromlen, SOCK_CLOEXEC);
    if (cp->connSocket < 0) {
        int saved = errno;
        free(cp);
        errno = saved;
        return nullptr;
    }
    cp->fromlen = static_cast<int>(fromlen);
    return cp;
}

COMMPORT OpenCommPort(LISTENPORT_ID lpi)
{
    auto cp = static_cast<COMMPORT>(calloc(1, sizeof(struct _COMMPORT_)));
    if (cp == nullptr)
        return nullptr;
    if (!SetSocketPath(&cp->from, lpi)) {
        free(cp);
        return nullptr;
    }
    cp->connSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (cp->connSocket < 0 ||
        connect(cp->connSocket, reinterpret_cast<struct sockaddr *>(&cp->from),
                sizeof cp->from) != 0 ||
        !PeerIsTrusted(cp->connSocket)) {
        if (cp->connSocket >= 0)
            CloseKeepingErrno(cp->connSocket);
        int saved = errno;
        free(cp);
        errno = saved;
        return nullptr;
    }
    return cp;
}

BOOL CloseCommPort(COMMPORT cp)
{
    if (cp == nullptr)
        return TRUE;
    int rc = close(cp->connSocket);
    free(cp);
    return rc == 0;
}

// Sends the whole message or fails: a message cut short would desynchronise
// the stream. A peer that has gone yields FALSE, never SIGPIPE.
BOOL WriteCommPort(COMMPORT cp, LPVOID addr, int size)
{
    if (cp == nullptr || size < 0)
        return FALSE;
    auto p = static_cast<const char *>(addr);
    size_t left = static_cast<size_t>(size);
    while (left > 0) {
        ssize_t n = send(cp->connSocket, p, left, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(cp->connSocket, POLLOUT) && errno != EINTR)
                return FALSE;
        } else {
            return FALSE;
        }
    }
    return TRUE;
}

// One call returns what one receive delivered. Without an attached watchdog
// the receive itself is the wait; with one, the wait is cut into PollInterval
// periods so that the watchdog hears from us between them. A signal that
// interrupts the wait fails the read, as does a peer that closes.
int ReadCommPort(COMMPORT cp, LPVOID addr, int maxsize, WatchdogHandle *phdlWD)
{
    if (cp == nullptr)
        return 0;
    const int fd = cp->connSocket;
    const size_t max = maxsize > 0 ? static_cast<size_t>(maxsize) : 0;
    if (phdlWD != nullptr && phdlWD->isAttached) {
        for (;;) {
            WatchdogPing(phdlWD, 0);
            struct pollfd p = {fd, POLLIN | POLLERR | POLLHUP, 0};
            int ready = poll(&p, 1, PollInterval);
            if (ready == 0)
                continue;
            if (ready < 0)
                return -1;
            ssize_t n = recv(fd, addr, max, MSG_DONTWAIT);
            if (n > 0)
                return static_cast<int>(n);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            return -1;
        }
    }
    for (;;) {
        ssize_t n = recv(fd, addr, max, 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // a socket its owner made non-blocking
            if (!WaitFor(fd, POLLIN))
                return -1;
            continue;
        }
        return -1;
    }
}

// ---- Event ports ----------------------------------------------------------------

// The pipe lives in a world-writable directory: never follow a link there and
// never hand back anything but a FIFO of our own user. Only its owner (and the
// superuser daemon) may open it.
EVENTPORT CreateEventPort(LPSTR eventPortName)
{
    unlink(eventPortName);
    if (mkfifo(eventPortName, 0600) != 0 && errno != EEXIST)
        return -1;
    // Opening for reading and writing completes at once without a peer, and
    // the reader then never sees end-of-file when a writer closes.
    int fd = open(eventPortName, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

EVENTPORT OpenEventPort(LPSTR eventPortName)
{
    int fd = open(eventPortName, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    int saved = errno;
    unlink(eventPortName);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    return fd;
}

BOOL CloseEventPort(EVENTPORT ep)
{
    if (ep == -1)
        return TRUE;
    return close(ep) == 0;
}

// Never waits for a slow reader: a full pipe fails at once.
BOOL WriteEventPort(EVENTPORT ep, LPVOID addr, int size)
{
    if (ep == -1 || size < 0)
        return FALSE;
    fcntl(ep, F_SETFL, O_NONBLOCK);
    ssize_t n = write(ep, addr, static_cast<size_t>(size));
    return n == size;
}

// Waits at most timeout milliseconds (negative: no limit) and reads once. An
// interrupted wait is a failure.
int ReadEventPort(EVENTPORT ep, LPVOID addr, int maxsize, int timeout)
{
    if (ep == -1)
        return -1;
    struct pollfd p = {ep, POLLIN, 0};
    int ready = poll(&p, 1, timeout);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return 0;
    ssize_t n = read(ep, addr, maxsize > 0 ? static_cast<size_t>(maxsize) : 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

int WatchdogPing(WatchdogHandle *, int)
{
    return 0;
}

// ---- Process and thread services -------------------------------------------------

int Global_argc = 0;
char **Global_argv = nullptr;
char **Global_envp = nullptr;

int GetLastError(void)
{
    return errno;
}

char *_strtime(char *timebuf)
{
    time_t now = time(nullptr);
    char text[26] = {};  // this call's own: ctime's static buffer is shared by all threads
    if (ctime_r(&now, text) == nullptr)
        text[0] = '\0';
    memcpy(timebuf, text, sizeof text);
    timebuf[strcspn(timebuf, "\n")] = '\0';
    return timebuf;
}

char *_strdate(char *datestr)
{
    datestr[0] = '\0';
    return datestr;
}

// The real-time attributes are not checked: where the policy cannot be
// applied, the creation's result alone decides.
int ThreadSpawn(tid_t *tidp, LPTHREAD_START_ROUTINE func, LPVOID arg, LPSTR)
{
    tid_t dropped;
    if (tidp == nullptr)
        tidp = &dropped;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return 0;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (getuid() == 0) {
        struct sched_param param = {};
        param.sched_priority = 90;
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_RR);
        pthread_attr_setschedparam(&attr, &param);
    }
    int rc = pthread_create(tidp, &attr, func, arg);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 1 : 0;
}

// Service management has no counterpart here.
void SCMStartup(void) {}
void InstallCM(void) {}
void RemoveCM(void) {}

DWORD TlsAlloc(void)
{
    MutexHold hold(&tlsAllocLock);
    DWORD used = tlsCount.load(std::memory_order_relaxed);
    if (used >= kTlsBlocks * kTlsBlockCells) {
        errno = ENOMEM;
        return 0;
    }
    std::atomic<std::atomic<LPVOID> *> &block = tlsBlocks[used / kTlsBlockCells];
    if (block.load(std::memory_order_relaxed) == nullptr) {
        auto *cells = new (std::nothrow) std::atomic<LPVOID>[kTlsBlockCells]();
        if (cells == nullptr) {
            errno = ENOMEM;
            return 0;
        }
        block.store(cells, std::memory_order_release);
    }
    tlsCount.store(used + 1, std::memory_order_release);
    return used + 1;
}

BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue)
{
    std::atomic<LPVOID> *cell = TlsCell(dwTlsIndex);
    if (cell == nullptr)
        return FALSE;
    cell->store(lpTlsValue, std::memory_order_release);
    return TRUE;
}

LPVOID TlsGetValue(DWORD dwTlsIndex)
{
    std::atomic<LPVOID> *cell = TlsCell(dwTlsIndex);
    return cell == nullptr ? nullptr : cell->load(std::memory_order_acquire);
}

// The name as the program was started, not resolved to a full path.
DWORD GetModuleFileName(PVOID, LPTSTR lpFilename, DWORD nSize)
{
    if (nSize == 0)
        return 0;
    const char *name = Global_argv != nullptr ? Global_argv[0] : nullptr;
    if (name == nullptr) {
        lpFilename[0] = '\0';
        return 0;
    }
    size_t count = std::min<size_t>(strlen(name) + 1, nSize);
    memcpy(lpFilename, name, count);
    lpFilename[nSize - 1] = '\0';
    return static_cast<DWORD>(count);
}

void Exit(int status)
{
    exit(status);
}

// abort leaves a core image where the system keeps them, flushes nothing and
// ends the process even when a SIGABRT handler returns.
void DebugBreak(void)
{
    abort();
}

// ---- Event values -------------------------------------------------------------------------

int CreateEventValue(LPEVENTVALUE eVal, ULONG val, LPSTR name)
{
    if (pthread_mutex_init(&eVal->lock, nullptr) != 0)
        return 0;
    if (pthread_cond_init(&eVal->cond, nullptr) != 0)
        return 0;
    eVal->name = name;
    eVal->changes = 0;
    Val(eVal).store(val, std::memory_order_relaxed);
    return 1;
}

// The deadline is absolute, so wake-ups and re-waits never stretch the wait.
// A negative timeout other than -1 would give a deadline the wait refuses
// (and a loop that never ends): it is taken as 0.
int WaitOnEventValue(LPEVENTVALUE eVal, ULONG val, int timeout)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (timeout < -1)
        timeout = 0;
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + timeout / 1000;
    int64_t nsec = int64_t{now.tv_usec} * 1000 + int64_t{timeout % 1000} * 1000000;
    if (nsec > 999999999) {
        deadline.tv_sec += static_cast<time_t>(nsec / 1000000000);
        nsec %= 1000000000;
    }
    deadline.tv_nsec = static_cast<long>(nsec);

    MutexHold hold(&eVal->lock);
    while (Val(eVal).load(std::memory_order_relaxed) != val) {
        int rc = timeout == -1 ? pthread_cond_wait(&eVal->cond, &eVal->lock)
                               : pthread_cond_timedwait(&eVal->cond, &eVal->lock, &deadline);
        if (rc == ETIMEDOUT)
            break;
    }
    return Val(eVal).load(std::memory_order_relaxed) == val ? 1 : 0;
}

// Signals even when the value stays the same.
void UpdateEventValue(LPEVENTVALUE eVal, ULONG val)
{
    MutexHold hold(&eVal->lock);
    ChangeEventValue(eVal, val);
}

void IncrementEventValue(LPEVENTVALUE eVal)
{
    MutexHold hold(&eVal->lock);
    ChangeEventValue(eVal, Val(eVal).load(std::memory_order_relaxed) + 1);
}

void DecrementEventValue(LPEVENTVALUE eVal)
{
    MutexHold hold(&eVal->lock);
    ChangeEventValue(eVal, Val(eVal).load(std::memory_order_relaxed) - 1);
}

BOOL UpdateCompareEventValue(LPEVENTVALUE eVal, ULONG comp, ULONG val)
{
    MutexHold hold(&eVal->lock);
    if (Val(eVal).load(std::memory_order_relaxed) != comp)
        return FALSE;
    ChangeEventValue(eVal, val);
    return TRUE;
}

// Without the lock: a value being replaced reads as the old or the new one.
int GetEventValue(LPEVENTVALUE eVal)
{
    return static_cast<int>(Val(eVal).load(std::memory_order_relaxed));
}

void DeleteEventValue(LPEVENTVALUE eVal)
{
    Val(eVal).store(0xFFFFFFFFu, std::memory_order_relaxed);
    pthread_cond_destroy(&eVal->cond);
    pthread_mutex_destroy(&eVal->lock);
}

LONG InterlockedIncrement(LPLONG addr)
{
    if (addr == nullptr)
        return 0;
    MutexHold hold(&IILock);
    *addr = static_cast<LONG>(static_cast<ULONG>(*addr) + 1u);  // the largest LONG wraps to the smallest
    return *addr;
}

// ---- Tri-state lock ---------------------------------------------------------------------------

// Both usable from load on; InitTriLock sets them up again.
pthread_mutex_t TriLockMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t TriLockCond = PTHREAD_COND_INITIALIZER;
TRILOCK_STATE TriLockState = MASTERUNLOCKED;

void InitTriLock(void)
{
    TriLockState = MASTERUNLOCKED;
    pthread_cond_init(&TriLockCond, nullptr);
}

void TriMasterLock(void)
{
    TakeTriLock(MASTERLOCKED);
}

void TriGlobalLock(void)
{
    TakeTriLock(GLOBALLOCKED);
}

// Releases look neither at the state nor at the caller.
void TriMasterUnlock(void)
{
    ReleaseTriLock(MASTERUNLOCKED);
}

void TriGlobalUnlock(void)
{
    ReleaseTriLock(UNLOCKED);
}

// ---- Configuration file ---------------------------------------------------------------------

char *VCMS_HOME = nullptr;
// Exported data of a fixed layout: the table's names, spelled out once each.
const char *const PARAMETER_LIST[] = {
    kParameters[0].name, kParameters[1].name, kParameters[2].name,  kParameters[3].name,
    kParameters[4].name, kParameters[5].name, kParameters[6].name,  kParameters[7].name,
    kParameters[8].name, kParameters[9].name, kParameters[10].name, kParameters[11].name,
};
const int PARAMETER_LIST_SIZE = static_cast<int>(std::size(PARAMETER_LIST));
static_assert(std::size(PARAMETER_LIST) == 12 && std::size(kParameters) == 12,
              "PARAMETER_LIST names every parameter of the table");
int WatchdogTimerMargin = 0;
int WatchdogSafetyMargin = 0;

int skipLine(const char *str)
{
    if (str[0] == '#')
        return 1;
    for (const char *p = str; *p != '\0'; p++)
        if (!isspace(static_cast<unsigned char>(*p)))
            return 0;
    return 1;
}

int isValidParameter(const char *parameterName)
{
    return skipLine(parameterName) || FindParameter(parameterName) != nullptr;
}

// The margins are written without a lock; as whole words, so that a reader
// never sees half of one.
int isValidValue(const char *paramName, void *value)
{
    const Parameter *r = FindParameter(paramName);
    if (r == nullptr)
        return 0;
    if (r->rule == Rule::Any)
        return 1;
    if (r->rule == Rule::Text) {
        auto most = static_cast<size_t>(r->max);
        return strnlen(static_cast<const char *>(value), most + 1) <= most;
    }
    int v;
    memcpy(&v, value, sizeof v);
    if (v < r->min || v > r->max)
        return 0;
    if (r->rule == Rule::TimerMargin) {
        std::atomic_ref<int> margin(WatchdogTimerMargin);
        if (margin.load(std::memory_order_relaxed) < 0)
            margin.store(v, std::memory_order_relaxed);
    } else if (r->rule == Rule::SafetyMargin) {
        std::atomic_ref<int>(WatchdogSafetyMargin).store(v, std::memory_order_relaxed);
    }
    return 1;
}

// The file is read in pieces of at most 499 characters, each parsed as a
// line of its own. The scans run over the whole piece as read, so the
// newline, replaced by a zero, is met as a character of the line: it ends
// the name or value it follows, and starts an empty list.
int GetParameterValue(const char *keyName, char *regValueName, void *regValue, LPHANDLE, int type)
{
    FILE *f = OpenConfig(keyName, "r");
    if (f == nullptr)
        return -2;
    char line[CONFIG_LINE_SIZE];
    while (fgets(line, sizeof line, f) != nullptr) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n')
            line[len - 1] = '\0';
        char name[CONFIG_LINE_SIZE];
        size_t pos = CfgScanName(line, len, name);
        if (!isValidParameter(name))
            RejectConfig(f);
        if (strcmp(name, regValueName) != 0 || !CfgScanValue(line, len, pos, type, regValue))
            continue;
        if (!isValidValue(name, regValue))
            RejectConfig(f);
        fclose(f);
        return 0;
    }
    fclose(f);
    return -1;
}

// A line the system did not take (a full disk, a failing device) is
// reported as -2, not as written.
int WriteParameterValue(const char *keyName, char *regValueName, void *regValue, LPHANDLE, int type)
{
    if (regValueName == nullptr)
        return -4;
    FILE *f = OpenConfig(keyName, "a+");
    if (f == nullptr)
        return -2;
    int result = 0;
    bool written = true;
    if (type == REG_SZ) {
        written = fprintf(f, "%s=%s\n", regValueName, static_cast<const char *>(regValue)) >= 0;
    } else if (type == REG_DWORD) {
        int v;
        memcpy(&v, regValue, sizeof v);
        if (v >= 0)
            written = fprintf(f, "%s=%d\n", regValueName, v) >= 0;
    } else if (type == REG_MULTI_SZ) {
        char line[kListLineSize];
        result = ListLine(line, regValueName, static_cast<const char *>(regValue));
        written = fputs(line, f) >= 0;
    } else {
        result = -3;
    }
    written = fflush(f) == 0 && written;
    written = fclose(f) == 0 && written;
    return written ? result : -2;
}

BOOL GetRegConfigValues(LPSTR keyName, LPREGVALUEINFO regValTable)
{
    BOOL failed = 0;
    for (LPREGVALUEINFO e = regValTable; e->regValueName != nullptr; e++) {
        if (GetParameterValue(keyName, e->regValueName, e->regValue, &e->regValueSize, e->regValueType) == 0)
            continue;
        if (e->regNeedHostInfo) {
            auto *host = static_cast<char *>(e->regValue);
            size_t size = e->regValueSize > 0 ? static_cast<size_t>(e->regValueSize) : 0;
            memset(host, 0, size);
            if (gethostname(host, size) != 0)
                Exit(1);
            if (e->regValueType == REG_SZ || e->regValueType == REG_MULTI_SZ)
                e->regValueSize = static_cast<int>(strnlen(host, size));
        }
        if (strcmp(e->regValueName, "HostName") != 0 && e->regValueUpdate == 1 &&
            WriteParameterValue(keyName, e->regValueName, e->regValue, &e->regValueSize, e->regValueType) != 0)
            failed = 1;
    }
    return failed;
}

}  // extern "C"

int CfgParameterType(const char *name)
{
    const Parameter *p = FindParameter(name);
    return p != nullptr ? p->type : 0;
}
