// The host's entry points: lazy start-up, not-started failures through the
// host's slosFillErr, the conversions of the host's arguments.

#include <signal.h>

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "rdbms/src/hdir/skgxn.h"
#include "tests/support/host.h"
#include "tests/support/testenv.h"

using namespace std::chrono_literals;

namespace {

// The two halves of this size_t are alike and non-zero, so a callee that stored only 32 bits would
// leave 0xA5A5A5A5 in the upper half and the later compare with 6 or 4 would fail. After a failed
// call it also shows that the out-parameter was not touched.
constexpr size_t kPattern = static_cast<size_t>(0xA5A5A5A5A5A5A5A5ull);

// The category and the number are the same for each call made before the start; the operation text
// and the location tell which entry point filled the record.
void ExpectNotStarted(const slos &e, const char *op, const char *loc)
{
    EXPECT_EQ(e.category_slos, 1);
    EXPECT_EQ(e.depinfo_slos, 9402);
    EXPECT_STREQ(e.opname_slos, op);
    EXPECT_STREQ(e.location_slos, loc);
}

// The host's prototypes take non-const text, so the constness of a literal is cast away here. A
// callee that wrote through the pointer would write into a string literal.
text *T(const char *s) { return reinterpret_cast<text *>(const_cast<char *>(s)); }

// Nothing is started by the fixture itself: a test calls StartDaemon() or Start() when it wants
// to, which is what lets the not-started paths be tested. ctx and ose are shared by all calls of
// one test, so a record stays until a later call overwrites it.
class Skgxn : public vt::ClientTest {
protected:
    // An ASSERT in this helper returns from the helper alone; the test body goes on after a
    // failure here.
    void Start()
    {
        StartDaemon();
        skgcb cb{};
        // The callback gets no object of its own. The log object travels as the opaque context
        // argument of skgxncin, so the two must be set together.
        cb.trace_skgcb = &vt::TraceLog::HostTrace;
        ASSERT_EQ(skgxncin(&ose, Ctx(), &cb, reinterpret_cast<skgcbctx *>(&trace), nullptr, 0), 1);
    }
    skgxncx *Ctx() { return reinterpret_cast<skgxncx *>(&ctx); }
    IMPLCONTEXT ctx{};
    slos ose{};
};

}  // namespace

TEST_F(Skgxn, TheHostsTraceSlotReceivesTheLines)
{
    Start();
    std::vector<std::string> lines = trace.Lines();
    // An ASSERT, because the next check indexes the vector. One line exactly means the start-up
    // itself traced nothing through the host's slot.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "CMCLI WARNING: CMInitContext:  init ctx(" + vt::HexAddr(&ctx) + ")\n");
}

TEST_F(Skgxn, EveryNonStartingEntryPointFailsWhileNotStarted)
{
    StartDaemon();  // a daemon is there, but nothing has started the library
    IMPLGRPHANDLE h{};
    auto g = reinterpret_cast<skgxnghdl *>(&h);
    auto s = reinterpret_cast<skgxnshdl *>(&h);
    bitvec bits[8];
    skgxnmap map{bits};
    ub4 u = 0;
    size_t z = 0;
    // Each row pairs a call with the location its error record must show. The lambdas capture by
    // reference, so they all fill the fixture's one ose.
    struct Case {
        const char *location;
        std::function<sword()> call;
    } cases[] = {
        {"skgxntrace1", [&] { return skgxntrace(&ose, Ctx(), nullptr, 0); }},
        {"skgxnqvnds1", [&] { return skgxnqvnds(&ose, Ctx(), &u, 1, &z, nullptr, 0); }},
        {"skgxnqgrp1", [&] { return skgxnqgrp(&ose, Ctx(), T("g"), &map, nullptr, 0); }},
        {"skgxnpbdata1", [&] { return skgxnpbdata(&ose, Ctx(), T("g"), 0, nullptr, 0, &z, nullptr, 0); }},
        {"skgxnreg1", [&] { return skgxnreg(&ose, Ctx(), T("g"), &u, nullptr, 0, nullptr, 0, g, nullptr, 0); }},
        {"skgxndrg1", [&] { return skgxndrg(&ose, g, nullptr, 0); }},
        {"skgxnpstat1", [&] { return static_cast<sword>(skgxnpstat(&ose, g, &map, 0, nullptr, 0)); }},
        {"skgxnprdata1", [&] { return skgxnprdata(&ose, g, 0, nullptr, 0, &z, nullptr, 0); }},
        {"skgxnsrg1", [&] { return skgxnsrg(&ose, Ctx(), T("g"), 0, s, nullptr, 0); }},
        {"skgxnsdr1", [&] { return skgxnsdr(&ose, s, nullptr, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        // Cleared before each call; otherwise a record left by the previous row could pass for one
        // written by this call.
        memset(&ose, 0, sizeof ose);
        EXPECT_EQ(c.call(), 0) << "skgxnpstat gives skgxngeNUL, not skgxngeERR";
        ExpectNotStarted(ose, "skgxn_not_loaded", c.location);
    }
    // One fill per failing call: an entry point that reported its error twice, or not through the
    // host's function, would change this count.
    EXPECT_EQ(vt::FillErrCalls().size(), std::size(cases));
    EXPECT_EQ(daemon->Connections(), 0) << "none of them starts the library";
}

TEST_F(Skgxn, StartingEntryPointsFailWithTheirOwnTextsAndRetry)
{
    // No daemon runs during the first half of this test, so each of these calls tries to start the
    // library and fails. The values put into namel and u must still be there afterwards.
    size_t namel = kPattern;
    ub4 u = 77;
    text buf[8];
    skgxnvers v{2, 0}, o{0, 0};
    struct Case {
        const char *location;
        std::function<sword()> call;
    } cases[] = {
        {"skgxncdel1", [&] { return skgxncdel(&ose, Ctx(), nullptr, 0); }},
        {"skgxnqtsz1", [&] { return static_cast<sword>(skgxnqtsz(&ose, skgxntpCTX, nullptr, 0)); }},
        {"skgxnqat1", [&] { return skgxnqat(&ose, Ctx(), skgxnatrMCS, nullptr, 0); }},
        {"skgxnever1", [&] { return skgxnever(&ose, &v, &o, buf, sizeof buf, nullptr, 0); }},
        {"skgxnqcnum1", [&] { return skgxnqcnum(&ose, Ctx(), &u, nullptr, 0); }},
        {"skgxnqname1", [&] { return skgxnqname(&ose, Ctx(), 0, buf, sizeof buf, &namel, nullptr, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(c.call(), 0);
        ExpectNotStarted(ose, "skgxn_not_loaded", c.location);
    }
    EXPECT_EQ(namel, kPattern);
    EXPECT_EQ(u, 77u);
    // skgxncin fails for the same reason as the calls above but reports another operation text,
    // and skgxnnfy_init() answers 0 for as long as no start has succeeded.
    EXPECT_EQ(skgxncin(&ose, Ctx(), nullptr, nullptr, nullptr, 0), 0);
    ExpectNotStarted(ose, "skgxnnfy_failed", "skgxncini1");
    EXPECT_EQ(skgxnnfy_init(), 0);

    // The earlier failures must not be remembered: with a daemon there, the same call with the
    // same context now succeeds.
    StartDaemon();
    EXPECT_EQ(skgxncin(&ose, Ctx(), nullptr, nullptr, nullptr, 0), 1) << "the next call starts it";
    EXPECT_EQ(skgxnnfy_init(), 1);
    EXPECT_EQ(skgxncdel(&ose, Ctx(), nullptr, 0), 1);
    EXPECT_EQ(skgxnnfy_init(), 1) << "deleting the last context does not undo the start";
    daemon->WaitConnections(2);  // one handshake, one shared connection
    EXPECT_EQ(CMDllInfo.threadCount, 1u);
}

TEST_F(Skgxn, ConcurrentFirstCallsWaitForOneStartUp)
{
    StartDaemon();
    // Each thread has its own context and its own error record, so what the threads compete for is
    // the library's one start-up.
    IMPLCONTEXT ctxs[8] = {};
    std::atomic<bool> go{false};
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (IMPLCONTEXT &c : ctxs)
        threads.emplace_back([&] {
            slos e{};
            // Spinning on the flag, instead of starting at creation, makes the first calls overlap
            // as closely as possible.
            while (!go)
                ;
            // skgxncin gives 1 on success, so the sum is the number of threads that were served: 8
            // when none failed.
            ok += skgxncin(&e, reinterpret_cast<skgxncx *>(&c), nullptr, nullptr, nullptr, 0);
        });
    go = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(ok, 8);
    EXPECT_TRUE(vt::FillErrCalls().empty());
    // Two start-ups would show as a second thread here, and a context counted twice or lost would
    // show in the count below.
    EXPECT_EQ(CMDllInfo.threadCount, 1u) << "one start-up";
    EXPECT_EQ(CMDllInfo.ctxCount, 8);
}

TEST_F(Skgxn, SizesAndCountsAreWrittenWholeToTheHostsSizeT)
{
    Start();
    EXPECT_EQ(skgxnqtsz(&ose, skgxntpCTX, nullptr, 0), sizeof(IMPLCONTEXT));
    EXPECT_EQ(skgxnqtsz(&ose, skgxntpGHL, nullptr, 0), sizeof(IMPLGRPHANDLE));
    EXPECT_EQ(skgxnqtsz(&ose, skgxntpSHL, nullptr, 0), sizeof(IMPLGRPHANDLE));
    text name[16];
    size_t namel = kPattern;
    ASSERT_EQ(skgxnqname(&ose, Ctx(), 0, name, sizeof name, &namel, nullptr, 0), 1);
    // The first node is alpha: five letters and the terminator make 6.
    EXPECT_EQ(namel, 6u);
    ub4 nodes[4];
    size_t count = kPattern;
    ASSERT_EQ(skgxnqvnds(&ose, Ctx(), nodes, 4, &count, nullptr, 0), 1);
    EXPECT_EQ(count, 4u);
    size_t len = kPattern;
    IMPLGRPHANDLE h{};
    ub4 member = 3;
    ASSERT_EQ(skgxnreg(&ose, Ctx(), T("g"), &member, const_cast<char *>("secret"), 6,
                       const_cast<char *>("pub"), 3, reinterpret_cast<skgxnghdl *>(&h), nullptr, 0),
              1);
    // A null buffer of size 0 asks for the length alone; "pub" has 3 bytes.
    ASSERT_EQ(skgxnpbdata(&ose, Ctx(), T("g"), 3, nullptr, 0, &len, nullptr, 0), 1);
    EXPECT_EQ(len, 3u);
    char data[16];
    len = kPattern;
    ASSERT_EQ(skgxnprdata(&ose, reinterpret_cast<skgxnghdl *>(&h), 3, data, sizeof data, &len,
                          nullptr, 0),
              1);
    EXPECT_EQ(len, 6u);

    // Sizes beyond 32 bits are clamped, never cut into small wrong ones.
    if (sizeof(size_t) > 4) {
        // 4294967295 + 3 is 2^32 + 2, which would become 2 if it were cut to 32 bits. A name
        // buffer of 2 bytes would be too small for the 6 that are needed, so the success below
        // tells clamping from cutting.
        const size_t huge = static_cast<size_t>(std::numeric_limits<ULONG>::max()) + 3;
        namel = kPattern;
        ASSERT_EQ(skgxnqname(&ose, Ctx(), 0, name, huge, &namel, nullptr, 0), 1);
        EXPECT_EQ(namel, 6u) << "a buffer of 4 GiB and more holds the name";
        ASSERT_EQ(skgxnqvnds(&ose, Ctx(), nodes, huge, &count, nullptr, 0), 1);
        EXPECT_EQ(count, 4u);
        IMPLGRPHANDLE big{};
        ub4 m = 4;
        // The data array has only 16 bytes, so the call has to be refused on the size before the
        // data is read.
        EXPECT_EQ(skgxnreg(&ose, Ctx(), T("g"), &m, data, huge, nullptr, 0,
                           reinterpret_cast<skgxnghdl *>(&big), nullptr, 0),
                  0)
            << "data of 4 GiB and 2 bytes must not go out as 2 bytes";
        EXPECT_STREQ(ose.location_slos, "14");
    }
    // Only h became a member; the registration into big was refused and leaves nothing to undo.
    ASSERT_EQ(skgxndrg(&ose, reinterpret_cast<skgxnghdl *>(&h), nullptr, 0), 1);
}

TEST_F(Skgxn, StatusWaitsTenTimesTheHostsHundredths)
{
    Start();
    IMPLGRPHANDLE h{};
    ub4 member = 1;
    ASSERT_EQ(skgxnreg(&ose, Ctx(), T("g"), &member, nullptr, 0, nullptr, 0,
                       reinterpret_cast<skgxnghdl *>(&h), nullptr, 0),
              1);
    bitvec bits[8];
    skgxnmap map{bits};
    auto g = reinterpret_cast<skgxnghdl *>(&h);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(skgxnpstat(&ose, g, &map, 0, nullptr, 0), skgxngeNUL);
    EXPECT_EQ(skgxnpstat(&ose, g, &map, 100, nullptr, 0), skgxngeNUL);
    // The bound lies 50 ms below the full second to allow for timer granularity. A wait taken as
    // 100 milliseconds would fail it clearly.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms) << "100 hundredths wait a second";
    // Member 1 is bit 1 of the first byte, so the byte is 2.
    EXPECT_EQ(bits[0], 1 << 1);

    // -1 hundredths is the unsigned form of -10 milliseconds: no limit.
    {
        // With no limit on the wait, the interruption after 1.5 seconds is what ends the call, and
        // it ends as an error rather than as an empty answer.
        vt::Interrupter interrupt(1500ms);
        EXPECT_EQ(skgxnpstat(&ose, g, &map, -1, nullptr, 0), skgxngeERR);
    }
    EXPECT_STREQ(ose.otherinfo_slos, "ReadEventPort failed");
    ASSERT_EQ(skgxndrg(&ose, g, nullptr, 0), 1);
}

TEST_F(Skgxn, VersionMismatchLeavesTheHostsRecordAlone)
{
    Start();
    // A fill pattern makes any write into the record visible: the version mismatch is an answer,
    // not an error, so all bytes must stay as they are although the result is 0.
    memset(&ose, 0x5a, sizeof ose);
    slos before = ose;
    // The caller asks for 3.0 and learns from theirs that the library offers 2.1.
    skgxnvers mine{3, 0}, theirs{0, 0};
    text vendor[32] = {};
    EXPECT_EQ(skgxnever(&ose, &mine, &theirs, vendor, sizeof vendor, nullptr, 0), 0);
    EXPECT_EQ(memcmp(&ose, &before, sizeof ose), 0);
    EXPECT_EQ(theirs.major_skgxnvers, 2);
    EXPECT_EQ(theirs.minor_skgxnvers, 1);
    EXPECT_STREQ(reinterpret_cast<char *>(vendor), "Vorbex K2 Reference CM");
    // An unknown attribute gives -1, which keeps it apart from the 0 of a library that has not
    // started.
    EXPECT_EQ(skgxnqat(&ose, Ctx(), static_cast<skgxnatr>(9), nullptr, 0), -1);
    EXPECT_STREQ(ose.otherinfo_slos, "Bad Attribute=9");
}

TEST_F(Skgxn, NodeNumberByNameIgnoresLetterCase)
{
    Start();  // nodes alpha, beta, gamma, delta
    ub4 n = 99;
    // The number is the position in the node list, so gamma, the third name, is 2.
    EXPECT_EQ(skgxnqanum(&ose, Ctx(), T("GaMmA"), &n, nullptr, 0), 1);
    EXPECT_EQ(n, 2u);
    n = 99;
    // The whole name has to match: neither a shorter prefix such as "gamm" nor a longer name such
    // as "gammas" finds gamma, and n keeps its 99.
    EXPECT_EQ(skgxnqanum(&ose, Ctx(), T("gamm"), &n, nullptr, 0), 0);
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(ose.category_slos, 7);
    EXPECT_EQ(ose.depinfo_slos, 0);
    EXPECT_STREQ(ose.opname_slos, "skgxnqanum");
    EXPECT_STREQ(ose.location_slos, "skgxnqanum3");
    EXPECT_EQ(skgxnqanum(&ose, Ctx(), T("gammas"), &n, nullptr, 0), 0);
}

TEST_F(Skgxn, NodeNumberByNameWithoutALibraryFindsNothing)
{
    // Neither a daemon nor a start precedes the lookup. It ends like one for a name that no node
    // has, with n untouched.
    ub4 n = 99;
    EXPECT_EQ(skgxnqanum(&ose, Ctx(), T("alpha"), &n, nullptr, 0), 0);
    EXPECT_EQ(n, 99u);
    EXPECT_STREQ(ose.location_slos, "skgxnqanum3") << "the attribute queries gave 0, not -1";
    EXPECT_EQ(ose.category_slos, 7);
}
