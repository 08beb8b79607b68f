/*
 * Replays the events each node's members were told and returns every broken promise as a line of
 * text. ActiveIntervals turns stamps, pauses and process ends into spans of activity; NoTwoActive
 * seeks overlapping spans on different nodes, and MapsValid holds each map read against the
 * holders and spans of all nodes. OneStatePerPartition compares the daemons' present states
 * instead of the history. All of them only read the Sim, so they can run after any step.
 */
#include "tests/sim/check.h"

#include <algorithm>
#include <set>

#include "osd/inc/vorccm.h"

namespace sim {

namespace {

// Any event but these two counts as standing down: ActiveIntervals closes an open span on it.
bool Activates(uint32_t event)
{
    return event == CMGROUPEVENT_RECONFIG || event == CMGROUPEVENT_RESUME;
}

std::set<uint32_t> NumbersOf(const CMGROUPMAP &map)
{
    std::set<uint32_t> out;
    // Number n is bit n % 8 of byte n / 8, so 10 is bit 2 of byte 1.
    for (uint32_t n = 0; n < kMaxMembers; n++)
        if (map.MemberBits[n / 8] & (1u << (n % 8)))
            out.insert(n);
    return out;
}

// How long node K's daemon did not run within [FROM, TO).
int64_t PausedWithin(const Node &n, int64_t from, int64_t to)
{
    int64_t out = 0;
    // Each pause adds its overlap with the window; max drops the negative result of one outside
    // it. For [100, 200) a pause from 150 to 260 adds 50, and one from 210 adds 0. A pause still
    // open ends at INT64_MAX and is clipped at TO.
    for (const Node::Pause &p : n.pauses)
        out += std::max<int64_t>(0, std::min(to, p.to) - std::max(from, p.from));
    return out;
}

// Null when the node has no membership under TOKEN, which callers must allow for. The pointer
// leads into n.held.
const Node::Held *HeldOf(const Node &n, uint32_t token)
{
    for (const Node::Held &h : n.held)
        if (h.token == token)
            return &h;
    return nullptr;
}

// When a membership's holder stood down: told ABORT, or ended; one that
// ignores its events, as its process ended.
int64_t Gone(const Node &n, const Node::Held &h)
{
    if (h.ignores)
        return h.gone;
    int64_t gone = std::min(h.to, h.gone), read = 0;
    for (const Node::Stamp &s : n.stamps) {
        // A stamp is read no sooner than those before it: an ABORT stamped 250 behind a record
        // stamped 300 is read at 300.
        read = std::max(read, s.at);
        if (s.token == h.token && s.event == CMGROUPEVENT_ABORT)
            gone = std::min(gone, read);
    }
    return gone;
}

std::string Span(int64_t from, int64_t to)
{
    return "[" + std::to_string(from) + "," + (to == INT64_MAX ? std::string("end") : std::to_string(to)) + ")";
}

}  // namespace

std::map<MemberKey, std::vector<Interval>> ActiveIntervals(const Sim &sim, bool processes)
{
    std::map<MemberKey, std::vector<Interval>> out;
    for (const Node &n : sim.nodes) {
        int64_t read = 0;
        std::map<uint32_t, int64_t> since;  // by token
        std::vector<std::pair<MemberKey, Interval>> mine;
        std::map<uint32_t, MemberKey> keys;
        auto end = [&](uint32_t token, int64_t to) {
            const Node::Held *h = HeldOf(n, token);
            // The process's end caps the span, so one left open to INT64_MAX still stops when its
            // process did.
            mine.push_back({keys[token], {n.number, since[token], h != nullptr ? std::min(to, h->gone) : to}});
            since.erase(token);
        };
        for (const Node::Stamp &s : n.stamps) {
            read = std::max(read, s.at);
            // The first stamp of a token fixes its key; emplace leaves it alone afterwards.
            keys.emplace(s.token, MemberKey{s.group, s.number});
            const Node::Held *h = HeldOf(n, s.token);
            const bool on = Activates(s.event);
            // A further RECONFIG while active keeps the first start, so the span runs on unbroken.
            if (on && !since.count(s.token))
                since[s.token] = read;
            // One that ignores its events holds its number until its process ends.
            if (!on && since.count(s.token) && (h == nullptr || !h->ignores || !processes))
                end(s.token, read);
        }
        // Walks a copy, since end() erases from the map and would invalidate the loop's iterator.
        for (const auto &[token, from] : std::map<uint32_t, int64_t>(since))
            end(token, INT64_MAX);
        for (auto &[key, i] : mine) {
            // Unprotected (no watchdog): while its daemon is paused and its node cut
            // off, or once its daemon is gone, nothing reaches its members.
            if (!n.Unprotected())
                continue;
            // The span is cut at the pause and not reopened: 100 to 900 with a cut pause from 400
            // to 600 becomes 100 to 400. A span begun inside the pause becomes empty, not
            // negative, and is dropped below.
            for (const Node::Pause &p : n.pauses)
                if (p.cut && i.from < p.to && p.from < i.to)
                    i.to = std::max(i.from, p.from);
        }
        for (auto &[key, i] : mine)
            if (i.from < i.to)
                out[key].push_back(i);
    }
    return out;
}

// Spans are half open, so [100,200) and [200,300) on two nodes do not clash. Each pair is compared
// once.
std::vector<std::string> NoTwoActive(const Sim &sim)
{
    std::vector<std::string> faults;
    for (const auto &[key, spans] : ActiveIntervals(sim))
        for (size_t i = 0; i < spans.size(); i++)
            for (size_t j = i + 1; j < spans.size(); j++)
                if (spans[i].node != spans[j].node && spans[i].from < spans[j].to && spans[j].from < spans[i].to)
                    faults.push_back("member " + key.first + "/" + std::to_string(key.second) +
                                     " active on nodes " + std::to_string(spans[i].node) + " " +
                                     Span(spans[i].from, spans[i].to) + " and " + std::to_string(spans[j].node) +
                                     " " + Span(spans[j].from, spans[j].to));
    return faults;
}

std::vector<std::string> MapsValid(const Sim &sim)
{
    // The ring without a node, and the takeover of its numbers after it.
    auto bound = [&](uint32_t node) { return int64_t{kDefaults.detectionMs} + sim.TakeoverMs(node); };
    // Without PROCESSES a span ends when the member is told, so a map may omit one that merely
    // ignores its events.
    const auto active = ActiveIntervals(sim, false);
    std::vector<std::string> faults;
    auto fault = [&](const Node &n, const Node::Stamp &s, int64_t read, const std::string &why) {
        faults.push_back("node " + std::to_string(n.number) + ": member " + s.group + "/" +
                         std::to_string(s.number) + " read map " + MapText(s.map) + " at " + std::to_string(read) +
                         ", " + why);
    };
    // Whether member X of GROUP could still be held at READ, as seen from
    // node K; *WHY says why not.
    auto held = [&](uint32_t k, const std::string &group, uint32_t x, int64_t read, std::string *why) {
        *why = "which its own node never granted";
        // One fitting membership on any node is enough; otherwise *why keeps the last holder that
        // was refused.
        for (const Node &j : sim.nodes)
            for (const Node::Held &h : j.held) {
                if (h.group != group || h.number != x || h.from > read)
                    continue;
                const int64_t gone = Gone(j, h);
                if (read <= gone)
                    return true;
                *why = "whose holder on node " + std::to_string(j.number) + " stood down at " + std::to_string(gone);
                // Time in which the reader's or the holder's daemon did not run is not held
                // against them, and is taken off once if they share a node. With a bound of 3000,
                // gone at 1000, read at 5000 and a pause of 1500 between, 2500 remains and the
                // listing passes.
                const int64_t still = read - gone - PausedWithin(sim.nodes[k], gone, read) -
                                      (j.number != k ? PausedWithin(j, gone, read) : 0);
                if (still <= bound(j.number))
                    return true;
            }
        return false;
    };
    for (const Node &n : sim.nodes) {
        int64_t read = 0;
        for (size_t i = 0; i < n.stamps.size(); i++) {
            const Node::Stamp &s = n.stamps[i];
            read = std::max(read, s.at);
            // The member reads the last of what is valid at once.
            if (!Activates(s.event) ||
                std::any_of(n.stamps.begin() + static_cast<std::ptrdiff_t>(i) + 1, n.stamps.end(),
                            [&](const Node::Stamp &t) { return t.token == s.token && t.at <= read; }))
                continue;
            const std::set<uint32_t> map = NumbersOf(s.map);
            std::string why;
            for (uint32_t x : map)
                if (x != s.number && !held(n.number, s.group, x, read, &why))
                    fault(n, s, read, "listing member " + std::to_string(x) + " " + why);
            // The converse: numbers the map leaves out, looked up among the active spans of the
            // same group.
            for (const auto &[key, list] : active) {
                if (key.first != s.group || key.second == s.number || map.count(key.second))
                    continue;
                for (const Interval &a : list) {
                    const int64_t since = read - a.from - PausedWithin(n, a.from, read) -
                                          PausedWithin(sim.nodes[a.node], a.from, read);
                    // Only a span that contains the read counts, and only once it has lasted
                    // longer than the daemons may take to learn of it.
                    if (a.node != n.number && a.from <= read && read < a.to && since > bound(a.node))
                        fault(n, s, read,
                              "omitting member " + std::to_string(key.second) + " active on node " +
                                  std::to_string(a.node) + " since " + std::to_string(a.from));
                }
            }
        }
    }
    return faults;
}

std::vector<std::string> OneStatePerPartition(const Sim &sim, bool settled)
{
    std::vector<std::string> faults;
    // Groups() yields only running daemons and no empty set, so view is set and *p.begin() exists.
    for (const auto &p : sim.Groups()) {
        bool calm = true;
        for (uint32_t k : p) {
            const Node &n = sim.nodes[k];
            calm = calm && n.view->Ready() && !n.paused && !n.engineStalled && !n.lagging;
        }
        if (settled && !calm)
            continue;
        // The lowest node is the reference: if it alone differs, every other node is reported.
        for (uint32_t k : p)
            if (!(sim.nodes[k].state == sim.nodes[*p.begin()].state))
                faults.push_back("node " + std::to_string(k) + " holds another state than node " +
                                 std::to_string(*p.begin()) + " of its partition");
    }
    return faults;
}

std::vector<std::string> CheckHistory(const Sim &sim)
{
    std::vector<std::string> faults = sim.faults;
    // OneStatePerPartition is left to the caller, as it judges the present moment and needs
    // SETTLED.
    for (auto check : {NoTwoActive, MapsValid}) {
        std::vector<std::string> more = check(sim);
        faults.insert(faults.end(), more.begin(), more.end());
    }
    return faults;
}

}  // namespace sim
