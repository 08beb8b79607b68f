// Reading members' private and public data.

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

using vt::Answer;
using vt::Bytes;
using vt::ExpectRecord;

namespace {

// Reads data of other members through the two query calls and compares both the copied bytes and
// the requests on the wire. The daemon is given its data before the fixture joins as member 2; the
// tests then ask through Public, by context and group name, or Private, by group handle. Pattern
// supplies the expected bytes (1, 14, 27 and so on, cut to 8 bits), and buffers are prefilled with
// 0xEE so that stray writes show. Scripted answers cover refusals and a reply whose stated size is
// wrong.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 13 + 1);
    return b;
}

CMGROUPNAME Name(const char *s) { return reinterpret_cast<CMGROUPNAME>(const_cast<char *>(s)); }

class MemberData : public vt::MemberTest {
protected:
    // Member 8 has an entry with no bytes, which is a success of size 0. Member 6 has no entry at
    // all and is used below as the unknown member.
    void StartWithData()
    {
        vt::DaemonConfig config;
        config.publicData[4] = Pattern(300);
        config.publicData[8] = {};
        config.privateData[5] = Pattern(40);
        Start(config);
        ASSERT_EQ(Join(hdl, "g", 2), 1);
    }
    // Refills err before the call, so a record left by an earlier call cannot satisfy a later
    // check. The size stays with the caller, who can see whether a failed call changed it.
    CMSTATUS Public(CMMEMBERNUM member, PVOID info, ULONG bufSize, ULONG &size)
    {
        err = vt::DirtyRecord();
        return CMGetMemberPublicInfo(&err, &ctx, Name("g"), member, info, bufSize, &size, nullptr, 0);
    }
    CMSTATUS Private(IMPLGRPHANDLE &h, CMMEMBERNUM member, PVOID info, ULONG bufSize, ULONG &size)
    {
        err = vt::DirtyRecord();
        return CMGetMemberPrivateInfo(&err, &h, member, info, bufSize, &size, nullptr, 0);
    }
    IMPLGRPHANDLE hdl{};
};

}  // namespace

TEST_F(MemberData, PublicDataBySizeQueryCutCopyAndWholeCopy)
{
    StartWithData();
    const Bytes want = Pattern(300);
    // Without a buffer the full size is reported and bufSize is ignored: 5 still gives 300. With a
    // buffer the result is the smaller of the two sizes: 100 gives 100, 1000 gives 300, and 0
    // gives 0.
    struct Case {
        bool buffer;
        ULONG bufSize;
        ULONG wantSize;
    } cases[] = {{false, 0, 300}, {false, 5, 300}, {true, 100, 100}, {true, 1000, 300}, {true, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bufSize);
        Bytes buf(1000, 0xEE);
        ULONG size = 12345;
        ASSERT_EQ(Public(4, c.buffer ? buf.data() : nullptr, c.bufSize, size), 1);
        EXPECT_EQ(size, c.wantSize);
        size_t copied = c.buffer ? c.wantSize : 0;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + copied), Bytes(want.begin(), want.begin() + copied));
        // Everything behind the copied part must keep its filler; for a buffer size of 100 that is
        // 900 bytes.
        EXPECT_EQ(std::count(buf.begin() + copied, buf.end(), 0xEE), 1000 - static_cast<long>(copied));
    }
    ULONG size = 9;
    EXPECT_EQ(Public(8, nullptr, 0, size), 1) << "a member that gave no public data";
    EXPECT_EQ(size, 0u);
    vt::Received r = NewRequests(CMMSGTYPE_MEMBERPUBLIC).back();
    GROUPMEMBERINFO req{};
    req.memberNo = 8;
    strcpy(req.groupName, "g");
    Bytes payload = vt::AsBytes(req);
    // The request is the structure followed by four zero bytes, which resize appends. Sequence
    // number and thread id are taken from the received header because the test does not fix them.
    payload.resize(payload.size() + 4);
    EXPECT_EQ(r.bytes, vt::Message(CMMSGTYPE_MEMBERPUBLIC, r.header().seqNo, getpid(),
                                   r.header().threadId, 0, payload));
}

TEST_F(MemberData, PrivateRequestsPresentTheAskersMembership)
{
    StartWithData();
    IMPLGRPHANDLE &secondary = Handle();
    ASSERT_EQ(Register(secondary, "g", 9), 1);
    for (IMPLGRPHANDLE *h : {&hdl, &secondary}) {
        SCOPED_TRACE(h->memberNo);
        Bytes buf(64, 0xEE);
        ULONG size = 0;
        ASSERT_EQ(Private(*h, 5, buf.data(), 64, size), 1);
        EXPECT_EQ(size, 40u);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 40), Pattern(40));
        // Two member numbers travel in one request: the header's status names the wanted member,
        // 5, while the payload holds the asker's own number, 2 or 9, with its token. The group
        // name stays blank.
        vt::Received r = NewRequests(CMMSGTYPE_MEMBERPRIVATE).back();
        EXPECT_EQ(r.header().status, 5) << "the member whose data is wanted";
        GROUPMEMBERINFO req{};
        req.memberNo = h->memberNo;
        req.memberCtx = vt::TokenFor(h->memberNo);
        Bytes payload = vt::AsBytes(req);
        payload.resize(payload.size() + 4);
        EXPECT_EQ(r.bytes, vt::Message(CMMSGTYPE_MEMBERPRIVATE, r.header().seqNo, getpid(),
                                       r.header().threadId, 5, payload));
    }
    Bytes buf(8, 0xEE);
    ULONG size = 7;
    // A buffer of size 0 is a copy of nothing, not a size query, so the result is 0 and not 40.
    ASSERT_EQ(Private(hdl, 5, buf.data(), 0, size), 1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buf, Bytes(8, 0xEE));
    EXPECT_EQ(CMGroupDeregister(&err, &secondary, nullptr, 0), 1);
}

TEST_F(MemberData, UnknownMembersRefusalsAndNoDaemon)
{
    StartWithData();
    Bytes buf(8, 0xEE);
    ULONG size = 7;
    EXPECT_EQ(Public(6, buf.data(), 8, size), 0);
    ExpectRecord(err, CMERRCAT_NOTFOUND, "CMGetMemberPublicInfo", "3", "member(6) not found");
    EXPECT_EQ(Private(hdl, 6, buf.data(), 8, size), 0);
    ExpectRecord(err, CMERRCAT_NOTFOUND, "CMGetMemberPrivateInfo", "3", "member(6) not found");
    // Other than for an unknown member, this refusal is reported as an RPC failure. status(0) says
    // that the exchange itself worked, and -2 is the daemon's answer; with the daemon stopped the
    // pair becomes 1 and 0.
    daemon->Then(Answer::Status(-2));
    EXPECT_EQ(Public(4, buf.data(), 8, size), 0);
    ExpectRecord(err, CMERRCAT_RPC, "CMGetMemberPublicInfo", "4",
                 "RPC failed status(0) respMsg->status(-2)");
    IMPLGRPHANDLE bad{};
    EXPECT_EQ(Private(bad, 5, buf.data(), 8, size), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGetMemberPrivateInfo", "1",
                 "Bad Group Handle[" + vt::HexAddr(&bad).substr(2) + "]");
    IMPLCONTEXT badCtx{};
    EXPECT_EQ(CMGetMemberPublicInfo(&err, &badCtx, Name("g"), 4, buf.data(), 8, &size, nullptr, 0), 0);
    ExpectRecord(err, CMERRCAT_BADARG, "CMGetMemberPublicInfo", "1",
                 "Bad Context[" + vt::HexAddr(&badCtx).substr(2) + "]");

    StopDaemon();
    EXPECT_EQ(Public(4, buf.data(), 8, size), 0);
    ExpectRecord(err, CMERRCAT_RPC, "CMGetMemberPublicInfo", "4",
                 "RPC failed status(1) respMsg->status(0)");
    EXPECT_EQ(Private(hdl, 5, buf.data(), 8, size), 0);
    ExpectRecord(err, CMERRCAT_RPC, "CMGetMemberPrivateInfo", "4",
                 "RPC failed status(1) respMsg->status(0)");
    // One check for all the failed calls above: none of them wrote to the size or the buffer.
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(buf, Bytes(8, 0xEE));
}

TEST_F(MemberData, AnOverstatedSizeCopiesOnlyWhatTheReplyCarries)
{
    StartWithData();
    const size_t carried = CMMSG_MEMBERINFO_REPLY_SIZE - 160;  // data from message offset 160
    GROUPMEMBERINFO info{};
    // The reply claims 100000 bytes but has room for only the carried ones after its first 160
    // bytes.
    info.dataSize = 100000;
    Bytes payload = vt::AsBytes(info);
    Bytes data = Pattern(carried);
    payload.insert(payload.end(), data.begin(), data.end());
    for (ULONG bufSize : {20000u, 100u}) {
        SCOPED_TRACE(bufSize);
        // An answer serves one request, so each round queues its own.
        daemon->Then(Answer::Payload(payload).WithLength(CMMSG_MEMBERINFO_REPLY_SIZE));
        Bytes buf(20000, 0xEE);
        ULONG size = 0;
        ASSERT_EQ(Public(4, buf.data(), bufSize, size), 1);
        // For 100 the buffer is the limit; for 20000 it is what the message carries. The check of
        // buf[want] needs that amount to stay below 20000.
        ULONG want = std::min<ULONG>(bufSize, carried);
        EXPECT_EQ(size, want);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + want), Bytes(data.begin(), data.begin() + want));
        EXPECT_EQ(buf[want], 0xEE);
    }
    daemon->Then(Answer::Payload(payload).WithLength(CMMSG_MEMBERINFO_REPLY_SIZE));
    ULONG size = 0;
    ASSERT_EQ(Public(4, nullptr, 0, size), 1);
    EXPECT_EQ(size, carried) << "a size query says what a copy can deliver";
}
