// Node queries: this node's number, a node's name, the list of active nodes.

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

using vt::Answer;
using vt::ExpectRecord;

namespace {

// Checks the three node queries against a scripted daemon, looking at results, error records and
// the number of requests sent. Start brings up the daemon, the library and a context in that
// order, because the library's handshake needs a listening daemon. It counts the requests last, so
// NewRequests covers only what the test itself caused. That count shows which bad arguments are
// refused locally and which calls reach the daemon.
class Nodes : public vt::ClientTest {
protected:
    void Start(vt::DaemonConfig config = {})
    {
        StartDaemon(config);
        StartLibrary();
        NewContext(ctx);
        requestsBefore = daemon->Requests().size();
    }
    size_t NewRequests() { return daemon->Requests().size() - requestsBefore; }

    IMPLCONTEXT ctx{};
    size_t requestsBefore = 0;
};

}  // namespace

TEST_F(Nodes, NodeNumberIsTheCachedOneAndNeedsNoDaemon)
{
    vt::DaemonConfig config;
    config.nodeInfo.myNodeNum = 3;
    Start(config);
    // With the daemon gone, a correct number can come only from what the handshake stored.
    StopDaemon();
    CMNODENUM n = 0;
    VORERR e{};
    EXPECT_EQ(CMGetNodeNum(&e, &ctx, &n, nullptr, 0), 1);
    EXPECT_EQ(n, 3u);
    // A zeroed context that was never set up is refused, and the message carries its address
    // without the leading 0x.
    IMPLCONTEXT bad{};
    e = vt::DirtyRecord();
    EXPECT_EQ(CMGetNodeNum(&e, &bad, &n, nullptr, 0), 0);
    ExpectRecord(e, CMERRCAT_BADARG, "CMGetNodeNum", "1",
                 "Bad Context[" + vt::HexAddr(&bad).substr(2) + "]");
}

TEST_F(Nodes, NameRequestCarriesTheContextsIdsFromAnyThread)
{
    Start();
    // The caller's thread differs from the one that made the context, and the request must still
    // carry the context's thread id. The size of 5 is "beta" with its terminator.
    std::thread([&] {
        UCHAR name[16];
        ULONG size = 0;
        VORERR e{};
        EXPECT_EQ(CMGetNodeName(&e, &ctx, 1, name, sizeof name, &size, nullptr, 0), 1);
        EXPECT_STREQ(reinterpret_cast<char *>(name), "beta");
        EXPECT_EQ(size, 5u);
    }).join();
    vt::Received r = daemon->Requests().back();
    EXPECT_EQ(r.bytes, vt::Message(CMMSGTYPE_NODENAMES, r.header().seqNo, getpid(),
                                   static_cast<uint32_t>(ctx.threadId), 0));
}

TEST_F(Nodes, NameIntoBuffersOfEverySize)
{
    vt::DaemonConfig config;
    config.nodeNames = {"alpha", "", std::string(128, 'n'), "delta"};
    Start(config);
    // The size counts the bytes written, including the terminator if it fits: "alpha" gives 6 in a
    // buffer of 16, but 3 and no terminator in a buffer of 3. The 128-character name gives 129
    // with enough room and 128 without. The length 6 given to std::string takes in the literal's
    // terminator.
    struct Case {
        CMNODENUM node;
        ULONG bufSize;
        ULONG wantSize;
        std::string wantBytes;  // the bytes written at the front of the buffer
    } cases[] = {
        {0, 16, 6, std::string("alpha", 6)},
        {0, 3, 3, "alp"},
        {0, 0, 0, ""},
        {1, 16, 1, std::string(1, '\0')},
        {2, 200, 129, std::string(128, 'n') + '\0'},   // a slot without a terminator
        {2, 128, 128, std::string(128, 'n')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.node) + "/" + std::to_string(c.bufSize));
        UCHAR buf[256];
        memset(buf, '#', sizeof buf);
        ULONG size = 12345;
        VORERR e{};
        ASSERT_EQ(CMGetNodeName(&e, &ctx, c.node, buf, c.bufSize, &size, nullptr, 0), 1);
        EXPECT_EQ(size, c.wantSize);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), c.wantBytes.size()), c.wantBytes);
        // Runs to the end of the 256-byte array, so it catches a write past bufSize as well as one
        // past the name.
        for (size_t i = c.wantBytes.size(); i < sizeof buf; i++)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " was touched";
    }
    // A zero-sized buffer may be no buffer at all.
    ULONG size = 12345;
    VORERR e{};
    ASSERT_EQ(CMGetNodeName(&e, &ctx, 0, nullptr, 0, &size, nullptr, 0), 1);
    EXPECT_EQ(size, 0u);
}

TEST_F(Nodes, NodeNumbersWithoutASlotAreRefusedBeforeAnyRequest)
{
    vt::DaemonConfig config;
    config.nodeInfo.maxNodes = 100;   // more than the reply's 64 slots
    Start(config);
    // 64 and 99 are below maxNodes but have no slot in the reply; 100 and all ones break both
    // limits. The message prints the number as signed, so 0xFFFFFFFF appears as -1.
    for (CMNODENUM n : {64u, 99u, 100u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        VORERR e = vt::DirtyRecord();
        UCHAR buf[8];
        ULONG size = 77;
        EXPECT_EQ(CMGetNodeName(&e, &ctx, n, buf, sizeof buf, &size, nullptr, 0), 0);
        ExpectRecord(e, CMERRCAT_BADARG, "CMGetNodeName", "",
                     "Bad Node Number[" + std::to_string(static_cast<int>(n)) + "]");
        EXPECT_EQ(size, 77u);
    }
    EXPECT_EQ(NewRequests(), 0u);
    UCHAR buf[8];
    ULONG size;
    VORERR e{};
    // 63 is the last slot, so this call goes through and is the first to reach the daemon.
    EXPECT_EQ(CMGetNodeName(&e, &ctx, 63, buf, sizeof buf, &size, nullptr, 0), 1);
    EXPECT_EQ(NewRequests(), 1u);
}

TEST_F(Nodes, NumberEqualToMaxNodesIsRefusedAndOneBelowIsAsked)
{
    Start();  // 4 nodes
    VORERR e = vt::DirtyRecord();
    UCHAR buf[8];
    ULONG size;
    // Here maxNodes is the tighter limit: with 4 nodes, 0 to 3 are valid, although the reply has a
    // slot for 4.
    EXPECT_EQ(CMGetNodeName(&e, &ctx, 4, buf, sizeof buf, &size, nullptr, 0), 0);
    ExpectRecord(e, CMERRCAT_BADARG, "CMGetNodeName", "", "Bad Node Number[4]");
    EXPECT_EQ(CMGetNodeName(&e, &ctx, 3, buf, sizeof buf, &size, nullptr, 0), 1);
    EXPECT_STREQ(reinterpret_cast<char *>(buf), "delta");
}

TEST_F(Nodes, ListWritesTheActiveNodesAndNothingElse)
{
    Start();  // 4 nodes
    // The reply's status is the number of active nodes, and the list is simply 0 up to that number
    // minus one. It is capped by the caller's room: a status of 10 with 6 elements gives 6
    // entries.
    struct Case {
        int32_t status;
        ULONG elements;
        ULONG wantActive;
    } cases[] = {{3, 4, 3}, {0, 4, 0}, {4, 4, 4}, {10, 6, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        daemon->Then(Answer::Status(c.status));
        ULONG map[8];
        // The array is larger than any element count passed in, so a write beyond the caller's
        // room would replace a filler value.
        std::fill(std::begin(map), std::end(map), 0xdeadbeef);
        ULONG active = 12345;
        VORERR e{};
        ASSERT_EQ(CMGetNodeList(&e, &ctx, map, c.elements, &active, nullptr, 0), 1);
        EXPECT_EQ(active, c.wantActive);
        for (ULONG i = 0; i < 8; i++)
            EXPECT_EQ(map[i], i < c.wantActive ? i : 0xdeadbeef) << "entry " << i;
    }
}

TEST_F(Nodes, ListNeedsRoomForEveryNode)
{
    Start();  // 4 nodes
    ULONG map[4] = {9, 9, 9, 9};
    ULONG active = 77;
    VORERR e = vt::DirtyRecord();
    // The room needed is the node total, 4, not the number of active nodes, so the call can be
    // refused before the daemon is asked.
    EXPECT_EQ(CMGetNodeList(&e, &ctx, map, 3, &active, nullptr, 0), 0);
    ExpectRecord(e, CMERRCAT_BADARG, "CMGetNodeList", "2",
                 "Insufficient NodeMapElements[3]- need[4]");
    EXPECT_EQ(active, 77u);
    EXPECT_EQ(map[0], 9u);
    EXPECT_EQ(NewRequests(), 0u);
    IMPLCONTEXT bad{};
    EXPECT_EQ(CMGetNodeList(&e, &bad, map, 4, &active, nullptr, 0), 0);
    ExpectRecord(e, CMERRCAT_BADARG, "CMGetNodeList", "1",
                 "Bad Context[" + vt::HexAddr(&bad).substr(2) + "]");
}

TEST_F(Nodes, RefusedRepliesAndNoDaemonFailBothQueries)
{
    Start();
    UCHAR buf[8] = "keep";
    ULONG size = 77, map[4] = {9, 9, 9, 9}, active = 77;
    VORERR e = vt::DirtyRecord();
    // One refusal for each query, used in call order: the name first, then the list.
    daemon->Then(Answer::Status(-1)).Then(Answer::Status(-1));
    EXPECT_EQ(CMGetNodeName(&e, &ctx, 0, buf, sizeof buf, &size, nullptr, 0), 0);
    ExpectRecord(e, CMERRCAT_RPC, "CMGetNodeName", "2", "RPC failed status(0) respMsg->status(-1)");
    EXPECT_EQ(CMGetNodeList(&e, &ctx, map, 4, &active, nullptr, 0), 0);
    ExpectRecord(e, CMERRCAT_RPC, "CMGetNodeList", "3", "RPC failed status(0) respMsg->status(-1)");

    StopDaemon();
    e = vt::DirtyRecord();
    EXPECT_EQ(CMGetNodeName(&e, &ctx, 0, buf, sizeof buf, &size, nullptr, 0), 0);
    ExpectRecord(e, CMERRCAT_RPC, "CMGetNodeName", "2", "RPC failed status(1) respMsg->status(0)");
    e = vt::DirtyRecord();
    EXPECT_EQ(CMGetNodeList(&e, &ctx, map, 4, &active, nullptr, 0), 0);
    ExpectRecord(e, CMERRCAT_RPC, "CMGetNodeList", "3", "RPC failed status(1) respMsg->status(0)");
    // Covers all four failures, two refused by the daemon and two without one: the name buffer,
    // both counts and the first map entry keep their starting values.
    EXPECT_STREQ(reinterpret_cast<char *>(buf), "keep");
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(active, 77u);
    EXPECT_EQ(map[0], 9u);
}
