// The client's handling of the daemon's replies: every CM* operation that
// talks to the daemon, in a sequence the input chooses, against a stand-in
// daemon on a thread that answers each request with a reply made of the
// input's bytes (and a plain success when the input has none left). Checked
// after every operation: a failure fills the error record; after every
// input: the context's deletion ends every membership and leaves no pipe
// file behind. Without a scripted reply the stand-in answers as a working
// daemon would.
//
// A step is an operation byte, then the replies for it: a count, and for
// each reply a flags byte, a status, a length and the payload bytes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osd/cm/cmdll.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Input {
    const uint8_t *p;
    size_t left;
    uint8_t Byte() { return left ? (left--, *p++) : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    uint32_t Long() { return Word() | static_cast<uint32_t>(Word()) << 16; }
};

// One scripted reply.
struct Reply {
    enum : uint8_t {
        kHangUp = 1,       // close the connection instead of answering
        kOtherType = 2,    // a copy with the type of another request's reply comes first
        kOtherSeq = 4,     // a copy with another request's sequence number comes first
        kStrayFirst = 8,   // a header-only message for an earlier request comes first
        kOwnSize = 16,     // the header's size field from the input, not the length sent
        kNormal = 32,      // the payload a daemon would send, the input's bytes over its start
    };
    uint8_t flags = 0;
    int32_t status = 0;
    uint16_t sizeField = 0;
    uint32_t event = CMGROUPEVENT_RECONFIG;  // never NULL: a join would wait for minutes
    CMGROUPMAP map{};
    Bytes payload;   // from offset 20
};

template <typename T>
Bytes AsBytes(const T &t)
{
    return Bytes(reinterpret_cast<const uint8_t *>(&t), reinterpret_cast<const uint8_t *>(&t + 1));
}

// What a working daemon answers, so that the input's changes start from
// there: the payload and trailer for the request `req`.
Bytes NormalPayload(const Bytes &req)
{
    CMMSG h;
    memcpy(&h, req.data(), sizeof h);
    Bytes out;
    switch (h.type) {
    case CMMSGTYPE_IDINFO:
        out = AsBytes(CMIDINFO{CM_PROTOCOL_MAJOR, CM_PROTOCOL_MINOR, "fuzz"});
        break;
    case CMMSGTYPE_NODEINFO:
        out = AsBytes(NODEINFO{0, 4, 64, 31, "fuzz"});
        break;
    case CMMSGTYPE_NODENAMES: {
        CMNODENAMES names{};
        for (int i = 0; i < 4; i++)
            snprintf(reinterpret_cast<char *>(names.nameList[i]), CM_NODENAME_SLOT_SIZE, "node%d", i);
        out = AsBytes(names);
        break;
    }
    case CMMSGTYPE_GROUPINFO:
    case CMMSGTYPE_GROUPJOIN:
    case CMMSGTYPE_GROUPREGISTER:
    case CMMSGTYPE_MEMBERPRIVATE:
    case CMMSGTYPE_MEMBERPUBLIC:
        // The request's fixed record back (a join's member number and name), data size 0.
        out.assign(req.begin() + CMMSG_HEADER_SIZE,
                   req.begin() + std::min(req.size(), CMMSG_HEADER_SIZE + sizeof(GROUPJOIN)));
        if (h.type == CMMSGTYPE_MEMBERPRIVATE || h.type == CMMSGTYPE_MEMBERPUBLIC)
            out.resize(sizeof(GROUPMEMBERINFO));
        if (h.type == CMMSGTYPE_GROUPJOIN || h.type == CMMSGTYPE_GROUPREGISTER)
            out[offsetof(GROUPJOIN, memberCtx)] = 0x5a;  // a token
        break;
    default:
        break;
    }
    out.resize(out.size() + CMMSG_TRAILER_SIZE);
    return out;
}

std::string RunDirectory;
std::mutex Lock;
std::deque<Reply> Script;

[[noreturn]] void Fail(const char *what)
{
    dprintf(2, "fuzz_reply: %s\n", what);
    abort();
}

bool SendAll(int fd, const Bytes &b)
{
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A join's pipe gets its event before the reply, as the daemon sends it;
// the daemon unlinks the pipe once open.
void WriteEvent(const Bytes &req, const Reply &r)
{
    GROUPJOIN join;
    if (req.size() < CMMSG_HEADER_SIZE + sizeof join + 2)
        return;
    memcpy(&join, req.data() + CMMSG_HEADER_SIZE, sizeof join);
    size_t L = join.eventPortNameSize;
    if (L < 2 || req.size() < CMMSG_HEADER_SIZE + sizeof join + L)
        return;
    std::string path(reinterpret_cast<const char *>(req.data()) + CMMSG_HEADER_SIZE + sizeof join, L - 1);
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    unlink(path.c_str());
    if (fd < 0)
        return;
    GROUPEVENT ev{};
    ev.event = r.event;
    ev.memberMap = r.map;
    ev.ValidTime.tv_usec = -1;
    // A client that has given the pipe up already gets nothing (EPIPE).
    if (write(fd, &ev, sizeof ev) != sizeof ev && errno != EPIPE)
        Fail("event not written");
    close(fd);
}

Bytes Answer(const CMMSG &req, const Reply &r)
{
    CMMSG h{};
    h.type = static_cast<USHORT>(req.type + CMMSGTYPE_REPLYBASE);
    h.seqNo = req.seqNo;
    h.procId = req.procId;
    h.threadId = req.threadId;
    h.status = r.status;
    Bytes msg(CMMSG_HEADER_SIZE);
    msg.insert(msg.end(), r.payload.begin(), r.payload.end());
    if (msg.size() < CMMSG_MIN_LENGTH)
        msg.resize(CMMSG_MIN_LENGTH);
    h.size = r.flags & Reply::kOwnSize ? r.sizeField : static_cast<USHORT>(msg.size());
    memcpy(msg.data(), &h, sizeof h);
    Bytes out;
    auto before = [&](Bytes m, auto change) {
        CMMSG c;
        memcpy(&c, m.data(), sizeof c);
        change(c);
        memcpy(m.data(), &c, sizeof c);
        out.insert(out.end(), m.begin(), m.end());
    };
    if (r.flags & Reply::kStrayFirst)
        before(Bytes(msg.begin(), msg.begin() + CMMSG_MIN_LENGTH), [](CMMSG &c) {
            c.seqNo--;
            c.size = CMMSG_MIN_LENGTH;
        });
    if (r.flags & Reply::kOtherType)
        before(msg, [](CMMSG &c) { c.type++; });
    if (r.flags & Reply::kOtherSeq)
        before(msg, [](CMMSG &c) { c.seqNo++; });
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
}

// The stand-in daemon: one connection at a time, each request answered by
// the next scripted reply. A client that waits on it for more than a moment
// during an operation (for the rest of a reply whose size field promised
// more) sees it hang up.
std::atomic<bool> InOperation{false};

void Serve(int listener)
{
    int conn = -1;
    Bytes buf(65536);
    for (;;) {
        if (conn < 0) {
            conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
        }
        pollfd p{conn, POLLIN, 0};
        if (poll(&p, 1, 5) == 0) {
            if (InOperation.load()) {
                close(conn);
                conn = -1;
            }
            continue;
        }
        ssize_t n = recv(conn, buf.data(), buf.size(), 0);
        if (n < static_cast<ssize_t>(CMMSG_MIN_LENGTH)) {
            close(conn);
            conn = -1;
            continue;
        }
        Bytes req(buf.begin(), buf.begin() + n);
        CMMSG h;
        memcpy(&h, req.data(), sizeof h);
        Reply r;
        r.flags = Reply::kNormal;  // when the script has run out
        {
            std::lock_guard<std::mutex> hold(Lock);
            if (!Script.empty()) {
                r = std::move(Script.front());
                Script.pop_front();
            }
        }
        if (r.flags & Reply::kNormal) {
            Bytes normal = NormalPayload(req);
            std::copy(r.payload.begin(), r.payload.begin() + std::min(r.payload.size(), normal.size()),
                      normal.begin());
            r.payload = std::move(normal);
        }
        if (h.type == CMMSGTYPE_GROUPJOIN)
            WriteEvent(req, r);
        if ((r.flags & Reply::kHangUp) || !SendAll(conn, Answer(h, r))) {
            close(conn);
            conn = -1;
        }
    }
}

void Queue(Input &in)
{
    std::lock_guard<std::mutex> hold(Lock);
    Script.clear();
    for (int count = in.Byte() % 4; count > 0; count--) {
        Reply r;
        r.flags = in.Byte();
        uint8_t pick = in.Byte();
        // Statuses that mean something, or any.
        static const int32_t kStatuses[] = {0, 1, 4, -1, CMREPLY_MEMBERNOTFOUND, CMREPLY_MEMBERINUSE};
        r.status = pick < 6 * 40 ? kStatuses[pick % 6] : static_cast<int32_t>(in.Long());
        r.sizeField = in.Word();
        if (uint8_t event = in.Byte(); event & 1)
            r.event = event >> 1 ? event >> 1 : CMGROUPEVENT_RECONFIG;
        r.map.MemberBits[0] = in.Byte();
        size_t length = std::min<size_t>(in.Word() % 8400, in.left);
        r.payload.assign(in.p, in.p + length);
        in.p += length;
        in.left -= length;
        Script.push_back(std::move(r));
    }
}

void DropScript()
{
    std::lock_guard<std::mutex> hold(Lock);
    Script.clear();
}

std::vector<std::string> PipeFiles()
{
    std::vector<std::string> out;
    if (DIR *d = opendir(RunDirectory.c_str())) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, CM_GROUP_EVENT_NAME, strlen(CM_GROUP_EVENT_NAME)) == 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

bool Live(const IMPLGRPHANDLE &h) { return h.ctx != nullptr; }

UCHAR *Name(const char *s) { return reinterpret_cast<UCHAR *>(const_cast<char *>(s)); }

void CheckRecord(CMSTATUS ok, const VORERR &err)
{
    if (!ok && err.Operation[0] == '\0')
        Fail("an operation failed without filling the error record");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/vorcm-fuzz-reply-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        Fail("mkdtemp");
    RunDirectory = dir;
    CMRunDirectory = strdup(dir);
    signal(SIGPIPE, SIG_IGN);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (CmSocketPath(addr.sun_path, sizeof addr.sun_path, CMRunDirectory) < 0)
        Fail("run directory too long");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 8) != 0)
        Fail("cannot listen");
    static std::string socketPath = addr.sun_path;
    atexit([] {
        unlink(socketPath.c_str());
        for (const std::string &f : PipeFiles())
            unlink((RunDirectory + "/" + f).c_str());
        rmdir(RunDirectory.c_str());
    });
    std::thread(Serve, listener).detach();
    // The library starts once, on the normal replies to its handshake; the
    // handshake itself is one of the steps.
    if (!InitCMLibrary())
        Fail("the library does not start");
    // Diagnostic lines are formatted and dropped; libFuzzer and the
    // sanitizers keep their own way to descriptor 2.
    stderr = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    IMPLCONTEXT ctx;
    VORERR err{};
    DropScript();
    if (!CMInitContext(&err, &ctx, nullptr, nullptr, nullptr, 0))
        Fail("no context");
    IMPLGRPHANDLE primary[2] = {}, secondary[2] = {};
    for (int steps = 0; in.left > 0 && steps < 32; steps++) {
        uint8_t op = in.Byte();
        IMPLGRPHANDLE &p = primary[(op >> 4) & 1], &s = secondary[(op >> 4) & 1];
        uint8_t arg = in.Byte();
        Queue(in);
        memset(&err, 0, sizeof err);
        CMSTATUS ok = 1;
        InOperation = true;
        switch (op % 11) {
        case 0: {
            CMNODENUM num;
            ok = CMGetNodeNum(&err, &ctx, &num, nullptr, 0);
            break;
        }
        case 1: {
            // The buffer exactly as large as the call says.
            ULONG bufSize = arg, got = 0;
            std::unique_ptr<UCHAR[]> name(new UCHAR[bufSize]);
            ok = CMGetNodeName(&err, &ctx, arg % 8, name.get(), bufSize, &got, nullptr, 0);
            break;
        }
        case 2: {
            ULONG elements = arg % 80, active = 0;
            std::unique_ptr<ULONG[]> map(new ULONG[elements]);
            ok = CMGetNodeList(&err, &ctx, map.get(), elements, &active, nullptr, 0);
            break;
        }
        case 3: {
            CMGROUPMAP map;
            ok = CMGroupGetList(&err, &ctx, Name(arg & 1 ? "alpha" : "beta"), &map, nullptr, 0);
            break;
        }
        case 4:
            if (!Live(p)) {
                CMMEMBERNUM member = arg % 70;
                std::vector<uint8_t> priv(arg % 5 * 3, 'p'), pub(arg % 7, 'q');
                ok = CMGroupJoin(&err, &ctx, Name("alpha"), &member, priv.data(),
                                 static_cast<ULONG>(priv.size()), pub.data(),
                                 static_cast<ULONG>(pub.size()), &p, nullptr, 0);
                // A granted join whose first event is neither a reconfiguration nor
                // nothing fails with the record as the status call left it: empty
                // unless that call failed.
                if (!ok && Live(p))
                    ok = 1;
            }
            break;
        case 5:
            if (Live(p)) {
                CMGROUPMAP map;
                if (CMGroupGetStatus(&err, &p, &map, 0, nullptr, 0) == CMGROUPEVENT_EINVAL)
                    ok = 0;
            }
            break;
        case 6:
            if (!Live(s))
                ok = CMGroupRegister(&err, &ctx, Name("beta"), arg % 70, &s, nullptr, 0);
            break;
        case 7:
            if (Live(p))
                ok = CMGroupExit(&err, &p, nullptr, 0);
            break;
        case 8:
            if (Live(s))
                ok = CMGroupDeregister(&err, &s, nullptr, 0);
            break;
        case 9: {
            ULONG bufSize = arg * 33u, got = 0;
            std::unique_ptr<uint8_t[]> info(new uint8_t[bufSize]);
            if (Live(p))
                ok = CMGetMemberPrivateInfo(&err, &p, arg % 70, info.get(), bufSize, &got, nullptr, 0);
            else
                ok = CMGetMemberPublicInfo(&err, &ctx, Name("alpha"), arg % 70, info.get(), bufSize,
                                           &got, nullptr, 0);
            break;
        }
        case 10: {
            // The handshake, as the library's start makes it.
            FastLock(&CMDllInfo.mutex);
            CheckCMIDInfo(&CMDllInfo) && GetCMNodeInfo(&CMDllInfo);
            FastUnlock(&CMDllInfo.mutex);
            break;
        }
        }
        InOperation = false;
        CheckRecord(ok, err);
    }
    // Deletion ends what is left, over a new connection: the old one may be
    // out of step (bytes left from a reply longer than its buffer). The
    // library opens a new one for the next request once this one is closed.
    DropScript();
    FastLock(&CMDllInfo.mutex);
    CloseCommPort(CMDllInfo.cmRequestPort);
    CMDllInfo.cmRequestPort = nullptr;
    FastUnlock(&CMDllInfo.mutex);
    if (!CMDeleteContext(&err, &ctx, nullptr, 0)) {
        dprintf(2, "%s [%s]: %s\n", err.Operation, err.Location, err.OtherInfo);
        Fail("the context's deletion failed on plain replies");
    }
    for (const IMPLGRPHANDLE *h : {&primary[0], &primary[1], &secondary[0], &secondary[1]})
        if (Live(*h))
            Fail("a membership outlives its context");
    if (!PipeFiles().empty())
        Fail("a pipe file outlives its membership");
    return 0;
}
