// Contexts, the callback table and the small queries that need no daemon.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

using vt::ExpectRecord;

namespace {

class Context : public vt::ClientTest {};

// A slot matches only when the context and the thread id both agree, so a context entered under
// another thread's id counts as not registered. The whole array is scanned because the tests do
// not assume which slot a context lands in.
bool Registered(const void *ctx, tid_t tid)
{
    for (const CMCONTEXT_MEMBER &slot : CMDllInfo.ctxArray)
        if (slot.ctx == ctx && slot.tid == tid)
            return true;
    return false;
}

}  // namespace

TEST_F(Context, RecordSizesAreTheLayoutsAndBothHandlesShareOne)
{
    VORERR e = vt::DirtyRecord();
    ULONG ctxSize = CMGetDataTypeSize(&e, CMDATATYPE_CONTEXT, nullptr, 0);
    ULONG primary = CMGetDataTypeSize(&e, CMDATATYPE_PGRPHANDLE, nullptr, 0);
    ULONG secondary = CMGetDataTypeSize(&e, CMDATATYPE_SGRPHANDLE, nullptr, 0);
    // With 4-byte pointers the sizes are fixed numbers. With wider pointers the records grow, so
    // the answers are compared with the library's own structures instead.
    if (sizeof(void *) == 4) {  // the reference layout
        EXPECT_EQ(ctxSize, 36u);
        EXPECT_EQ(primary, 300u);
    } else {
        EXPECT_EQ(ctxSize, sizeof(IMPLCONTEXT));
        EXPECT_EQ(primary, sizeof(IMPLGRPHANDLE));
    }
    EXPECT_EQ(secondary, primary);
    // A refused type yields size 0, and the record's text carries the rejected number, for example
    // "Bad DataType=4".
    for (int bad : {0, 4}) {
        SCOPED_TRACE(bad);
        e = vt::DirtyRecord();
        EXPECT_EQ(CMGetDataTypeSize(&e, static_cast<CMDATATYPE>(bad), nullptr, 0), 0u);
        ExpectRecord(e, CMERRCAT_BADARG, "CMGetDataTypeSize", "1",
                     "Bad DataType=" + std::to_string(bad));
    }
}

TEST_F(Context, AttributesComeFromTheHandshake)
{
    EXPECT_EQ(InitCMLibrary(), 0);  // attached, no daemon
    VORERR e = vt::DirtyRecord();
    // Without a handshake the name length and the node count read -1, while the member count reads
    // 0. The rejected attribute 4 returns -1 as well, so the error record is what tells a bad
    // request from a value not yet known.
    EXPECT_EQ(CMGetAttributeValue(&e, CMATTRIBUTE_MAX_NODENAME, nullptr, 0), -1);
    EXPECT_EQ(CMGetAttributeValue(&e, CMATTRIBUTE_MAX_NODES, nullptr, 0), -1);
    EXPECT_EQ(CMGetAttributeValue(&e, CMATTRIBUTE_MAX_MEMBERS, nullptr, 0), 0);
    EXPECT_EQ(CMGetAttributeValue(&e, static_cast<CMATTRIBUTE>(4), nullptr, 0), -1);
    ExpectRecord(e, CMERRCAT_BADARG, "CMGetAttributeValue", "1", "Bad Attribute=4");

    vt::DaemonConfig config;
    // Three of these numbers come back below: 6 as the node limit, 32 as the member limit and 20
    // as the name length.
    config.nodeInfo = {1, 6, 32, 20, "c"};
    StartDaemon(config);
    // The earlier call failed, yet the same function succeeds now, so a failed handshake is not
    // remembered as final.
    ASSERT_EQ(InitCMLibrary(), 1);
    EXPECT_EQ(CMGetAttributeValue(&e, CMATTRIBUTE_MAX_NODENAME, nullptr, 0), 20);
    EXPECT_EQ(CMGetAttributeValue(&e, CMATTRIBUTE_MAX_MEMBERS, nullptr, 0), 32);
    EXPECT_EQ(CMGetAttributeValue(&e, CMATTRIBUTE_MAX_NODES, nullptr, 0), 6);
}

TEST(VersionInfo, FillsTheManagerVersionAndCopiesTheVendorString)
{
    const std::string vendor = "Vorbex K2 Reference CM";
    // The copy is the smaller of size and 23, the 22 characters plus the terminator, and nothing
    // for a zero or negative size. A size of 22 therefore gives the full text without a
    // terminator. Major version 3 turns the result to 0 but still fills in both outputs.
    struct Case {
        ULONG major, minor;
        LONG size;
        CMSTATUS result;
        size_t copied;   // bytes of the vendor string, its terminator being byte 22
    } cases[] = {
        {2, 7, 100, 1, 23}, {3, 0, 100, 0, 23}, {2, 0, 10, 1, 10}, {2, 0, 22, 1, 22},
        {2, 0, 23, 1, 23},  {2, 0, 0, 1, 0},    {2, 0, -1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        CMVERSIONINFO client{c.major, c.minor}, manager{0, 0};
        char buf[100];
        // The filler makes a write past the copied bytes visible, since '#' does not occur in the
        // vendor string.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(CMGetVersionInfo(&client, &manager, buf, c.size, nullptr), c.result);
        EXPECT_EQ(manager.MajorVersion, 2u);
        EXPECT_EQ(manager.MinorVersion, 1u);
        // The extra byte brings the terminator into the expected string, so a copy of 23 is
        // compared including its zero. A copy of 10 expects "Vorbex K2 " with the trailing space.
        std::string want = std::string(vendor.c_str(), vendor.size() + 1).substr(0, c.copied);
        EXPECT_EQ(std::string(buf, c.copied), want);
        for (size_t i = c.copied; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " is not the caller's";
    }
}

TEST_F(Context, FirstContextFailsWithTheConnectsErrorWhenNoDaemonListens)
{
    EXPECT_EQ(InitCMLibrary(), 0);
    IMPLCONTEXT ctx{};
    VORERR e = vt::DirtyRecord();
    OSDCALLBACKS table = trace.Table();
    EXPECT_EQ(CMInitContext(&e, &ctx, &table, &trace, nullptr, 0), 0);
    ExpectRecord(e, CMERRCAT_SYSTEM, "CMInitContext", "2",
                 "connect to CM failed[" + std::to_string(ENOENT) + "]");
    std::vector<std::string> lines = trace.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "CMCLI ERROR: CMInitContext:  failed to initialize commport");
    EXPECT_EQ(ctx.id, CONTEXT_MAGIC) << "the record keeps what was filled in";
    EXPECT_FALSE(Registered(&ctx, pthread_self()));
    EXPECT_EQ(CMDllInfo.ctxCount, 0);
    EXPECT_EQ(CMDllInfo.cmRequestPort, nullptr);

    // A socket file with nobody behind it: the connect's own error again.
    StartDaemon();
    StopDaemon();
    std::string path = dir.path() + "/" CM_SOCKET_NAME;
    // Opening and closing the port leaves the socket file without a listener, which turns the
    // connect error from ENOENT into ECONNREFUSED.
    LISTENPORT lp = OpenListenPort(path.data());
    CloseListenPort(lp);
    EXPECT_EQ(CMInitContext(&e, &ctx, nullptr, nullptr, nullptr, 0), 0);
    ExpectRecord(e, CMERRCAT_SYSTEM, "CMInitContext", "2",
                 "connect to CM failed[" + std::to_string(ECONNREFUSED) + "]");
}

TEST_F(Context, TheFirstContextOpensTheConnectionAndTheSecondDoesNot)
{
    StartLibrary();
    IMPLCONTEXT a{}, b{};
    NewContext(a);
    daemon->WaitConnections(2);  // the handshake's, then the shared one
    EXPECT_EQ(CMDllInfo.ctxCount, 1);
    COMMPORT shared = CMDllInfo.cmRequestPort;
    ASSERT_NE(shared, nullptr);
    NewContext(b);
    EXPECT_EQ(CMDllInfo.cmRequestPort, shared);
    UCHAR name[8];
    ULONG size;
    VORERR e{};
    ASSERT_EQ(CMGetNodeName(&e, &b, 0, name, sizeof name, &size, nullptr, 0), 1);
    // The request made through b arrives on connection 2, the one a opened, and the daemon's
    // connection total does not grow.
    EXPECT_EQ(daemon->Requests().back().connection, 2);
    EXPECT_EQ(daemon->Connections(), 2);
    EXPECT_EQ(CMDllInfo.ctxCount, 2);

    EXPECT_EQ(a.id, CONTEXT_MAGIC);
    EXPECT_EQ(a.procId, getpid());
    EXPECT_TRUE(pthread_equal(a.threadId, pthread_self()));
    EXPECT_EQ(a.cmDllInfo, &CMDllInfo);
    EXPECT_EQ(a.callBackContext, &trace);
    // The list of group handles is circular, so an empty one has its head pointing at itself.
    EXPECT_EQ(a.grpHdlList.next, &a.grpHdlList);
    // The cast keeps the check right when the 16-bit serial number wraps: from 65535 to 0 the
    // difference is -65535, which becomes 1 as a USHORT.
    EXPECT_EQ(static_cast<USHORT>(b.serNo - a.serNo), 1);
    EXPECT_TRUE(Registered(&a, pthread_self()));
    EXPECT_TRUE(Registered(&b, pthread_self()));
    std::vector<std::string> lines = trace.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CMCLI WARNING: CMInitContext:  init ctx(" + vt::HexAddr(&a) + ")\n");
}

TEST_F(Context, TheTableIsInstalledFirstAndKeptWhenNoneIsGiven)
{
    CmProcessAttach(&CMDllInfo);
    VORERR e = vt::DirtyRecord();
    OSDCALLBACKS table = trace.Table();
    int cbctx;
    // The call is refused for its null context, but the table and its callback context have been
    // stored by then and stay in place after the failure.
    EXPECT_EQ(CMInitContext(&e, nullptr, &table, &cbctx, nullptr, 0), 0);
    ExpectRecord(e, CMERRCAT_BADARG, "CMInitContext", "1", "Bad Context[0]");
    EXPECT_EQ(CMDllInfo.callBacks.Trace, &vt::TraceLog::Trace);
    EXPECT_EQ(CMDllInfo.callBackContext, &cbctx);
    EXPECT_EQ(CMInitContext(&e, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(CMDllInfo.callBacks.Trace, &vt::TraceLog::Trace);
    EXPECT_EQ(CMDllInfo.callBackContext, &cbctx);
}

TEST_F(Context, TraceFlagsAreStoredOnValidContextsOnly)
{
    StartLibrary();
    IMPLCONTEXT ctx{};
    NewContext(ctx);
    VORERR e = vt::DirtyRecord();
    EXPECT_EQ(CMTrace(&e, &ctx, nullptr, 0x55), 1);
    EXPECT_EQ(ctx.traceFlags, 0x55u);
    IMPLCONTEXT cleared{};
    EXPECT_EQ(CMTrace(&e, &cleared, nullptr, 1), 0);
    // The error text prints the address without the first two characters that HexAddr puts before
    // the digits, hence the substr(2).
    ExpectRecord(e, CMERRCAT_BADARG, "CMTrace", "1",
                 "Bad Context[" + vt::HexAddr(&cleared).substr(2) + "]");
    EXPECT_EQ(CheckCtxIsValid(&ctx), &ctx);
    EXPECT_EQ(CheckCtxIsValid(&cleared), nullptr);
    EXPECT_EQ(CheckCtxIsValid(nullptr), nullptr);
}

// Two hosts' tables replace each other while lines are written: every Trace
// call must come with its own installation's context.
namespace {
int tagA, tagB;
std::atomic<int> mismatches{0}, traced{0};
// Counts the call, then compares the context it was given with the one installed beside this
// function. The counters are atomic because callbacks may run while the other thread is
// installing.
ULONG TraceA(OSDCALLBACKCTX ctx, const char *, ...)
{
    traced++;
    if (ctx != &tagA)
        mismatches++;
    return 0;
}
ULONG TraceB(OSDCALLBACKCTX ctx, const char *, ...)
{
    traced++;
    if (ctx != &tagB)
        mismatches++;
    return 0;
}
}  // namespace

TEST_F(Context, ALineNeverSeesHalfAnInstallation)
{
    CmProcessAttach(&CMDllInfo);
    OSDCALLBACKS a{}, b{};
    a.Trace = TraceA;
    b.Trace = TraceB;
    VORERR e;
    // A first table goes in before the installer thread starts, so even the earliest diagnostic
    // line finds a callback to count it. The null context makes the call fail after the
    // installation, so no daemon is needed.
    CMInitContext(&e, nullptr, &a, &tagA, nullptr, 0);
    std::atomic<bool> stop{false};
    // Even rounds install b with tagB and odd rounds a with tagA. A reader that took the function
    // from one round and the context from the next would raise mismatches.
    std::thread installer([&] {
        for (int i = 0; !stop; i++)
            CMInitContext(&e, nullptr, i % 2 ? &a : &b, i % 2 ? &tagA : &tagB, nullptr, 0);
    });
    PVOID minusOne = reinterpret_cast<PVOID>(~uintptr_t{0});
    for (int i = 0; i < 200000; i++)
        RemoveContextArray(minusOne, 0);  // one diagnostic line each
    stop = true;
    installer.join();
    // The 200000 removals reach the callback twice each, which makes 400000. The total also shows
    // that the installer's failing calls trace nothing, however many rounds it managed.
    EXPECT_EQ(traced, 400000);
    EXPECT_EQ(mismatches, 0);
}
