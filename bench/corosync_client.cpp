// The cluster benchmark's own clients of corosync, each holding one
// connection to one service, so that what they see is corosync's own timing
// and nothing else: every line starts with CLOCK_MONOTONIC seconds, read as
// the callback begins.
//   corosync_client cpg GROUP   joins GROUP and prints each configuration
//                               change; a victim whose death is timed, and
//                               its observer
//   corosync_client quorum      follows votequorum: each node list (with its
//                               ring) and each quorum report
// Both run until SIGTERM or SIGINT.
#include <corosync/cpg.h>
#include <corosync/votequorum.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Monotonic seconds as a double, which no setting of the wall clock moves. Two lines' times can be
// subtracted, also between processes on one host.
double Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Leaves through exit(), which flushes stdout, so the lines printed before the failure still come
// out.
[[noreturn]] void Fail(const char *what, cs_error_t err)
{
    std::fprintf(stderr, "corosync_client: %s: corosync error %d\n", what, int(err));
    std::exit(1);
}

const char *ReasonName(uint32_t r)
{
    switch (r) {
    case CPG_REASON_JOIN: return "join";
    case CPG_REASON_LEAVE: return "leave";
    case CPG_REASON_NODEDOWN: return "nodedown";
    case CPG_REASON_NODEUP: return "nodeup";
    case CPG_REASON_PROCDOWN: return "procdown";
    default: return "undefined";
    }
}

// node:pid:reason,... or "-"
std::string Addresses(const cpg_address *a, size_t n)
{
    // Joins by node 1, pid 100 and node 2, pid 200 give "1:100:join,2:200:join". An empty list
    // becomes "-", so that the field never vanishes from its line.
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += ',';
        s += std::to_string(a[i].nodeid) + ':' + std::to_string(a[i].pid) + ':' + ReasonName(a[i].reason);
    }
    return s.empty() ? "-" : s;
}

// Runs inside cpg_dispatch. The clock is read before the strings are built, so formatting adds
// nothing to the time. Of the member list only the length is printed.
void OnConfchg(cpg_handle_t, const cpg_name *, const cpg_address *, size_t nMembers,
               const cpg_address *left, size_t nLeft, const cpg_address *joined, size_t nJoined)
{
    const double t = Now();
    std::printf("%.6f confchg count=%zu joined=%s left=%s\n", t, nMembers,
                Addresses(joined, nJoined).c_str(), Addresses(left, nLeft).c_str());
}

// Carries the ring from OnNodelist to OnQuorum, whose own arguments have none. Both run from
// votequorum_dispatch on the one thread, so it needs no lock. Until a node list has come it is all
// zero.
votequorum_ring_id_t lastRing{};

// Prints both parts of the ring in hex: nodeid 1 and seq 26 give "ring=1.1a". OnQuorum uses the
// same form, so the two lines can be matched as text.
void OnNodelist(votequorum_handle_t, uint64_t, votequorum_ring_id_t ring, uint32_t n, uint32_t[])
{
    const double t = Now();
    lastRing = ring;
    std::printf("%.6f nodelist ring=%x.%" PRIx64 " count=%u\n", t, ring.nodeid, ring.seq, n);
}

// The report names the ring of the node list before it, as the daemon takes it.
void OnQuorum(votequorum_handle_t, uint64_t, uint32_t quorate, uint32_t n, votequorum_node_t nodes[])
{
    const double t = Now();
    // n counts the nodes listed, whatever their state, so those in the member state are counted
    // here: three listed with one dead give count=2.
    uint32_t members = 0;
    for (uint32_t i = 0; i < n; i++)
        members += nodes[i].state == VOTEQUORUM_NODESTATE_MEMBER;
    std::printf("%.6f quorum ring=%x.%" PRIx64 " quorate=%u count=%u\n", t, lastRing.nodeid,
                lastRing.seq, quorate, members);
}

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: corosync_client cpg GROUP | quorum\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    // Written to a pipe or a file, stdout would be held back in blocks; line buffering hands over
    // each line at once. It must come before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        Usage();
    const std::string mode = argv[1];
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    // Blocked, the two signals stay pending and make sfd readable. Otherwise their default action
    // would end the process before the loop could leave in order.
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    const int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
    if (sfd < 0) {
        std::perror("corosync_client: signalfd");
        return 1;
    }

    cs_error_t err = CS_OK;
    int fd = -1;
    // The handle of the service not chosen stays 0; the loop and the clean-up tell the two modes
    // apart by it.
    cpg_handle_t cpg = 0;
    votequorum_handle_t vq = 0;
    if (mode == "cpg" && argc == 3) {
        const size_t len = std::strlen(argv[2]);
        // This bound keeps the copy into name.value below within the array. The name needs no
        // terminator, as its length goes with it.
        if (len == 0 || len > CPG_MAX_NAME_LENGTH)
            Usage();
        cpg_callbacks_t callbacks{};
        callbacks.cpg_confchg_fn = OnConfchg;
        if ((err = cpg_initialize(&cpg, &callbacks)) != CS_OK)
            Fail("cpg_initialize", err);
        cpg_name name{};
        name.length = uint32_t(len);
        std::memcpy(name.value, argv[2], len);
        // Corosync may be busy for a moment, so "try again" is no failure here: the join is
        // repeated every 10 ms.
        while ((err = cpg_join(cpg, &name)) == CS_ERR_TRY_AGAIN)
            usleep(10'000);
        if (err != CS_OK)
            Fail("cpg_join", err);
        if ((err = cpg_fd_get(cpg, &fd)) != CS_OK)
            Fail("cpg_fd_get", err);
        unsigned int nodeid = 0;
        if ((err = cpg_local_get(cpg, &nodeid)) != CS_OK)
            Fail("cpg_local_get", err);
        // Names this process as the confchg lines do, by node and pid. It comes before them, as
        // callbacks run only from the dispatch below.
        std::printf("%.6f local nodeid=%u pid=%d\n", Now(), nodeid, int(getpid()));
    } else if (mode == "quorum" && argc == 2) {
        votequorum_callbacks_t callbacks{};
        callbacks.votequorum_nodelist_notify_fn = OnNodelist;
        callbacks.votequorum_quorum_notify_fn = OnQuorum;
        if ((err = votequorum_initialize(&vq, &callbacks)) != CS_OK)
            Fail("votequorum_initialize", err);
        // CURRENT asks for the present state at once, CHANGES for each later one.
        if ((err = votequorum_trackstart(vq, 0, CS_TRACK_CURRENT | CS_TRACK_CHANGES)) != CS_OK)
            Fail("votequorum_trackstart", err);
        if ((err = votequorum_fd_get(vq, &fd)) != CS_OK)
            Fail("votequorum_fd_get", err);
    } else {
        Usage();
    }

    for (;;) {
        // Built anew each round with revents at 0, so a poll cut short by EINTR falls through both
        // tests below and is repeated.
        pollfd fds[2] = {{fd, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            std::perror("corosync_client: poll");
            return 1;
        }
        // Looked at first: a stop wins over callbacks still waiting.
        if (fds[1].revents)
            break;
        if (!fds[0].revents)
            continue;
        // Runs the callbacks now pending and returns. A hang-up on the descriptor leads here too,
        // and the error it gives ends the process through Fail.
        err = cpg != 0 ? cpg_dispatch(cpg, CS_DISPATCH_ALL) : votequorum_dispatch(vq, CS_DISPATCH_ALL);
        if (err != CS_OK && err != CS_ERR_TRY_AGAIN)
            Fail("dispatch", err);
    }
    if (cpg != 0)
        cpg_finalize(cpg);
    if (vq != 0)
        votequorum_finalize(vq);
    return 0;
}
