// A process with corosync's IPC rights but without the daemons' key, as the
// daemons see one: it joins their process group, keeps every message it
// hears, and sends what no honest daemon sends, made with the daemons' own
// encoder: each forgery once as it is and once sealed with a key of its
// own. It prints one line once it is in the group and one per message sent;
// it leaves the group when done, or at SIGINT or SIGTERM with -s.
//
//   rogue_peer -g GROUP -n NODE -a ACTION [-c COUNT] [-i MS] [-w MS] [-s]
//
// ACTION: sync (a state of epoch 0x7fffffff), quorum-true, quorum-false,
// rejoin, or replay (every message heard so far, sent again as it was).
// COUNT times (default 1), MS apart (-i, default 1000), after waiting -w MS
// (default 0) in the group; -s stays in the group until a signal.
#include <corosync/cpg.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/vorcmd/seal.h"
#include "tools/vorcmd/wire.h"

namespace {

cpg_handle_t cpg = 0;
uint32_t myNodeid = 0, myPid = 0, node = 0;
RingId ring;
bool joined = false;
std::vector<Bytes> heard;
uint32_t serial = 0;

[[noreturn]] void Fail(const char *what, cs_error_t err)
{
    std::fprintf(stderr, "rogue_peer: %s: corosync error %d\n", what, int(err));
    std::exit(1);
}

[[noreturn]] void Usage()
{
    std::fprintf(stderr, "usage: rogue_peer -g GROUP -n NODE -a ACTION [-c COUNT] [-i MS] [-w MS] [-s]\n");
    std::exit(2);
}

unsigned long Number(const char *s, unsigned long max)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 10);
    if (errno || end == s || *end || v > max)
        Usage();
    return v;
}

int64_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Send(const Bytes &b, const char *what)
{
    iovec iov{const_cast<uint8_t *>(b.data()), b.size()};
    cs_error_t err;
    while ((err = cpg_mcast_joined(cpg, CPG_TYPE_AGREED, &iov, 1)) == CS_ERR_TRY_AGAIN)
        usleep(2000);
    if (err != CS_OK)
        Fail("cpg_mcast_joined", err);
    std::printf("sent %s (%zu bytes)\n", what, b.size());
}

// The forgery as it is, and sealed with a key that is not the cluster's.
void Forge(const Message &m, const char *what)
{
    static Sealer other(Bytes(kMinPeerKey, 0x3c), myPid, FirstSealSeq());
    Bytes b = Encode(m);
    Send(b, what);
    other.Seal(&b);
    Send(b, (std::string(what) + ", sealed with another key").c_str());
}

void Act(const std::string &action)
{
    Message m;
    m.node = node;
    if (action == "sync") {
        m.kind = MsgKind::kSync;
        m.transfer = {ring, node, myPid, ++serial};
        m.epoch = {0x7fffffff, myNodeid};
        m.hasState = true;
        m.last = true;
        m.quorate = true;
        Forge(m, "sync of epoch 0x7fffffff");
    } else if (action == "quorum-true" || action == "quorum-false") {
        m.kind = MsgKind::kQuorumChange;
        m.epoch = ring;
        m.quorate = action == "quorum-true";
        Forge(m, action.c_str());
    } else if (action == "rejoin") {
        m.kind = MsgKind::kRejoin;
        m.serial = ++serial;
        Forge(m, "rejoin");
    } else if (action == "replay") {
        const std::vector<Bytes> copy = heard;
        for (const Bytes &b : copy)
            Send(b, "replay");
    } else {
        Usage();
    }
}

void OnDeliver(cpg_handle_t, const cpg_name *, uint32_t nodeid, uint32_t pid, void *msg, size_t size)
{
    if (nodeid == myNodeid && pid == myPid)
        return;
    const auto *p = static_cast<const uint8_t *>(msg);
    if (heard.size() < 4096)
        heard.emplace_back(p, p + size);
}

void OnConfchg(cpg_handle_t, const cpg_name *, const cpg_address *, size_t, const cpg_address *, size_t,
               const cpg_address *in, size_t nIn)
{
    for (size_t i = 0; i < nIn; ++i)
        if (in[i].nodeid == myNodeid && in[i].pid == myPid) {
            joined = true;
            std::printf("joined nodeid=%u pid=%u\n", myNodeid, myPid);
        }
}

void OnTotem(cpg_handle_t, cpg_ring_id r, uint32_t, const uint32_t *)
{
    ring = {r.seq, r.nodeid};
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string group, action;
    unsigned long count = 1, intervalMs = 1000, waitMs = 0;
    bool stay = false, haveNode = false;
    for (int c; (c = getopt(argc, argv, "g:n:a:c:i:w:s")) != -1;) {
        switch (c) {
        case 'g': group = optarg; break;
        case 'n': node = uint32_t(Number(optarg, UINT32_MAX)); haveNode = true; break;
        case 'a': action = optarg; break;
        case 'c': count = Number(optarg, 100000); break;
        case 'i': intervalMs = Number(optarg, 3600000); break;
        case 'w': waitMs = Number(optarg, 3600000); break;
        case 's': stay = true; break;
        default: Usage();
        }
    }
    if (optind != argc || group.empty() || group.size() >= CPG_MAX_NAME_LENGTH || !haveNode || action.empty())
        Usage();

    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    const int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
    if (sfd < 0) {
        std::perror("rogue_peer: signalfd");
        return 1;
    }
    cpg_model_v1_data_t model{};
    model.model = CPG_MODEL_V1;
    model.cpg_deliver_fn = OnDeliver;
    model.cpg_confchg_fn = OnConfchg;
    model.cpg_totem_confchg_fn = OnTotem;
    model.flags = CPG_MODEL_V1_DELIVER_INITIAL_TOTEM_CONF;
    cs_error_t err = cpg_model_initialize(&cpg, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t *>(&model), nullptr);
    if (err != CS_OK)
        Fail("cpg_model_initialize", err);
    unsigned int nodeid = 0;
    if ((err = cpg_local_get(cpg, &nodeid)) != CS_OK)
        Fail("cpg_local_get", err);
    myNodeid = nodeid;
    myPid = uint32_t(getpid());
    cpg_name name{};
    name.length = uint32_t(group.size());
    std::memcpy(name.value, group.data(), group.size());
    while ((err = cpg_join(cpg, &name)) == CS_ERR_TRY_AGAIN)
        usleep(10000);
    if (err != CS_OK)
        Fail("cpg_join", err);
    int cpgFd = -1;
    if ((err = cpg_fd_get(cpg, &cpgFd)) != CS_OK)
        Fail("cpg_fd_get", err);

    int64_t next = -1;
    unsigned long done = 0;
    for (;;) {
        const int64_t now = NowMs();
        if (joined && next < 0)
            next = now + int64_t(waitMs);
        if (next >= 0 && now >= next && done < count) {
            Act(action);
            ++done;
            next = now + int64_t(intervalMs);
        }
        if (done == count && !stay)
            break;
        const int timeout = next < 0 || done == count ? -1 : int(std::max<int64_t>(next - now, 0));
        pollfd fds[2] = {{cpgFd, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            std::perror("rogue_peer: poll");
            return 1;
        }
        if (fds[1].revents)
            break;
        if (fds[0].revents && (err = cpg_dispatch(cpg, CS_DISPATCH_ALL)) != CS_OK && err != CS_ERR_TRY_AGAIN)
            Fail("cpg_dispatch", err);
    }
    cpg_leave(cpg, &name);
    cpg_finalize(cpg);
    return 0;
}
