// The steps of a restart into a large state, without corosync: two nodes'
// daemons hold COUNT members (registrations, one a group, of 16 processes),
// a third joins. Each step's time at COUNT and at a tenth of it in the same
// run, each size in a process of its own (the joining node's steps in fresh
// memory, as a restarted daemon's are), and their ratio: each should grow
// as the state does (10 for 10 times the members, more where the state
// outgrows the cache).
//   bench_transfer [COUNT]   (default 1000000; medians of 3)
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "tools/vorcmd/state.h"
#include "tools/vorcmd/wire.h"

namespace {

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

constexpr int kRepeats = 3;
constexpr uint32_t kSenders[] = {1, 2};

template <typename Step>
double Timed(Step step)
{
    const double start = Now();
    step();
    return Now() - start;
}

// As the daemons hold it: members registered in turn by 16 processes, half
// on each sender, under tokens as random as the daemons draw them.
State Held(uint32_t count)
{
    State state;
    state.up = {0, 1, 2};
    std::mt19937 rng(count);
    std::unordered_set<uint32_t> tokens;
    for (uint32_t i = 0; i < count; i++) {
        Operation op;
        op.kind = OpKind::kJoin;
        op.node = kSenders[i % 2];
        op.holder = {op.node, int32_t(100 + i % 16), 1};
        op.group = "s1.r" + std::to_string(i % 16) + "." + std::to_string(i / 16);
        do
            op.token = rng();
        while (op.token == 0 || !tokens.insert(op.token).second);
        Apply(state, op);
    }
    return state;
}

struct Steps {
    double records, encode, decode, rebuildEmpty, rebuildHeld;
    size_t bytes;
};

Steps Measure(uint32_t count)
{
    State held = Held(count);
    Steps s{};
    std::vector<MemberRecord> records[2];
    std::vector<Bytes> parts[2];
    // The senders' steps twice, the second timed: a sender has done them before.
    for (int warm = 0; warm < 2; warm++) {
        s.records = Timed([&] {
            for (int k = 0; k < 2; k++)
                records[k] = TransferRecords(held, kSenders[k], held.up, {});
        });
        s.encode = Timed([&] {
            for (int k = 0; k < 2; k++) {
                Message m;
                m.kind = MsgKind::kSync;
                m.node = kSenders[k];
                m.hasState = true;
                m.nextGroupId = held.nextGroupId;
                parts[k] = EncodeParts(m, records[k]);
            }
        });
    }
    for (const std::vector<Bytes> &p : parts)
        for (const Bytes &b : p)
            s.bytes += b.size();
    RebuildInput in;
    in.up = held.up;
    in.quorate = true;
    in.senders.push_back({0, false, {}, 1, {}});
    // As the joining node takes them: each part decoded, its members moved
    // into room made for all.
    s.decode = Timed([&] {
        for (int k = 0; k < 2; k++) {
            Transfer t{kSenders[k], true, held.epoch, held.nextGroupId, {}};
            for (const Bytes &b : parts[k]) {
                Message m;
                const char *why = "";
                if (!Decode(b.data(), b.size(), &m, &why))
                    abort();
                if (t.members.empty())
                    t.members.reserve(m.memberTotal);
                t.members.insert(t.members.end(), std::make_move_iterator(m.members.begin()),
                                 std::make_move_iterator(m.members.end()));
            }
            in.senders.push_back(std::move(t));
        }
    });
    State joiner;
    s.rebuildEmpty = Timed([&] { Rebuild(joiner, in); });
    if (!(joiner == held))
        abort();
    s.rebuildHeld = Timed([&] { Rebuild(held, in); });
    return s;
}

// Measure(count) in a child process, fresh as a restarted daemon.
Steps MeasureAlone(uint32_t count)
{
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    const pid_t pid = fork();
    if (pid == 0) {
        const Steps s = Measure(count);
        _exit(write(fds[1], &s, sizeof s) == sizeof s ? 0 : 1);
    }
    Steps s{};
    const bool got = read(fds[0], &s, sizeof s) == sizeof s;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || status != 0) {
        fprintf(stderr, "bench_transfer: the measurement of %u members failed\n", count);
        exit(1);
    }
    close(fds[0]);
    close(fds[1]);
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    const uint32_t count = argc > 1 ? uint32_t(atol(argv[1])) : 1000000;
    std::vector<Steps> small, large;
    for (int i = 0; i < kRepeats; i++) {
        small.push_back(MeasureAlone(count / 10));
        large.push_back(MeasureAlone(count));
    }
    auto median = [](std::vector<Steps> runs, double Steps::*time) {
        std::sort(runs.begin(), runs.end(), [&](const Steps &a, const Steps &b) { return a.*time < b.*time; });
        return runs[runs.size() / 2].*time;
    };
    printf("a restart's steps, %u members against %u (medians of %d):\n", count, count / 10, kRepeats);
    struct Row {
        const char *name;
        double Steps::*time;
    } rows[] = {{"the senders' records", &Steps::records},
                {"encoding them", &Steps::encode},
                {"decoding them", &Steps::decode},
                {"rebuild on the joining node", &Steps::rebuildEmpty},
                {"rebuild on a sender", &Steps::rebuildHeld}};
    for (const Row &r : rows) {
        const double a = median(large, r.time), b = median(small, r.time);
        printf("  %-28s %7.1f ms against %6.1f ms: ratio %5.2f, %4.0f ns a member\n", r.name, a * 1e3,
               b * 1e3, a / b, a * 1e9 / count);
    }
    printf("  on the wire: %.1f bytes a member\n", double(large[0].bytes) / count);
    return 0;
}
