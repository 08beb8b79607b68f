// What the seal adds to a daemon's message: a join's operation and a state
// part of 500 members, encoded (the baseline) against encoded and sealed,
// and decoded against checked and decoded. The ratios are the seal's cost
// per message at each end.

#include <benchmark/benchmark.h>

#include "tools/vorcmd/seal.h"
#include "tools/vorcmd/wire.h"

namespace {

const Bytes kKey(kMinPeerKey, 0x5a);
constexpr uint32_t kNode = 1, kPid = 4242;

Message Join()
{
    Message m;
    m.kind = MsgKind::kOp;
    m.node = kNode;
    m.op.group = "g";
    m.op.holder = {kNode, 7, 1};
    m.op.number = 3;
    m.op.primary = true;
    return m;
}

Message StatePart()
{
    Message m;
    m.kind = MsgKind::kSync;
    m.node = kNode;
    m.hasState = true;
    m.last = true;
    for (uint32_t i = 0; i < 500; i++)
        m.members.push_back({"group" + std::to_string(i % 50), i % 50, true, {i / 50, i, {kNode, static_cast<int32_t>(100 + i), 1}, {}, Bytes(16, 1)}});
    return m;
}

const Message &Of(int which)
{
    static const Message join = Join(), part = StatePart();
    return which == 0 ? join : part;
}

void Encoded(benchmark::State &state)
{
    const Message &m = Of(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Encode(m));
    state.SetLabel(std::to_string(Encode(m).size()) + " bytes");
}

void EncodedAndSealed(benchmark::State &state)
{
    const Message &m = Of(static_cast<int>(state.range(0)));
    Sealer sealer(kKey, kPid, 1);
    for (auto _ : state) {
        Bytes b = Encode(m);
        sealer.Seal(&b);
        benchmark::DoNotOptimize(b);
    }
}

void Decoded(benchmark::State &state)
{
    const Bytes b = Encode(Of(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        Message m;
        const char *why = "";
        benchmark::DoNotOptimize(Decode(b.data(), b.size(), &m, &why));
    }
}

void CheckedAndDecoded(benchmark::State &state)
{
    const Message &msg = Of(static_cast<int>(state.range(0)));
    // Every message a fresh number, as a sender's are: sealed ahead, one a round.
    std::vector<Bytes> wire(4096);
    Sealer sender(kKey, kPid, 1);
    Sealer receiver(kKey, 1, 1);
    size_t next = wire.size();
    for (auto _ : state) {
        if (next == wire.size()) {
            state.PauseTiming();
            for (Bytes &b : wire) {
                b = Encode(msg);
                sender.Seal(&b);
            }
            next = 0;
            state.ResumeTiming();
        }
        const Bytes &b = wire[next++];
        size_t size = 0;
        Message m;
        const char *why = "";
        if (receiver.Check(kNode, kPid, b.data(), b.size(), &size) != SealVerdict::kOk ||
            !Decode(b.data(), size, &m, &why))
            state.SkipWithError("refused");
    }
}

}  // namespace

BENCHMARK(Encoded)->Arg(0)->Arg(1);
BENCHMARK(EncodedAndSealed)->Arg(0)->Arg(1);
BENCHMARK(Decoded)->Arg(0)->Arg(1);
BENCHMARK(CheckedAndDecoded)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
