// The seal on the daemons' messages: what the check refuses, on its own and
// in front of real views, where an unkeyed peer's forgeries and replays
// must change nothing.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/sim/sim.h"
#include "tools/vorcmd/seal.h"

namespace {

// Has to differ from sim::kKey: the "another key" case and the forgeries sent to the cluster
// expect a refusal because of it.
const Bytes kOtherKey(kMinPeerKey, 0xa5);
constexpr uint32_t kNode = 1, kPid = 4242;

Message Heartbeat(uint32_t node)
{
    Message m;
    m.kind = MsgKind::kHeartbeat;
    m.node = node;
    return m;
}

// A new Sealer for each call lets a test pick the sender's pid and number freely, without carrying
// a count from one message to the next. The seal goes behind the encoded message, which stays
// readable in front of it.
Bytes SealedBy(const Bytes &key, uint32_t pid, uint64_t seq, const Message &m)
{
    Bytes b = Encode(m);
    Sealer(key, pid, seq).Seal(&b);
    return b;
}

TEST(Seal, TheCheckRefusesAllButTheSendersFreshMessages)
{
    Message op;
    op.kind = MsgKind::kOp;
    op.node = kNode;
    op.op.group = "g";
    op.op.holder = {kNode, 7, 1};
    const Bytes good = SealedBy(sim::kKey, kPid, 100, op);
    // Where the seal starts in good. The flips below count from here: the number at body, the pid
    // 8 bytes on, the MAC at the very end.
    const size_t body = Encode(op).size();
    struct Case {
        const char *name;
        std::function<Bytes()> wire;
        uint32_t node, pid;  // as corosync names the sender
        SealVerdict verdict;
    };
    // Works on a copy, so good stays intact for the other cases; the XOR changes exactly one bit,
    // whatever the byte held.
    auto flipped = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x10;
        return b;
    };
    // Losing one byte still leaves enough to check, so it is kForged; a seal with no message
    // before it is kShort. In the last two cases the wire is untouched and only the sender named
    // by corosync differs, hence kOtherSender.
    const Case cases[] = {
        {"as sealed", [&] { return good; }, kNode, kPid, SealVerdict::kOk},
        {"no seal", [&] { return Encode(op); }, kNode, kPid, SealVerdict::kForged},
        {"another key", [&] { return SealedBy(kOtherKey, kPid, 100, op); }, kNode, kPid, SealVerdict::kForged},
        {"a bit of the header", [&] { return flipped(12); }, kNode, kPid, SealVerdict::kForged},
        {"a bit of the body", [&] { return flipped(body - 1); }, kNode, kPid, SealVerdict::kForged},
        {"a bit of the number", [&] { return flipped(body); }, kNode, kPid, SealVerdict::kForged},
        {"a bit of the pid", [&] { return flipped(body + 8); }, kNode, kPid, SealVerdict::kForged},
        {"a bit of the MAC", [&] { return flipped(good.size() - 1); }, kNode, kPid, SealVerdict::kForged},
        {"a byte short", [&] { return Bytes(good.begin(), good.end() - 1); }, kNode, kPid, SealVerdict::kForged},
        {"the seal alone", [&] { return Bytes(good.end() - sizeof(WireSeal), good.end()); }, kNode, kPid,
         SealVerdict::kShort},
        {"nothing", [] { return Bytes(); }, kNode, kPid, SealVerdict::kShort},
        {"a byte added", [&] { Bytes b = good; b.push_back(0); return b; }, kNode, kPid, SealVerdict::kForged},
        {"sent by another process of its node", [&] { return good; }, kNode, kPid + 1, SealVerdict::kOtherSender},
        {"sent from another node", [&] { return good; }, kNode + 1, kPid, SealVerdict::kOtherSender},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A receiver remembers the numbers it has accepted, so each case gets a new one and cannot
        // be swayed by the cases before it.
        Sealer receiver(sim::kKey, 1, 1);
        const Bytes wire = c.wire();
        size_t size = 0;
        EXPECT_EQ(receiver.Check(c.node, c.pid, wire.data(), wire.size(), &size), c.verdict);
        if (c.verdict == SealVerdict::kOk) {
            // On success Check gives the length without the seal, and that length, not
            // wire.size(), is what Decode must be given.
            EXPECT_EQ(size, body);
            Message back;
            const char *why = "";
            EXPECT_TRUE(Decode(wire.data(), size, &back, &why)) << why;
        }
    }
}

// A sender's numbers only grow: a replay, or an older message held back
// and sent later (from an earlier ring), is refused; a daemon that starts
// again, with the same pid or not, numbers above its predecessor.
TEST(Seal, EachSendersNumbersMustGrow)
{
    const Message hb = Heartbeat(kNode);
    struct Step {
        uint32_t pid;
        uint64_t seq;
        SealVerdict verdict;
    };
    // Numbers may skip (11, then 20) but not fall. After the restart 11 is refused although it is
    // above 10, because 1000 has been accepted since. With two processes, 5 passes after 10 as its
    // pid is new, and 9 is still measured against the first pid's 10.
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"in order", {{kPid, 10, SealVerdict::kOk}, {kPid, 11, SealVerdict::kOk}, {kPid, 20, SealVerdict::kOk}}},
        {"the same again", {{kPid, 10, SealVerdict::kOk}, {kPid, 10, SealVerdict::kReplayed}}},
        {"an older one later", {{kPid, 10, SealVerdict::kOk}, {kPid, 12, SealVerdict::kOk},
                                {kPid, 11, SealVerdict::kReplayed}}},
        {"a restart with the same pid", {{kPid, 10, SealVerdict::kOk}, {kPid, 1000, SealVerdict::kOk},
                                         {kPid, 11, SealVerdict::kReplayed}}},
        {"another process of the node has numbers of its own",
         {{kPid, 10, SealVerdict::kOk}, {kPid + 1, 5, SealVerdict::kOk}, {kPid, 9, SealVerdict::kReplayed}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One receiver for all steps of a case: made anew for each step, it would forget the
        // numbers and take the replays.
        Sealer receiver(sim::kKey, 1, 1);
        for (const Step &s : c.steps) {
            const Bytes wire = SealedBy(sim::kKey, s.pid, s.seq, hb);
            size_t size = 0;
            EXPECT_EQ(receiver.Check(kNode, s.pid, wire.data(), wire.size(), &size), s.verdict) << s.seq;
        }
    }
}

// The key file: what the daemon refuses to start with.
TEST(Seal, TheKeyFileIsTheOwnersAlone)
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vorcm-seal-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir;
    // The mode is set by chmod after writing, so the umask has no say in it and a file of mode
    // 0400 can still be filled. A failed ASSERT here leaves only the lambda, not the test.
    auto write = [](const std::string &path, size_t size, mode_t mode) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (size_t i = 0; i < size; i++)
            fputc(static_cast<int>(i), f);
        fclose(f);
        chmod(path.c_str(), mode);
    };
    write(base + "/good", 64, 0400);
    write(base + "/open", 64, 0440);
    // One byte under the minimum, and below one byte over the maximum, so a limit that is off by
    // one shows up.
    write(base + "/short", kMinPeerKey - 1, 0400);
    write(base + "/long", kMaxPeerKey + 1, 0600);
    // Nothing ever writes to this fifo. A plain blocking open for reading would wait forever, so
    // the refusal must come without such a wait.
    ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0600), 0);
    // The target is the acceptable key, so it is the link itself that gets refused.
    ASSERT_EQ(symlink((base + "/good").c_str(), (base + "/link").c_str()), 0);
    // "missing" is never created, and the empty name makes the path the directory itself.
    const struct {
        const char *file;
        bool ok;
    } cases[] = {{"good", true}, {"open", false}, {"short", false}, {"long", false},
                 {"fifo", false}, {"link", false}, {"missing", false}, {"", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Bytes key;
        std::string why;
        EXPECT_EQ(ReadPeerKey(base + "/" + c.file, &key, &why), c.ok) << why;
        // A refusal must leave no partial key behind, and the next check wants a reason given
        // exactly when the key is refused.
        EXPECT_EQ(key.size(), c.ok ? 64u : 0u);
        EXPECT_EQ(why.empty(), c.ok);
    }
    for (const char *f : {"good", "open", "short", "long", "fifo", "link"})
        unlink((base + "/" + f).c_str());
    // rmdir only removes an empty directory, so a file added above must be added to the unlink
    // list too.
    rmdir(dir);
}

// Three daemons with members; a peer without the key sends what would
// wipe or stall the cluster if a daemon had sent it. None of it is taken.
class SealedCluster : public ::testing::Test {
protected:
    SealedCluster() : sim(3)
    {
        // Set before the boot, so that node 1's messages are collected from its very first one,
        // and cleared once the members have joined.
        sim.onSealed = [this](Daemon from, const Bytes &wire) {
            if (from.node == 1)
                captured.push_back(wire);
        };
        sim.BootAll();
        sim.Advance(sim::kTransfer);
        for (uint32_t k = 0; k < 3; k++)
            sim.Join(k, k);
        sim.Advance(sim::kGrace);
        sim.onSealed = nullptr;
    }
    sim::Sim sim;
    std::vector<Bytes> captured;  // node 1's messages, sealed
};

TEST_F(SealedCluster, ForgeriesAndReplaysChangeNothing)
{
    ASSERT_TRUE(sim.faults.empty()) << sim.faults.front();
    // With nothing captured, the two replay cases would send nothing at all.
    ASSERT_FALSE(captured.empty());
    for (uint32_t k = 0; k < 3; k++)
        ASSERT_EQ(sim.Members(k), (std::vector<uint32_t>{0, 1, 2})) << k;
    // Node 0's state stands for all three: each node is compared with it after each case, which
    // also shows that they still agree.
    const State before = sim.nodes[0].state;
    const Daemon d1{1, sim.nodes[1].pid};
    Message sync;
    sync.kind = MsgKind::kSync;
    sync.node = 1;
    // Uses the ring and pid now in force, so the message is not out of date on those grounds. It
    // claims to have state and to be the last of its transfer, yet no member is put in it.
    sync.transfer = {sim.parts[0].ring, 1, d1.pid, 9};
    sync.epoch = {0x7fffffff, 1};
    sync.hasState = true;
    sync.last = true;
    sync.quorate = true;
    Message quorum;
    quorum.kind = MsgKind::kQuorumChange;
    quorum.node = 1;
    quorum.epoch = sim.parts[0].ring;
    Message rejoin;
    rejoin.kind = MsgKind::kRejoin;
    rejoin.node = 1;
    struct Case {
        const char *name;
        Daemon from;  // as corosync names the sender
        std::vector<Bytes> wire;
    };
    auto forged = [](const Message &m, int times = 1) {
        std::vector<Bytes> out;
        for (int i = 0; i < times; i++)
            out.push_back(SealedBy(kOtherKey, m.node, 1u << 30, m));
        return out;
    };
    Message quorumOff = quorum;
    quorumOff.quorate = false;
    quorum.quorate = true;
    // The first message has no seal and the next four cases use the other key. The captured ones
    // carry genuine seals: the first replay has numbers already used, the second comes from a pid
    // other than the one sealed in.
    const Case cases[] = {
        // As if from node 1's daemon: what a process that took its place would send.
        {"a sync of a later epoch", d1, {Encode(sync)}},
        {"a sync of a later epoch, another key", d1, forged(sync)},
        {"quorum true", d1, forged(quorum)},
        {"quorum false, twice", d1, forged(quorumOff, 2)},
        {"a rejoin flood", d1, forged(rejoin, 20)},
        {"node 1's messages again", d1, captured},
        {"node 1's messages from another of its processes", {1, 999}, captured},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, or a line logged in an earlier one would satisfy the "; ignored"
        // check below.
        for (sim::Node &n : sim.nodes)
            n.logs.clear();
        sim.ClearTold();
        for (const Bytes &w : c.wire) {
            sim.Inject(c.from, w, 0);
            sim.Advance(100);
        }
        // Leaves time for a transfer that a message might have set off to run and show in the
        // state.
        sim.Advance(4 * sim::kTransfer);
        EXPECT_TRUE(sim.faults.empty()) << sim.faults.front();
        for (uint32_t k = 0; k < 3; k++) {
            // Compared with the state before the first case, not the previous one, so small
            // changes cannot add up unseen.
            EXPECT_TRUE(sim.nodes[k].state == before) << k;
            EXPECT_TRUE(sim.nodes[k].told.empty()) << k << ": " << sim.nodes[k].told.front();
            // Shows that the messages reached each daemon and were turned down; an unchanged state
            // alone would also fit messages that got lost.
            EXPECT_TRUE(sim.Logged(k, "; ignored")) << k;
        }
    }
}

}  // namespace
