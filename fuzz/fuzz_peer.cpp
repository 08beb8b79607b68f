// The daemons' messages to each other, as a peer may send them.
//
// The whole input is first one message: whatever decodes is encoded again
// and must decode to the same message, and that encoding must be stable.
//
// The same bytes are then a script run on three daemons of the simulation
// (tests/sim, through peer_script.h), which start in one quorate ring with
// members on every node. The first byte
// of a step picks its kind:
//   0-3  a message from a peer: a byte for the sender (its node, 3 being a
//        node without a daemon; a bit for a pid the view does not know; a bit
//        to keep the header as given rather than made to fit), two bytes of
//        length, then the message; sealed with the daemons' key, as a
//        peer that holds it would, and delivered to the sender's partition
//   4    time passes: timers fire, the engines answer their probes
//   5    new rings: a byte's bits say which nodes form one, the rest another
//   6    a daemon stops, starts, sees quorum change, or its engine takes
//        none of its messages (or takes them again)
//   7    a client's join on a node, sent by its daemon
// Every view's and state's invariants are checked after every event. At the end the
// cluster heals and settles, the invariants still hold, and the daemons that
// serve hold one state.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "fuzz/peer_script.h"

namespace {

[[noreturn]] void Fail(const std::string &what)
{
    fprintf(stderr, "fuzz_peer: %s\n", what.c_str());
    abort();
}

void RoundTrip(const uint8_t *data, size_t size)
{
    Message m;
    const char *why = "";
    if (!Decode(data, size, &m, &why))
        return;
    const Bytes once = Encode(m);
    Message back;
    if (!Decode(once.data(), once.size(), &back, &why))
        Fail(std::string("a decoded message, encoded again, does not decode: ") + why);
    if (!(back == m))
        Fail("a decoded message, encoded again, decodes to another");
    if (Encode(back) != once)
        Fail("a message's encoding is not stable");
}

constexpr int kMaxSteps = 64;

void Check(const sim::Sim &sim)
{
    if (!sim.faults.empty())
        Fail(sim.faults.front());
}

void Script(const uint8_t *data, size_t size)
{
    sim::Sim sim(kScriptNodes);
    ScriptStart(sim);
    Check(sim);
    ScriptInput in{data, size};
    for (int step = 0; step < kMaxSteps && in.left != 0; step++) {
        RunStep(sim, in);
        Check(sim);
    }
    // What a peer sent does not keep the cluster from settling in one state.
    for (uint32_t k = 0; k < kScriptNodes; k++)
        if (sim.nodes[k].refusesAll)
            sim.RefuseAll(k, false);
    ScriptSplit(sim, 7);
    for (uint32_t k = 0; k < kScriptNodes; k++)
        sim.Boot(k);
    sim.Advance(4 * sim::kTransfer);
    Check(sim);
    const State *first = nullptr;
    for (uint32_t k = 0; k < kScriptNodes; k++) {
        const sim::Node &n = sim.nodes[k];
        if (!n.view->Ready())
            continue;
        if (first == nullptr)
            first = &n.state;
        else if (!(n.state == *first))
            Fail("node " + std::to_string(k) + " serves another state than its partition");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RoundTrip(data, size);
    Script(data, size);
    return 0;
}
