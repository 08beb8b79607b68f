// The daemon's request handling: a run of requests from a few senders
// against the real state, with real FIFOs in a private run directory. The
// state's invariants are checked after every step, every reply's header
// after every request, and each input starts from and returns to an empty
// cluster.
//
// An input is a sequence of steps; the first byte of a step picks its kind
// and its sender:
//   raw      a message of the input's bytes, as a client could send it; a
//            bit asks to put a held membership's number and token in it
//   join     a join or registration built well-formed, naming a pipe the
//            sender made, with the input's group, member number and data
//   exit     an exit or deregistration of a held membership, by its holder
//            or by another sender
//   end      the sender's process ends, as the server sees it
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "osd/cmsrvr/cmmsg.h"
#include "tools/vorcmd/cluster.h"
#include "tools/vorcmd/log.h"

namespace {

constexpr int kSenders = 3;
constexpr int kPipesPerSender = 2;
constexpr pid_t kFirstPid = 4000;

struct Input {
    const uint8_t *p;
    size_t left;
    uint8_t Byte() { return left ? (left--, *p++) : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    size_t Take(uint8_t *out, size_t n)
    {
        n = std::min(n, left);
        memcpy(out, p, n);
        p += n;
        left -= n;
        return n;
    }
};

std::string RunDirectory;
Cluster *Daemon;
std::shared_ptr<Process> Senders[kSenders];

[[noreturn]] void Fail(const std::string &what)
{
    dprintf(2, "fuzz_request: %s\n", what.c_str());  // stderr is muted
    abort();
}

std::string PipePath(int sender, int pipe)
{
    return RunDirectory + "/" CM_GROUP_EVENT_NAME + std::to_string(kFirstPid + sender) + "_" +
           std::to_string(pipe + 1) + "_" + std::to_string(7 * pipe + 10) + "ab";
}

// The daemon unlinks a pipe once it has opened it; the client makes a new one per join.
void MakePipe(const std::string &path)
{
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        Fail("mkfifo " + path + ": " + strerror(errno));
}

Requester From(int sender)
{
    return Requester{Senders[sender], getuid(), 1};
}

void CheckAfter(const char *after)
{
    std::string fault = CheckInvariants(*Daemon);
    if (!fault.empty())
        Fail(std::string("after ") + after + ": " + fault);
}

void Handle(int sender, const Bytes &msg)
{
    Bytes reply;
    if (!HandleRequest(*Daemon, From(sender), msg.data(), msg.size(), &reply))
        Fail("one node left a request waiting");
    Daemon->replies.clear();
    Daemon->adminReplies.clear();
    if (reply.size() < CMMSG_MIN_LENGTH)
        Fail("a reply shorter than a header");
    CMMSG req, got;
    memcpy(&req, msg.data(), sizeof req);
    memcpy(&got, reply.data(), sizeof got);
    if (got.size != reply.size() || got.type != static_cast<USHORT>(req.type + CMMSGTYPE_REPLYBASE) ||
        got.seqNo != req.seqNo || got.procId != req.procId || got.threadId != req.threadId)
        Fail("a reply whose header does not answer its request");
    CheckAfter("a request");
}

Bytes Header(uint16_t type, size_t size, Input &in)
{
    Bytes msg(size, 0);
    CMMSG h{};
    h.type = type;
    h.size = static_cast<USHORT>(size);
    h.seqNo = in.Byte();
    h.procId = in.Byte();
    h.status = static_cast<int8_t>(in.Byte());
    memcpy(msg.data(), &h, sizeof h);
    return msg;
}

// The k-th membership in the token map, if there is one.
const std::pair<const uint32_t, Membership> *Held(uint8_t k)
{
    if (Daemon->state.tokens.empty())
        return nullptr;
    auto it = Daemon->state.tokens.begin();
    std::advance(it, k % Daemon->state.tokens.size());
    return &*it;
}

void PutHeld(Bytes &msg, uint8_t k)
{
    const auto *held = Held(k);
    if (held == nullptr || msg.size() < CMMSG_HEADER_SIZE + 12)
        return;
    CMMSG h;
    memcpy(&h, msg.data(), sizeof h);
    // Where the number and the token stand in the request types that carry them.
    const bool memberInfo = h.type == CMMSGTYPE_MEMBERPRIVATE || h.type == CMMSGTYPE_MEMBERPUBLIC;
    ULONG fields[2] = {held->second.number, held->first};
    memcpy(msg.data() + CMMSG_HEADER_SIZE + (memberInfo ? 0 : 4), fields, sizeof fields);
    if (memberInfo && msg.size() >= CMMSG_MEMBERINFO_REQUEST_SIZE) {
        // The membership's group, and itself as the member asked for.
        const std::string &group = held->second.group;
        char *name = reinterpret_cast<char *>(msg.data() + CMMSG_HEADER_SIZE) +
                     offsetof(GROUPMEMBERINFO, groupName);
        memset(name, 0, sizeof GROUPMEMBERINFO::groupName);
        memcpy(name, group.data(), std::min(group.size(), sizeof GROUPMEMBERINFO::groupName - 1));
        h.status = static_cast<LONG>(held->second.number);
        memcpy(msg.data(), &h, sizeof h);
    }
}

void Raw(int sender, uint8_t flags, Input &in)
{
    size_t size = std::max<size_t>(CMMSG_MIN_LENGTH, in.Word() % 9000);
    // Or a type with its own length, so that the fuzzer need not find it.
    uint16_t type = 0;
    if (flags & 0x20) {
        type = in.Byte() % 12;
        if (size_t fixed = RequestLength(type, size))
            size = fixed;
    }
    Bytes msg(size, 0);
    in.Take(msg.data(), size);
    if (flags & 0x20)
        memcpy(msg.data() + offsetof(CMMSG, type), &type, sizeof type);
    if (flags & 0x10)
        PutHeld(msg, in.Byte());
    Handle(sender, msg);
}

void Join(int sender, uint8_t flags, Input &in)
{
    static const char *const kGroups[] = {"alpha", "beta", "a-much-longer-group-name"};
    const bool primary = !(flags & 0x10);
    uint8_t pick = in.Byte();
    std::string group = kGroups[pick % 3];
    if (pick & 0x80) {  // a name of the input's bytes, up to the field's end
        char name[128] = {};
        in.Take(reinterpret_cast<uint8_t *>(name), in.Byte() % 129);
        group.assign(name, strnlen(name, sizeof name));
    }
    GROUPJOIN join{};
    join.memberNo = in.Byte() % 70;
    memcpy(join.groupName, group.data(), std::min(group.size(), sizeof join.groupName));
    if (!primary) {
        Bytes msg = Header(CMMSGTYPE_GROUPREGISTER, CMMSG_GROUPREGISTER_SIZE, in);
        memcpy(msg.data() + CMMSG_HEADER_SIZE, &join, sizeof join);
        Handle(sender, msg);
        return;
    }
    // Another sender's pipe, or the sender's own one (made or missing).
    uint8_t pipeChoice = in.Byte();
    int owner = pipeChoice & 0x80 ? (sender + 1) % kSenders : sender;
    std::string path = PipePath(owner, pipeChoice % kPipesPerSender);
    if (!(pipeChoice & 0x40))
        MakePipe(path);
    const size_t L = path.size() + 1, P = in.Byte() * 4u, Q = in.Byte() * 4u;
    join.eventPortNameSize = static_cast<UCHAR>(L);
    join.privateDataSize = static_cast<ULONG>(P);
    join.publicDataSize = static_cast<ULONG>(Q);
    Bytes msg = Header(CMMSGTYPE_GROUPJOIN, CMMSG_GROUPJOIN_REQUEST_SIZE(L + P + Q), in);
    uint8_t *data = msg.data() + CMMSG_HEADER_SIZE;
    memcpy(data, &join, sizeof join);
    memcpy(data + sizeof join, path.c_str(), L);
    in.Take(data + sizeof join + L, P + Q);
    Handle(sender, msg);
}

void Exit(int sender, uint8_t flags, Input &in)
{
    const auto *held = Held(in.Byte());
    if (held == nullptr)
        return;
    const bool primary = held->second.primary;
    Bytes msg = Header(primary == !(flags & 0x10) ? CMMSGTYPE_GROUPEXIT : CMMSGTYPE_GROUPDEREGISTER,
                       CMMSG_GROUPEXIT_SIZE, in);
    GROUPEXIT out{0, held->second.number, held->first};
    memcpy(msg.data() + CMMSG_HEADER_SIZE, &out, sizeof out);
    const StateGroup &group = Daemon->state.groups.at(held->second.group);
    const auto &members = primary ? group.primaries : group.secondaries;
    // By the holder unless the input asks for the sender it chose.
    int by = sender;
    if (flags & 0x20)
        for (int s = 0; s < kSenders; s++)
            if (members.at(held->second.number).holder.serial == Senders[s]->serial)
                by = s;
    Handle(by, msg);
}

// As the server does when a client process ends; its pid may come back as a new process.
void End(int sender)
{
    Senders[sender]->ended = true;
    EndProcessMemberships(*Daemon, Senders[sender].get());
    CheckAfter("a process end");
    Senders[sender] = std::make_shared<Process>(kFirstPid + sender, geteuid(), -1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/vorcm-fuzz-request-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        Fail("mkdtemp");
    RunDirectory = dir;
    atexit([] {
        for (int s = 0; s < kSenders; s++)
            for (int p = 0; p < kPipesPerSender; p++)
                unlink(PipePath(s, p).c_str());
        rmdir(RunDirectory.c_str());
    });
    Daemon = new Cluster;
    Daemon->config.clusterName = "fuzz";
    Daemon->config.nodeNames = {"one", "two"};
    Daemon->runDirectory = RunDirectory;
    StartLocal(*Daemon);
    for (int s = 0; s < kSenders; s++)
        Senders[s] = std::make_shared<Process>(kFirstPid + s, geteuid(), -1);
    // Every log line is formatted, but goes nowhere: libFuzzer keeps its own
    // handle on the old stream, and the sanitizers write to descriptor 2.
    LogOpen(false, true);
    stderr = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    for (int steps = 0; in.left > 0 && steps < 64; steps++) {
        uint8_t op = in.Byte();
        int sender = (op >> 2) % kSenders;
        switch (op & 3) {
        case 0:
            Raw(sender, op, in);
            break;
        case 1:
            Join(sender, op, in);
            break;
        case 2:
            Exit(sender, op, in);
            break;
        case 3:
            End(sender);
            break;
        }
    }
    for (int s = 0; s < kSenders; s++)
        End(s);
    if (!Daemon->state.groups.empty() || !Daemon->state.tokens.empty())
        Fail("memberships outlive the ends of all their processes");
    return 0;
}
