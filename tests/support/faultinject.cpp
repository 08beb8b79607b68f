// A fault-injection interposer, loaded with LD_PRELOAD: it fails one call
// (or every call from one on) of one kind, as the system would, so that the
// sweeps can take each failure path of the code under test in turn.
//
//   VORCM_FAULT_CALL    the kind: malloc (also calloc and operator new),
//                       socket, connect, accept, mkfifo, open, write, send,
//                       read, recv, epoll_wait
//   VORCM_FAULT_N       the call to fail, counting from 1 (0 or unset: none)
//   VORCM_FAULT_PERSIST set: every call from the N-th on fails
//   VORCM_FAULT_ERRNO   the errno the failure sets (default: one the system
//                       gives for that kind when it runs out or the peer goes)
//   VORCM_FAULT_SCOPE   colon-separated parts of object file names: only
//                       calls made from those objects count (default: all)
//   VORCM_FAULT_ARM     a kind: calls count only after the first call of it in
//                       scope (accept: once a server serves, not while it starts)
//   VORCM_FAULT_REPORT  a file that gets the number of counted calls at exit
//
// Only what the code under test calls directly is counted: the C library's
// own calls (fopen's allocation, say) go past the interposer.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void __libc_free(void *);
}

namespace {

enum Kind { kNone, kMalloc, kSocket, kConnect, kAccept, kMkfifo, kOpen, kWrite, kSend, kRead, kRecv, kEpollWait };

struct KindInfo {
    const char *name;
    int error;
};
constexpr KindInfo kKinds[] = {
    {"", 0},          {"malloc", ENOMEM},      {"socket", EMFILE},     {"connect", ECONNREFUSED},
    {"accept", EMFILE}, {"mkfifo", ENOSPC},    {"open", EMFILE},       {"write", EAGAIN},
    {"send", ECONNRESET}, {"read", EIO},       {"recv", ECONNRESET},   {"epoll_wait", EINTR},
};

struct Settings {
    Kind kind = kNone;
    Kind arm = kNone;
    long n = 0;
    bool persist = false;
    int error = 0;
    char scope[512] = {};
    char report[512] = {};
};

Settings Config;
std::atomic<long> Counted{0};
std::atomic<bool> Ready{false};
std::atomic<bool> Armed{true};
__attribute__((tls_model("initial-exec"))) thread_local bool Inside = false;  // dladdr and our own work are not counted

void Report()
{
    if (Config.report[0] == '\0')
        return;
    Inside = true;
    int fd = ::open(Config.report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char text[32];
    int len = snprintf(text, sizeof text, "%ld\n", Counted.load());
    if (::write(fd, text, static_cast<size_t>(len)) != len)
        (void)0;
    ::close(fd);
}

__attribute__((constructor)) void Load()
{
    Inside = true;
    auto kindOf = [](const char *name) {
        for (int i = 1; name != nullptr && i < static_cast<int>(sizeof kKinds / sizeof kKinds[0]); i++)
            if (strcmp(name, kKinds[i].name) == 0)
                return static_cast<Kind>(i);
        return kNone;
    };
    Config.kind = kindOf(getenv("VORCM_FAULT_CALL"));
    Config.arm = kindOf(getenv("VORCM_FAULT_ARM"));
    Armed = Config.arm == kNone;
    if (const char *n = getenv("VORCM_FAULT_N"))
        Config.n = strtol(n, nullptr, 10);
    Config.persist = getenv("VORCM_FAULT_PERSIST") != nullptr;
    Config.error = kKinds[Config.kind].error;
    if (const char *e = getenv("VORCM_FAULT_ERRNO"))
        Config.error = static_cast<int>(strtol(e, nullptr, 10));
    if (const char *s = getenv("VORCM_FAULT_SCOPE"))
        snprintf(Config.scope, sizeof Config.scope, "%s", s);
    if (const char *r = getenv("VORCM_FAULT_REPORT"))
        snprintf(Config.report, sizeof Config.report, "%s", r);
    atexit(Report);
    Inside = false;
    Ready = true;
}

// Whether the caller at return address `from` is part of the code under test.
bool InScope(const void *from)
{
    if (Config.scope[0] == '\0')
        return true;
    Dl_info info;
    if (dladdr(from, &info) == 0 || info.dli_fname == nullptr)
        return false;
    const char *file = strrchr(info.dli_fname, '/');
    file = file ? file + 1 : info.dli_fname;
    if (*file == '\0')  // the main program, as some loaders name it
        file = program_invocation_short_name;
    for (const char *part = Config.scope; *part != '\0';) {
        const char *end = strchrnul(part, ':');
        if (end > part && memmem(file, strlen(file), part, static_cast<size_t>(end - part)))
            return true;
        part = *end ? end + 1 : end;
    }
    return false;
}

// True when this call is to fail; errno is then set.
bool Fails(Kind kind, const void *from)
{
    if (!Ready || Inside || (Config.kind != kind && (Armed || Config.arm != kind)))
        return false;
    Inside = true;
    bool counted = InScope(from);
    Inside = false;
    if (!counted)
        return false;
    if (!Armed) {
        if (kind == Config.arm)
            Armed = true;
        return false;
    }
    long n = ++Counted;
    if (Config.n > 0 && (n == Config.n || (Config.persist && n > Config.n))) {
        errno = Config.error;
        return true;
    }
    return false;
}

template <typename F>
F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define CALLER __builtin_return_address(0)

}  // namespace

extern "C" {

void *malloc(size_t size)
{
    if (Fails(kMalloc, CALLER))
        return nullptr;
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    if (Fails(kMalloc, CALLER))
        return nullptr;
    return __libc_calloc(n, size);
}

int socket(int domain, int type, int protocol)
{
    static auto next = Next<int (*)(int, int, int)>("socket");
    return Fails(kSocket, CALLER) ? -1 : next(domain, type, protocol);
}

int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    static auto next = Next<int (*)(int, const struct sockaddr *, socklen_t)>("connect");
    return Fails(kConnect, CALLER) ? -1 : next(fd, addr, len);
}

int accept(int fd, struct sockaddr *addr, socklen_t *len)
{
    static auto next = Next<int (*)(int, struct sockaddr *, socklen_t *)>("accept");
    return Fails(kAccept, CALLER) ? -1 : next(fd, addr, len);
}

int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags)
{
    static auto next = Next<int (*)(int, struct sockaddr *, socklen_t *, int)>("accept4");
    return Fails(kAccept, CALLER) ? -1 : next(fd, addr, len, flags);
}

int mkfifo(const char *path, mode_t mode)
{
    static auto next = Next<int (*)(const char *, mode_t)>("mkfifo");
    return Fails(kMkfifo, CALLER) ? -1 : next(path, mode);
}

#define OPEN_WRAPPER(name)                                                             \
    int name(const char *path, int flags, ...)                                         \
    {                                                                                  \
        static auto next = Next<int (*)(const char *, int, ...)>(#name);               \
        mode_t mode = 0;                                                               \
        if (flags & (O_CREAT | O_TMPFILE)) {                                           \
            va_list ap;                                                                \
            va_start(ap, flags);                                                       \
            mode = static_cast<mode_t>(va_arg(ap, int));                               \
            va_end(ap);                                                                \
        }                                                                              \
        return Fails(kOpen, CALLER) ? -1 : next(path, flags, mode);                    \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

ssize_t write(int fd, const void *buf, size_t n)
{
    static auto next = Next<ssize_t (*)(int, const void *, size_t)>("write");
    return Fails(kWrite, CALLER) ? -1 : next(fd, buf, n);
}

ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    static auto next = Next<ssize_t (*)(int, const void *, size_t, int)>("send");
    return Fails(kSend, CALLER) ? -1 : next(fd, buf, n, flags);
}

ssize_t read(int fd, void *buf, size_t n)
{
    static auto next = Next<ssize_t (*)(int, void *, size_t)>("read");
    return Fails(kRead, CALLER) ? -1 : next(fd, buf, n);
}

ssize_t recv(int fd, void *buf, size_t n, int flags)
{
    static auto next = Next<ssize_t (*)(int, void *, size_t, int)>("recv");
    return Fails(kRecv, CALLER) ? -1 : next(fd, buf, n, flags);
}

int epoll_wait(int epfd, struct epoll_event *events, int max, int timeout)
{
    static auto next = Next<int (*)(int, struct epoll_event *, int, int)>("epoll_wait");
    return Fails(kEpollWait, CALLER) ? -1 : next(epfd, events, max, timeout);
}

}  // extern "C"

namespace {
void *Allocate(size_t size, const void *from)
{
    if (Fails(kMalloc, from))
        throw std::bad_alloc();
    void *p = __libc_malloc(size ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
}  // namespace

// Allocation by the code under test's C++ parts: a failure throws, as it does.
void *operator new(size_t size)
{
    return Allocate(size, CALLER);
}

void *operator new[](size_t size)
{
    return Allocate(size, CALLER);
}

void operator delete(void *p) noexcept
{
    free(p);
}

void operator delete[](void *p) noexcept
{
    free(p);
}

void operator delete(void *p, size_t) noexcept
{
    free(p);
}

void operator delete[](void *p, size_t) noexcept
{
    free(p);
}
