// Checks the history of a fault-injection run (tests/cluster/nemesis.sh):
//   nemesis_check [--token-ms N] [--consensus-ms N] [--grace-ms N] [--slack-ms N]
//                 [--device-hold-ms N] [--nodes N] DIR
// prints each violation with the timeline around it and exits 1, or says
// that every property holds and exits 0; 2 for a usage error or a history it
// cannot read. Consensus defaults to 1.2 token, as corosync's does.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>

#include "tests/nemesis/history.h"

namespace {

// The run goes in one pass: options fill a Settings, the folder is loaded into a History, Check
// turns both into a list of violations, and that list decides the output and the exit status.
// Settings are in seconds while the options are in milliseconds, so each time option passes
// through Milliseconds. The settings must be complete before Check and the banner use them, since
// both depend on the derived bounds.
constexpr int kShown = 3;  // violations of each property printed whole; the rest are counted

int Usage()
{
    fprintf(stderr, "usage: nemesis_check [--token-ms N] [--consensus-ms N] [--grace-ms N] "
                    "[--slack-ms N] [--device-hold-ms N] [--nodes N] DIR\n");
    return 2;
}

// Leaves *seconds untouched on failure, so a default survives a rejected value. "250" gives 0.25;
// "1s" fails because end stops at the s.
bool Milliseconds(const char *text, double *seconds)
{
    char *end = nullptr;
    long ms = strtol(text, &end, 10);
    // The empty text needs its own test: strtol reads it as 0 with end already at the terminator,
    // which would pass as zero.
    if (*text == '\0' || *end != '\0' || ms < 0)
        return false;
    *seconds = static_cast<double>(ms) / 1000;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    // Numbering from 1000 keeps these clear of every character code, including the '?' getopt_long
    // returns for a bad option.
    enum { kToken = 1000, kConsensus, kGrace, kSlack, kHold, kNodes };
    const struct option options[] = {
        {"token-ms", required_argument, nullptr, kToken},
        {"consensus-ms", required_argument, nullptr, kConsensus},
        {"grace-ms", required_argument, nullptr, kGrace},
        {"slack-ms", required_argument, nullptr, kSlack},
        {"device-hold-ms", required_argument, nullptr, kHold},
        {"nodes", required_argument, nullptr, kNodes},
        {nullptr, 0, nullptr, 0},
    };
    nemesis::Settings s;
    bool consensusGiven = false;
    for (int opt; (opt = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        bool ok = true;
        switch (opt) {
        case kToken:
            ok = Milliseconds(optarg, &s.token);
            break;
        case kConsensus:
            ok = Milliseconds(optarg, &s.consensus);
            consensusGiven = true;
            break;
        case kGrace:
            ok = Milliseconds(optarg, &s.grace);
            break;
        case kSlack:
            ok = Milliseconds(optarg, &s.slack);
            break;
        case kHold:
            ok = Milliseconds(optarg, &s.hold);
            break;
        case kNodes:
            s.nodes = atoi(optarg);
            // atoi gives 0 for text without a leading number, so the lower bound rejects that too.
            ok = s.nodes > 0 && s.nodes <= 64;
            break;
        default:
            ok = false;
        }
        if (!ok)
            return Usage();
    }
    if (optind + 1 != argc)
        return Usage();
    // Derived only after all options are read, so their order does not matter: --token-ms 2000
    // alone gives a consensus of 2.4 s and a detection of 4.4 s.
    if (!consensusGiven)
        s.consensus = 1.2 * s.token;

    nemesis::History h;
    std::string why;
    if (!nemesis::LoadHistory(argv[optind], &h, &why)) {
        fprintf(stderr, "nemesis_check: %s\n", why.c_str());
        return 2;
    }
    std::set<std::string> sources;
    for (const auto &r : h.records)
        sources.insert(r.source);
    printf("nemesis_check: %zu lines from %zu logs, %zu state dumps; detection %.2f s, device "
           "hold %.2f s, grace %.2f s, slack %.2f s: a join with one ring change in its way "
           "within %.2f s\n",
           h.records.size(), sources.size(), h.dumps.size(), s.Detection(), s.hold, s.grace,
           s.slack, s.Base());
    const auto violations = nemesis::Check(h, s);
    std::map<nemesis::Property, int> count;
    for (const auto &v : violations) {
        // The count rises for unprinted violations too, so with five of one property three are
        // printed and the summary still says 5.
        if (++count[v.property] <= kShown)
            printf("\nVIOLATION (%s) at %.3f: %s\n%s", nemesis::PropertyName(v.property), v.t,
                   v.what.c_str(), nemesis::Timeline(h, v).c_str());
    }
    if (!violations.empty()) {
        printf("\nnemesis_check: %zu violations:", violations.size());
        for (const auto &[p, n] : count)
            printf(" %d %s%s", n, nemesis::PropertyName(p), n > kShown ? " (the first shown)" : "");
        printf("\n");
        return 1;
    }
    printf("nemesis_check: every property holds\n");
    return 0;
}
