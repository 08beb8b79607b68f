// Joining as a primary member, registering as a secondary one, and leaving.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

using vt::Answer;
using vt::Bytes;
using vt::Event;
using vt::ExpectRecord;
using vt::Map;

namespace {

// F_GETFD fails for a number that is not an open descriptor, including the -1 of a handle without
// a pipe.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::vector<std::string> Pipes(const vt::RunDir &dir)
{
    std::vector<std::string> pipes;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    for (const std::string &name : dir.Entries())
        if (name.rfind(CM_GROUP_EVENT_NAME, 0) == 0)
            pipes.push_back(name);
    return pipes;
}

// The join request as the daemon must see it.
Bytes JoinRequest(const vt::Received &r, const std::string &path, const char *group,
                  uint32_t member, const Bytes &priv, const Bytes &pub)
{
    // Zeroed first, so that unused name bytes and unset fields are compared as zeros.
    GROUPJOIN fixed{};
    fixed.memberNo = member;
    memcpy(fixed.groupName, group, strlen(group));
    // The size counts the terminating zero and travels in one byte, so path and terminator
    // together may take at most 255.
    fixed.eventPortNameSize = static_cast<UCHAR>(path.size() + 1);
    fixed.privateDataSize = static_cast<ULONG>(priv.size());
    fixed.publicDataSize = static_cast<ULONG>(pub.size());
    Bytes payload = vt::AsBytes(fixed);
    // The variable part follows in a fixed order: path, its terminator, private data, public data.
    // The receiver can split it only by the three sizes above.
    payload.insert(payload.end(), path.begin(), path.end());
    payload.push_back(0);
    payload.insert(payload.end(), priv.begin(), priv.end());
    payload.insert(payload.end(), pub.begin(), pub.end());
    // The constant part counts as 208 bytes. A 40-character path with 3 private and 2 public bytes
    // gives 208 + 41 + 5 = 254.
    int length = static_cast<int>(208 + path.size() + 1 + priv.size() + pub.size());
    // The sequence number and thread id are copied from the request under test, so this comparison
    // proves nothing about them; the caller checks the thread id separately.
    return vt::Message(CMMSGTYPE_GROUPJOIN, r.header().seqNo, getpid(), r.header().threadId, 0,
                       payload, length);
}

class Joining : public vt::MemberTest {
protected:
    // A successful join links this object's own list node into the context, so it must stay at the
    // same address until the member leaves.
    IMPLGRPHANDLE hdl{};
};

}  // namespace

TEST_F(Joining, TheRequestByteForByteWithAndWithoutData)
{
    Start();
    // The second case has no data at all: both sizes are zero and the request ends at the path's
    // terminator.
    struct Case {
        Bytes priv, pub;
    } cases[] = {{{0xa1, 0xa2, 0xa3}, {0xb1, 0xb2}}, {{}, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.priv.size());
        ASSERT_EQ(Join(hdl, "dbgroup", 2, c.priv, c.pub), 1) << err.OtherInfo;
        vt::Received r = NewRequests(CMMSGTYPE_GROUPJOIN).back();
        // The expected name is worked out from the context and the handle's address, so it must be
        // given the very handle that joined.
        std::string path = vt::PipePathFor(dir.path(), ctx, &hdl);
        EXPECT_EQ(r.bytes, JoinRequest(r, path, "dbgroup", 2, c.priv, c.pub));
        EXPECT_EQ(r.header().size, 208 + path.size() + 1 + c.priv.size() + c.pub.size());
        EXPECT_EQ(r.header().threadId, static_cast<uint32_t>(ctx.threadId));
        // Leaving lets the next round use the same handle and member number again.
        ASSERT_EQ(CMGroupExit(&err, &hdl, nullptr, 0), 1);
    }
}

TEST_F(Joining, TheGrantedMembershipIsLinkedAtTheHead)
{
    Start();
    // An older member makes the list non-empty, so that insertion at the head can be told from
    // insertion at the tail.
    IMPLGRPHANDLE &older = Handle();
    ASSERT_EQ(Register(older, "g", 1), 1);
    // The daemon grants number 11 although 4 is asked for: what the reply says must win, both in
    // the handle and in the caller's variable.
    GROUPJOIN granted{};
    granted.memberNo = 11;
    granted.memberCtx = 0xfeed;
    daemon->Then(Answer::Payload(vt::AsBytes(granted)));
    CMMEMBERNUM n = 4;
    // Called directly because the test needs its own n, which is input and output at once.
    ASSERT_EQ(CMGroupJoin(&err, &ctx, reinterpret_cast<CMGROUPNAME>(const_cast<char *>("g")), &n,
                          nullptr, 0, nullptr, 0, &hdl, nullptr, 0),
              1);
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(hdl.memberNo, 11u);
    EXPECT_EQ(hdl.memberCtx, reinterpret_cast<PVOID>(0xfeed));
    EXPECT_EQ(hdl.ctx, &ctx);
    EXPECT_EQ(ctx.grpHdlList.next, &hdl.listNode);
    EXPECT_EQ(hdl.listNode.next, &older.listNode);
    EXPECT_TRUE(IsOpen(hdl.eventPort));
    EXPECT_STREQ(hdl.groupName, "g");
    EXPECT_NE(hdl.groupEvent, nullptr);
    EXPECT_EQ(hdl.groupEventPendingFlag, 0);
    EXPECT_TRUE(Pipes(dir).empty()) << "the daemon's opening removed the name";
    // The older node now lies behind hdl, so this unlinks a handle that is not at the head while
    // another is still joined.
    EXPECT_EQ(CMGroupDeregister(&err, &older, nullptr, 0), 1);
}

TEST_F(Joining, ATakenMemberNumberFailsAndLeavesNoPipe)
{
    Start();
    // This status alone has a message and category of its own, at location 6; the -3 further down
    // gets the general RPC record at location 7.
    daemon->Then(Answer::Status(CMREPLY_MEMBERINUSE));
    CMMEMBERNUM n = 5;
    err = vt::DirtyRecord();
    EXPECT_EQ(CMGroupJoin(&err, &ctx, reinterpret_cast<CMGROUPNAME>(const_cast<char *>("grp")), &n,
                          nullptr, 0, nullptr, 0, &hdl, nullptr, 0),
              0);
    ExpectRecord(err, CMERRCAT_INUSE, "CMGroupJoin", "6",
                 "Member number 5 in group grp is already in use");
    EXPECT_EQ(trace.Lines().back(), "CMCLI WARNING: Member number 5 in group grp is already in use");
    // A refused join leaves the requested number as it was, and the checks below show the handle
    // back in an unjoined state: no descriptor, no buffer, no context, no list entry.
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(hdl.eventPort, -1);
    EXPECT_EQ(hdl.groupEvent, nullptr);
    EXPECT_EQ(hdl.ctx, nullptr);
    EXPECT_TRUE(IsListEmpty(&ctx.grpHdlList));
    EXPECT_TRUE(Pipes(dir).empty());

    // The handle that was just refused is used again without any preparation.
    daemon->Then(Answer::Status(-3));
    EXPECT_EQ(Join(hdl, "grp", 5), 0);
    ExpectRecord(err, CMERRCAT_RPC, "CMGroupJoin", "7", "RPC failed status(0) respMsg->status(-3)");
}

TEST_F(Joining, APipeThatCannotBeCreatedFailsBeforeAnyRequest)
{
    Start();
    std::string missing = dir.path() + "/missing";
    // A global the library reads when it builds the pipe's path. It now points into a local
    // string, so it must be set back before the test ends.
    CMRunDirectory = missing.c_str();
    size_t before = NewRequests().size();
    err = vt::DirtyRecord();
    EXPECT_EQ(Join(hdl, "grp", 1), 0);
    std::string path = vt::PipePathFor(missing, ctx, &hdl);
    ExpectRecord(err, CMERRCAT_RESOURCE, "CMGroupJoin", "5", "can't open event pipe(" + path + ")",
                 ENOENT);
    EXPECT_EQ(hdl.eventPort, -1);
    // The pipe comes first and the request second, so the daemon never hears of a member that
    // could not receive events.
    EXPECT_EQ(NewRequests().size(), before);
    CMRunDirectory = dir.path().c_str();
}

// Out of descriptors, the pipe is made but cannot be opened: its name goes
// too, as with a refused join, and the record is the open's.
TEST_F(Joining, APipeThatCannotBeOpenedFailsAndLeavesNoName)
{
    Start();
    size_t before = NewRequests().size();
    // No new descriptor at all: the test daemon's thread may close one of its
    // own meanwhile, so the lowest free number is no limit to rely on.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the soft limit drops to zero. The hard limit stays, so the old value can be restored
    // without privileges, and descriptors already open, such as the daemon connection, go on
    // working.
    struct rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    err = vt::DirtyRecord();
    CMSTATUS joined = Join(hdl, "grp", 1);
    // Restored before any result is checked: a failed assertion returns at once and would leave
    // later tests unable to open anything.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(joined, 0);
    // Making a named pipe needs no descriptor, so creation succeeds and EMFILE comes from the
    // open.
    ExpectRecord(err, CMERRCAT_RESOURCE, "CMGroupJoin", "5",
                 "can't open event pipe(" + vt::PipePathFor(dir.path(), ctx, &hdl) + ")", EMFILE);
    EXPECT_TRUE(Pipes(dir).empty());
    EXPECT_EQ(NewRequests().size(), before);
    EXPECT_EQ(hdl.eventPort, -1);
}

TEST_F(Joining, BadArgumentsAndOversizedDataAreRefusedBeforeAnythingHappens)
{
    Start();
    CMMEMBERNUM n = 1;
    auto name = reinterpret_cast<CMGROUPNAME>(const_cast<char *>("g"));
    err = vt::DirtyRecord();
    // Each call here has one null argument and its own location number: 11 handle, 12 name, 13
    // member number. Registration takes the number by value and so has no case 13.
    EXPECT_EQ(CMGroupJoin(&err, &ctx, name, &n, nullptr, 0, nullptr, 0, nullptr, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGroupJoin", "11", "Bad Group Handle[0]");
    EXPECT_EQ(CMGroupJoin(&err, &ctx, nullptr, &n, nullptr, 0, nullptr, 0, &hdl, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGroupJoin", "12", "Bad Group Name[0]");
    EXPECT_EQ(CMGroupJoin(&err, &ctx, name, nullptr, nullptr, 0, nullptr, 0, &hdl, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGroupJoin", "13", "Bad Member Number[0]");
    EXPECT_EQ(CMGroupRegister(&err, &ctx, name, 1, nullptr, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGroupRegister", "11", "Bad Group Handle[0]");
    EXPECT_EQ(CMGroupRegister(&err, &ctx, nullptr, 1, &hdl, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGroupRegister", "12", "Bad Group Name[0]");

    // 208 + L + P + Q bytes must fit the header's 16-bit size.
    const size_t L = vt::PipePathFor(dir.path(), ctx, &hdl).size() + 1;
    // With L = 41 this leaves 65535 - 208 - 41 = 65286 bytes for both data blocks together.
    const size_t room = 65535 - 208 - L;
    // The halves add up to room + 1, for example 32643 + 32644 = 65287. Either block would fit
    // alone, so only a check of the sum can refuse them.
    Bytes priv(room / 2), pub(room - room / 2 + 1);
    // A pattern in the handle reveals a refusal that comes after the handle has been initialised.
    memset(&hdl, 0x5a, sizeof hdl);
    EXPECT_EQ(Join(hdl, "g", 1, priv, pub), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGroupJoin", "14",
                 "Bad Info Size[" + std::to_string(room + 1) + "]- max[" + std::to_string(room) + "]");
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&hdl)[0], 0x5a) << "the handle is untouched";
    // Covers every refused call so far: none of them may have reached the daemon or made a pipe.
    EXPECT_TRUE(NewRequests().empty());
    EXPECT_TRUE(Pipes(dir).empty());
    IMPLCONTEXT bad{};
    EXPECT_EQ(CMGroupJoin(&err, &bad, name, &n, nullptr, 0, nullptr, 0, &hdl, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGroupJoin", "1",
                 "Bad Context[" + vt::HexAddr(&bad).substr(2) + "]");

    pub.pop_back();  // exactly the largest join there is
    ASSERT_EQ(Join(hdl, "g", 1, priv, pub), 1) << err.OtherInfo;
    // One byte less fills the 16-bit size field to its maximum; a wrapped sum would show here as a
    // small number.
    EXPECT_EQ(NewRequests(CMMSGTYPE_GROUPJOIN).back().header().size, 65535);
}

TEST_F(Joining, AnUnexpectedFirstEventFailsButKeepsTheMembership)
{
    vt::DaemonConfig config;
    // Stops the test daemon from writing the usual first event, so the test decides what the join
    // reads.
    config.reconfigOnJoin = false;
    Start(config);
    // The join blocks this thread until an event arrives, so another thread has to write it. It
    // must be joined before the test returns.
    std::thread writer([&] {
        daemon->WaitRequest(requestsAtStart);  // the join
        daemon->WriteEvent(0, Event(CMGROUPEVENT_SUSPEND, Map({1})));
    });
    err = vt::DirtyRecord();
    EXPECT_EQ(Join(hdl, "g", 1), 0);
    writer.join();
    // The count of 0 shows that the very first status call brought the event: the join gives up at
    // once instead of reading on for a reconfiguration.
    EXPECT_EQ(trace.Lines().back(), "CMCLI WARNING: Linux: unexpected return value 2 count=0");
    // 0xA5 is the filler of the dirtied record. The return value and the trace are the only signs
    // of this failure.
    EXPECT_EQ(static_cast<unsigned char>(err.Operation[0]), 0xA5) << "the record is not filled";
    // The daemon has already granted the membership, so the handle stays linked and open and the
    // caller still has to leave through it.
    EXPECT_EQ(hdl.ctx, &ctx);
    EXPECT_TRUE(IsOpen(hdl.eventPort));
    ASSERT_EQ(CMGroupExit(&err, &hdl, nullptr, 0), 1);
    EXPECT_EQ(NewRequests(CMMSGTYPE_GROUPEXIT).size(), 1u);
}

TEST_F(Joining, TheReconfigurationOnTheThirdStatusCallCompletesTheJoin)
{
    vt::DaemonConfig config;
    config.reconfigOnJoin = false;
    Start(config);
    std::thread writer([&] {
        // join, then group-info requests: write once the third status call has asked.
        daemon->WaitRequest(requestsAtStart + 3);
        daemon->WriteEvent(0, Event(CMGROUPEVENT_RECONFIG, Map({1})));
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Join(hdl, "g", 1), 1) << err.OtherInfo;
    // Two empty calls of a second each make about 2000 ms; the bound leaves 100 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900))
        << "each empty status call of the join waits a second";
    writer.join();
    EXPECT_EQ(NewRequests(CMMSGTYPE_GROUPINFO).size(), 3u);
    EXPECT_EQ(ctx.grpHdlList.next, &hdl.listNode);
}

TEST_F(Joining, ASecondaryMemberHasNoPipeAndNoBuffers)
{
    Start();
    ASSERT_EQ(Register(hdl, "grp", 6), 1);
    EXPECT_EQ(hdl.eventPort, -1);
    EXPECT_EQ(hdl.groupName, nullptr);
    EXPECT_EQ(hdl.groupEvent, nullptr);
    EXPECT_EQ(hdl.memberNo, 6u);
    // The token comes from the daemon's reply and is what the member later sends back when it
    // leaves.
    EXPECT_EQ(hdl.memberCtx, reinterpret_cast<PVOID>(static_cast<uintptr_t>(vt::TokenFor(6))));
    vt::Received r = NewRequests().back();
    GROUPJOIN reg{};
    reg.memberNo = 6;
    strcpy(reg.groupName, "grp");
    Bytes payload = vt::AsBytes(reg);
    // A registration carries four zero bytes after the structure, which brings the whole message
    // to the 184 bytes checked below.
    payload.resize(payload.size() + 4);
    EXPECT_EQ(r.bytes, vt::Message(CMMSGTYPE_GROUPREGISTER, r.header().seqNo, getpid(),
                                   r.header().threadId, 0, payload));
    EXPECT_EQ(r.bytes.size(), 184u);

    IMPLGRPHANDLE refused{};
    // Unlike a join, a registration has no special message for a taken number: the same status
    // ends in the general RPC record, at location 2.
    daemon->Then(Answer::Status(CMREPLY_MEMBERINUSE));
    err = vt::DirtyRecord();
    EXPECT_EQ(Register(refused, "grp", 6), 0);
    ExpectRecord(err, CMERRCAT_RPC, "CMGroupRegister", "2",
                 "RPC failed status(0) respMsg->status(-10)");
    EXPECT_EQ(refused.ctx, nullptr);
}

TEST_F(Joining, ExitAndDeregistrationSendTheMembershipAndClearTheHandle)
{
    Start();
    struct Case {
        bool primary;
        bool exitRequest;   // CMGroupExit, else CMGroupDeregister
    } cases[] = {{true, true}, {false, false}, {true, false}, {false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.primary) + std::to_string(c.exitRequest));
        ASSERT_EQ(c.primary ? Join(hdl, "g", 3) : Register(hdl, "g", 3), 1);
        // Kept aside because leaving clears the handle, and the descriptor number with it.
        int fd = hdl.eventPort;
        err = vt::DirtyRecord();
        CMSTATUS st = c.exitRequest ? CMGroupExit(&err, &hdl, nullptr, 0)
                                    : CMGroupDeregister(&err, &hdl, nullptr, 0);
        ASSERT_EQ(st, 1);
        vt::Received r = NewRequests().back();
        GROUPEXIT ex{0, 3, vt::TokenFor(3)};
        EXPECT_EQ(r.bytes, vt::Message(c.exitRequest ? CMMSGTYPE_GROUPEXIT : CMMSGTYPE_GROUPDEREGISTER,
                                       r.header().seqNo, getpid(), r.header().threadId, 0,
                                       vt::AsBytes(ex)));
        EXPECT_EQ(r.bytes.size(), 36u);
        if (c.primary) {
            EXPECT_FALSE(IsOpen(fd)) << "the pipe is released whichever way the member leaves";
        }
        // The whole structure must be zero, not just the context pointer, so no stale descriptor,
        // buffer or list link survives.
        IMPLGRPHANDLE cleared{};
        EXPECT_EQ(memcmp(&hdl, &cleared, sizeof hdl), 0);
        EXPECT_TRUE(IsListEmpty(&ctx.grpHdlList));
        // Leaving twice fails at location 1: the cleared handle no longer counts as a member, so
        // nothing is released a second time.
        EXPECT_EQ(c.exitRequest ? CMGroupExit(&err, &hdl, nullptr, 0)
                                : CMGroupDeregister(&err, &hdl, nullptr, 0),
                  0);
        ExpectRecord(err, CMERRCAT_BADARG, c.exitRequest ? "CMGroupExit" : "CMGroupDeregister", "1",
                     "Bad Group Handle[" + vt::HexAddr(&hdl).substr(2) + "]");
    }
}

TEST_F(Joining, ARefusedExitLeavesTheMemberUsable)
{
    Start();
    ASSERT_EQ(Join(hdl, "g", 3), 1);
    // The daemon still counts the member as present after refusing, so the handle must keep its
    // pipe and context for another try.
    daemon->Then(Answer::Status(-7));
    err = vt::DirtyRecord();
    EXPECT_EQ(CMGroupExit(&err, &hdl, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_RPC, "CMGroupExit", "2", "RPC failed status(-7)");
    EXPECT_EQ(hdl.ctx, &ctx);
    EXPECT_TRUE(IsOpen(hdl.eventPort));
    CMGROUPMAP map;
    // A status call needs both the connection and the pipe, so an empty result shows that both
    // still work.
    EXPECT_EQ(CMGroupGetStatus(&err, &hdl, &map, 0, nullptr, 0), CMGROUPEVENT_NULL);
    EXPECT_EQ(CMGroupExit(&err, &hdl, nullptr, 0), 1);

    ASSERT_EQ(Join(hdl, "g", 3), 1);
    // With no daemon to answer, the record shows the positive local status 1 in place of a reply's
    // negative one. The handle is kept in this case too.
    StopDaemon();
    EXPECT_EQ(CMGroupExit(&err, &hdl, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_RPC, "CMGroupExit", "2", "RPC failed status(1)");
    EXPECT_EQ(hdl.ctx, &ctx);
}

TEST_F(Joining, AThousandJoinsAndExitsLeaveNothingBehind)
{
    Start();
    // The test daemon runs in this process, so a growing log of requests would look like a leak in
    // the heap figure.
    daemon->Configure([](vt::DaemonConfig &c) { c.recordRequests = false; });
    auto cycle = [&](int i) {
        // The remainder keeps member numbers within 0 to 63. Both data blocks are non-empty, so
        // the code that handles them runs in each cycle.
        ASSERT_EQ(Join(hdl, "cycle", static_cast<CMMEMBERNUM>(i % 64), {1, 2, 3}, {4, 5}), 1);
        ASSERT_EQ(CMGroupExit(&err, &hdl, nullptr, 0), 1);
    };
    for (int i = 0; i < 100; i++)  // the allocator's and the daemon's own first use
        cycle(i);
    // The baseline is taken with no member joined, the same state in which the figures are
    // compared after the loop.
    int fds = vt::OpenDescriptors();
    size_t heap = mallinfo2().uordblks;
    std::vector<std::string> entries = dir.Entries();
    for (int i = 0; i < 1000; i++)
        cycle(i);
    // Descriptors and directory entries must match exactly; only the heap figure gets an
    // allowance, which over 1000 cycles is about four bytes each.
    EXPECT_EQ(vt::OpenDescriptors(), fds);
    EXPECT_EQ(dir.Entries(), entries);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The allocator's per-thread caches count as in use and drift a little;
    // leaking even the smallest block each cycle would add 32 KiB.
    EXPECT_LT(static_cast<long>(mallinfo2().uordblks) - static_cast<long>(heap), 4096)
        << "heap in use grew";
#else
    // A sanitizer's allocator keeps its own books (mallinfo2 reads zero under
    // ThreadSanitizer); AddressSanitizer's leak check runs at exit.
    (void)heap;
#endif
}
