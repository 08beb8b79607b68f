// The daemon vorcmd, run as a child process and spoken to on the wire.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/unixinc.h"
#include "tests/support/testenv.h"
#include "tests/support/vorcmd_process.h"

// Member maps compare and print byte by byte.
static bool operator==(const CMGROUPMAP &a, const CMGROUPMAP &b)
{
    // Looks at all bytes of the struct, so a map built for comparison must be zero wherever no
    // member is set; MapOf sees to that.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// This operator and the one above stand in the global namespace because googletest's templates
// find them by argument-dependent lookup, which searches the namespace of CMGROUPMAP and not the
// unnamed one below. Without the cast to int the bytes would print as characters.
static std::ostream &operator<<(std::ostream &os, const CMGROUPMAP &m)
{
    for (UCHAR b : m.MemberBits)
        os << static_cast<int>(b) << ' ';
    return os;
}

namespace {

using vt::Bytes;

// The kernel's thread id, which differs from the process id in all threads but the first. Replies
// must echo it, so a test with several threads can tell whose reply it got.
uint32_t Tid()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

std::string HostName()
{
    // The array starts as zeros and the call may fill one byte less than its size, so the name is
    // terminated even if it was cut.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

template <typename T>
Bytes Append(Bytes b, const T &value)
{
    Bytes v = vt::AsBytes(value);
    b.insert(b.end(), v.begin(), v.end());
    return b;
}

// The string may contain zero bytes; all of its size is appended, then the given number of zeros
// as padding or trailer.
Bytes Concat(Bytes a, const std::string &s, size_t zeros = 0)
{
    a.insert(a.end(), s.begin(), s.end());
    a.insert(a.end(), zeros, 0);
    return a;
}

// Writes no terminator. The name ends properly because the callers zero the struct first; a name
// of N or more characters fills the field to its end without one.
template <size_t N>
void SetName(char (&field)[N], const std::string &name)
{
    std::memcpy(field, name.data(), std::min(name.size(), N));
}

// The daemon's status for a request it lacks the resources for.
constexpr int32_t kStatusResource = -12;
// ... and for one that its user may not make, or a membership it does not hold.
constexpr int32_t kStatusNotHolder = -13;

// A member's event pipe, made as the library makes it, named for a process
// (this one unless told otherwise) and a handle address.
struct Pipe {
    std::string path;
    EVENTPORT fd = -1;
    // The handle values in the tests are plain numbers, never dereferenced: they only make the
    // names of one thread's pipes differ. The name exists from here until the daemon opens the
    // pipe, which removes it, so a test can see from the file whether a join was accepted.
    Pipe(const std::string &runDir, uintptr_t handle, pid_t pid = getpid())
    {
        char buf[256];
        CmGroupEventPath(buf, sizeof buf, runDir.c_str(), pid, static_cast<int32_t>(Tid()),
                         reinterpret_cast<const void *>(handle));
        path = buf;
        fd = CreateEventPort(buf);
    }
    // Closes the descriptor only; a name that the daemon never took stays in the run directory.
    ~Pipe() { CloseEventPort(fd); }
    // The next record within timeoutMs.
    bool Next(GROUPEVENT *ev, int timeoutMs = 10000)
    {
        // Only a whole record counts as an event. A time-out, an error and a partial read all give
        // false.
        return ReadEventPort(fd, ev, sizeof *ev, timeoutMs) == static_cast<int>(sizeof *ev);
    }
};

// Member n is bit n % 8 of byte n / 8, so member 9 is bit 1 of byte 1. The other bytes are zero,
// as the bytewise comparison needs.
CMGROUPMAP MapOf(std::initializer_list<unsigned> members)
{
    CMGROUPMAP map{};
    for (unsigned n : members)
        map.MemberBits[n / 8] |= static_cast<UCHAR>(1u << (n % 8));
    return map;
}

// Payloads, laid out as the library sends them.
Bytes GroupInfoPayload(const std::string &group)
{
    GROUPINFO in{};
    SetName(in.groupName, group);
    return vt::AsBytes(in);
}

// Builds a join that is correct in all its sizes; the test of malformed requests fills the struct
// by hand where it needs a wrong one.
Bytes JoinPayload(const std::string &group, uint32_t number, const std::string &path,
                  const std::string &priv = "", const std::string &pub = "")
{
    GROUPJOIN j{};
    j.memberNo = number;
    SetName(j.groupName, group);
    // The size counts the terminator and must fit one byte, so the path may have 254 characters at
    // most.
    j.eventPortNameSize = static_cast<UCHAR>(path.size() + 1);
    j.privateDataSize = static_cast<ULONG>(priv.size());
    j.publicDataSize = static_cast<ULONG>(pub.size());
    // The data part, then the 32 zero bytes of which the message's last four are the trailer.
    return Concat(Concat(Concat(vt::AsBytes(j), path, 1), priv), pub, 28);
}

// A registration uses the join's fixed part with all data sizes zero, because a secondary member
// has no event pipe. The four zero bytes at the end are the trailer.
Bytes RegisterPayload(const std::string &group, uint32_t number)
{
    GROUPJOIN j{};
    j.memberNo = number;
    SetName(j.groupName, group);
    return Concat(vt::AsBytes(j), "", 4);
}

// No group name is sent: the number and the token together must identify the membership. Exits and
// deregistrations share this layout.
Bytes ExitPayload(uint32_t number, uint32_t token)
{
    return vt::AsBytes(GROUPEXIT{0, number, token});
}

// For public data the number is the wanted member's and the token is 0. For private data the
// number and token are the asker's own, the group stays empty, and the wanted member's number
// travels in the header's status field.
Bytes MemberInfoPayload(uint32_t number, uint32_t token, const std::string &group)
{
    GROUPMEMBERINFO m{};
    m.memberNo = number;
    m.memberCtx = token;
    SetName(m.groupName, group);
    return Concat(vt::AsBytes(m), "", 4);
}

// A client connection that checks every reply's header: the request's type
// plus 100, its sequence number, process and thread ids, and a size field
// that says how many bytes came.
struct Client {
    vt::WireConnection conn;
    uint16_t seq = 1;
    explicit Client(const std::string &socketPath) : conn(socketPath) {}

    // Sends one request and waits for its reply. The status argument goes into the request's
    // header, where private data requests carry the wanted member's number; other requests leave
    // it 0.
    Bytes Ask(uint16_t type, const Bytes &payload = {}, int32_t status = 0)
    {
        // Each request of a connection gets a new number, so a late or doubled reply to an earlier
        // request would fail the comparison below.
        const uint16_t s = seq++;
        const uint32_t tid = Tid();
        Bytes reply = conn.Exchange(vt::Message(type, s, static_cast<uint32_t>(getpid()), tid,
                                                status, payload));
        CMMSG h = vt::HeaderOf(reply);
        // EXPECT and not ASSERT: googletest's fatal checks return without a value and so cannot be
        // used in a function that returns something.
        EXPECT_GE(reply.size(), CMMSG_MIN_LENGTH) << "request type " << type;
        EXPECT_EQ(h.type, type + CMMSGTYPE_REPLYBASE);
        EXPECT_EQ(h.seqNo, s);
        EXPECT_EQ(h.procId, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(h.threadId, tid);
        EXPECT_EQ(h.size, reply.size());
        return reply;
    }
};

int32_t StatusOf(const Bytes &reply)
{
    return vt::HeaderOf(reply).status;
}

// What a later request needs to act for the member. The number and token mean something only when
// status is 0.
struct Membership {
    int32_t status = 0;
    uint32_t number = 0;
    uint32_t token = 0;
};

// The reply has the layout of the request's fixed part; the daemon's token for the new member
// comes back in memberCtx. The join's event arrives separately, through the pipe.
Membership Join(Client &c, const std::string &group, uint32_t number, const Pipe &pipe,
                const std::string &priv = "", const std::string &pub = "")
{
    Bytes reply = c.Ask(CMMSGTYPE_GROUPJOIN, JoinPayload(group, number, pipe.path, priv, pub));
    GROUPJOIN j = vt::PayloadOf<GROUPJOIN>(reply);
    return {StatusOf(reply), j.memberNo, j.memberCtx};
}

Membership Register(Client &c, const std::string &group, uint32_t number)
{
    Bytes reply = c.Ask(CMMSGTYPE_GROUPREGISTER, RegisterPayload(group, number));
    GROUPJOIN j = vt::PayloadOf<GROUPJOIN>(reply);
    return {StatusOf(reply), j.memberNo, j.memberCtx};
}

// Exits and deregistrations differ in the message type alone, so one helper sends both. A
// membership that has ended already gives a negative status rather than a failed check.
int32_t Leave(Client &c, const Membership &m, uint16_t type = CMMSGTYPE_GROUPEXIT)
{
    return StatusOf(c.Ask(type, ExitPayload(m.number, m.token)));
}

// A group nobody belongs to is not an error: the reply has status 0 and a member count of 0, which
// is how the tests see that a group has emptied.
GROUPINFO Info(Client &c, const std::string &group)
{
    Bytes reply = c.Ask(CMMSGTYPE_GROUPINFO, GroupInfoPayload(group));
    EXPECT_EQ(StatusOf(reply), 0);
    return vt::PayloadOf<GROUPINFO>(reply);
}

// The member data a reply carries; "" with *status set when it was refused.
std::string MemberData(const Bytes &reply, int32_t *status = nullptr)
{
    if (status != nullptr)
        *status = StatusOf(reply);
    GROUPMEMBERINFO m = vt::PayloadOf<GROUPMEMBERINFO>(reply);
    constexpr size_t kData = CMMSG_HEADER_SIZE + sizeof(GROUPMEMBERINFO);
    // The declared size is checked against the bytes that came before the string is built from
    // them. A refused request and a member without data both give an empty string.
    if (StatusOf(reply) < 0 || reply.size() < kData + m.dataSize)
        return "";
    return std::string(reply.begin() + kData, reply.begin() + kData + m.dataSize);
}

// Waits up to 10 s for an event and returns its map; fails the test without one.
CMGROUPMAP NextMap(Pipe &pipe)
{
    // Zeroed first, so a missing event yields an empty map after the failure has been recorded.
    GROUPEVENT ev{};
    EXPECT_TRUE(pipe.Next(&ev)) << "no event in " << pipe.path;
    EXPECT_EQ(ev.event, static_cast<ULONG>(CMGROUPEVENT_RECONFIG));
    EXPECT_EQ(ev.ValidTime.tv_usec, -1) << "events are valid at once";
    return ev.memberMap;
}

// A member that has joined and taken its first event; fails the test otherwise.
Membership Member(Client &c, const std::string &group, uint32_t number, Pipe &pipe,
                  const std::string &priv = "")
{
    // Joining makes an event for the joiner itself. Taking it here means that the next event a
    // test reads from this pipe is a change made by somebody else.
    Membership m = Join(c, group, number, pipe, priv);
    EXPECT_EQ(m.status, 0) << "join as member " << number;
    CMGROUPMAP map = NextMap(pipe);
    EXPECT_TRUE(map.MemberBits[number / 8] & (1u << (number % 8)));
    return m;
}

// ReadEventPort gives 0 when the time passes without a record. A successful check always takes the
// full wait, so it is used sparingly.
bool NoEvent(Pipe &pipe, int waitMs = 300)
{
    GROUPEVENT ev;
    return ReadEventPort(pipe.fd, &ev, sizeof ev, waitMs) == 0;
}

// Runs body in a child process; its result is the child's exit status.
pid_t Child(const std::function<int()> &body)
{
    // _exit ends the child without running the static destructors and exit handlers it inherited
    // from the test program. Objects made inside body are still destroyed when body returns.
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

// Gives -1 for a child ended by a signal, so a crash cannot look like one of the exit codes 0 and
// 1 that the bodies return. Reaps the child as well.
int ExitStatusOf(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Vorcmd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Some tests wait for lines such as "connection closed", which the daemon logs only with
        // --verbose.
        daemon = std::make_unique<vt::VorcmdProcess>(dir.path(), std::vector<std::string>{"--verbose"});
        ASSERT_TRUE(daemon->ready());
    }
    void TearDown() override
    {
        // Each test ends with this check, so a daemon that crashed or hung on a test's requests
        // fails that test even when all replies looked right. Without a running daemon there is
        // nothing to stop.
        if (daemon->pid() > 0) {
            int status = daemon->Stop();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "vorcmd did not stop cleanly:\n" << daemon->Log();
        }
    }
    const std::string &Socket() const { return daemon->socketPath(); }
    std::unique_ptr<Client> NewClient() { return std::make_unique<Client>(Socket()); }

    // Declared before the daemon: members are destroyed in reverse order, so the process object
    // goes before the directory it works in.
    vt::RunDir dir;
    std::unique_ptr<vt::VorcmdProcess> daemon;
};

// ---- Requests ------------------------------------------------------------------------

TEST_F(Vorcmd, HandshakeAndNodeQueriesDescribeThisHostAsTheCluster)
{
    Client c(Socket());
    ASSERT_TRUE(c.conn.ok());
    Bytes id = c.Ask(CMMSGTYPE_IDINFO);
    EXPECT_EQ(id.size(), CMMSG_IDINFO_REPLY_SIZE);
    CMIDINFO idInfo = vt::PayloadOf<CMIDINFO>(id);
    EXPECT_EQ(idInfo.majorVersion, 2u);
    EXPECT_EQ(idInfo.minorVersion, 0u);
    EXPECT_NE(idInfo.idStr[0], '\0');

    const std::string host = HostName();
    Bytes node = c.Ask(CMMSGTYPE_NODEINFO);
    EXPECT_EQ(node.size(), CMMSG_NODEINFO_REPLY_SIZE);
    NODEINFO info = vt::PayloadOf<NODEINFO>(node);
    EXPECT_EQ(info.myNodeNum, 0u);
    // Without a configuration the cluster consists of this host alone, as node 0.
    EXPECT_EQ(info.maxNodes, 1u);
    EXPECT_EQ(info.maxMembers, 64u);
    // The length of the longest node name without its terminator.
    EXPECT_EQ(info.maxNodeName, host.size());
    EXPECT_NE(info.clusterName[0], '\0');

    Bytes names = c.Ask(CMMSGTYPE_NODENAMES);
    EXPECT_EQ(names.size(), CMMSG_NODENAMES_REPLY_SIZE);
    // In this reply the header's status is a count, the number of active nodes, and not a success
    // code.
    EXPECT_EQ(StatusOf(names), 1) << "active nodes";
    CMNODENAMES table = vt::PayloadOf<CMNODENAMES>(names);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(table.nameList[0])), host);
    // An empty first byte marks an unused slot of the table.
    EXPECT_EQ(table.nameList[1][0], 0);
}

TEST_F(Vorcmd, TwoMembersSeeEachOthersReconfigurationsAndData)
{
    // The two clients use separate connections of one process, so their memberships are told apart
    // by number and token and not by the sender.
    Client a(Socket()), b(Socket());
    Pipe pa(dir.path(), 0xa0), pb(dir.path(), 0xb0);

    Membership ma = Join(a, "g", 1, pa, "a-private", "a-public");
    ASSERT_EQ(ma.status, 0);
    EXPECT_EQ(ma.number, 1u);
    EXPECT_NE(ma.token, 0u);
    EXPECT_EQ(NextMap(pa), MapOf({1})) << "a joining member's first event includes it";
    EXPECT_FALSE(std::filesystem::exists(pa.path)) << "opening the pipe removes its name";

    // Number 9 lies in the second byte of the map, so a mistake in the byte or bit arithmetic
    // would show.
    Membership mb = Join(b, "g", 9, pb, "b-private", "");
    ASSERT_EQ(mb.status, 0);
    EXPECT_NE(mb.token, ma.token);
    // The newcomer's first event already holds both members, and the member that was there gets a
    // second event with the same map.
    EXPECT_EQ(NextMap(pb), MapOf({1, 9}));
    EXPECT_EQ(NextMap(pa), MapOf({1, 9}));

    GROUPINFO g = Info(a, "g");
    EXPECT_STREQ(g.groupName, "g");
    EXPECT_EQ(g.memberCount, 2u);
    EXPECT_NE(g.groupId, 0u);
    EXPECT_EQ(g.memberMap, MapOf({1, 9}));

    // Public data needs no membership; private data needs the asker's own.
    Client other(Socket());
    Bytes pub = other.Ask(CMMSGTYPE_MEMBERPUBLIC, MemberInfoPayload(1, 0, "g"));
    EXPECT_EQ(MemberData(pub), "a-public");
    // The eight bytes of "a-public" follow the fixed part; the reply is exactly as long as the
    // data needs.
    EXPECT_EQ(pub.size(), CMMSG_LENGTH(sizeof(GROUPMEMBERINFO) + 8));
    EXPECT_EQ(vt::PayloadOf<GROUPMEMBERINFO>(pub).memberCtx, 0u) << "no token is handed out";
    EXPECT_EQ(MemberData(other.Ask(CMMSGTYPE_MEMBERPUBLIC, MemberInfoPayload(9, 0, "g"))), "");
    // Member 9 presents its own number and token and asks for member 1, whose number is the last
    // argument. The next check asks the other way round.
    EXPECT_EQ(MemberData(b.Ask(CMMSGTYPE_MEMBERPRIVATE, MemberInfoPayload(9, mb.token, ""), 1)),
              "a-private");
    EXPECT_EQ(MemberData(a.Ask(CMMSGTYPE_MEMBERPRIVATE, MemberInfoPayload(1, ma.token, ""), 9)),
              "b-private");

    EXPECT_EQ(Leave(b, mb), 0);
    EXPECT_EQ(NextMap(pa), MapOf({1}));
    EXPECT_TRUE(NoEvent(pb)) << "a member that left hears no more";
    EXPECT_EQ(Info(a, "g").memberCount, 1u);

    EXPECT_EQ(Leave(a, ma), 0);
    // The group went with its last member, and asking for it still gives a normal, empty answer.
    g = Info(a, "g");
    EXPECT_EQ(g.memberCount, 0u);
    EXPECT_EQ(g.memberMap, MapOf({}));
}

TEST_F(Vorcmd, RefusalsCarryTheirStatus)
{
    Client a(Socket());
    Pipe pa(dir.path(), 0xa0), taken(dir.path(), 0xa1);
    Membership ma = Member(a, "g", 3, pa, "secret");

    EXPECT_EQ(Join(a, "g", 3, taken).status, CMREPLY_MEMBERINUSE);
    // The daemon removes a pipe's name when it opens it, so the remaining name shows that the
    // number was checked before the pipe was touched.
    EXPECT_TRUE(std::filesystem::exists(taken.path)) << "a refused join leaves the pipe alone";
    // The status column is the request's header field. Only the private data rows use it, for the
    // number of the wanted member.
    struct Case {
        const char *what;
        uint16_t type;
        Bytes payload;
        int32_t status;
        int32_t expected;  // 0: any negative status
    } cases[] = {
        {"public data of an absent member", CMMSGTYPE_MEMBERPUBLIC, MemberInfoPayload(4, 0, "g"), 0,
         CMREPLY_MEMBERNOTFOUND},
        {"public data in an absent group", CMMSGTYPE_MEMBERPUBLIC, MemberInfoPayload(3, 0, "h"), 0,
         CMREPLY_MEMBERNOTFOUND},
        {"private data of an absent member", CMMSGTYPE_MEMBERPRIVATE,
         MemberInfoPayload(3, ma.token, ""), 4, CMREPLY_MEMBERNOTFOUND},
        {"private data of a negative member number", CMMSGTYPE_MEMBERPRIVATE,
         MemberInfoPayload(3, ma.token, ""), -1, CMREPLY_MEMBERNOTFOUND},
        {"private data with a wrong token", CMMSGTYPE_MEMBERPRIVATE,
         MemberInfoPayload(3, ma.token ^ 1, ""), 3, 0},
        {"private data with another member number", CMMSGTYPE_MEMBERPRIVATE,
         MemberInfoPayload(2, ma.token, ""), 3, 0},
        {"exit with a wrong token", CMMSGTYPE_GROUPEXIT, ExitPayload(3, ma.token ^ 1), 0,
         CMREPLY_MEMBERNOTFOUND},
        {"exit with another member number", CMMSGTYPE_GROUPEXIT, ExitPayload(2, ma.token), 0,
         CMREPLY_MEMBERNOTFOUND},
        {"join as member 64", CMMSGTYPE_GROUPJOIN, JoinPayload("g", 64, taken.path), 0, 0},
        {"registration as member 64", CMMSGTYPE_GROUPREGISTER, RegisterPayload("g", 64), 0, 0},
    };
    // All requests go through the connection that owns the membership, so the refusals come from
    // the wrong number or token and not from a foreign sender. ma.token ^ 1 differs from the true
    // token in its lowest bit. Number 64 is the first one past the range 0 to 63.
    for (const Case &c : cases) {
        int32_t status = StatusOf(a.Ask(c.type, c.payload, c.status));
        if (c.expected != 0)
            EXPECT_EQ(status, c.expected) << c.what;
        else
            EXPECT_LT(status, 0) << c.what;
    }
    // Member 3 may read its own private data, which proves in one request that the membership, its
    // token and its data are all unchanged.
    EXPECT_EQ(MemberData(a.Ask(CMMSGTYPE_MEMBERPRIVATE, MemberInfoPayload(3, ma.token, ""), 3)),
              "secret") << "the membership survived every refusal";
    EXPECT_TRUE(NoEvent(pa));
}

TEST_F(Vorcmd, RegistrationsHoldNumbersButChangeNoMemberMap)
{
    Client a(Socket()), s(Socket());
    Pipe pa(dir.path(), 0xa0), pb(dir.path(), 0xb0);
    Member(a, "g", 0, pa);

    Membership ms = Register(s, "g", 5);
    ASSERT_EQ(ms.status, 0);
    EXPECT_EQ(ms.number, 5u);
    EXPECT_NE(ms.token, 0u);
    // Two registrations cannot hold the same number in one group, even when they come from the
    // same connection.
    EXPECT_EQ(Register(s, "g", 5).status, CMREPLY_MEMBERINUSE);
    // Primary members are not told about secondary ones, and the group's map leaves them out.
    EXPECT_TRUE(NoEvent(pa));
    EXPECT_EQ(Info(s, "g").memberMap, MapOf({0}));
    // A secondary member presents its token for private data like a primary one.
    EXPECT_EQ(StatusOf(s.Ask(CMMSGTYPE_MEMBERPRIVATE, MemberInfoPayload(5, ms.token, ""), 0)), 0);

    EXPECT_EQ(Leave(s, ms, CMMSGTYPE_GROUPDEREGISTER), 0);
    // The same token a second time finds nothing, because the first call ended the registration.
    EXPECT_EQ(Leave(s, ms, CMMSGTYPE_GROUPDEREGISTER), CMREPLY_MEMBERNOTFOUND);
    EXPECT_TRUE(NoEvent(pa));

    // A deregistration that names a primary membership ends it like an exit.
    Membership mb = Join(s, "g", 1, pb);
    // The new primary shares the group with member 0, so both the join and the leave must reach pa
    // as map changes, unlike the registration above.
    ASSERT_EQ(mb.status, 0);
    EXPECT_EQ(NextMap(pa), MapOf({0, 1}));
    EXPECT_EQ(Leave(s, mb, CMMSGTYPE_GROUPDEREGISTER), 0);
    EXPECT_EQ(NextMap(pa), MapOf({0}));
}

// ---- Tokens and senders ----------------------------------------------------------------

TEST_F(Vorcmd, ATokenServesOnlyTheProcessThatHoldsIt)
{
    Client a(Socket());
    Pipe pa(dir.path(), 0xa0);
    Membership ma = Member(a, "g", 2, pa, "secret");

    // Another process that learnt the token, and even writes this process's id
    // into its headers, can neither read private data with it nor end the membership.
    const uint32_t parent = static_cast<uint32_t>(getpid());
    const std::string socket = Socket();
    pid_t pid = Child([&] {
        // Uses the bare connection and not Client, which would put the child's true process id
        // into the headers. The refusals must therefore rest on something other than the id in the
        // header.
        vt::WireConnection c(socket);
        Bytes priv = c.Exchange(vt::Message(CMMSGTYPE_MEMBERPRIVATE, 1, parent, 1, 2,
                                            MemberInfoPayload(2, ma.token, "")));
        Bytes exit = c.Exchange(vt::Message(CMMSGTYPE_GROUPEXIT, 2, parent, 1, 0,
                                            ExitPayload(2, ma.token)));
        // The length is checked before the status is read, so a connection closed without a reply
        // does not count as a refusal.
        return priv.size() >= CMMSG_MIN_LENGTH && StatusOf(priv) < 0 &&
                       exit.size() >= CMMSG_MIN_LENGTH && StatusOf(exit) < 0
                   ? 0
                   : 1;
    });
    EXPECT_EQ(ExitStatusOf(pid), 0) << "the other process was served";
    EXPECT_EQ(Info(a, "g").memberMap, MapOf({2}));
    EXPECT_TRUE(NoEvent(pa));
    // The rightful holder can still use the token, so the foreign attempts did not spoil it.
    EXPECT_EQ(Leave(a, ma), 0);
}

TEST_F(Vorcmd, AClientThatReconnectsKeepsItsMemberships)
{
    Pipe pa(dir.path(), 0xa0), pb(dir.path(), 0xb0);
    Membership ma, mb;
    // Counted beforehand because the log may already contain such lines, for instance from the
    // connection that probed the daemon at its start.
    const size_t closed = daemon->LogCount("connection closed");
    {
        Client first(Socket());
        ma = Join(first, "g", 1, pa);
        mb = Join(first, "g", 2, pb);
        ASSERT_EQ(ma.status, 0);
        ASSERT_EQ(mb.status, 0);
    }
    // The daemon has to notice the hang-up before the new connection comes, or the test would show
    // only two connections side by side.
    ASSERT_TRUE(daemon->WaitForLog("connection closed", closed + 1));
    EXPECT_EQ(NextMap(pa), MapOf({1}));
    EXPECT_EQ(NextMap(pa), MapOf({1, 2}));

    Client second(Socket());
    EXPECT_EQ(Info(second, "g").memberMap, MapOf({1, 2}));
    EXPECT_TRUE(NoEvent(pa));
    // A token obtained over the first connection works over the second: a membership belongs to
    // the process and not to the connection.
    EXPECT_EQ(Leave(second, mb), 0);
    EXPECT_EQ(NextMap(pa), MapOf({1}));
}

// ---- Members that die ------------------------------------------------------------------

TEST_F(Vorcmd, AMemberThatDiesLeavesAndTheOthersHearOfIt)
{
    Client a(Socket());
    Pipe pa(dir.path(), 0xa0);
    Member(a, "g", 1, pa);

    // The child joins with its own connection and pipe, then waits to be
    // killed; one child keeps its connection open, the other closed it.
    for (bool keepConnection : {true, false}) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const std::string socket = Socket(), runDir = dir.path();
        pid_t pid = Child([&] {
            // Held by pointer so that the connection can be closed in the middle of the body while
            // the pipe stays open.
            auto c = std::make_unique<Client>(socket);
            Pipe p(runDir, 0xc0);
            Membership m = Join(*c, "g", 2, p, "child");
            if (!keepConnection)
                c.reset();
            char ok = m.status == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            // Keeps the process, and with it the membership, alive until the parent kills it.
            pause();
            return 0;
        });
        char ok = 0;
        // Waits until the child has joined; killing it earlier would test nothing.
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        close(ready[1]);
        ASSERT_EQ(ok, 'y');
        EXPECT_EQ(NextMap(pa), MapOf({1, 2}));

        kill(pid, SIGKILL);
        // The map must change while the child is still a zombie, since the parent reaps it only
        // afterwards. Number 2 is then free for the child of the next round.
        EXPECT_EQ(NextMap(pa), MapOf({1})) << "keepConnection " << keepConnection;
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(Info(a, "g").memberMap, MapOf({1}));
    }

    // The dead member's number is free again.
    Pipe pb(dir.path(), 0xb0);
    EXPECT_EQ(Join(a, "g", 2, pb).status, 0);
    EXPECT_EQ(NextMap(pa), MapOf({1, 2}));
}

// ---- Bad input -------------------------------------------------------------------------

TEST_F(Vorcmd, MalformedRequestsAreRefusedAndHarmNobody)
{
    // A well-behaved member is served before, between and after the bad requests.
    Client good(Socket());
    Pipe pg(dir.path(), 0x900d);
    Membership mg = Member(good, "g", 0, pg, "good");

    vt::RunDir elsewhere;
    const std::string run = dir.path();
    auto named = [&](const std::string &d, uintptr_t handle, pid_t pid = getpid()) {
        char buf[256];
        CmGroupEventPath(buf, sizeof buf, d.c_str(), pid, 7, reinterpret_cast<void *>(handle));
        return std::string(buf);
    };
    // Bait: files a join may name but the daemon must neither open nor remove.
    const std::string regular = named(run, 0x1);
    std::ofstream(regular) << "keep";
    const std::string outside = named(elsewhere.path(), 0x2);
    EVENTPORT outsideFifo = CreateEventPort(const_cast<char *>(outside.c_str()));
    const std::string link = named(run, 0x3);
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    const std::string otherPid = named(run, 0x4, getpid() + 1);
    ASSERT_EQ(mkfifo(otherPid.c_str(), 0600), 0);
    const std::string viaParent = named(run, 0x5);
    ASSERT_EQ(mkfifo(viaParent.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((run + "/sub").c_str(), 0700), 0);
    const std::string upperHex = run + "/" CM_GROUP_EVENT_NAME + std::to_string(getpid()) + "_7_AB";
    ASSERT_EQ(mkfifo(upperHex.c_str(), 0600), 0);
    const std::vector<std::string> bait = {regular, link, otherPid, viaParent, upperHex};

    const uint32_t pid = static_cast<uint32_t>(getpid());
    auto msg = [&](uint16_t type, const Bytes &payload, int length = -1) {
        return vt::Message(type, 77, pid, 1, 0, payload, length);
    };
    auto join = [&](GROUPJOIN j, const std::string &data) {
        Bytes b = Concat(vt::AsBytes(j), data, 28);
        return msg(CMMSGTYPE_GROUPJOIN, b);
    };
    auto joinNaming = [&](const std::string &path) {
        return msg(CMMSGTYPE_GROUPJOIN, JoinPayload("g", 5, path));
    };
    GROUPJOIN base{};
    SetName(base.groupName, "g");
    base.memberNo = 5;
    const std::string fine = named(run, 0x6);

    enum Outcome { kRefused, kClosed };
    struct Case {
        const char *what;
        Bytes bytes;
        Outcome outcome;
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, Bytes b, Outcome o = kRefused) { cases.push_back({what, b, o}); };
    add("declares less than a header", msg(CMMSGTYPE_IDINFO, {}, 24), kClosed);
    cases.back().bytes[2] = 10;
    add("declares nothing", msg(CMMSGTYPE_IDINFO, {}, 24), kClosed);
    cases.back().bytes[2] = 0;
    add("unknown type 3", msg(3, {}));
    add("unknown type 65535", msg(65535, {}));
    add("identity with a payload", msg(CMMSGTYPE_IDINFO, Bytes(16)));
    add("group info without payload", msg(CMMSGTYPE_GROUPINFO, {}));
    add("exit too long", msg(CMMSGTYPE_GROUPEXIT, Bytes(80)));
    add("registration too short", msg(CMMSGTYPE_GROUPREGISTER, Bytes(100)));
    add("join shorter than its fixed part", msg(CMMSGTYPE_GROUPJOIN, Bytes(100)));
    {
        GROUPJOIN j = base;
        j.eventPortNameSize = static_cast<UCHAR>(fine.size() + 1);
        j.privateDataSize = 1000;
        add("join data overrunning the message", join(j, fine + std::string(1, '\0')));
        j.privateDataSize = 0xFFFFFFFFu;
        j.publicDataSize = 2;
        add("join data sizes that wrap", join(j, fine + std::string(2, '\0')));
        j.privateDataSize = 0;
        j.publicDataSize = 0;
        j.eventPortNameSize = static_cast<UCHAR>(fine.size());
        add("join path without terminator", join(j, fine));
        j.eventPortNameSize = 0;
        add("join path of length 0", join(j, ""));
        j.eventPortNameSize = static_cast<UCHAR>(fine.size() + 1);
        j.privateDataSize = 8000;
        add("join data too large to hand out", join(j, fine + std::string(8001, '\0')));
    }
    add("join naming a regular file", joinNaming(regular));
    add("join naming a FIFO outside the run directory", joinNaming(outside));
    add("join naming a link to a FIFO", joinNaming(link));
    add("join naming another process's pipe", joinNaming(otherPid));
    add("join naming the pipe through ..", joinNaming(run + "/sub/../" +
                                                      viaParent.substr(run.size() + 1)));
    add("join naming a pipe with upper-case hex", joinNaming(upperHex));
    add("join naming nothing that exists", joinNaming(fine));
    {
        GROUPINFO g{};
        std::memset(g.groupName, 'x', sizeof g.groupName);
        add("group name without terminator", msg(CMMSGTYPE_GROUPINFO, vt::AsBytes(g)));
        add("empty group name", msg(CMMSGTYPE_GROUPINFO, GroupInfoPayload("")));
        GROUPJOIN j = base;
        std::memset(j.groupName, 'x', sizeof j.groupName);
        add("join with a group name without terminator",
            msg(CMMSGTYPE_GROUPREGISTER, Concat(vt::AsBytes(j), "", 4)));
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::WireConnection bad(Socket());
        ASSERT_TRUE(bad.Send(c.bytes));
        if (c.outcome == kClosed) {
            EXPECT_TRUE(bad.ClosedByPeer());
        } else {
            Bytes reply = bad.Receive();
            CMMSG h = vt::HeaderOf(reply);
            EXPECT_EQ(reply.size(), CMMSG_MIN_LENGTH);
            EXPECT_EQ(h.type, static_cast<uint16_t>(vt::HeaderOf(c.bytes).type + 100));
            EXPECT_EQ(h.seqNo, 77);
            EXPECT_EQ(h.size, reply.size());
            EXPECT_LT(h.status, 0);
        }
        EXPECT_EQ(StatusOf(good.Ask(CMMSGTYPE_IDINFO)), 0);
    }

    // A request cut short by a hang-up ends only that connection.
    {
        vt::WireConnection cut(Socket());
        Bytes m = msg(CMMSGTYPE_GROUPINFO, GroupInfoPayload("g"));
        m.resize(30);
        ASSERT_TRUE(cut.Send(m));
    }
    EXPECT_EQ(Info(good, "g").memberMap, MapOf({0}));
    EXPECT_EQ(MemberData(good.Ask(CMMSGTYPE_MEMBERPRIVATE, MemberInfoPayload(0, mg.token, ""), 0)),
              "good");
    EXPECT_TRUE(NoEvent(pg)) << "no bad join became a member";

    for (const std::string &path : bait)
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
    std::string content;
    std::getline(std::ifstream(regular), content);
    EXPECT_EQ(content, "keep");
    EXPECT_TRUE(std::filesystem::exists(outside));
    GROUPEVENT ev;
    EXPECT_EQ(ReadEventPort(outsideFifo, &ev, sizeof ev, 0), 0) << "nothing was written outside";
    CloseEventPort(outsideFifo);
    // Any local user may send these: the log warns once, not once a request.
    EXPECT_EQ(daemon->LogCount("warning: pid " + std::to_string(pid) + ": a request of an unknown type refused"), 1u);
    EXPECT_EQ(daemon->LogCount("bytes; connection closed"), 1u);
}

TEST_F(Vorcmd, APipeOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to make a FIFO of another user";
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    Client c(Socket());
    Pipe p(dir.path(), 0xa0);
    // The path, the name and the process id remain right, so ownership is the only thing that can
    // make the daemon refuse.
    ASSERT_EQ(chown(p.path.c_str(), pw->pw_uid, pw->pw_gid), 0);
    EXPECT_LT(Join(c, "g", 1, p).status, 0);
    EXPECT_TRUE(std::filesystem::exists(p.path)) << "the other user's pipe was not opened";
    EXPECT_TRUE(NoEvent(p));
}

// The first failed check's number, counted from 1; 0 when all hold. For a
// child process, whose own assertions the test would not see.
int FirstFailed(std::initializer_list<bool> checks)
{
    int n = 1;
    for (bool ok : checks) {
        if (!ok)
            return n;
        n++;
    }
    return 0;
}

// Only a fellow member reads a member's private data, and only root and the
// users of --group-users become members: by default another user can neither
// join nor register, and so never reads root's member's private data.
TEST(VorcmdGroupUsers, OnlyTheUsersAdmittedJoinAndReadPrivateData)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to run a client as another user";
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const std::string nobodyUid = std::to_string(pw->pw_uid);
    const struct {
        std::vector<std::string> options;
        bool admitted;
    } cases[] = {
        {{}, false},
        {{"--group-users", "nobody"}, true},
        {{"--group-users", "daemon,bin"}, false},
        {{"--group-users", "daemon," + nobodyUid}, true},
        {{"--group-users", "all"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.empty() ? "by default" : c.options[1]);
        vt::RunDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
        std::vector<std::string> args = {"--verbose"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        vt::VorcmdProcess daemon(dir.path(), args);
        ASSERT_TRUE(daemon.ready());
        Client root(daemon.socketPath());
        Pipe rootPipe(dir.path(), 0xa0);
        Membership secret = Member(root, "g", 0, rootPipe, "topsecret-4242");
        const std::string socket = daemon.socketPath(), runDir = dir.path();
        const bool admitted = c.admitted;
        int result = vt::AsNobody([&] {
            Client other(socket);
            Pipe p(runDir, 0xc0);
            Membership joined = Join(other, "g", 1, p);
            Membership registered = Register(other, "g", 2);
            int32_t status = 0;
            std::string read = MemberData(other.Ask(CMMSGTYPE_MEMBERPRIVATE,
                                                    MemberInfoPayload(registered.number, registered.token, "g"),
                                                    0),
                                          &status);
            if (!admitted)
                return FirstFailed({joined.status == kStatusNotHolder, registered.status == kStatusNotHolder,
                                    status == kStatusNotHolder && read.empty(),
                                    std::filesystem::exists(p.path)});
            GROUPEVENT ev{};
            return FirstFailed({joined.status == 0, p.Next(&ev) && ev.memberMap.MemberBits[0] == 0x3,
                                registered.status == 0, status == 0 && read == "topsecret-4242"});
        });
        EXPECT_EQ(result, 0) << "check " << result << " failed\n" << daemon.Log();
        if (admitted) {
            EXPECT_EQ(NextMap(rootPipe), MapOf({0, 1}));
            EXPECT_EQ(NextMap(rootPipe), MapOf({0})) << "its process has ended";
        } else {
            EXPECT_TRUE(NoEvent(rootPipe));
            EXPECT_NE(daemon.Log().find("its user may not join groups"), std::string::npos);
        }
        EXPECT_EQ(Leave(root, secret), 0);
    }
    std::string out;
    vt::RunDir dir;
    EXPECT_EQ(vt::RunVorcmd({"--group-users", "nobody,no-such-user", "--rundir", dir.path(), "--foreground"}, &out),
              64);
    EXPECT_NE(out.find("no user 'no-such-user'"), std::string::npos) << out;
}

// ---- Serving many ----------------------------------------------------------------------

TEST_F(Vorcmd, SlowClientsDoNotStallTheOthers)
{
    // One client stops halfway through a request; another sends requests
    // without ever reading the replies, until its socket takes no more.
    vt::WireConnection halfway(Socket());
    Bytes m = vt::Message(CMMSGTYPE_IDINFO, 1, static_cast<uint32_t>(getpid()), 1, 0);
    // Ten bytes are less than a header, so the daemon cannot even know how long the request will
    // be.
    ASSERT_TRUE(halfway.Send(Bytes(m.begin(), m.begin() + 10)));

    vt::WireConnection flood(Socket());
    int sent = 0;
    for (;; sent++) {
        // The running count is the sequence number, which lets the end of the test check the order
        // of the replies.
        Bytes r = vt::Message(CMMSGTYPE_NODENAMES, static_cast<uint16_t>(sent),
                              static_cast<uint32_t>(getpid()), 2, 0);
        // MSG_DONTWAIT turns a full socket into an error instead of a wait that would hang the
        // test; MSG_NOSIGNAL keeps a hang-up from killing the test with SIGPIPE.
        ssize_t n = send(flood.fd(), r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
            // The daemon may still be draining; stop once it has had a moment.
            struct pollfd p = {flood.fd(), POLLOUT, 0};
            // No room for half a second means that the daemon has stopped reading from this
            // client, which is the state the test wants.
            if (poll(&p, 1, 500) == 0)
                break;
            // The message was not sent, so the loop's increment is undone and the same number is
            // used again: 50 becomes 49 here and 50 at the top.
            sent--;
            continue;
        }
        ASSERT_EQ(n, static_cast<ssize_t>(r.size()));
    }
    // Makes sure that a real backlog was built up before the other client is tried.
    ASSERT_GT(sent, 100);

    Client c(Socket());
    Pipe p(dir.path(), 0xa0);
    // The daemon must still accept, join and notify while one client owes it bytes and another
    // owes it reads.
    Membership mc = Join(c, "g", 1, p);
    EXPECT_EQ(mc.status, 0);
    EXPECT_EQ(NextMap(p), MapOf({1}));
    EXPECT_EQ(Leave(c, mc), 0);

    // The flooding client's replies are whole and in order.
    for (int i = 0; i < 3; i++) {
        // The replies begin with number 0, the first request sent; asking for the full size makes
        // a reply that arrives in parts count as one.
        Bytes reply = flood.Receive(CMMSG_NODENAMES_REPLY_SIZE);
        EXPECT_EQ(reply.size(), CMMSG_NODENAMES_REPLY_SIZE);
        EXPECT_EQ(vt::HeaderOf(reply).seqNo, i);
    }
}

// Reads every event that arrives until none comes for a while; the maps in order.
std::vector<CMGROUPMAP> Drain(Pipe &pipe)
{
    std::vector<CMGROUPMAP> maps;
    GROUPEVENT ev{};
    // Half a second of silence is taken as the end. It has to be long enough for the daemon to
    // notice that the pipe has room again and to write what it kept back.
    while (pipe.Next(&ev, 500))
        maps.push_back(ev.memberMap);
    return maps;
}

TEST_F(Vorcmd, RequestsSplitAndJoinedAnyHowAreAnsweredInOrder)
{
    // Three requests as one stream, sent in pieces that cut through headers
    // and join the end of one request to the start of the next.
    Bytes stream;
    for (uint16_t seq = 1; seq <= 3; seq++) {
        Bytes m = vt::Message(CMMSGTYPE_NODEINFO, seq, static_cast<uint32_t>(getpid()), 1, 0);
        stream.insert(stream.end(), m.begin(), m.end());
    }
    vt::WireConnection c(Socket());
    size_t at = 0;
    // The first three pieces end at bytes 1, 10 and 53 of the stream, so the first request arrives
    // in parts. The 0 stands for all that is left.
    for (size_t piece : {size_t{1}, size_t{9}, size_t{14 + 24 + 5}, size_t{0}}) {
        size_t n = piece == 0 ? stream.size() - at : piece;
        ASSERT_TRUE(c.Send(Bytes(stream.begin() + static_cast<ptrdiff_t>(at),
                                 stream.begin() + static_cast<ptrdiff_t>(at + n))));
        at += n;
        usleep(20000);  // each piece arrives on its own
    }
    Bytes replies;
    // Replies may arrive together or apart, so the bytes are collected until three replies' worth
    // is there.
    while (replies.size() < 3 * CMMSG_NODEINFO_REPLY_SIZE) {
        Bytes r = c.Receive();
        // Stops the loop when the connection ends early; an empty read would never fill the total.
        ASSERT_FALSE(r.empty()) << "after " << replies.size() << " bytes";
        replies.insert(replies.end(), r.begin(), r.end());
    }
    ASSERT_EQ(replies.size(), 3 * CMMSG_NODEINFO_REPLY_SIZE);
    for (uint16_t seq = 1; seq <= 3; seq++) {
        // Cuts the stream at fixed steps: reply 2 is the second stretch of the reply size. A byte
        // too many or too few in one reply would put the next header out of place.
        Bytes one(replies.begin() + (seq - 1) * CMMSG_NODEINFO_REPLY_SIZE,
                  replies.begin() + seq * CMMSG_NODEINFO_REPLY_SIZE);
        EXPECT_EQ(vt::HeaderOf(one).seqNo, seq);
        EXPECT_EQ(vt::HeaderOf(one).status, 0);
        EXPECT_EQ(vt::PayloadOf<NODEINFO>(one).maxMembers, 64u);
    }
}

TEST_F(Vorcmd, AFullPipeHoldsUpNobodyAndItsMemberCatchesUpWithTheLatestMap)
{
    Client c(Socket());
    Pipe stuck(dir.path(), 0xa0), listener(dir.path(), 0xc0);
    // A pipe of one page, not read for a while: it fills after 102 events.
    ASSERT_GT(fcntl(stuck.fd, F_SETPIPE_SZ, 4096), 0);
    Membership m0 = Join(c, "g", 0, stuck);
    ASSERT_EQ(m0.status, 0);
    ASSERT_EQ(Join(c, "g", 2, listener).status, 0);
    EXPECT_EQ(NextMap(listener), MapOf({0, 2}));
    const size_t warnings = daemon->LogCount("pipe full");

    // Each round makes two events. With the two before the loop and the one for member 3 after it,
    // the stuck pipe is due 2 + 160 + 1 = 163 events, well beyond the 102 that fit.
    for (int i = 0; i < 80; i++) {
        Pipe p(dir.path(), 0x1000 + static_cast<uintptr_t>(i));
        Membership m = Join(c, "g", 1, p);
        ASSERT_EQ(m.status, 0);
        ASSERT_EQ(Leave(c, m), 0);
        // The listener is read in each round. It has to get all changes without gaps although the
        // other member's pipe is full.
        ASSERT_EQ(NextMap(listener), MapOf({0, 1, 2}));
        ASSERT_EQ(NextMap(listener), MapOf({0, 2}));
    }
    Pipe p3(dir.path(), 0xd0);
    ASSERT_EQ(Join(c, "g", 3, p3).status, 0);
    EXPECT_EQ(NextMap(listener), MapOf({0, 2, 3}));
    EXPECT_EQ(daemon->LogCount("pipe full") - warnings, 1u) << "one warning, not one per event";

    // The member catches up: what it reads last is the group as it is now,
    // though that change came after its pipe had filled.
    std::vector<CMGROUPMAP> maps = Drain(stuck);
    // The 102 maps that fitted come first. They are old ones; the last map, kept back by the
    // daemon, is the one that matters.
    ASSERT_GE(maps.size(), 102u);
    EXPECT_EQ(maps.back(), MapOf({0, 2, 3}));
    // 102 from the pipe and one kept back: of the 61 changes that did not fit, the first 60 were
    // each replaced by a later one.
    EXPECT_EQ(maps.size(), 103u) << "only the latest of the changes that did not fit is kept";

    // Once it has caught up it hears every change again, and it can leave.
    Pipe p5(dir.path(), 0xe0);
    Membership m5 = Join(c, "g", 5, p5);
    ASSERT_EQ(m5.status, 0);
    // The next change arrives as a single new event, with no leftover of the replaced maps before
    // it.
    EXPECT_EQ(NextMap(stuck), MapOf({0, 2, 3, 5}));
    EXPECT_EQ(Leave(c, m0), 0);
    EXPECT_EQ(NextMap(listener), MapOf({0, 2, 3, 5}));
    EXPECT_EQ(NextMap(listener), MapOf({2, 3, 5}));
}

TEST_F(Vorcmd, AMemberThatNeverReadsCanStillLeaveOrDie)
{
    Client c(Socket());
    Pipe listener(dir.path(), 0xc0);
    Member(c, "g", 0, listener);
    // One member leaves with a reconfiguration waiting, one dies with one.
    for (bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "dies" : "leaves");
        // joined tells the parent that the child is a member with a full pipe; go tells the child
        // that a change is now waiting and it may leave.
        int joined[2], go[2];
        ASSERT_EQ(pipe(joined), 0);
        ASSERT_EQ(pipe(go), 0);
        const std::string socket = Socket(), runDir = dir.path();
        pid_t pid = Child([&] {
            Client cc(socket);
            Pipe p(runDir, 0xf0);
            (void)!fcntl(p.fd, F_SETPIPE_SZ, 4096);
            Membership m = Join(cc, "g", 1, p);
            // Fill the pipe: every change the daemon writes now waits.
            GROUPEVENT filler{};
            // This relies on the pipe's descriptor not blocking: once the pipe is full, write
            // fails and the loop ends. On a blocking descriptor the child would hang here.
            while (write(p.fd, &filler, sizeof filler) == static_cast<ssize_t>(sizeof filler)) {
            }
            char ok = m.status == 0 ? 'y' : 'n';
            (void)!write(joined[1], &ok, 1);
            char next;
            (void)!read(go[0], &next, 1);
            // The exit request must be answered although an event for this member cannot be
            // delivered.
            return Leave(cc, m) == 0 ? 0 : 1;
        });
        char ok = 0;
        ASSERT_EQ(read(joined[0], &ok, 1), 1);
        ASSERT_EQ(ok, 'y');
        EXPECT_EQ(NextMap(listener), MapOf({0, 1}));
        Pipe p2(dir.path(), 0xa2);
        Membership m2 = Join(c, "g", 2, p2);  // waits in the full pipe
        ASSERT_EQ(m2.status, 0);
        // The listener's event shows that the daemon has dealt with the join, so the same change
        // is now waiting for the full pipe as well.
        EXPECT_EQ(NextMap(listener), MapOf({0, 1, 2}));
        if (dies)
            kill(pid, SIGKILL);
        else
            (void)!write(go[1], "g", 1);
        int status = ExitStatusOf(pid);
        // A killed child gives -1, which is expected; a child that left has to report success.
        EXPECT_TRUE(dies || status == 0) << "the member left";
        for (int fd : {joined[0], joined[1], go[0], go[1]})
            close(fd);
        // The waiting event must not keep the departed member in the group or delay the news to
        // the others.
        EXPECT_EQ(NextMap(listener), MapOf({0, 2}));
        // Brings the group back to member 0 alone, so the second round starts like the first.
        EXPECT_EQ(Leave(c, m2), 0);
        EXPECT_EQ(NextMap(listener), MapOf({0}));
    }
}

// A process killed after its join was refused, before it removed its pipe,
// leaves the name behind; the daemon removes it when the process ends. A
// pipe it made and never named (killed before its join went out) goes with
// the sweep of the run directory that follows, a slice at a time. What is
// not a FIFO of that process's user stays.
TEST_F(Vorcmd, PipesLeftByAKilledProcessAreRemoved)
{
    Client holder(Socket());
    Pipe held(dir.path(), 0xf0);
    Member(holder, "g", 1, held);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string socket = Socket(), runDir = dir.path();
    pid_t pid = Child([&] {
        Client c(socket);
        Pipe refused(runDir, 0xf1), unnamed(runDir, 0xf2);
        if (Join(c, "g", 1, refused).status != CMREPLY_MEMBERINUSE)
            return 1;
        (void)!write(ready[1], "r", 1);
        pause();
        return 0;
    });
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    close(ready[1]);
    const std::string prefix = dir.path() + "/" CM_GROUP_EVENT_NAME + std::to_string(pid) + "_";
    const std::string plain = prefix + "1_plainfile", foreign = prefix + "2_nobodys";
    { std::ofstream(plain) << "x"; }
    ASSERT_EQ(mkfifo(foreign.c_str(), 0600), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    const std::string base = prefix.substr(dir.path().size() + 1);
    ASSERT_EQ(dir.Entries().size(), 5u) << "the socket, the two pipes and the two others";
    kill(pid, SIGKILL);
    ExitStatusOf(pid);
    ASSERT_TRUE(daemon->WaitForLog("removed its unused event pipe", 2));
    std::vector<std::string> left = dir.Entries();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{base + "1_plainfile", base + "2_nobodys", CM_SOCKET_NAME}))
        << "the refused join's pipe and the one never named are gone";
}

TEST_F(Vorcmd, ManyClientsAtOnce)
{
    // 16 threads with 40 rounds each make 640 memberships, all in one group, so the clients share
    // the daemon and the group's map.
    constexpr int kThreads = 16, kRounds = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            Client c(Socket());
            const std::string pub = "member " + std::to_string(t);
            for (int round = 0; round < kRounds; round++) {
                // The thread goes into the upper bits and the round into the lower 16, so no two
                // pipes share a handle: thread 3 in round 5 uses 0x30005.
                Pipe p(dir.path(), (static_cast<uintptr_t>(t) << 16) | static_cast<uintptr_t>(round));
                Membership m = Join(c, "many", static_cast<uint32_t>(t), p, "", pub);
                GROUPEVENT ev{};
                // The other members come and go meanwhile, so the rest of the map cannot be
                // predicted; only the member's own bit must be set.
                bool first = p.Next(&ev) &&
                             (ev.memberMap.MemberBits[t / 8] & (1u << (t % 8))) != 0;
                std::string data =
                    MemberData(c.Ask(CMMSGTYPE_MEMBERPUBLIC,
                                     MemberInfoPayload(static_cast<uint32_t>(t), 0, "many")));
                // The leave stands last in the condition, so it is sent when all the checks before
                // it held. A round counts as one failure whichever check failed.
                if (m.status != 0 || !first || data != pub || Leave(c, m) != 0)
                    failures++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    Client c(Socket());
    EXPECT_EQ(Info(c, "many").memberCount, 0u);
}

// ---- Limits --------------------------------------------------------------------------

TEST(VorcmdLimits, ConnectionsPerUserAndMembershipsPerProcess)
{
    vt::RunDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    vt::VorcmdProcess daemon(dir.path(), {"--verbose", "--max-connections-per-user", "3",
                                          "--max-memberships-per-process", "2", "--group-users", "all"});
    ASSERT_TRUE(daemon.ready());
    ASSERT_TRUE(daemon.WaitForLog("connection closed")) << "the start-up probe is gone";
    const std::string socket = daemon.socketPath(), runDir = dir.path();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to run clients as another user";

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    auto step = [&] {
        char x;
        return read(go[0], &x, 1) == 1;
    };
    // Three connections of one user; more are closed at once, until one closes.
    pid_t pid = vt::StartAsNobody([&] {
        close(go[1]);
        auto a = std::make_unique<Client>(socket);
        Client b(socket), c(socket);
        bool three = true;
        for (Client *k : {a.get(), &b, &c})
            three = three && StatusOf(k->Ask(CMMSGTYPE_IDINFO)) == 0;
        bool over = true;
        for (int attempt = 0; attempt < 3; attempt++) {
            vt::WireConnection more(socket);
            over = over && more.ClosedByPeer();
        }
        if (!step())
            return 99;
        a.reset();
        if (!step())
            return 99;
        bool room;
        {
            Client d(socket);
            room = StatusOf(d.Ask(CMMSGTYPE_IDINFO)) == 0;
        }
        return FirstFailed({three, over, room});
    });
    ASSERT_GT(pid, 0);
    close(go[0]);
    // The log reaches the test through a pipe: wait for the line, then count.
    EXPECT_TRUE(daemon.WaitForLog("connections refused"));
    EXPECT_EQ(daemon.LogCount("connections refused"), 1u) << "the user is told once";
    {
        std::vector<std::unique_ptr<Client>> rootsOwn;
        for (int i = 0; i < 4; i++) {
            rootsOwn.push_back(std::make_unique<Client>(socket));
            EXPECT_EQ(StatusOf(rootsOwn.back()->Ask(CMMSGTYPE_IDINFO)), 0) << "root is held to no user limit";
        }
    }
    (void)!write(go[1], "a", 1);
    ASSERT_TRUE(daemon.WaitForLog("connection closed", 6));
    (void)!write(go[1], "d", 1);
    close(go[1]);
    EXPECT_EQ(ExitStatusOf(pid), 0) << "check failed; a closed connection makes room";

    // Two memberships of any kind per process; refusals leave the pipe alone.
    Client b(socket), c(socket);
    Pipe p0(dir.path(), 0xa0), p2(dir.path(), 0xa2);
    Membership m0 = Join(b, "g", 0, p0);
    ASSERT_EQ(m0.status, 0);
    ASSERT_EQ(Register(c, "g", 1).status, 0) << "the limit is the process's, not the connection's";
    EXPECT_EQ(Join(b, "g", 2, p2).status, kStatusResource);
    EXPECT_EQ(Register(c, "g", 3).status, kStatusResource);
    EXPECT_TRUE(std::filesystem::exists(p2.path));
    EXPECT_TRUE(daemon.WaitForLog("further joins and registrations refused"));
    EXPECT_EQ(daemon.LogCount("further joins and registrations refused"), 1u);
    pid = Child([&] {
        Client other(socket);
        Pipe p(runDir, 0xc0);
        Membership m = Join(other, "g", 4, p);
        return m.status == 0 && m.number == 4 && m.token != 0 ? 0 : 1;
    });
    EXPECT_EQ(ExitStatusOf(pid), 0) << "another process has its own limit";
    EXPECT_EQ(Leave(b, m0), 0);
    EXPECT_EQ(Join(b, "g", 2, p2).status, 0) << "leaving makes room";
}

// One user's processes together hold at most so many memberships and so much
// member data; what is given back (an exit, a refusal, a process's end) makes
// room again. Root is held to neither.
TEST(VorcmdLimits, MembershipsAndDataPerUserLeaveRoomForRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to run clients as another user";
    vt::RunDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    vt::VorcmdProcess daemon(dir.path(), {"--max-memberships-per-user", "3", "--max-data-per-user",
                                          "1000", "--group-users", "nobody"});
    ASSERT_TRUE(daemon.ready());
    const std::string socket = daemon.socketPath(), runDir = dir.path();
    int held[2], done[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(done), 0);
    // A first process of the user holds two members with 400 bytes each, and
    // a registration; then waits.
    pid_t first = vt::StartAsNobody([&] {
        Client c(socket);
        Pipe a(runDir, 0xa1), b(runDir, 0xa2);
        const std::string data(400, 'd');
        bool ok = Join(c, "g", 1, a, data).status == 0 && Join(c, "g", 2, b, data).status == 0 &&
                  Register(c, "g", 3).status == 0;
        (void)!write(held[1], ok ? "y" : "n", 1);
        char x;
        (void)!read(done[0], &x, 1);
        return 0;
    });
    ASSERT_GT(first, 0);
    char ok = 0;
    ASSERT_EQ(read(held[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    auto second = [&](const std::function<int(Client &)> &body) {
        return vt::AsNobody([&] {
            Client c(socket);
            return body(c);
        });
    };
    EXPECT_EQ(second([&](Client &c) {
                  Pipe p(runDir, 0xb1);
                  return FirstFailed({Register(c, "g", 4).status == kStatusResource,
                                      Join(c, "g", 4, p).status == kStatusResource,
                                      std::filesystem::exists(p.path)});
              }),
              0)
        << "a fourth membership of the user, in another process";
    EXPECT_TRUE(daemon.WaitForLog("further joins and registrations of the user refused"));
    for (int i = 0; i < 5; i++) {
        Client r(socket);
        EXPECT_EQ(Register(r, "root", static_cast<uint32_t>(i)).status, 0) << "root is held to no user limit";
    }
    (void)!write(done[1], "x", 1);
    EXPECT_EQ(ExitStatusOf(first), 0);
    // Its end gives all three back: 1000 bytes of data, not 1001, and three memberships.
    ASSERT_TRUE(daemon.WaitForLog("ended with pid " + std::to_string(first), 3));
    int result = second([&](Client &c) {
        Pipe a(runDir, 0xc1), b(runDir, 0xc2);
        return FirstFailed({Join(c, "h", 1, a, std::string(600, 'x')).status == 0,
                            Join(c, "h", 2, b, std::string(401, 'y')).status == kStatusResource,
                            Join(c, "h", 2, b, std::string(400, 'y')).status == 0,
                            Register(c, "h", 3).status == 0, Register(c, "h", 4).status == kStatusResource});
    });
    EXPECT_EQ(result, 0) << "check " << result << " failed\n" << daemon.Log();
    // The log is read as it comes: the line may follow the reply.
    EXPECT_TRUE(daemon.WaitForLog("further joins and registrations of the user refused", 2));
    EXPECT_EQ(daemon.LogCount("further joins and registrations of the user refused"), 2u)
        << "told once while it held memberships, and once more after it held none";
}

// With the descriptors nearly all used, other users' connections are
// refused and root's still served.
TEST(VorcmdLimits, TheLastDescriptorsAreKeptForRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to run clients as another user";
    vt::RunDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    constexpr rlim_t kLimit = 160;
    vt::VorcmdProcess daemon(dir.path(), {"--group-users", "nobody", "--max-connections-per-user", "0"}, [] {
        struct rlimit rl = {kLimit, kLimit};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            _exit(126);
    });
    ASSERT_TRUE(daemon.ready());
    const std::string socket = daemon.socketPath();
    int refusedAt = vt::AsNobody([&] {
        std::vector<std::unique_ptr<vt::WireConnection>> held;
        for (int i = 0; i < static_cast<int>(kLimit); i++) {
            auto c = std::make_unique<vt::WireConnection>(socket);
            if (!c->ok() || c->Exchange(vt::Message(CMMSGTYPE_IDINFO, 1, static_cast<uint32_t>(getpid()), 1, 0, {}))
                                .empty())
                return i;
            held.push_back(std::move(c));
        }
        return 255;
    });
    EXPECT_GT(refusedAt, 32) << "another user is served until the reserve";
    EXPECT_LT(refusedAt, static_cast<int>(kLimit) - 32) << "and refused before the last descriptors";
    EXPECT_TRUE(daemon.WaitForLog("descriptors for root"));
    Client root(socket);
    EXPECT_EQ(StatusOf(root.Ask(CMMSGTYPE_IDINFO)), 0) << "root is still served";
}

// ---- Start and stop --------------------------------------------------------------------

TEST(VorcmdLifecycle, StopSignalsRemoveTheSocket)
{
    for (int sig : {SIGTERM, SIGINT}) {
        vt::RunDir dir;
        vt::VorcmdProcess daemon(dir.path());
        ASSERT_TRUE(daemon.ready());
        Client c(daemon.socketPath());
        Pipe p(dir.path(), 0xa0);
        // The daemon has a member when the signal comes, so stopping must work with a pipe and a
        // connection still open.
        ASSERT_EQ(Join(c, "g", 1, p).status, 0);
        int status = daemon.Stop(sig);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << sig << "\n"
                                                                  << daemon.Log();
        EXPECT_FALSE(std::filesystem::exists(daemon.socketPath())) << "signal " << sig;
    }
}

TEST(VorcmdLifecycle, WithoutForegroundItDetachesAndStillStopsCleanly)
{
    vt::RunDir dir;
    std::string out;
    // The command returns once the daemon has gone into the background. The connection below is
    // tried without waiting, so the socket must be ready by then.
    ASSERT_EQ(vt::RunVorcmd({"--rundir", dir.path()}, &out), 0) << out;
    char path[sizeof(sockaddr_un::sun_path)];
    ASSERT_GT(CmSocketPath(path, sizeof path, dir.path().c_str()), 0);
    pid_t pid = -1;
    {
        Client c(path);
        ASSERT_TRUE(c.conn.ok()) << "the detached daemon answers";
        EXPECT_EQ(StatusOf(c.Ask(CMMSGTYPE_IDINFO)), 0);
        // The detached daemon is no child of this test, so its pid is asked of the socket.
        // SO_PEERCRED names the process that called listen, so the detached process must be the
        // one that did.
        struct ucred cred = {};
        socklen_t len = sizeof cred;
        ASSERT_EQ(getsockopt(c.conn.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
        pid = cred.pid;
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    bool gone = false;
    // Polls for up to 1000 times 10 ms, since a process that is not a child cannot be waited for.
    // Both the socket file and the process must be gone.
    for (int i = 0; i < 1000 && !gone; i++, usleep(10000))
        gone = !std::filesystem::exists(path) && kill(pid, 0) != 0;
    // Leaves no daemon behind when the test fails.
    if (!gone)
        kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << "stopped and removed its socket";
}

TEST(VorcmdLifecycle, ASecondDaemonOnTheSameRunDirectoryRefusesToStart)
{
    vt::RunDir dir;
    vt::VorcmdProcess first(dir.path());
    ASSERT_TRUE(first.ready());
    std::string out;
    // Status 1 is a start that failed; a mistake on the command line gives 2.
    EXPECT_EQ(vt::RunVorcmd({"--rundir", dir.path(), "--foreground"}, &out), 1);
    EXPECT_NE(out.find("another daemon"), std::string::npos) << out;
    Client c(first.socketPath());
    // The refused daemon must not have removed or replaced the socket of the running one.
    EXPECT_EQ(StatusOf(c.Ask(CMMSGTYPE_IDINFO)), 0);
}

TEST(VorcmdLifecycle, AMissingRunDirectoryIsMadeLikeTmp)
{
    vt::RunDir dir;
    const std::string run = dir.path() + "/run";
    vt::VorcmdProcess daemon(run);
    ASSERT_TRUE(daemon.ready());
    struct stat st;
    ASSERT_EQ(stat(run.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type. The mode has to be exact, so
    // the usual umask of the process must not have narrowed it.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST(VorcmdLifecycle, AStaleSocketIsTakenOverAndSaidSo)
{
    vt::RunDir dir;
    char path[sizeof(sockaddr_un::sun_path)];
    ASSERT_GT(CmSocketPath(path, sizeof path, dir.path().c_str()), 0);
    // What a killed daemon leaves: a socket file nobody listens on.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    // bind alone creates the file. Without listen, a connect to it is refused, and close does not
    // remove it.
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    close(fd);

    vt::VorcmdProcess daemon(dir.path());
    ASSERT_TRUE(daemon.ready());
    EXPECT_TRUE(daemon.WaitForLog("taking it over")) << daemon.Log();

    vt::RunDir fresh;
    vt::VorcmdProcess other(fresh.path());
    ASSERT_TRUE(other.ready());
    // Stopped before the log is read, so the absence of the line is judged on the complete output.
    other.Stop();
    EXPECT_EQ(other.Log().find("taking it over"), std::string::npos) << "nothing was left there";
}

// What another user leaves at the socket path of the shared run directory
// while no daemon runs: the daemon takes the path over from any file and
// leaves a link's target alone; only a directory keeps it, and it names the
// directory's owner.
TEST(VorcmdLifecycle, WhatAnotherUserPutsAtTheSocketPathIsReplacedOrNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to act as another user";
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    vt::RunDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    char path[sizeof(sockaddr_un::sun_path)];
    ASSERT_GT(CmSocketPath(path, sizeof path, dir.path().c_str()), 0);
    const std::string target = dir.path() + "/target", socketPath = path;
    const struct {
        const char *what;
        std::function<int()> make;  // as nobody
        bool starts;
    } cases[] = {
        {"a file", [&] { return close(open(socketPath.c_str(), O_CREAT | O_WRONLY, 0600)); }, true},
        {"a FIFO", [&] { return mkfifo(socketPath.c_str(), 0600); }, true},
        {"a link to a file of its own",
         [&] {
             return close(open(target.c_str(), O_CREAT | O_WRONLY, 0600)) |
                    symlink(target.c_str(), socketPath.c_str());
         },
         true},
        {"an empty directory", [&] { return mkdir(socketPath.c_str(), 0755); }, false},
        {"a directory with a file in it",
         [&] {
             return mkdir(socketPath.c_str(), 0755) |
                    close(open((socketPath + "/x").c_str(), O_CREAT | O_WRONLY, 0600));
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(socketPath);
        std::filesystem::remove(target);
        ASSERT_EQ(vt::AsNobody(c.make), 0);
        if (c.starts) {
            vt::VorcmdProcess daemon(dir.path());
            ASSERT_TRUE(daemon.ready()) << daemon.Log();
            struct stat st;
            ASSERT_EQ(lstat(path, &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode) && st.st_uid == 0);
            if (lstat(target.c_str(), &st) == 0) {
                EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 && st.st_uid == pw->pw_uid)
                    << "the link's target is as it was";
            }
            daemon.Stop();
            EXPECT_NE(lstat(path, &st), 0) << "the socket is removed at the stop";
        } else {
            std::string out;
            EXPECT_EQ(vt::RunVorcmd({"--rundir", dir.path(), "--foreground"}, &out), 1);
            EXPECT_NE(out.find("the socket path " + socketPath + " is a directory of uid " +
                               std::to_string(pw->pw_uid) + " (nobody)"),
                      std::string::npos)
                << out;
            EXPECT_EQ(dir.Entries(), std::vector<std::string>{CM_SOCKET_NAME}) << "nothing left beside it";
        }
    }
}

// Another user binding sockets at the path as fast as it can, in the gap a
// removal followed by a bind would leave, keeps no start from listening.
TEST(VorcmdLifecycle, ABindLoopAtTheSocketPathKeepsNoStartFromListening)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to act as another user";
    vt::RunDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    char path[sizeof(sockaddr_un::sun_path)];
    ASSERT_GT(CmSocketPath(path, sizeof path, dir.path().c_str()), 0);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    pid_t loop = vt::StartAsNobody([&] {
        close(stop[1]);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path, strlen(path) + 1);
        struct pollfd p = {stop[0], POLLIN, 0};
        while (poll(&p, 1, 0) == 0) {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0)
                unlink(path);
            close(fd);
        }
        return 0;
    });
    ASSERT_GT(loop, 0);
    close(stop[0]);
    int listened = 0;
    constexpr int kStarts = 20;
    for (int i = 0; i < kStarts; i++) {
        vt::VorcmdProcess daemon(dir.path());
        if (daemon.ready())
            listened++;
        else
            ADD_FAILURE() << daemon.Log();
    }
    close(stop[1]);
    EXPECT_EQ(ExitStatusOf(loop), 0);
    EXPECT_EQ(listened, kStarts);
}

TEST(VorcmdLifecycle, CommandLine)
{
    std::string out;
    for (const char *help : {"--help", "-h"}) {
        EXPECT_EQ(vt::RunVorcmd({help}, &out), 0) << help;
        EXPECT_NE(out.find("--rundir"), std::string::npos) << help;
        EXPECT_NE(out.find("reports every"), std::string::npos) << "says that it simulates the cluster";
        EXPECT_NE(out.find("--max-connections-per-user N"), std::string::npos) << help;
        EXPECT_NE(out.find("--max-memberships-per-process N"), std::string::npos) << help;
        EXPECT_NE(out.find("(default 256; 0: no limit)"), std::string::npos) << help;
    }
    EXPECT_EQ(vt::RunVorcmd({"--version"}, &out), 0);
    // "vorcmd X.Y.Z" and nothing more.
    const std::string number = out.substr(std::min(out.size(), size_t{7}));
    EXPECT_EQ(out.rfind("vorcmd ", 0), 0u) << out;
    EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << out;
    EXPECT_EQ(number.find_first_not_of("0123456789."), number.size() - 1) << out;
    EXPECT_EQ(out.back(), '\n');
    struct {
        std::vector<std::string> args;
        const char *what;
    } usage[] = {
        {{"--bogus"}, "unknown option"},
        {{"extra"}, "stray argument"},
        {{"--rundir", "relative/dir"}, "relative run directory"},
        {{"--rundir"}, "option without its value"},
        {{"--max-connections-per-user", "many"}, "a limit that is no number"},
        {{"--max-connections-per-user", "-1"}, "a negative limit"},
        {{"--max-memberships-per-process", "4294967296"}, "a limit beyond 32 bits"},
        {{"--max-memberships-per-process", ""}, "an empty limit"},
    };
    for (const auto &u : usage) {
        EXPECT_EQ(vt::RunVorcmd(u.args, &out), 64) << u.what << ": usage errors exit as vorcmctl's do";
        EXPECT_NE(out.find("vorcmd"), std::string::npos) << u.what;
    }
}

}  // namespace

// ---- Configuration ---------------------------------------------------------------------

namespace {

std::string WriteFile(const std::string &path, const std::string &content)
{
    // The stream is a temporary, closed and flushed at the end of this statement, so a daemon
    // started next reads the whole content. An existing file is replaced.
    std::ofstream(path) << content;
    return path;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ClusterView {
    NODEINFO info;
    int32_t activeNodes;
    std::vector<std::string> names;
};

ClusterView ViewOf(const std::string &socketPath)
{
    Client c(socketPath);
    ClusterView v{vt::PayloadOf<NODEINFO>(c.Ask(CMMSGTYPE_NODEINFO)), 0, {}};
    Bytes names = c.Ask(CMMSGTYPE_NODENAMES);
    // The status of the names reply is the number of active nodes, which tells how many slots of
    // the table are filled.
    v.activeNodes = StatusOf(names);
    CMNODENAMES table = vt::PayloadOf<CMNODENAMES>(names);
    // Bounded by the table as well, so a wrong count fails a comparison and does not read beyond
    // the array.
    for (int i = 0; i < v.activeNodes && i < CM_NODENAME_SLOTS; i++)
        v.names.emplace_back(reinterpret_cast<char *>(table.nameList[i]));
    return v;
}

}  // namespace

TEST(VorcmdConfig, TheSampleConfigurationDescribesThreeNodes)
{
    vt::RunDir dir;
    vt::VorcmdProcess daemon(dir.path(), {"--config", VORCMD_SAMPLE_CONFIG});
    ASSERT_TRUE(daemon.ready());
    ClusterView v = ViewOf(daemon.socketPath());
    EXPECT_STREQ(v.info.clusterName, "demo");
    EXPECT_EQ(v.info.myNodeNum, 0u);
    EXPECT_EQ(v.info.maxNodes, 3u);
    // The longest name, such as node1, has 5 characters.
    EXPECT_EQ(v.info.maxNodeName, 5u);
    EXPECT_EQ(v.activeNodes, 3) << "every configured node is reported up";
    EXPECT_EQ(v.names, (std::vector<std::string>{"node1", "node2", "node3"}));
}

TEST(VorcmdConfig, ParametersAreReadAndCompletedButNeverWrittenBack)
{
    const std::string host = HostName();
    // Node numbers are positions in the list, starting from 0. In the first row HostName=b finds B
    // in another letter case, which makes this host node 1, and the name is reported as the list
    // spells it.
    struct {
        const char *what;
        std::string content;
        const char *cluster;  // nullptr: the default, whatever it is
        uint32_t myNode;
        std::vector<std::string> nodes;
    } cases[] = {
        {"host named in another letter case",
         "ClusterName=alpha\nPublicNodeNames=a B c\nHostName=b\n", "alpha", 1, {"a", "B", "c"}},
        {"comments, blanks, spaces around the '=' and text after a value",
         "# cluster\n   # indented\n\n  ClusterName = beta more\nPublicNodeNames = x y\n"
         "HostName=y\nMissCount=5 ignored\n",
         "beta", 1, {"x", "y"}},
        {"only the cluster name: this host is the only node", "ClusterName=gamma\n", "gamma", 0,
         {host}},
        {"only the nodes, this host among them", "PublicNodeNames=other " + host + "\n", nullptr, 1,
         {"other", host}},
        {"an empty file", "", nullptr, 0, {host}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The configuration has a directory of its own, so a backup or temporary file written next
        // to it would show in the listing below.
        vt::RunDir dir, conf;
        const std::string path = WriteFile(conf.path() + "/vorcm.conf", c.content);
        vt::VorcmdProcess daemon(dir.path(), {"--config", path});
        ASSERT_TRUE(daemon.ready());
        ClusterView v = ViewOf(daemon.socketPath());
        if (c.cluster != nullptr)
            EXPECT_STREQ(v.info.clusterName, c.cluster);
        else
            EXPECT_NE(v.info.clusterName[0], '\0');
        EXPECT_EQ(v.info.myNodeNum, c.myNode);
        EXPECT_EQ(v.names, c.nodes);
        EXPECT_EQ(ReadFile(path), c.content) << "the file was changed";
        EXPECT_EQ(conf.Entries(), std::vector<std::string>{"vorcm.conf"});
    }
}

TEST(VorcmdConfig, WithoutConfigTheFileUnderVcmsHomeIsRead)
{
    vt::RunDir dir, home;
    std::filesystem::create_directories(home.path() + "/vorcm/admin");
    WriteFile(home.path() + "/vorcm/admin/vorcm.conf", "ClusterName=fromhome\n");
    // The variable is inherited when the daemon process is made, so it is set just before and
    // removed just after; later tests must not find it.
    setenv("VCMS_HOME", home.path().c_str(), 1);
    vt::VorcmdProcess daemon(dir.path());
    unsetenv("VCMS_HOME");
    ASSERT_TRUE(daemon.ready());
    EXPECT_STREQ(ViewOf(daemon.socketPath()).info.clusterName, "fromhome");
}

TEST(VorcmdConfig, ABadFileIsRefusedWithItsLineAndReason)
{
    const std::string host = HostName();
    // This host and 64 more make 65 names, one beyond the limit. The host is included so that its
    // absence cannot be the reason for the refusal.
    std::string manyNodes = "PublicNodeNames=" + host;
    for (int i = 0; i < 64; i++)
        manyNodes += " n" + std::to_string(i);
    // Several rows sit just past a limit: 180001, 257 characters, 65 nodes. 4294967298 is 2^32 + 2
    // and would be cut to 2. The over-long line is a comment whose first 499 characters end just
    // before "Colour=1", so a reader that took it in pieces would find a parameter there.
    struct {
        const char *what;
        std::string content;
        std::string message;  // expected in the output
    } cases[] = {
        {"unknown parameter", "ClusterName=a\nColour=blue\n", "line 2: unknown parameter \"Colour\""},
        {"comment indented by a tab", "\t# note\n", "line 1: unknown parameter"},
        {"number below its range", "# x\n\nMissCount=1\n", "line 3: MissCount: 1 is out of range"},
        {"number above its range", "PollInterval=180001\n", "line 1: PollInterval"},
        {"number beyond int", "MissCount=4294967298\n", "line 1: MissCount"},
        {"text too long", "ClusterName=" + std::string(257, 'c') + "\n", "line 1: ClusterName"},
        {"piece of an over-long line", "#" + std::string(498, 'x') + "Colour=1\n",
         "longer than 499 characters"},
        {"list with two spaces in a row", "PublicNodeNames=a  " + host + "\n",
         "line 1: PublicNodeNames"},
        {"this host not among the nodes", "PublicNodeNames=a b\n", "is not among PublicNodeNames"},
        {"empty node list", "PublicNodeNames=\n", "PublicNodeNames must list"},
        {"more than 64 nodes", manyNodes + "\n", "PublicNodeNames must list"},
        {"a node twice", "PublicNodeNames=" + host + " x X\n", "appears twice"},
        {"node name too long for its slot", "PublicNodeNames=" + host + " " + std::string(128, 'n') + "\n",
         "must have 1 to 127 characters"},
        {"cluster name too long for its field", "ClusterName=" + std::string(128, 'c') + "\n",
         "ClusterName must have 1 to 127 characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vt::RunDir dir, conf;
        const std::string path = WriteFile(conf.path() + "/vorcm.conf", c.content);
        std::string out;
        // Status 1: the command line is right and the start failed because of the file.
        EXPECT_EQ(vt::RunVorcmd({"--config", path, "--rundir", dir.path(), "--foreground"}, &out), 1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // Nothing was created, so the configuration is checked before the socket is made.
        EXPECT_TRUE(dir.Entries().empty()) << "it did not start";
    }
    vt::RunDir dir;
    std::string out;
    EXPECT_EQ(vt::RunVorcmd({"--config", dir.path() + "/missing.conf", "--rundir", dir.path(),
                             "--foreground"},
                            &out),
              1);
    EXPECT_NE(out.find("cannot read"), std::string::npos) << out;
}

// A device would be read for ever, a FIFO would wait for a writer, and a
// directory would read as an empty file: only a regular file is read, named
// or found under VCMS_HOME.
TEST(VorcmdConfig, AConfigurationThatIsNotARegularFileIsRefused)
{
    vt::RunDir dir, files;
    const std::string fifo = files.path() + "/fifo", folder = files.path() + "/folder";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const struct {
        std::string path;
        const char *kind;
    } cases[] = {{"/dev/zero", "a device"}, {fifo, "a FIFO"}, {folder, "a directory"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string out;
        EXPECT_EQ(vt::RunVorcmd({"--config", c.path, "--rundir", dir.path(), "--foreground"}, &out), 1);
        EXPECT_NE(out.find("cannot read " + c.path + ": it is " + c.kind + ", not a regular file"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(dir.Entries().empty()) << "it did not start";
    }
    vt::RunDir home;
    std::filesystem::create_directories(home.path() + "/vorcm/admin/vorcm.conf");
    setenv("VCMS_HOME", home.path().c_str(), 1);
    std::string out;
    EXPECT_EQ(vt::RunVorcmd({"--rundir", dir.path(), "--foreground"}, &out), 1);
    unsetenv("VCMS_HOME");
    EXPECT_NE(out.find("vorcm.conf: it is a directory"), std::string::npos) << out;
}

// A backend the daemon does not know is a usage error; corosync where it is
// not built in, or not running, ends the start with a reason and status 1.
TEST(VorcmdConfig, TheBackendIsLocalOrCorosync)
{
    vt::RunDir dir;
    std::string out;
    EXPECT_EQ(vt::RunVorcmd({"--backend", "paxos", "--rundir", dir.path(), "--foreground"}, &out), 64);
    EXPECT_NE(out.find("--backend is local or corosync, not 'paxos'"), std::string::npos) << out;
    // This machine runs no corosync outside the cluster tests' namespaces.
    EXPECT_EQ(vt::RunVorcmd({"--backend", "corosync", "--rundir", dir.path(), "--foreground"}, &out),
              1);
    EXPECT_TRUE(out.find("not built into this vorcmd") != std::string::npos ||
                out.find("cannot reach corosync") != std::string::npos)
        << out;
    EXPECT_TRUE(dir.Entries().empty()) << "no socket: a node that cannot see the cluster answers nothing";
}

// ---- Operation: log, reload, service manager ------------------------------------------

TEST(VorcmdOperation, WithoutVerboseItLogsStartStopMembershipChangesAndDeaths)
{
    std::string version;
    ASSERT_EQ(vt::RunVorcmd({"--version"}, &version), 0);
    // Drops the newline, so that the text can be joined with the rest of the start line below.
    version.pop_back();  // "vorcmd X.Y.Z"
    vt::RunDir dir;
    auto daemon = std::make_unique<vt::VorcmdProcess>(
        dir.path(), std::vector<std::string>{"--config", VORCMD_SAMPLE_CONFIG});
    ASSERT_TRUE(daemon->ready());
    const std::string socket = daemon->socketPath(), runDir = dir.path();
    Client c(socket);
    Pipe p(dir.path(), 0xa0);
    Membership m = Member(c, "g", 1, p);
    // Registrations make no event, so the log is the one place where this and the next step can be
    // seen from outside.
    Membership r = Register(c, "g", 2);
    EXPECT_EQ(Leave(c, r, CMMSGTYPE_GROUPDEREGISTER), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = Child([&] {
        Client k(socket);
        Pipe kp(runDir, 0xc0);
        char ok = Join(k, "g", 3, kp).status == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        pause();
        return 0;
    });
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    close(ready[0]);
    close(ready[1]);
    // Taking this event first means that the next one read can only be the one for the child's
    // death.
    EXPECT_EQ(NextMap(p), MapOf({1, 3}));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(NextMap(p), MapOf({1}));
    EXPECT_EQ(Leave(c, m), 0);
    const std::string pidText = std::to_string(getpid());
    // The last membership change must be in the log before the daemon is stopped, and the log
    // arrives with some delay.
    ASSERT_TRUE(daemon->WaitForLog("group g: pid " + pidText + " left as member 1"));
    int status = daemon->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string log = daemon->Log();
    // Each text is searched for on its own; the order of the lines is not checked.
    for (const std::string &line : {
             version + " started: run directory " + dir.path() + ", socket " + socket +
                 ", configuration " VORCMD_SAMPLE_CONFIG "; cluster demo, nodes node1 node2 node3,"
                 " this host node 0 (node1)",
             "group g: pid " + pidText + " joined as member 1",
             "group g: pid " + pidText + " registered as member 2",
             "group g: pid " + pidText + " deregistered as member 2",
             "group g: pid " + std::to_string(pid) + " joined as member 3",
             "group g: member 3 ended with pid " + std::to_string(pid),
             std::string("signal 15 (Terminated): stopping"),
             std::string("vorcmd: stopped"),
         })
        EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\n" << log;
    // These words belong to the lines about connections and requests, which would flood the log of
    // a busy daemon.
    for (const char *verbose : {"connected", "connection closed", "request type"})
        EXPECT_EQ(log.find(verbose), std::string::npos) << "only with --verbose: " << verbose;
}

TEST(VorcmdOperation, SighupRereadsTheConfigurationAndNeverEndsTheDaemon)
{
    const std::string host = HostName();
    const std::string good = "ClusterName=alpha\nPublicNodeNames=" + host + " b\n";
    vt::RunDir dir, conf;
    const std::string path = WriteFile(conf.path() + "/vorcm.conf", good);
    vt::VorcmdProcess daemon(dir.path(), {"--config", path});
    ASSERT_TRUE(daemon.ready());
    Client c(daemon.socketPath());
    Pipe p(dir.path(), 0xa0);
    // A member is there during all the reloads, so a reload that dropped memberships or sent
    // needless events would be noticed.
    Membership m = Member(c, "g", 1, p);

    struct {
        // The cases run against one daemon, each with a new content of the same file. The running
        // cluster stays the first one, so each case is compared with it and not with the case
        // before.
        const char *what;
        std::string content;  // nullptr-like "": the file is removed
        const char *logged;
    } cases[] = {
        {"the same cluster, other parameters", good + "MissCount=5\n",
         "the configuration is unchanged"},
        {"a changed node list", "ClusterName=alpha\nPublicNodeNames=" + host + " b c\n",
         "the configuration changes the node list: refused"},
        {"a changed cluster name", "ClusterName=beta\nPublicNodeNames=" + host + " b\n",
         "the configuration changes the cluster name: refused"},
        {"this host another node", "ClusterName=alpha\nPublicNodeNames=" + host + " b\nHostName=b\n",
         "the configuration changes this host's node: refused"},
        {"an unknown parameter", good + "Colour=blue\n", "line 3: unknown parameter"},
        {"a number out of range", "MissCount=1\n", "MissCount: 1 is out of range"},
        {"a file that is gone", "", "cannot read"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        if (k.content.empty())
            std::filesystem::remove(path);
        else
            WriteFile(path, k.content);
        // Counted before the signal because the log is never emptied: an older line with the same
        // text must not satisfy the wait.
        const size_t before = daemon.LogCount(k.logged);
        const size_t hups = daemon.LogCount("SIGHUP: re-reading the configuration " + path);
        ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
        EXPECT_TRUE(daemon.WaitForLog(k.logged, before + 1)) << daemon.Log();
        // Exactly one more, so a single signal leads to a single reading of the file.
        EXPECT_EQ(daemon.LogCount("SIGHUP: re-reading the configuration " + path), hups + 1);
        // Still serving, with the configuration it started with and its members.
        ClusterView v = ViewOf(daemon.socketPath());
        EXPECT_STREQ(v.info.clusterName, "alpha");
        EXPECT_EQ(v.names, (std::vector<std::string>{host, "b"}));
        EXPECT_EQ(Info(c, "g").memberMap, MapOf({1}));
        // A short wait is enough for seven rounds; an event caused by the reload would come before
        // the replies above.
        EXPECT_TRUE(NoEvent(p, 50));
    }
    // Seven cases less the first, whose configuration is accepted as unchanged, make six.
    EXPECT_EQ(daemon.LogCount("the running configuration stays"), 6u)
        << "every refusal and every bad file says so";
    EXPECT_EQ(Leave(c, m), 0);
    int status = daemon.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.Log();
}

TEST(VorcmdOperation, ItTellsTheServiceManagerWhenItIsReadyReloadsAndStops)
{
    vt::RunDir dir;
    // The leading @ stands for an abstract socket address, which has no file. The process id keeps
    // parallel runs of the test apart.
    const std::string abstractName = "@vorcm-test-notify-" + std::to_string(getpid());
    for (const std::string &name : {dir.path() + "/notify", abstractName}) {
        SCOPED_TRACE(name);
        // A datagram socket keeps the messages apart, so each recv below returns one whole
        // message.
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, name.data(), name.size());
        // In the address itself an abstract name starts with a zero byte in place of the @.
        if (name[0] == '@')
            addr.sun_path[0] = '\0';
        // A path counts its terminator. An abstract name must not, because each byte within the
        // length is part of the name and an extra zero would make it another address.
        const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                                     name.size() + (name[0] == '@' ? 0 : 1));
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len), 0) << strerror(errno);
        auto next = [fd] {
            struct pollfd pfd = {fd, POLLIN, 0};
            char buf[256] = {};
            // Ten seconds without a message gives a text that no expectation matches, so the test
            // fails with a readable value and does not hang.
            if (poll(&pfd, 1, 10000) != 1)
                return std::string("(nothing)");
            ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
            return n < 0 ? std::string("(failed)") : std::string(buf, static_cast<size_t>(n));
        };

        vt::RunDir run;
        // Set only while the daemon is started: the child inherits it, and daemons of later tests
        // do not.
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        vt::VorcmdProcess daemon(run.path());
        unsetenv("NOTIFY_SOCKET");
        ASSERT_TRUE(daemon.ready());
        EXPECT_EQ(next(), "READY=1");
        ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
        // A reload is announced by two messages in this order: that it has begun, and that the
        // daemon is ready again.
        EXPECT_EQ(next(), "RELOADING=1");
        EXPECT_EQ(next(), "READY=1");
        EXPECT_EQ(StatusOf(Client(daemon.socketPath()).Ask(CMMSGTYPE_IDINFO)), 0);
        int status = daemon.Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.Log();
        // Read after the daemon has ended: the message waits in the test's socket, so it is not
        // lost with its sender.
        EXPECT_EQ(next(), "STOPPING=1");
        struct pollfd pfd = {fd, POLLIN, 0};
        // All expected messages have been taken, so anything still waiting would be one sent
        // twice.
        EXPECT_EQ(poll(&pfd, 1, 100), 0) << "one datagram each";
        close(fd);
    }
}

// Under the journal every line carries its priority; elsewhere its time.
TEST(VorcmdLog, PrioritiesForTheJournalAndTimesElsewhere)
{
    vt::RunDir dir;
    const std::string notADirectory = dir.path() + "/file";
    std::ofstream(notADirectory) << "x";
    const std::vector<std::string> args = {"--rundir", notADirectory, "--foreground"};
    // The length of the prefix a line starts with: "<N>", or the local time
    // as "2026-12-24 09:15:02.118 " ('0' stands for a digit); 0 for none.
    auto journal = [](const std::string &line) -> size_t {
        return line.size() > 3 && line[0] == '<' && isdigit(line[1]) && line[2] == '>' ? 3 : 0;
    };
    auto timed = [](const std::string &line) -> size_t {
        const std::string form = "0000-00-00 00:00:00.000 ";
        if (line.size() < form.size())
            return 0;
        for (size_t i = 0; i < form.size(); i++)
            if (form[i] == '0' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i])
                return 0;
        return form.size();
    };
    struct Case {
        const char *name;
        vt::ChildSetup setup;
        std::function<size_t(const std::string &)> prefix;
        std::string error;  // the last line, after its prefix
    } cases[] = {
        {"the journal's stream",
         [] {
             struct stat st;
             if (fstat(STDERR_FILENO, &st) != 0)
                 _exit(127);
             const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
             setenv("JOURNAL_STREAM", stream.c_str(), 1);
         },
         journal, "<3>"},
        {"another stream", [] { setenv("JOURNAL_STREAM", "1:1", 1); }, timed, ""},
        {"none", [] { unsetenv("JOURNAL_STREAM"); }, timed, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(vt::RunVorcmd(args, &out, c.setup), 1);
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(out.substr(at, end - at));
        ASSERT_FALSE(lines.empty()) << out;
        for (const std::string &line : lines) {
            const size_t n = c.prefix(line);
            EXPECT_GT(n, 0u) << line;
            EXPECT_EQ(line.compare(n, 8, "vorcmd: "), 0) << line;
        }
        const std::string &last = lines.back();
        EXPECT_EQ(last.rfind(c.error, 0), 0u) << last;
        EXPECT_NE(last.find("vorcmd: error: run directory " + notADirectory + " is not a directory"), std::string::npos)
            << last;
    }
}

// --check-config reads what the start would and says every problem, exit 0
// or 1, and makes nothing: corosync's node list and quorum section from
// corosync.conf where corosync does not run (as on this machine, outside the
// cluster tests' namespaces).
TEST(VorcmdConfig, CheckConfigReportsWhatTheStartWouldMeet)
{
    vt::RunDir dir;
    const std::string good = dir.path() + "/good.conf", bad = dir.path() + "/bad.conf";
    std::ofstream(good) << "ClusterName=c\nPublicNodeNames=alpha beta\nHostName=alpha\n";
    std::ofstream(bad) << "ClusterName=c\nNoSuchParameter=1\n";
    auto corosync = [&](const std::string &name, const std::string &nodes, const std::string &quorum) {
        const std::string path = dir.path() + "/" + name;
        std::ofstream(path) << "totem {\n    version: 2\n    cluster_name: c\n}\nnodelist {\n" << nodes
                            << "}\nquorum {\n    provider: corosync_votequorum\n" << quorum << "}\n";
        return path;
    };
    const std::string node = "    node {\n        name: alpha\n        nodeid: 1\n    }\n"
                             "    node {\n        name: beta\n        nodeid: 2\n    }\n";
    const std::string matching = corosync("matching.conf", node, "");
    const std::string stranger = corosync("stranger.conf", node + "    node {\n        name: gamma\n        nodeid: 3\n    }\n", "");
    const std::string twoNode = corosync("two.conf", node, "    two_node: 1\n");
    std::string out;
    const bool corosyncBuilt = vt::RunVorcmd({"--help"}, &out) == 0 && out.find("not built into") == std::string::npos;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string corosyncConf;  // for the corosync backend; "" for none
        int exit;
        std::string said;
    } cases[] = {
        {"a good file", {"--config", good}, "", 0, "the configuration is good"},
        {"a bad line", {"--config", bad}, "", 1, "NoSuchParameter"},
        {"a run directory that is a file", {"--config", good, "--rundir", good}, "", 1, "is not a directory"},
        {"corosync's node list as ours", {"--config", good, "--backend", "corosync"}, matching, 0,
         "the configuration is good"},
        {"a node we do not list", {"--config", good, "--backend", "corosync"}, stranger, 1,
         "corosync's node list names gamma (node id 3), which PublicNodeNames does not list"},
        {"two_node without a device", {"--config", good, "--backend", "corosync"}, twoNode, 1,
         "sets two_node without a quorum device"},
        {"allowed", {"--config", good, "--backend", "corosync", "--allow-two-node-without-device"}, twoNode, 0,
         "two_node without a quorum device, allowed"},
        {"no corosync.conf", {"--config", good, "--backend", "corosync"}, dir.path() + "/none.conf", 1,
         "cannot read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.corosyncConf.empty() && !corosyncBuilt)
            continue;
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--check-config", "--rundir"});
        args.insert(args.begin() + 2, dir.path() + "/run");
        if (c.args.size() > 2 && c.args[2] == "--rundir")
            args.erase(args.begin() + 1, args.begin() + 3);
        const std::string conf = c.corosyncConf;
        EXPECT_EQ(vt::RunVorcmd(args, &out, [conf] { setenv("COROSYNC_MAIN_CONFIG_FILE", conf.c_str(), 1); }), c.exit)
            << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/run")) << "nothing is made";
    }
}
