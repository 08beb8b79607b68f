// A scriptable stand-in for the cluster-manager daemon, run on a thread of
// the test process. It listens on the socket of a private run directory,
// records every connection, every request byte for byte and every hang-up,
// and answers each request with the next scripted Answer, or with the normal
// reply when the script is empty.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/unixinc.h"

namespace vt {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes AsBytes(const T &value)
{
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

// A message of `length` bytes (default: header, payload and the four trailing
// bytes), its header's size field saying `length`.
Bytes Message(uint16_t type, uint16_t seqNo, uint32_t procId, uint32_t threadId, int32_t status,
              const Bytes &payload = {}, int length = -1);

// m with its header's size field saying `size`, whatever its length.
Bytes Declaring(Bytes m, uint16_t size);

// One request as the daemon read it.
struct Received {
    int connection = 0;
    Bytes bytes;
    CMMSG header() const;
    template <typename Payload>
    Payload payload() const
    {
        Payload p{};
        std::memcpy(&p, bytes.data() + CMMSG_HEADER_SIZE,
                    std::min(sizeof p, bytes.size() - CMMSG_HEADER_SIZE));
        return p;
    }
};

// What the daemon does with one request.
struct Answer {
    enum Action { kReply, kHangUp, kSilence };
    Action action = kReply;
    std::optional<int32_t> status;     // default: what the normal reply carries
    bool ownPayload = false;           // send `payload` instead of the normal payload
    Bytes payload;                     // bytes from offset 20
    int length = -1;                   // bytes sent; default 24 + the payload's size
    std::optional<uint16_t> declaredSize;  // the header's size field; default: the bytes sent
    std::optional<uint16_t> type;      // default: the request's type + 100
    std::optional<uint16_t> seqNo;     // default: the request's
    std::optional<uint32_t> threadId;  // default: the request's
    std::vector<Bytes> before;         // whole messages sent first
    bool glued = false;                // `before` and the reply in one write
    bool closeAfter = false;           // close the connection after answering

    static Answer Reply() { return Answer(); }
    static Answer HangUp() { return Answer().As(kHangUp); }
    static Answer Silence() { return Answer().As(kSilence); }
    static Answer Status(int32_t s) { return Answer().WithStatus(s); }
    static Answer Payload(Bytes p) { return Answer().WithPayload(std::move(p)); }
    static Answer Length(int n) { return Answer().WithLength(n); }
    Answer &As(Action a) { action = a; return *this; }
    Answer &WithStatus(int32_t s) { status = s; return *this; }
    Answer &WithPayload(Bytes p)
    {
        ownPayload = true;
        payload = std::move(p);
        return *this;
    }
    Answer &WithLength(int n) { length = n; return *this; }
    Answer &Declaring(uint16_t size) { declaredSize = size; return *this; }
    Answer &WithType(uint16_t t) { type = t; return *this; }
    Answer &WithSeqNo(uint16_t s) { seqNo = s; return *this; }
    Answer &WithThreadId(uint32_t t) { threadId = t; return *this; }
    Answer &Before(Bytes m) { before.push_back(std::move(m)); return *this; }
    Answer &Glued() { glued = true; return *this; }
    Answer &ThenClose() { closeAfter = true; return *this; }
};

// What the normal replies carry.
struct DaemonConfig {
    CMIDINFO idInfo{CM_PROTOCOL_MAJOR, CM_PROTOCOL_MINOR, "test daemon"};
    NODEINFO nodeInfo{0, 4, 64, 31, "testcluster"};
    std::vector<std::string> nodeNames{"alpha", "beta", "gamma", "delta"};
    int32_t activeNodes = 4;   // the node-names reply's status
    // A group-info reply's map (default empty); joins set their member's bit
    // and exits clear it. A join's data answers member-data requests for it
    // unless the tables below already hold that member.
    std::map<std::string, CMGROUPMAP> groupMaps;
    // An accepted join gets a reconfiguration, valid at once, with the
    // group's map and the new member's bit.
    bool reconfigOnJoin = true;
    std::map<uint32_t, Bytes> privateData, publicData;  // by member; absent: -7
    // The answer to every request of a type, in place of the script's.
    std::map<uint16_t, Answer> answers;
    bool recordRequests = true;   // off: keep no request, for tests that count the heap
};

// The token the daemon gives a membership.
inline uint32_t TokenFor(uint32_t member) { return 0x5000 + member; }

// A map with the given members' bits set.
CMGROUPMAP Map(std::initializer_list<unsigned> members);
// Sets or clears member's bit in map.
void SetMember(CMGROUPMAP &map, unsigned member, bool in);

// An event record; usec -1 makes it deliverable at once.
GROUPEVENT Event(uint32_t event, CMGROUPMAP map, int32_t sec = 0, int32_t usec = -1);

// The node-names payload: each name in its 128-byte slot, cut to the slot.
Bytes NodeNamesPayload(const std::vector<std::string> &names);

class TestDaemon {
public:
    // Listens on the socket of runDir and serves until destroyed.
    explicit TestDaemon(const std::string &runDir, DaemonConfig config = {});
    ~TestDaemon();
    TestDaemon(const TestDaemon &) = delete;
    TestDaemon &operator=(const TestDaemon &) = delete;

    // Queues the answer to the next request that has none yet.
    TestDaemon &Then(Answer a);
    void Configure(const std::function<void(DaemonConfig &)> &change);

    std::vector<Received> Requests();
    // The index-th request (from 0), waiting for it; fails the test after 10 s.
    Received WaitRequest(size_t index);
    int Connections();      // connections accepted
    void WaitConnections(int n);
    int HangUps();          // connections the client closed
    void WaitHangUps(int n);
    void Disconnect();      // closes every client connection from the daemon's side

    // The pipe named by the index-th join request (from 0), opened as its
    // writer on first use; false when it cannot be opened or written.
    std::string PipePath(size_t join);
    bool WriteEvent(size_t join, const GROUPEVENT &event);
    bool WriteRaw(size_t join, const Bytes &bytes);

private:
    void Serve();
    void Respond(int fd, const Received &request);
    bool WriteLocked(size_t join, const Bytes &bytes);
    void Joined(const Received &request);
    void Left(const Received &request);
    std::map<uint32_t, Bytes> *MemberData(const Received &request);
    Bytes NormalPayload(const Received &request);
    int32_t NormalStatus(const Received &request);

    std::string socketPath_;
    LISTENPORT listen_ = nullptr;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    DaemonConfig config_;
    std::deque<vt::Answer> script_;
    std::vector<Received> requests_;
    struct Client {
        int id;
        COMMPORT port;
    };
    std::vector<Client> clients_;
    struct Pipe {
        std::string path;
        uint32_t memberNo = 0;
        EVENTPORT writer = -1;
    };
    std::map<size_t, Pipe> pipes_;  // by join, until the member exits
    std::map<uint32_t, std::string> memberGroups_;  // joined members' groups
    size_t joins_ = 0;
    int connections_ = 0;
    int hangUps_ = 0;
    bool disconnect_ = false;
    bool stop_ = false;
};

}  // namespace vt
