// Deleting contexts: their memberships end, newest first, and the last one
// closes the shared connection.

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

using vt::ExpectRecord;

namespace {

class Delete : public vt::MemberTest {
protected:
    // Both records start zeroed and belong to the fixture, so they can still be inspected after
    // the context they were linked to has been deleted.
    IMPLGRPHANDLE primary{}, secondary{};
};

// Builds the exact text, newline included, that the cleanup writes for one context, so tests can
// compare whole lines.
std::string CleanupLine(const void *ctx)
{
    return "CMCLI WARNING: CommonContextCleanup:  ctx(" + vt::HexAddr(ctx) + ")\n";
}

}  // namespace

TEST_F(Delete, TheLastContextClosesTheConnection)
{
    Start();
    IMPLCONTEXT second{};
    NewContext(second);
    EXPECT_EQ(CMDllInfo.ctxCount, 2);
    ASSERT_EQ(CMDeleteContext(&err, &second, nullptr, 0), 1);
    EXPECT_EQ(CMDllInfo.ctxCount, 1);
    // One context is still registered, so the shared port has to stay open. It closes when the
    // count falls from 1 to 0.
    EXPECT_NE(CMDllInfo.cmRequestPort, nullptr);
    IMPLCONTEXT cleared{};
    // A deleted record is zeroed over its full size. The cleared id is why a second delete of the
    // same record is refused as a bad context.
    EXPECT_EQ(memcmp(&second, &cleared, sizeof second), 0);
    ASSERT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 1);
    EXPECT_EQ(CMDllInfo.ctxCount, 0);
    EXPECT_EQ(CMDllInfo.cmRequestPort, nullptr);
    std::vector<std::string> lines = trace.Lines();
    ASSERT_GE(lines.size(), 3u);
    // The context's own cleanup line comes before the one for the port.
    EXPECT_EQ(lines[lines.size() - 2], CleanupLine(&ctx));
    EXPECT_EQ(lines.back(), "CMCLI WARNING: CommonContextCleanup:  closing comm port");
    // Two hang-ups are expected: the handshake's connection and the shared one.
    daemon->WaitHangUps(2);

    err = vt::DirtyRecord();
    EXPECT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 0) << "deleted twice";
    ExpectRecord(err, CMERRCAT_BADARG, "CMDeleteContext", "1",
                 "Bad Context[" + vt::HexAddr(&ctx).substr(2) + "]");
    EXPECT_EQ(CMDeleteContext(&err, nullptr, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMDeleteContext", "1", "Bad Context[0]");
}

TEST_F(Delete, FromAnotherThreadEndsTheNewestMembershipFirstWithoutWaiting)
{
    Start();
    ASSERT_EQ(Join(primary, "g", 1), 1);
    ASSERT_EQ(Register(secondary, "g", 2), 1);
    size_t before = NewRequests().size();
    tid_t other = 0;
    // The thread is joined in the same statement, so other and the handles can be read afterwards
    // without a lock.
    std::thread([&] {
        other = pthread_self();
        VORERR e{};
        EXPECT_EQ(CMDeleteContext(&e, &ctx, nullptr, 0), 1);
    }).join();
    // The argument is the index of the second new request. If before is 2, the new ones sit at 2
    // and 3 after requestsAtStart, and waiting for the last makes both available.
    daemon->WaitRequest(requestsAtStart + before + 1);  // sent without waiting for replies
    std::vector<vt::Received> reqs = NewRequests();
    ASSERT_EQ(reqs.size(), before + 2);
    // Member 2 registered last and so goes first, with a deregister because it is a secondary.
    // Member 1, the primary, follows with a group exit.
    EXPECT_EQ(reqs[before].header().type, CMMSGTYPE_GROUPDEREGISTER);
    EXPECT_EQ(reqs[before].payload<GROUPEXIT>().memberNo, 2u);
    EXPECT_EQ(reqs[before + 1].header().type, CMMSGTYPE_GROUPEXIT);
    EXPECT_EQ(reqs[before + 1].payload<GROUPEXIT>().memberNo, 1u);
    std::vector<std::string> lines = trace.Lines();
    auto warning = "CMCLI WARNING: CommonContextCleanup:  cleaning ctx from other thread, tid(" +
                   vt::HexAddr(reinterpret_cast<void *>(other)) + ") != ctx->tid(" +
                   vt::HexAddr(reinterpret_cast<void *>(pthread_self())) + ")";
    EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end()) << warning;
    EXPECT_EQ(primary.ctx, nullptr);
    EXPECT_EQ(secondary.ctx, nullptr);
}

TEST_F(Delete, TheUnreadRepliesAreDroppedByTheNextExchange)
{
    Start();
    IMPLCONTEXT keeper{};
    NewContext(keeper);  // keeps the connection open
    ASSERT_EQ(Join(primary, "g", 1), 1);
    ASSERT_EQ(Register(secondary, "g", 2), 1);
    ASSERT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 1);
    size_t before = trace.Lines().size();
    UCHAR name[8];
    ULONG size;
    ASSERT_EQ(CMGetNodeName(&err, &keeper, 0, name, sizeof name, &size, nullptr, 0), 1);
    // The right name shows that the stale replies left on the shared connection were not taken for
    // the answer to this request.
    EXPECT_STREQ(reinterpret_cast<char *>(name), "alpha");
    EXPECT_EQ(trace.Lines().size(), before + 4) << "two lines for each of the two replies";
}

TEST_F(Delete, WithTheDaemonGoneTheContextStaysAndIsThenSkipped)
{
    Start();
    ASSERT_EQ(Join(primary, "g", 1), 1);
    StopDaemon();
    err = vt::DirtyRecord();
    // The exit request cannot be completed without the daemon, so the delete fails and leaves both
    // the context's id and the handle's link as they were.
    EXPECT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_RESOURCE, "CMDeleteContext", "2",
                 "Failure Cleaning Context(" + vt::HexAddr(&ctx).substr(2) + ") - status(1)");
    EXPECT_EQ(ctx.id, CONTEXT_MAGIC);
    EXPECT_EQ(primary.ctx, &ctx);
    // The failed attempt already took the context off the registry, so this call finds nothing to
    // clean up. It returns 1 all the same, which means success here does not prove that the
    // memberships ended.
    EXPECT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 1);
    EXPECT_EQ(trace.Lines().back(),
              "CMCLI WARNING: CMDeleteContext:  cannot find ctx(" + vt::HexAddr(&ctx) +
                  ") in list, skipping");
    EXPECT_EQ(primary.ctx, &ctx) << "its memberships are not ended";
}

TEST_F(Delete, AnUnregisteredContextIsSkipped)
{
    Start();
    ASSERT_EQ(Join(primary, "g", 1), 1);
    ASSERT_EQ(RemoveContextArray(&ctx, 0), &ctx);  // as if the registry had been full
    size_t before = NewRequests().size();
    EXPECT_EQ(CMDeleteContext(&err, &ctx, nullptr, 0), 1);
    EXPECT_EQ(NewRequests().size(), before);
    EXPECT_EQ(ctx.id, CONTEXT_MAGIC);
    // The count stays at 1: neither the direct removal from the registry nor the skipped delete
    // lowers it.
    EXPECT_EQ(CMDllInfo.ctxCount, 1);
}

TEST_F(Delete, ThreadDetachCleansUpThatThreadsContextsInSlotOrder)
{
    Start();
    // The array lives outside the thread so that the cleared ids can be checked after the join.
    IMPLCONTEXT mine[3] = {};
    std::thread([&] {
        size_t before = trace.Lines().size();
        // The fixture's ctx is registered at this point, but under the main thread's id, so this
        // detach must pass over it.
        CmThreadDetach(&CMDllInfo);
        EXPECT_EQ(trace.Lines().size(), before) << "no context, nothing written";
        for (IMPLCONTEXT &c : mine)
            NewContext(c);
        before = trace.Lines().size();
        CmThreadDetach(&CMDllInfo);
        std::vector<std::string> lines = trace.Lines();
        std::vector<std::string> cleanups;
        // Only lines that begin with the cleanup prefix are kept, because creating and deleting
        // contexts writes other lines too.
        for (size_t i = before; i < lines.size(); i++)
            if (lines[i].rfind("CMCLI WARNING: CommonContextCleanup:  ctx(", 0) == 0)
                cleanups.push_back(lines[i]);
        ASSERT_EQ(cleanups.size(), 3u);
        // The three contexts took ascending slots as they were created, so the slot order is also
        // the order of the array.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(cleanups[i], CleanupLine(&mine[i]));
    }).join();
    for (IMPLCONTEXT &c : mine)
        EXPECT_EQ(c.id, 0u);
    EXPECT_EQ(ctx.id, CONTEXT_MAGIC) << "another thread's context stays";
    // The count rose from 1 to 4 inside the thread and the detach brought it back.
    EXPECT_EQ(CMDllInfo.ctxCount, 1);
}
