/*
 * Plays the daemon's side of the CM protocol inside a test process. One thread polls a listening
 * socket and its clients, reads a request whole, updates the tables of pipes and members, then
 * replies. The reply follows the answer configured for the request's type, else the next scripted
 * one, else the tables in config_. Tests call in from their own threads to script answers, wait
 * for counts to rise and write events into the pipes that joins named. mutex_ guards this shared
 * state, changed_ announces its changes, and a byte in the wake pipe makes the thread look at
 * stop_ and disconnect_.
 */
#include "tests/support/testdaemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

namespace vt {

Bytes Message(uint16_t type, uint16_t seqNo, uint32_t procId, uint32_t threadId, int32_t status,
              const Bytes &payload, int length)
{
    // A negative length means the true one, computed from the payload; a test passes its own to
    // build a message that is cut short or padded with zeros.
    if (length < 0)
        length = static_cast<int>(CMMSG_LENGTH(payload.size()));
    // The buffer holds at least a header so that the copy below has room. With a length of 5 it
    // starts at header size, takes no payload and is cut to 5 bytes at the end.
    Bytes m(std::max<size_t>(static_cast<size_t>(length), CMMSG_HEADER_SIZE));
    CMMSG h{};
    h.type = type;
    h.size = static_cast<USHORT>(length);
    h.seqNo = seqNo;
    h.procId = procId;
    h.threadId = threadId;
    h.status = status;
    std::memcpy(m.data(), &h, CMMSG_HEADER_SIZE);
    std::copy_n(payload.begin(), std::min(payload.size(), m.size() - CMMSG_HEADER_SIZE),
                m.begin() + CMMSG_HEADER_SIZE);
    m.resize(static_cast<size_t>(length));
    return m;
}

Bytes Declaring(Bytes m, uint16_t size)
{
    // Changes the size field alone, not the number of bytes, so the message can claim more or less
    // than it carries. m must reach past that field.
    std::memcpy(m.data() + offsetof(CMMSG, size), &size, sizeof size);
    return m;
}

Bytes NodeNamesPayload(const std::vector<std::string> &names)
{
    CMNODENAMES table{};
    // Names beyond the last slot are dropped and long ones are cut. A name that fills its slot has
    // no terminating zero; shorter ones are padded with zeros.
    for (size_t i = 0; i < names.size() && i < CM_NODENAME_SLOTS; i++)
        std::memcpy(table.nameList[i], names[i].data(),
                    std::min<size_t>(names[i].size(), CM_NODENAME_SLOT_SIZE));
    return AsBytes(table);
}

CMGROUPMAP Map(std::initializer_list<unsigned> members)
{
    CMGROUPMAP m{};
    for (unsigned n : members)
        SetMember(m, n, true);
    return m;
}

void SetMember(CMGROUPMAP &map, unsigned member, bool in)
{
    // Member 10 is bit 2 (mask 0x04) of byte 1. The byte index wraps at 8, so member 64 falls on
    // the same bit as member 0.
    UCHAR bit = static_cast<UCHAR>(1u << (member % 8));
    UCHAR &byte = map.MemberBits[member / 8 % 8];
    byte = in ? byte | bit : byte & static_cast<UCHAR>(~bit);
}

GROUPEVENT Event(uint32_t event, CMGROUPMAP map, int32_t sec, int32_t usec)
{
    GROUPEVENT e{};
    e.event = event;
    e.memberMap = map;
    e.ValidTime.tv_sec = sec;
    e.ValidTime.tv_usec = usec;
    return e;
}

CMMSG Received::header() const
{
    // A message shorter than the header leaves the missing fields zero, so an empty Received reads
    // as type 0.
    CMMSG h{};
    std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
    return h;
}

namespace {

bool ReadFully(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed the connection. Either way a message that stopped halfway
        // counts as a failure, and the bytes already read are given up.
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void SendAll(int fd, const Bytes &b)
{
    size_t done = 0;
    while (done < b.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the test process.
        ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A failed send is not reported here; Serve finds a broken connection when it next reads
        // from it.
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

TestDaemon::TestDaemon(const std::string &runDir, DaemonConfig config)
    : socketPath_(runDir + "/" CM_SOCKET_NAME), config_(config)
{
    listen_ = OpenListenPort(socketPath_.data());
    if (listen_ == nullptr)
        ADD_FAILURE() << "test daemon cannot listen on " << socketPath_ << ": "
                      << strerror(errno);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        ADD_FAILURE() << "pipe: " << strerror(errno);
    // The thread starts last because Serve uses listen_ and wake_ at once. The socket is already
    // listening by then, so a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { Serve(); });
}

TestDaemon::~TestDaemon()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    // poll has no timeout, so without this byte an idle server thread would not see stop_ and the
    // join would hang.
    char wake = 0;
    (void)!write(wake_[1], &wake, 1);
    thread_.join();
    // After the join no server thread is left to use the clients and pipes, so they are closed
    // without the lock.
    for (Client &c : clients_)
        CloseCommPort(c.port);
    for (auto &[join, p] : pipes_)
        CloseEventPort(p.writer);
    CloseListenPort(listen_);
    unlink(socketPath_.c_str());
    close(wake_[0]);
    close(wake_[1]);
}

TestDaemon &TestDaemon::Then(vt::Answer a)
{
    // Answers are used in the order they were added, one per request; a request whose type has an
    // entry in config_.answers takes that one and leaves the script as it is.
    std::lock_guard<std::mutex> hold(mutex_);
    script_.push_back(std::move(a));
    return *this;
}

void TestDaemon::Configure(const std::function<void(DaemonConfig &)> &change)
{
    // change runs with mutex_ held, so it must not call back into the daemon's locking methods:
    // the mutex is not recursive and the call would deadlock.
    std::lock_guard<std::mutex> hold(mutex_);
    change(config_);
}

std::vector<Received> TestDaemon::Requests()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

Received TestDaemon::WaitRequest(size_t index)
{
    std::unique_lock<std::mutex> hold(mutex_);
    // index counts from 0, so index 2 waits for the third request. With recordRequests off nothing
    // is added and the wait runs out after 10 seconds.
    if (!changed_.wait_for(hold, std::chrono::seconds(10),
                           [&] { return requests_.size() > index; })) {
        ADD_FAILURE() << "the daemon saw " << requests_.size() << " requests, not " << index + 1;
        return {};
    }
    return requests_[index];
}

int TestDaemon::Connections()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return connections_;
}

void TestDaemon::WaitConnections(int n)
{
    // connections_ counts accepted connections and does not fall when one closes, so n is a total
    // since the start, not the number open now.
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, std::chrono::seconds(10), [&] { return connections_ >= n; }))
        ADD_FAILURE() << "the daemon accepted " << connections_ << " connections, not " << n;
}

int TestDaemon::HangUps()
{
    // Counts connections that ended while the daemon was reading. Those it closes itself, in
    // Disconnect or after a scripted answer, are not included.
    std::lock_guard<std::mutex> hold(mutex_);
    return hangUps_;
}

void TestDaemon::WaitHangUps(int n)
{
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, std::chrono::seconds(10), [&] { return hangUps_ >= n; }))
        ADD_FAILURE() << "the daemon saw " << hangUps_ << " hang-ups, not " << n;
}

// Closes the current connections on the server thread, which owns the polling and reading of their
// descriptors, and returns when that is done. This wait has no time limit.
void TestDaemon::Disconnect()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        disconnect_ = true;
    }
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return !disconnect_; });
}

std::string TestDaemon::PipePath(size_t join)
{
    // join counts joins from 0 in order of arrival. The result is empty if that join has not come
    // yet or its member has left.
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = pipes_.find(join);
    return found != pipes_.end() ? found->second.path : std::string();
}

// The caller holds mutex_. The pipe is opened at the first write and kept open for later events,
// until Left or the destructor closes it.
bool TestDaemon::WriteLocked(size_t join, const Bytes &bytes)
{
    auto found = pipes_.find(join);
    if (found == pipes_.end())
        return false;
    Pipe &p = found->second;
    if (p.writer == -1)
        p.writer = OpenEventPort(p.path.data());
    return WriteEventPort(p.writer, const_cast<uint8_t *>(bytes.data()),
                          static_cast<int>(bytes.size()));
}

bool TestDaemon::WriteEvent(size_t join, const GROUPEVENT &event)
{
    return WriteRaw(join, AsBytes(event));
}

bool TestDaemon::WriteRaw(size_t join, const Bytes &bytes)
{
    std::lock_guard<std::mutex> hold(mutex_);
    return WriteLocked(join, bytes);
}

static std::string GroupNameOf(const char (&field)[128])
{
    return std::string(field, strnlen(field, sizeof field));
}

// A member-data request asks for the member in the header's status (private)
// or in the payload (public).
static uint32_t WantedMember(const Received &r)
{
    CMMSG h = r.header();
    return h.type == CMMSGTYPE_MEMBERPRIVATE ? static_cast<uint32_t>(h.status)
                                             : r.payload<GROUPMEMBERINFO>().memberNo;
}

// Null marks a request that is not about member data, which NormalStatus relies on. The pointer
// leads into config_, so use it under mutex_.
std::map<uint32_t, Bytes> *TestDaemon::MemberData(const Received &r)
{
    switch (r.header().type) {
    case CMMSGTYPE_MEMBERPRIVATE:
        return &config_.privateData;
    case CMMSGTYPE_MEMBERPUBLIC:
        return &config_.publicData;
    default:
        return nullptr;
    }
}

int32_t TestDaemon::NormalStatus(const Received &r)
{
    // For node names the status field carries a count, the number of active nodes, rather than a
    // result code.
    if (r.header().type == CMMSGTYPE_NODENAMES)
        return config_.activeNodes;
    if (std::map<uint32_t, Bytes> *table = MemberData(r))
        return table->count(WantedMember(r)) ? 0 : CMREPLY_MEMBERNOTFOUND;
    return 0;
}

Bytes TestDaemon::NormalPayload(const Received &r)
{
    switch (r.header().type) {
    case CMMSGTYPE_IDINFO:
        return AsBytes(config_.idInfo);
    case CMMSGTYPE_NODEINFO:
        return AsBytes(config_.nodeInfo);
    case CMMSGTYPE_NODENAMES:
        return NodeNamesPayload(config_.nodeNames);
    case CMMSGTYPE_GROUPINFO: {
        // The reply starts as a copy of the request, so the group name goes back unchanged. An
        // unknown group gets an empty map, and find keeps the question from creating an entry for
        // it.
        GROUPINFO info = r.payload<GROUPINFO>();
        auto found = config_.groupMaps.find(GroupNameOf(info.groupName));
        info.memberMap = found != config_.groupMaps.end() ? found->second : CMGROUPMAP{};
        info.memberCount = 0;
        info.groupId = 7;
        return AsBytes(info);
    }
    case CMMSGTYPE_GROUPJOIN:
    case CMMSGTYPE_GROUPREGISTER: {
        GROUPJOIN join = r.payload<GROUPJOIN>();
        GROUPJOIN reply{};
        reply.memberNo = join.memberNo;
        reply.memberCtx = TokenFor(join.memberNo);
        Bytes b = AsBytes(reply);
        b.resize(sizeof reply + 4);
        return b;
    }
    case CMMSGTYPE_MEMBERPRIVATE:
    case CMMSGTYPE_MEMBERPUBLIC: {
        std::map<uint32_t, Bytes> &table = *MemberData(r);
        auto found = table.find(WantedMember(r));
        // Goes with NormalStatus, which reports CMREPLY_MEMBERNOTFOUND for the same missing entry.
        if (found == table.end())
            return {};
        GROUPMEMBERINFO info{};
        info.memberNo = found->first;
        info.dataSize = static_cast<ULONG>(found->second.size());
        Bytes b = AsBytes(info);
        // The data follows the fixed part directly, and dataSize tells the reader how much there
        // is.
        b.insert(b.end(), found->second.begin(), found->second.end());
        return b;
    }
    default:
        return {};
    }
}

// A join's pipe, and its member's data and map bit unless the test
// configured them.
void TestDaemon::Joined(const Received &r)
{
    // A request with nothing after the fixed part names no pipe; it is not recorded and takes no
    // join number.
    if (r.bytes.size() <= CMMSG_LENGTH(sizeof(GROUPJOIN)))
        return;
    GROUPJOIN join = r.payload<GROUPJOIN>();
    const char *path = reinterpret_cast<const char *>(r.bytes.data()) + CMMSG_HEADER_SIZE + sizeof join;
    pipes_[joins_++] = {std::string(path, strnlen(path, join.eventPortNameSize)), join.memberNo, -1};
    // After the fixed part come the pipe's path, the private data and the public data. With sizes
    // 20, 5 and 7, the private data starts 20 bytes after the fixed part and the public data 25
    // bytes after it.
    size_t at = CMMSG_HEADER_SIZE + sizeof join + join.eventPortNameSize;
    // If the sizes claim more than arrived, the pipe stays recorded but the data, the map bit and
    // the member's group are left alone.
    if (at + join.privateDataSize + join.publicDataSize > r.bytes.size())
        return;
    const uint8_t *data = r.bytes.data() + at;
    // emplace keeps an entry that is already there, be it from the test or from an earlier join,
    // since Left does not remove member data.
    config_.privateData.emplace(join.memberNo, Bytes(data, data + join.privateDataSize));
    data += join.privateDataSize;
    config_.publicData.emplace(join.memberNo, Bytes(data, data + join.publicDataSize));
    std::string name = GroupNameOf(join.groupName);
    SetMember(config_.groupMaps[name], join.memberNo, true);
    memberGroups_[join.memberNo] = name;
}

// An exit or deregistration: the member's pipe and map bit go.
void TestDaemon::Left(const Received &r)
{
    uint32_t member = r.payload<GROUPEXIT>().memberNo;
    for (auto p = pipes_.begin(); p != pipes_.end(); ++p)
        if (p->second.memberNo == member) {
            CloseEventPort(p->second.writer);
            // erase invalidates the iterator, so the loop has to end here.
            pipes_.erase(p);
            break;
        }
    auto group = memberGroups_.find(member);
    if (group == memberGroups_.end())
        return;
    // Clearing the bit needs the group's name, which memberGroups_ remembers from the join.
    SetMember(config_.groupMaps[group->second], member, false);
    memberGroups_.erase(group);
}

void TestDaemon::Respond(int fd, const Received &r)
{
    CMMSG req = r.header();
    vt::Answer a;
    Bytes payload;
    int32_t status;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // An answer set for the type is copied and serves each request of that type; a scripted
        // one is moved out and used once. With neither, the default Answer gives the normal reply.
        if (auto byType = config_.answers.find(req.type); byType != config_.answers.end()) {
            a = byType->second;
        } else if (!script_.empty()) {
            a = std::move(script_.front());
            script_.pop_front();
        }
        // Worked out under the lock because both look into config_, which a test may change; the
        // sending below runs without it, so a slow client does not block the tests.
        payload = a.ownPayload ? a.payload : NormalPayload(r);
        status = a.status ? *a.status : NormalStatus(r);
    }
    if (a.action != vt::Answer::kReply)
        return;
    // The reply repeats the request's sequence, process and thread numbers unless the answer
    // replaces the sequence or thread number.
    Bytes reply = Message(a.type ? *a.type : static_cast<uint16_t>(req.type + CMMSGTYPE_REPLYBASE),
                          a.seqNo ? *a.seqNo : req.seqNo, req.procId,
                          a.threadId ? *a.threadId : req.threadId, status, payload, a.length);
    if (a.declaredSize)
        reply = Declaring(std::move(reply), *a.declaredSize);
    // Glued messages go out as one run of bytes, so the client may get several in a single read
    // and must split them by their sizes.
    if (a.glued) {
        Bytes all;
        for (const Bytes &m : a.before)
            all.insert(all.end(), m.begin(), m.end());
        all.insert(all.end(), reply.begin(), reply.end());
        SendAll(fd, all);
    } else {
        for (const Bytes &m : a.before)
            SendAll(fd, m);
        SendAll(fd, reply);
    }
    // The event is written after the reply has been sent, and not for a join answered with a
    // negative status.
    if (req.type == CMMSGTYPE_GROUPJOIN && status >= 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (config_.reconfigOnJoin) {
            GROUPJOIN join = r.payload<GROUPJOIN>();
            CMGROUPMAP map = config_.groupMaps[GroupNameOf(join.groupName)];
            SetMember(map, join.memberNo, true);
            // Serve calls Joined before Respond on this same thread, so joins_ - 1 is the pipe
            // recorded last.
            WriteLocked(joins_ - 1, AsBytes(Event(CMGROUPEVENT_RECONFIG, map)));
        }
    }
}

void TestDaemon::Serve()
{
    for (;;) {
        // Built anew each round: the wake pipe at 0, the listening socket at 1 if there is one,
        // then the clients. A change to clients_ makes it stale, so the branches below that make
        // one start a new round.
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        if (listen_ != nullptr)
            fds.push_back({listen_->listenSocket, POLLIN, 0});
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stop_)
                return;
            // Done before the clients' descriptors are gathered, so that poll is not given closed
            // ones.
            if (disconnect_) {
                for (Client &c : clients_)
                    CloseCommPort(c.port);
                clients_.clear();
                disconnect_ = false;
                changed_.notify_all();
            }
            for (Client &c : clients_)
                fds.push_back({c.port->connSocket, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents) {
            // Bytes beyond 16 stay in the pipe and merely cause another round. The flags
            // themselves are checked at the top of the loop.
            char buf[16];
            (void)!read(wake_[0], buf, sizeof buf);
            continue;
        }
        if (listen_ != nullptr && fds[1].revents) {
            COMMPORT cp = ConnectCommPort(listen_);
            if (cp != nullptr) {
                std::lock_guard<std::mutex> hold(mutex_);
                // Ids start at 1, which leaves 0 to mean that no client was found. Unlike a
                // descriptor, an id is not used again after its connection closes.
                clients_.push_back({++connections_, cp});
                changed_.notify_all();
            }
            continue;
        }
        for (size_t i = listen_ != nullptr ? 2 : 1; i < fds.size(); i++) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            int id = 0;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                for (Client &c : clients_)
                    if (c.port->connSocket == fd)
                        id = c.id;
            }
            Bytes request(CMMSG_HEADER_SIZE);
            // These reads block, and mutex_ is not held meanwhile, so tests can still call in. A
            // client that sends half a message keeps the daemon from serving others until it sends
            // the rest or closes.
            bool ok = ReadFully(fd, request.data(), CMMSG_HEADER_SIZE);
            if (ok) {
                CMMSG h{};
                std::memcpy(&h, request.data(), sizeof h);
                // The size field counts the header too: a size of header plus 12 means 12 more
                // bytes to read. Anything up to the header's size means no payload.
                if (h.size > CMMSG_HEADER_SIZE) {
                    request.resize(h.size);
                    ok = ReadFully(fd, request.data() + CMMSG_HEADER_SIZE,
                                   h.size - CMMSG_HEADER_SIZE);
                }
            }
            std::unique_lock<std::mutex> hold(mutex_);
            auto client = std::find_if(clients_.begin(), clients_.end(),
                                       [&](const Client &c) { return c.id == id; });
            if (!ok) {
                hangUps_++;
                CloseCommPort(client->port);
                clients_.erase(client);
                changed_.notify_all();
                // Other clients with input waiting are not lost, since the next poll reports them
                // again.
                break;
            }
            Received received{id, std::move(request)};
            if (config_.recordRequests)
                requests_.push_back(received);
            // The tables are updated before the waiting tests are woken and before the reply goes
            // out, so whoever sees the join can already ask for its pipe.
            USHORT type = received.header().type;
            if (type == CMMSGTYPE_GROUPJOIN)
                Joined(received);
            if (type == CMMSGTYPE_GROUPEXIT || type == CMMSGTYPE_GROUPDEREGISTER)
                Left(received);
            changed_.notify_all();
            // Looked at before Respond, which may take the front answer out of the script.
            bool hangUp = !script_.empty() && script_.front().action == vt::Answer::kHangUp;
            bool closeAfter = !script_.empty() && script_.front().closeAfter;
            // Respond locks mutex_ itself, so it must be free here. The client iterator stays
            // valid without the lock because clients_ changes on this thread alone while it runs.
            hold.unlock();
            Respond(fd, received);
            if (hangUp || closeAfter) {
                hold.lock();
                CloseCommPort(client->port);
                clients_.erase(std::find_if(clients_.begin(), clients_.end(),
                                            [&](const Client &c) { return c.id == id; }));
                changed_.notify_all();
                break;
            }
        }
    }
}

}  // namespace vt
