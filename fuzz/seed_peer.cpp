// Writes seeds for fuzz_peer into a directory: the messages the simulated
// daemons send, of every kind, each on its own (for the round trip) and as a
// script that replays it as a peer's right where it was sent, after the
// steps that made the daemons send it.
//   seed_peer DIR
#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz/peer_script.h"

namespace {

// A daemon step's byte for node k.
uint8_t DaemonByte(DaemonStep what, uint32_t k)
{
    return static_cast<uint8_t>(what * kScriptNodes + k);
}

struct Prefix {
    const char *name;
    Bytes steps;
};

Message Op(OpKind kind, uint32_t node, uint32_t number, uint32_t token)
{
    Message m;
    m.kind = MsgKind::kOp;
    m.node = node;
    m.op.kind = kind;
    m.op.node = node;
    m.op.holder = {node, static_cast<int32_t>(1000 + number), 1};
    m.op.group = "g";
    m.op.number = number;
    m.op.token = token;
    m.op.seq = 100;
    if (kind == OpKind::kAbort)
        m.op.tokens = {token};
    return m;
}

std::set<Bytes> written;
int count = 0;

void Write(const std::string &dir, const std::string &name, const Bytes &b)
{
    if (!written.insert(b).second)
        return;
    const std::string path = dir + "/" + name + "-" + std::to_string(count++);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

Bytes Injection(const Bytes &msg)
{
    WireHeader h;
    memcpy(&h, msg.data(), sizeof h);
    Bytes step = {kStepMessage, static_cast<uint8_t>(h.node), static_cast<uint8_t>(msg.size()),
                  static_cast<uint8_t>(msg.size() >> 8)};
    step.insert(step.end(), msg.begin(), msg.end());
    return step;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: seed_peer DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Prefix prefixes[] = {
        {"start", {}},
        // A transfer that waits for a daemon whose engine is stuck, then decides without it.
        {"waiting", {kStepDaemon, DaemonByte(kToggleStuck, 2), kStepDaemon, DaemonByte(kStop, 1),
                     kStepDaemon, DaemonByte(kBoot, 1)}},
        {"leftout", {kStepDaemon, DaemonByte(kToggleStuck, 2), kStepDaemon, DaemonByte(kStop, 1),
                     kStepDaemon, DaemonByte(kBoot, 1), kStepAdvance, 150, kStepDaemon,
                     DaemonByte(kToggleStuck, 2)}},
        {"quorum", {kStepDaemon, DaemonByte(kFlipQuorum, 0)}},
        {"split", {kStepSplit, 1, kStepAdvance, 120, kStepSplit, 7}},
    };
    for (const Prefix &prefix : prefixes) {
        sim::Sim sim(kScriptNodes);
        ScriptStart(sim);
        std::vector<Bytes> sent;
        sim.onWire = [&](const Bytes &b) { sent.push_back(b); };
        ScriptInput in{prefix.steps.data(), prefix.steps.size()};
        while (in.left != 0)
            RunStep(sim, in);
        sim.onWire = nullptr;
        if (!sim.faults.empty()) {
            fprintf(stderr, "seed_peer: %s: %s\n", prefix.name, sim.faults.front().c_str());
            return 1;
        }
        // What an engine holds back or refuses goes out as its peer would send it.
        for (const sim::Node &n : sim.nodes) {
            for (const Bytes &b : n.outbox)
                sent.push_back(sim::Unsealed(b));
            for (const Bytes &b : n.refused)
                sent.push_back(sim::Unsealed(b));
        }
        if (prefix.steps.empty())
            for (const Message &m : {Op(OpKind::kExit, 0, 0, 10), Op(OpKind::kProcessEnd, 1, 1, 11),
                                     Op(OpKind::kAbort, 2, 2, 12), Op(OpKind::kJoin, 1, 5, 40)})
                sent.push_back(Encode(m));
        std::set<std::pair<uint8_t, uint8_t>> kinds;  // a few of each kind, each node
        for (const Bytes &b : sent) {
            WireHeader h;
            memcpy(&h, b.data(), sizeof h);
            if (!kinds.insert({h.kind, static_cast<uint8_t>(h.node)}).second)
                continue;
            const std::string kind = "kind" + std::to_string(h.kind);
            Write(dir, std::string("message-") + kind, b);
            Bytes script = prefix.steps;
            const Bytes step = Injection(b);
            script.insert(script.end(), step.begin(), step.end());
            script.insert(script.end(), {kStepAdvance, 120});
            Write(dir, std::string("script-") + prefix.name + "-" + kind, script);
        }
    }
    printf("%d seeds in %s\n", count, dir.c_str());
    return 0;
}
