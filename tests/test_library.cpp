// Library start-up, the daemon handshake, the context registry and the
// diagnostic sink. Each test runs in a process of its own.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

using vt::Answer;

namespace {

// Starts the client library against a scripted daemon and checks two sides of each step: the
// global CMDllInfo and the messages the daemon received. InitCMLibrary attaches the process, then
// runs the handshake, and only a complete handshake counts the caller in threadCount. The registry
// and sink tests call CmProcessAttach alone, since the context array and the diagnostics work
// without a daemon. CMDllInfo is shared by the whole process, so the exact counts and slot numbers
// expected here hold only from a fresh start.
uint32_t WireTid() { return static_cast<uint32_t>(pthread_self()); }

class Library : public vt::ClientTest {};

PVOID FakeCtx(uintptr_t i) { return reinterpret_cast<PVOID>(0x10000 + 16 * i); }

}  // namespace

TEST_F(Library, NodeFieldsReadUnsetUntilTheHandshake)
{
    // The call fails, yet the process part is already set up: the process id is known, each slot
    // checked holds all ones, and the context list is empty because its head points to itself.
    EXPECT_EQ(InitCMLibrary(), 0) << "no daemon listens";
    EXPECT_EQ(CMDllInfo.maxNodeName, ~0u);
    EXPECT_EQ(CMDllInfo.maxNodes, ~0u);
    EXPECT_EQ(CMDllInfo.myNodeNum, ~0u);
    EXPECT_EQ(CMDllInfo.maxMembers, 0u);
    EXPECT_EQ(CMDllInfo.threadCount, 0u);
    EXPECT_EQ(CMDllInfo.procId, getpid());
    EXPECT_EQ(CMDllInfo.cmRequestPort, nullptr);
    EXPECT_EQ(CMDllInfo.ctxArray[0].ctx, reinterpret_cast<PVOID>(~uintptr_t{0}));
    EXPECT_EQ(CMDllInfo.ctxArray[CM_MAX_CONTEXTS - 1].tid, static_cast<tid_t>(-1));
    EXPECT_EQ(CMDllInfo.ctxList.next, &CMDllInfo.ctxList);
}

TEST_F(Library, HandshakeBytesThenTheConnectionIsClosed)
{
    vt::DaemonConfig config;
    config.nodeInfo = {2, 5, 64, 15, "alpha-cluster"};
    StartDaemon(config);
    ASSERT_EQ(InitCMLibrary(), 1);
    std::vector<vt::Received> reqs = daemon->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Both messages carry sequence number 0. The identity request uses 0 without advancing the
    // counter, so the node request gets 0 as well and leaves seqNo at 1.
    EXPECT_EQ(reqs[0].bytes, vt::Message(CMMSGTYPE_IDINFO, 0, getpid(), WireTid(), 0));
    EXPECT_EQ(reqs[1].bytes, vt::Message(CMMSGTYPE_NODEINFO, 0, getpid(), WireTid(), 0));
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);
    // The daemon notices the closed connection on its own time, so the test waits for it; the null
    // port below shows only the client's side.
    daemon->WaitHangUps(1);
    EXPECT_EQ(CMDllInfo.cmRequestPort, nullptr);
    EXPECT_EQ(CMDllInfo.threadCount, 1u);
    EXPECT_EQ(CMDllInfo.myNodeNum, 2u);
    EXPECT_EQ(CMDllInfo.maxNodes, 5u);
    EXPECT_EQ(CMDllInfo.maxMembers, 64u);
    EXPECT_EQ(CMDllInfo.maxNodeName, 15u);
    EXPECT_STREQ(reinterpret_cast<char *>(CMDllInfo.clusterName), "alpha-cluster");
    EXPECT_EQ(CMDllInfo.seqNo, 1) << "the identity request does not take a number";

    // Once started, a further call only adds to threadCount, so the connection count stays at 1.
    ASSERT_EQ(InitCMLibrary(), 1);
    EXPECT_EQ(CMDllInfo.threadCount, 2u);
    EXPECT_EQ(daemon->Connections(), 1) << "a second start makes no handshake";
}

TEST_F(Library, StartsOnceTheDaemonIsUp)
{
    EXPECT_EQ(InitCMLibrary(), 0);
    StartDaemon();
    EXPECT_EQ(InitCMLibrary(), 1);
    EXPECT_EQ(CMDllInfo.threadCount, 1u);
}

// One identity answer and the expected verdict. Both version numbers must match, while of the
// status only the sign matters: 7 passes and -1 fails.
struct Identity {
    ULONG major, minor;
    int32_t status;
    bool accepted;
};

class Handshake : public vt::ClientTest, public ::testing::WithParamInterface<Identity> {};

TEST_P(Handshake, AcceptsVersionTwoZeroOnly)
{
    const Identity &id = GetParam();
    vt::DaemonConfig config;
    config.idInfo = {id.major, id.minor, "any text at all"};
    config.nodeInfo.myNodeNum = 3;
    StartDaemon(config);
    // The queued status goes to the first request, which is the identity request. When it is
    // refused the client hangs up without asking for node information, hence one request instead
    // of two.
    daemon->Then(Answer::Status(id.status));
    EXPECT_EQ(InitCMLibrary(), id.accepted ? 1 : 0);
    EXPECT_EQ(CMDllInfo.threadCount, id.accepted ? 1u : 0u);
    EXPECT_EQ(CMDllInfo.myNodeNum, id.accepted ? 3u : ~0u);
    EXPECT_EQ(CMDllInfo.cmRequestPort, nullptr);
    daemon->WaitHangUps(1);
    EXPECT_EQ(daemon->Requests().size(), id.accepted ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Versions, Handshake,
                         ::testing::Values(Identity{2, 0, 0, true}, Identity{2, 0, 7, true},
                                           Identity{2, 1, 0, false}, Identity{1, 0, 0, false},
                                           Identity{2, 0, -1, false}));

TEST_F(Library, RefusedNodeInformationLeavesTheLibraryUnstarted)
{
    StartDaemon();
    // Answers are used in order: the identity request gets a normal reply and the node request
    // gets -3. The queue is then empty, so the retry below meets the daemon's ordinary answers on
    // a second connection.
    daemon->Then(Answer::Reply()).Then(Answer::Status(-3));
    EXPECT_EQ(InitCMLibrary(), 0);
    EXPECT_EQ(CMDllInfo.threadCount, 0u);
    EXPECT_EQ(CMDllInfo.maxNodes, ~0u);
    EXPECT_EQ(InitCMLibrary(), 1) << "the next call runs the whole handshake again";
    EXPECT_EQ(daemon->Connections(), 2);
}

TEST_F(Library, ClusterNameIsCutTo127Characters)
{
    vt::DaemonConfig config;
    // Fills the whole field and leaves no terminator, so the library has to end the string itself.
    memset(config.nodeInfo.clusterName, 'c', sizeof config.nodeInfo.clusterName);
    StartDaemon(config);
    ASSERT_EQ(InitCMLibrary(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(CMDllInfo.clusterName)), std::string(127, 'c'));
}

TEST_F(Library, ConcurrentFirstCallsAttachOnceAndShakeHandsOnce)
{
    StartDaemon();
    std::atomic<bool> go{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            // Holds the threads back until all eight exist, so that their first calls overlap as
            // far as possible.
            while (!go)
                ;
            started += InitCMLibrary();
        });
    go = true;
    for (std::thread &t : threads)
        t.join();
    // Each successful call returns 1, so a sum of 8 means that no thread was turned away while
    // another one was doing the handshake.
    EXPECT_EQ(started, 8);
    EXPECT_EQ(CMDllInfo.threadCount, 8u);
    EXPECT_EQ(daemon->Connections(), 1);
}

// ---- Registry --------------------------------------------------------------------

TEST_F(Library, FullRegistryRefusesThenReusesTheLowestFreeSlot)
{
    CmProcessAttach(&CMDllInfo);
    InstallTrace();
    tid_t self = pthread_self();
    // Filling in order puts FakeCtx(i) in slot i, which the slot checks below rely on.
    for (uintptr_t i = 0; i < CM_MAX_CONTEXTS; i++)
        ASSERT_TRUE(InsertContextArray(FakeCtx(i), self));
    EXPECT_TRUE(trace.Calls().empty());
    PVOID extra = FakeCtx(99999);
    EXPECT_FALSE(InsertContextArray(extra, self));
    std::vector<vt::TraceLog::Call> calls = trace.Calls();
    // A diagnostic reaches the trace callback as two calls, first the text and then the newline.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text,
              "CMCLI ERROR: InsertContextArray:  no more space in array to add ctx(" +
                  vt::HexAddr(extra) + ")");
    EXPECT_EQ(calls[1].format, "\n");

    // The higher slot is freed first. Reuse in the order of freeing would pick 7000; the search
    // for the lowest free slot picks 3000 and leaves 7000 empty.
    EXPECT_EQ(RemoveContextArray(FakeCtx(7000), 0), FakeCtx(7000));
    EXPECT_EQ(RemoveContextArray(FakeCtx(3000), 0), FakeCtx(3000));
    EXPECT_TRUE(InsertContextArray(extra, self));
    EXPECT_EQ(CMDllInfo.ctxArray[3000].ctx, extra);
    EXPECT_EQ(CMDllInfo.ctxArray[7000].tid, static_cast<tid_t>(-1));
}

TEST_F(Library, RemovalByThreadGivesSlotOrderAndByContextFindsAnyThread)
{
    CmProcessAttach(&CMDllInfo);
    tid_t self = pthread_self();
    tid_t other = 0;
    // Joined at once, so the other thread's context takes slot 0, ahead of the three added below.
    std::thread([&] {
        other = pthread_self();
        InsertContextArray(FakeCtx(1), other);
    }).join();
    InsertContextArray(FakeCtx(2), self);
    InsertContextArray(FakeCtx(3), self);
    InsertContextArray(FakeCtx(4), self);
    // A null context means "the next one of this thread". The search passes over slot 0 and
    // returns 2, 3 and 4, then null when none is left.
    EXPECT_EQ(RemoveContextArray(nullptr, self), FakeCtx(2));
    EXPECT_EQ(RemoveContextArray(nullptr, self), FakeCtx(3));
    EXPECT_EQ(RemoveContextArray(nullptr, self), FakeCtx(4));
    EXPECT_EQ(RemoveContextArray(nullptr, self), nullptr);
    EXPECT_EQ(RemoveContextArray(FakeCtx(1), 0), FakeCtx(1)) << "registered by another thread";
    EXPECT_EQ(RemoveContextArray(FakeCtx(1), 0), nullptr);
}

TEST_F(Library, ThreadIdsCompareWhole)
{
    if (sizeof(tid_t) <= 4)
        GTEST_SKIP() << "thread ids are 32 bits in this build";
    CmProcessAttach(&CMDllInfo);
    tid_t self = pthread_self();
    // With 8-byte ids the shift is 56, so only one high bit differs. A comparison cut to 32 bits
    // would take the twin for this thread.
    tid_t twin = self ^ (static_cast<tid_t>(1) << (8 * sizeof(tid_t) - 8));  // same low 32 bits
    InsertContextArray(FakeCtx(1), self);
    EXPECT_EQ(RemoveContextArray(nullptr, twin), nullptr);
    EXPECT_EQ(RemoveContextArray(nullptr, self), FakeCtx(1));
}

TEST_F(Library, RemovingTheEmptyValueIsRefusedWithAWarning)
{
    CmProcessAttach(&CMDllInfo);
    InstallTrace();
    PVOID minusOne = reinterpret_cast<PVOID>(~uintptr_t{0});
    InsertContextArray(FakeCtx(1), pthread_self());
    // All ones marks a free slot, so a search for it would match unused entries. Either argument
    // is enough for a refusal: first the context, then the thread id.
    EXPECT_EQ(RemoveContextArray(minusOne, pthread_self()), nullptr);
    EXPECT_EQ(RemoveContextArray(FakeCtx(1), static_cast<tid_t>(-1)), nullptr);
    std::vector<std::string> lines = trace.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CMCLI WARNING: RemoveContextArray:  bad params ctx(" +
                            vt::HexAddr(minusOne) + "), tid(" +
                            vt::HexAddr(reinterpret_cast<void *>(pthread_self())) + ")");
    EXPECT_EQ(CMDllInfo.ctxArray[0].ctx, FakeCtx(1)) << "registry unchanged";
}

// ---- Diagnostic sink ----------------------------------------------------------

TEST_F(Library, DiagnosticsGoToStderrWithoutATraceCallback)
{
    CmProcessAttach(&CMDllInfo);
    PVOID minusOne = reinterpret_cast<PVOID>(~uintptr_t{0});
    testing::internal::CaptureStderr();
    // No trace callback is installed here, so text and newline both end up on stderr.
    RemoveContextArray(minusOne, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CMCLI WARNING: RemoveContextArray:  bad params ctx(" + vt::HexAddr(minusOne) +
                  "), tid(0x5)\n");
}

TEST_F(Library, TraceGetsTheRealFormatThenANewline)
{
    CmProcessAttach(&CMDllInfo);
    InstallTrace();
    RemoveContextArray(reinterpret_cast<PVOID>(~uintptr_t{0}), 0x2a);
    std::vector<vt::TraceLog::Call> calls = trace.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // The callback receives the format with its conversions still in place, not a finished string
    // passed through "%s".
    EXPECT_EQ(calls[0].format, "CMCLI WARNING: RemoveContextArray:  bad params ctx(%#" PRIxPTR
                               "), tid(%#" PRIxPTR ")");
    EXPECT_NE(calls[0].text.find("tid(0x2a)"), std::string::npos);
    EXPECT_EQ(calls[1].format, "\n");
    EXPECT_EQ(calls[1].text, "\n");
}
