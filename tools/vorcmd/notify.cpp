/*
 * Looks up the service manager's socket in the environment and sends it one datagram, with a new
 * descriptor for each call, so no state is kept between calls.
 */
#include "tools/vorcmd/notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tools/vorcmd/log.h"

void Notify(const char *state)
{
    const char *name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0')
        return;
    // A path, or an abstract name written with a leading '@'.
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(name);
    // A path needs room for its terminator and an abstract name does not: with Linux's 108-byte
    // sun_path, 107 and 108 bytes fit.
    if ((name[0] != '/' && name[0] != '@') || len > sizeof addr.sun_path ||
        (name[0] == '/' && len == sizeof addr.sun_path)) {
        LogWarning("NOTIFY_SOCKET is neither an absolute path nor an abstract name; not notified");
        return;
    }
    memcpy(addr.sun_path, name, len);
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    // Each byte of an abstract name counts, so "@ab" adds 3 and "/ab" adds 4, its terminator
    // included.
    const socklen_t addrLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len +
                                                     (name[0] == '/' ? 1 : 0));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || sendto(fd, state, strlen(state), MSG_NOSIGNAL,
                         reinterpret_cast<const struct sockaddr *>(&addr), addrLen) < 0)
        LogWarning("cannot notify the service manager (%s): %s", state, strerror(errno));
    if (fd >= 0)
        close(fd);
}
