// The daemon's memory for a status dump over many groups, against its
// memory with those groups and no dump, in the same run: one reader that
// reads the dump whole (the peak while it is written, and what is left once
// it is read), then many readers that ask for it and never read.
// Usage: bench_status_dump VORCMD [GROUPS [SLOW_READERS]]

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "osd/cmsrvr/cmmsg.h"
#include "tools/vorcmd/admin.h"

namespace {

// The field is matched as a prefix, so it is passed with its colon. strtol skips the blanks and
// stops at the unit: "VmRSS:    5120 kB" gives 5120. The result is -1 when the process or the line
// is not there.
long StatusKiB(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return strtol(line.c_str() + strlen(field), nullptr, 10);
    return -1;
}

// The resident size once it has stopped changing for half a second.
long SettledKiB(pid_t pid)
{
    // Two equal samples end the wait, so it takes a second at least and 20 s at most; after that
    // the last sample is returned, settled or not. For a process that has gone, -1 equals the
    // initial value and returns at once.
    long last = -1;
    for (int i = 0; i < 40; i++) {
        usleep(500000);
        long now = StatusKiB(pid, "VmRSS:");
        if (now == last)
            return now;
        last = now;
    }
    return last;
}

// The caller owns the descriptor returned. On failure it is -1 and nothing stays open, so main can
// call this over and over while the daemon starts.
int Connect(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// A stream socket may hand over a message in pieces, so this goes on until n bytes are in. The end
// of the connection and an error both give false.
bool ReadAll(int fd, void *buf, size_t n)
{
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One reply, its header's status in *status; false when the connection ends.
bool ReadReply(int fd, std::string *payload, int32_t *status)
{
    CMMSG h;
    if (!ReadAll(fd, &h, CMMSG_HEADER_SIZE) || h.size < CMMSG_MIN_LENGTH)
        return false;
    // h.size counts the whole message, header included, so this is what remains on the socket. It
    // must be read to the end, trailer too, or the next reply would start in the wrong place.
    std::string rest(h.size - CMMSG_HEADER_SIZE, '\0');
    if (!ReadAll(fd, rest.data(), rest.size()))
        return false;
    // The trailer is cut off here, so sizes added up by the caller are payload alone.
    payload->assign(rest, 0, rest.size() - CMMSG_TRAILER_SIZE);
    *status = h.status;
    return true;
}

// Secondary member 0 of groups g0 .. g(n-1), pipelined a thousand at a time.
bool Register(int fd, int n)
{
    // 2500 groups go as batches of 1000, 1000 and 500. Each batch's replies are read before the
    // next is sent, which bounds what either side has to queue.
    for (int done = 0; done < n;) {
        const int batch = std::min(1000, n - done);
        std::string out;
        for (int i = 0; i < batch; i++) {
            // Starts zeroed, so what the two copies below leave untouched goes out as zeros.
            std::vector<uint8_t> msg(CMMSG_GROUPREGISTER_SIZE, 0);
            CMMSG h{};
            h.type = CMMSGTYPE_GROUPREGISTER;
            h.size = CMMSG_GROUPREGISTER_SIZE;
            h.procId = static_cast<ULONG>(getpid());
            memcpy(msg.data(), &h, CMMSG_HEADER_SIZE);
            GROUPJOIN join{};
            snprintf(join.groupName, sizeof join.groupName, "g%d", done + i);
            memcpy(msg.data() + CMMSG_HEADER_SIZE, &join, sizeof join);
            out.append(msg.begin(), msg.end());
        }
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return false;
        for (int i = 0; i < batch; i++) {
            std::string payload;
            int32_t status = 0;
            // Replies are only counted, not matched to their groups: one refusal fails the whole
            // run, since the figures are meant for exactly n groups.
            if (!ReadReply(fd, &payload, &status) || status != 0)
                return false;
        }
        done += batch;
    }
    return true;
}

// Only sends the request, with the wish for groups in the header's status field. Reading is left
// to the caller: main does so for the first dump and leaves it out for the slow readers.
bool AskStatus(int fd)
{
    std::vector<uint8_t> msg(CMMSG_MIN_LENGTH, 0);
    CMMSG h{};
    h.type = kAdminStatusType;
    h.size = CMMSG_MIN_LENGTH;
    h.procId = static_cast<ULONG>(getpid());
    h.status = kAdminGroupsFlag;
    memcpy(msg.data(), &h, CMMSG_HEADER_SIZE);
    return send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "Usage: %s VORCMD [GROUPS [SLOW_READERS]]\n", argv[0]);
        return 2;
    }
    const int groups = argc > 2 ? atoi(argv[2]) : 50000;
    const int slow = argc > 3 ? atoi(argv[3]) : 100;
    char dir[] = "/tmp/vorcm-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    char path[sizeof(sockaddr_un::sun_path)];
    CmSocketPath(path, sizeof path, dir);
    pid_t daemon = fork();
    if (daemon == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        // Both limits are set to 0 because this one process holds all the registrations and, with
        // the slow readers, SLOW_READERS + 1 connections.
        execl(argv[1], argv[1], "--rundir", dir, "--foreground", "--max-memberships-per-process", "0",
              "--max-connections-per-user", "0", static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    int fd = -1;
    // The daemon needs a moment to listen: up to 500 tries, 10 ms apart, about 5 s in all.
    for (int i = 0; i < 500 && (fd = Connect(path)) < 0; i++)
        usleep(10000);
    // Stays 1 unless the measurement runs to its end.
    int status = 1;
    if (fd < 0 || !Register(fd, groups)) {
        fprintf(stderr, "the daemon does not take %d registrations on %s\n", groups, path);
    } else {
        // The baseline for the differences printed below, taken with the groups registered and no
        // dump asked for.
        const long before = SettledKiB(daemon);
        // The peak from here on: VmHWM starts again at the resident size.
        std::ofstream(std::string("/proc/") + std::to_string(daemon) + "/clear_refs") << "5";
        // The stream above is a temporary, closed and so written out by the end of its statement.
        // The peak is therefore reset before this request and leaves out the registrations.
        AskStatus(fd);
        size_t reply = 0;
        // The dump comes as a run of replies, each with status kAdminMore while others follow; a
        // different status marks the last.
        for (int32_t more = kAdminMore; more == kAdminMore;) {
            std::string payload;
            if (!ReadReply(fd, &payload, &more)) {
                more = -1;
                break;
            }
            reply += payload.size();
        }
        const long peak = StatusKiB(daemon, "VmHWM:");
        const long after = SettledKiB(daemon);
        // The factor sets KiB against bytes, hence the 1024: 12000 KiB above the baseline for a
        // reply of 6291456 bytes gives 1.95.
        printf("%d groups: resident %ld KiB; one dump of %zu KiB read whole: peak %ld KiB (+%ld, "
               "%.2f times the reply), %ld KiB once read (+%ld)\n",
               groups, before, reply / 1024, peak, peak - before,
               static_cast<double>(peak - before) * 1024.0 / static_cast<double>(reply), after,
               after - before);
        std::vector<int> readers;
        for (int i = 0; i < slow; i++) {
            int r = Connect(path);
            if (r < 0 || !AskStatus(r))
                break;
            // Kept open and unread, so that the daemon is left with what the socket does not take.
            // If a reader fails, the figures below go by the number that got this far.
            readers.push_back(r);
        }
        const long held = SettledKiB(daemon);
        for (int r : readers)
            close(r);
        const long released = SettledKiB(daemon);
        // The growth is shared out among the readers: 30720 KiB over 100 readers of a 6 MiB reply
        // gives 0.05 each. With no readers it prints 0 and does not divide.
        printf("%zu readers that ask for it and never read: resident %ld KiB (+%ld, %.2f times "
               "the reply each); %ld KiB once they have closed (+%ld)\n",
               readers.size(), held, held - before,
               readers.empty() ? 0.0
                               : static_cast<double>(held - before) * 1024.0 /
                                     static_cast<double>(reply) / static_cast<double>(readers.size()),
               released, released - before);
        status = 0;
    }
    if (fd >= 0)
        close(fd);
    kill(daemon, SIGTERM);
    // Waits until the daemon has ended, so that it no longer uses the directory removed next.
    waitpid(daemon, nullptr, 0);
    rmdir(dir);
    return status;
}
