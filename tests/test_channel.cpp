// The request channel: one exchange over the shared connection, reply
// matching, dropped messages and the connection's life.

#include <signal.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

using vt::Answer;
using vt::Bytes;

namespace {

constexpr uint16_t kType = 42;  // the channel does not care what a request is
constexpr uint16_t kReplyType = kType + CMMSGTYPE_REPLYBASE;

// Keeps the low 32 bits of the thread's id. Requests and expectations both go through this
// function, so they agree on the cut value.
uint32_t WireTid() { return static_cast<uint32_t>(pthread_self()); }

// The sequence number is drawn when the object is built, so a test can prepare a matching or stale
// reply before CMRPC runs. The thread id is that of the building thread, so a request belongs on
// the thread that made it.
struct Request {
    CmMessage<CMMSG_MIN_LENGTH> m;
    explicit Request(uint16_t type = kType)
    {
        LPCMMSG h = m.msg();
        h->type = type;
        h->size = CMMSG_MIN_LENGTH;
        h->seqNo = CmNextSeqNo(&CMDllInfo);
        h->procId = static_cast<ULONG>(getpid());
        h->threadId = WireTid();
    }
    LPCMMSG msg() { return m.msg(); }
    uint16_t seq() { return m.msg()->seqNo; }
};

// N is the room offered for the reply. CmInitReply is told of it, which is why tests that look at
// a payload use a larger N than CMMSG_MIN_LENGTH.
template <size_t N>
struct Reply {
    CmMessage<N> m;
    Reply() { CmInitReply(m.msg(), N); }
    LPCMMSG msg() { return m.msg(); }
};

// A message that looks like a reply to req but differs as `change` says.
Bytes LikeReplyTo(Request &req, uint16_t type, uint16_t seq, uint32_t tid, int length = -1)
{
    (void)req;
    return vt::Message(type, seq, static_cast<uint32_t>(getpid()), tid, 0, {}, length);
}

// The expected text has to match to the letter, double spaces included. Both ids are shown as
// signed numbers, so one with its top bit set comes out negative: 0xffffffff gives -1.
std::string DropLine(const char *which, uint32_t tid, uint32_t pid, int seq, int type)
{
    return std::string("CMCLI ERROR: CMRPC:  dropping message that doesnt match, ") + which +
           "  tid(" + std::to_string(static_cast<int>(tid)) + "), pid(" +
           std::to_string(static_cast<int>(pid)) + "), seq(" + std::to_string(seq) + "), type(" +
           std::to_string(type) + ")";
}

// Starting the library already performs a handshake on a connection of its own, so the connection
// counts in these tests begin at one before the first CMRPC.
class Channel : public vt::ClientTest {
protected:
    void SetUp() override { StartLibrary(); }
};

}  // namespace

TEST(ChannelWithoutDaemon, FailsAtOnceSilentlyThenConnectsOnceItListens)
{
    vt::RunDir dir;
    CMRunDirectory = dir.path().c_str();
    ASSERT_EQ(CmProcessAttach(&CMDllInfo), 1);
    vt::TraceLog trace;
    CMDllInfo.callBacks = trace.Table();
    CMDllInfo.callBackContext = &trace;
    Request req;
    Reply<CMMSG_MIN_LENGTH> resp;
    EXPECT_EQ(CMRPC(&CMDllInfo, req.msg(), resp.msg()), 1);
    EXPECT_EQ(CMDllInfo.cmRequestPort, nullptr);
    EXPECT_TRUE(trace.Calls().empty());
    vt::TestDaemon daemon(dir.path());
    Request again;
    EXPECT_EQ(CMRPC(&CMDllInfo, again.msg(), resp.msg()), 0);
    EXPECT_EQ(resp.msg()->type, kReplyType);
    // One, not two as with the fixture: the attach ran before any daemon was there, so no
    // handshake connection was counted.
    EXPECT_EQ(daemon.Connections(), 1);
    // The pointer leads into dir's string and must be cleared before dir goes away.
    CMRunDirectory = nullptr;
}

TEST_F(Channel, TheRequestGoesOutAsBuiltAndTheConnectionStaysOpen)
{
    Request req;
    Reply<CMMSG_MIN_LENGTH> resp;
    ASSERT_EQ(CMRPC(&CMDllInfo, req.msg(), resp.msg()), 0);
    EXPECT_EQ(daemon->Requests().back().bytes,
              vt::Message(kType, req.seq(), getpid(), WireTid(), 0));
    EXPECT_NE(CMDllInfo.cmRequestPort, nullptr);
    Request second;
    ASSERT_EQ(CMRPC(&CMDllInfo, second.msg(), resp.msg()), 0);
    EXPECT_EQ(daemon->Connections(), 2) << "the handshake's, then one shared connection";
}

TEST_F(Channel, PeerHangUpFailsAndTheNextExchangeReconnects)
{
    // Applies to the next request: the daemon closes the connection in place of a reply. The
    // failed exchange must leave no port behind, because an empty port is what makes the next one
    // connect.
    daemon->Then(Answer::HangUp());
    Request req;
    Reply<CMMSG_MIN_LENGTH> resp;
    EXPECT_EQ(CMRPC(&CMDllInfo, req.msg(), resp.msg()), 1);
    EXPECT_EQ(CMDllInfo.cmRequestPort, nullptr);
    Request again;
    EXPECT_EQ(CMRPC(&CMDllInfo, again.msg(), resp.msg()), 0);
    // The handshake's, the one that was hung up, and the new one.
    EXPECT_EQ(daemon->Connections(), 3);
    EXPECT_TRUE(trace.Calls().empty());
}

TEST_F(Channel, DaemonGoneFailsWithoutABrokenPipeSignal)
{
    // The default action would kill the test process, so getting through the failing exchanges at
    // all shows that no signal was raised.
    signal(SIGPIPE, SIG_DFL);
    Request req;
    Reply<CMMSG_MIN_LENGTH> resp;
    ASSERT_EQ(CMRPC(&CMDllInfo, req.msg(), resp.msg()), 0);
    daemon->Disconnect();
    Request late;
    EXPECT_EQ(CMRPC(&CMDllInfo, late.msg(), resp.msg()), 1);
    EXPECT_EQ(CMDllInfo.cmRequestPort, nullptr);
    // The exchange before this failed on a connection that had been cut; the one after it fails
    // because nobody listens any more.
    StopDaemon();
    Request none;
    EXPECT_EQ(CMRPC(&CMDllInfo, none.msg(), resp.msg()), 1);
}

TEST_F(Channel, AStaleReplyIsDroppedWithTwoLines)
{
    Request req;
    // The stale message goes out first and differs in its sequence number alone. Status 5 marks
    // the true reply, so taking the wrong message would show.
    daemon->Then(Answer::Reply().WithStatus(5).Before(
        LikeReplyTo(req, kReplyType, static_cast<uint16_t>(req.seq() - 1), WireTid())));
    Reply<CMMSG_MIN_LENGTH> resp;
    ASSERT_EQ(CMRPC(&CMDllInfo, req.msg(), resp.msg()), 0);
    EXPECT_EQ(resp.msg()->status, 5);
    EXPECT_EQ(resp.msg()->seqNo, req.seq());
    std::vector<std::string> lines = trace.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Each dropped message gives a pair of lines: first the request being waited for, then the
    // message that did not fit it.
    EXPECT_EQ(lines[0], DropLine("reqMsg :", WireTid(), getpid(), req.seq(), kType));
    EXPECT_EQ(lines[1], DropLine("respMsg:", WireTid(), getpid(), req.seq() - 1, kReplyType));
}

TEST_F(Channel, EveryKindOfMismatchIsDropped)
{
    // Each row spoils one field and leaves the others matching, so no other check can hide a
    // missing one. The first row lacks the reply base in its type, and flipping a bit with 0x10
    // always gives a thread id other than our own.
    struct Case {
        const char *what;
        uint16_t type;
        int seqDelta;
        uint32_t tidXor;
    } cases[] = {
        {"the request's own type", kType, 0, 0},
        {"another type", kReplyType + 1, 0, 0},
        {"another sequence number", kReplyType, 1, 0},
        {"another thread", kReplyType, 0, 0x10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request req;
        daemon->Then(Answer::Reply().Before(LikeReplyTo(
            req, c.type, static_cast<uint16_t>(req.seq() + c.seqDelta), WireTid() ^ c.tidXor)));
        // The trace keeps growing over the cases, so only the increase is compared.
        size_t before = trace.Lines().size();
        Reply<CMMSG_MIN_LENGTH> resp;
        ASSERT_EQ(CMRPC(&CMDllInfo, req.msg(), resp.msg()), 0);
        EXPECT_EQ(resp.msg()->type, kReplyType);
        EXPECT_EQ(trace.Lines().size(), before + 2);
    }
}

TEST_F(Channel, ABareHeaderReplyCompletesWithAZeroPayload)
{
    Request req;
    daemon->Then(Answer::Length(CMMSG_MIN_LENGTH));
    Reply<CMMSG_IDINFO_REPLY_SIZE> resp;
    ASSERT_EQ(CMRPC(&CMDllInfo, req.msg(), resp.msg()), 0);
    const CMIDINFO *id = resp.m.template payload<CMIDINFO>();
    EXPECT_EQ(id->majorVersion, 0u);
    EXPECT_EQ(id->idStr[0], 0);
}

TEST_F(Channel, A23ByteReceiveFailsAndClosesTheConnection)
{
    Request req;
    daemon->Then(Answer::Length(23));
    Reply<CMMSG_MIN_LENGTH> resp;
    EXPECT_EQ(CMRPC(&CMDllInfo, req.msg(), resp.msg()), 1);
    EXPECT_EQ(CMDllInfo.cmRequestPort, nullptr);
    // The handshake's connection and this one. It shows that the library really closed its end and
    // did not merely forget the pointer.
    daemon->WaitHangUps(2);
}

TEST_F(Channel, NoReplyBufferReadsNothingAndTheLateReplyIsDroppedNext)
{
    Request unanswered;
    // With no reply buffer CMRPC returns success without reading. The daemon still answers, and
    // that reply lies in the connection ahead of the next one.
    EXPECT_EQ(CMRPC(&CMDllInfo, unanswered.msg(), nullptr), 0);
    daemon->WaitRequest(2);
    Request next;
    Reply<CMMSG_MIN_LENGTH> resp;
    ASSERT_EQ(CMRPC(&CMDllInfo, next.msg(), resp.msg()), 0);
    EXPECT_EQ(resp.msg()->seqNo, next.seq());
    std::vector<std::string> lines = trace.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], DropLine("respMsg:", WireTid(), getpid(), unanswered.seq(), kReplyType));
}

TEST_F(Channel, BytesOfADroppedLongerMessageReadAsZero)
{
    Request req;
    // Only the sequence number is wrong, and 200 bytes of 0xee follow the header. The true reply
    // is a bare header, so the loop below would meet 0xee if the receive buffer were not cleared
    // after the drop.
    Bytes stale = vt::Message(kReplyType, static_cast<uint16_t>(req.seq() + 9), getpid(),
                              WireTid(), 0, Bytes(200, 0xee));
    daemon->Then(Answer::Length(CMMSG_MIN_LENGTH).Before(stale));
    Reply<CMMSG_IDINFO_REPLY_SIZE> resp;
    ASSERT_EQ(CMRPC(&CMDllInfo, req.msg(), resp.msg()), 0);
    for (size_t i = CMMSG_MIN_LENGTH; i < CMMSG_IDINFO_REPLY_SIZE; i++)
        ASSERT_EQ(resp.m.bytes[i], 0) << "byte " << i;
}

TEST_F(Channel, RepliesThatShareOneReceiveAreSplit)
{
    // Replies to requests that were not waited for arrive unread and may
    // share a receive with the reply: even when the pair overruns the buffer.
    for (int staleLength : {24, 100}) {
        SCOPED_TRACE(staleLength);
        Request req;
        Bytes payload(CMMSG_IDINFO_REPLY_SIZE - CMMSG_MIN_LENGTH);
        // Rising values make a payload that is shifted by even one byte compare unequal.
        for (size_t i = 0; i < payload.size(); i++)
            payload[i] = static_cast<uint8_t>(i + 1);
        daemon->Then(Answer::Payload(payload)
                         .Before(LikeReplyTo(req, CMMSGTYPE_GROUPEXIT + CMMSGTYPE_REPLYBASE,
                                             static_cast<uint16_t>(req.seq() - 3), WireTid(),
                                             staleLength))
                         .Glued());
        Reply<CMMSG_IDINFO_REPLY_SIZE> resp;
        ASSERT_EQ(CMRPC(&CMDllInfo, req.msg(), resp.msg()), 0);
        EXPECT_EQ(resp.msg()->seqNo, req.seq());
        EXPECT_EQ(Bytes(resp.m.bytes + CMMSG_HEADER_SIZE,
                        resp.m.bytes + CMMSG_HEADER_SIZE + payload.size()),
                  payload);
        Request after;  // nothing of the pair is left on the connection
        Reply<CMMSG_MIN_LENGTH> r2;
        ASSERT_EQ(CMRPC(&CMDllInfo, after.msg(), r2.msg()), 0);
        EXPECT_EQ(r2.msg()->seqNo, after.seq());
    }
    // Two cases, one dropped message in each, two lines per drop; the exchanges with "after" add
    // none.
    EXPECT_EQ(trace.Lines().size(), 4u);
}

TEST_F(Channel, SequenceNumbersWrapAfter65535)
{
    // The first call goes out with 65535 and the second with 0.
    CMDllInfo.seqNo = 65535;
    // GetCMNodeInfo is called with the mutex held, whereas the tests call CMRPC without it. Its 1
    // means success, where CMRPC returns 0.
    FastLock(&CMDllInfo.mutex);
    EXPECT_EQ(GetCMNodeInfo(&CMDllInfo), 1);
    EXPECT_EQ(GetCMNodeInfo(&CMDllInfo), 1);
    FastUnlock(&CMDllInfo.mutex);
    std::vector<vt::Received> reqs = daemon->Requests();
    ASSERT_GE(reqs.size(), 4u);
    EXPECT_EQ(reqs[reqs.size() - 2].header().seqNo, 65535);
    EXPECT_EQ(reqs.back().header().seqNo, 0);
}

TEST_F(Channel, ThreadsShareTheConnectionAndNeverANumber)
{
    // 1000 exchanges in all, far fewer than the 65536 possible numbers, so a repeated number
    // cannot come from wrapping.
    constexpr int kThreads = 4, kEach = 250;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            // The workers only count successes; the comparison is made on the main thread after
            // the joins.
            for (int i = 0; i < kEach; i++) {
                Request req;
                Reply<CMMSG_MIN_LENGTH> resp;
                if (CMRPC(&CMDllInfo, req.msg(), resp.msg()) == 0 &&
                    resp.msg()->seqNo == req.seq() && resp.msg()->threadId == WireTid())
                    good++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good, kThreads * kEach);
    std::set<uint16_t> seen;
    // Filtering by type leaves out the requests of the start-up. A number used twice would make
    // the set smaller than 1000.
    for (const vt::Received &r : daemon->Requests())
        if (r.header().type == kType)
            seen.insert(r.header().seqNo);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(daemon->Connections(), 2);
    EXPECT_TRUE(trace.Calls().empty());
}

// The daemon's size field is its word, not the framing's: a matching reply is
// never cut short by it (here the start-up's cache would keep zeros for good).
TEST_F(Channel, AReplyIsTakenWholeWhateverSizeItDeclares)
{
    daemon->Configure([](vt::DaemonConfig &c) { c.nodeInfo = {2, 4, 64, 31, "testcluster"}; });
    for (uint16_t declared : {0, 23, 24, 100, 167, 168, 169, 8216, 65535}) {
        SCOPED_TRACE(declared);
        // Cleared in each round, since values left from the round before would satisfy the checks
        // even if nothing had been stored.
        CMDllInfo.myNodeNum = CMDllInfo.maxNodes = CMDllInfo.maxMembers = CMDllInfo.maxNodeName = 0;
        CMDllInfo.clusterName[0] = '\0';
        daemon->Then(Answer::Reply().Declaring(declared));
        FastLock(&CMDllInfo.mutex);
        EXPECT_EQ(GetCMNodeInfo(&CMDllInfo), 1);
        FastUnlock(&CMDllInfo.mutex);
        EXPECT_EQ(CMDllInfo.myNodeNum, 2u);
        EXPECT_EQ(CMDllInfo.maxNodes, 4u);
        EXPECT_EQ(CMDllInfo.maxMembers, 64u);
        EXPECT_EQ(CMDllInfo.maxNodeName, 31u);
        EXPECT_STREQ(reinterpret_cast<const char *>(CMDllInfo.clusterName), "testcluster");
    }
    EXPECT_TRUE(trace.Calls().empty());
}

// A dropped message ends at its declared size only within what the receive
// holds; otherwise it is a bare header, and the reply glued behind it is found.
// The daemon closes after answering, so a swallowed reply fails the exchange
// rather than waiting for ever.
TEST_F(Channel, AStaleMessageDeclaringTooMuchDoesNotSwallowTheReply)
{
    // 0 and 23 are too short for a message, the others claim more than the receive holds. Either
    // way the stale message counts as a bare header, which is what was really sent, and the reply
    // starts right behind it.
    for (uint16_t declared : {0, 23, 289, 400, 65535}) {
        SCOPED_TRACE(declared);
        Request req;
        Bytes payload(CMMSG_IDINFO_REPLY_SIZE - CMMSG_MIN_LENGTH);
        for (size_t i = 0; i < payload.size(); i++)
            payload[i] = static_cast<uint8_t>(i + 7);
        Bytes stale = vt::Declaring(
            LikeReplyTo(req, CMMSGTYPE_GROUPEXIT + CMMSGTYPE_REPLYBASE,
                        static_cast<uint16_t>(req.seq() - 1), WireTid()),
            declared);
        daemon->Then(Answer::Payload(payload).Before(stale).Glued().ThenClose());
        size_t before = trace.Lines().size();
        Reply<CMMSG_IDINFO_REPLY_SIZE> resp;
        ASSERT_EQ(CMRPC(&CMDllInfo, req.msg(), resp.msg()), 0);
        EXPECT_EQ(resp.msg()->seqNo, req.seq());
        EXPECT_EQ(Bytes(resp.m.bytes + CMMSG_HEADER_SIZE,
                        resp.m.bytes + CMMSG_HEADER_SIZE + payload.size()),
                  payload);
        EXPECT_EQ(trace.Lines().size(), before + 2) << "the stale message alone is dropped";
        FastLock(&CMDllInfo.mutex);  // the daemon has closed: the next case reconnects
        CloseCommPort(CMDllInfo.cmRequestPort);
        // Must go with the close: a port that is still set would be used again by the next
        // exchange instead of a new connection.
        CMDllInfo.cmRequestPort = nullptr;
        FastUnlock(&CMDllInfo.mutex);
    }
}
