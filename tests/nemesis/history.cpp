#include "tests/nemesis/history.h"

#include "tools/vorcmd/member_events.h"
#include "tools/vorcmd/view.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

namespace nemesis {

double Settings::Takeover() const
{
    auto ms = [](double seconds) { return static_cast<uint32_t>(seconds * 1000 + 0.5); };
    const ProofTiming proof = ChooseProofTiming(ms(token), ms(consensus), ms(grace), ms(hold));
    const FenceValues lost{false, 0, ms(safety), ms(grace), proof.deadlineMs};
    return TakeoverDelayMs(lost, ms(Detection()), ms(hold)) / 1000.0;
}

// ---- Parsing ---------------------------------------------------------------------

const std::string &Record::Get(const std::string &key) const
{
    static const std::string none;
    auto at = fields.find(key);
    return at == fields.end() ? none : at->second;
}

long Record::Int(const std::string &key, long otherwise) const
{
    const std::string &v = Get(key);
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    return v.empty() || *end != '\0' ? otherwise : n;
}

bool DumpMember::operator<(const DumpMember &o) const
{
    return std::tie(group, number, node, pid) < std::tie(o.group, o.number, o.node, o.pid);
}

bool DumpMember::operator==(const DumpMember &o) const
{
    return std::tie(group, number, node, pid) == std::tie(o.group, o.number, o.node, o.pid);
}

bool ParseRecord(const std::string &line, const std::string &source, Record *out,
                 std::string *why)
{
    std::istringstream in(line);
    std::string time, word;
    Record r;
    if (!(in >> time >> r.what)) {
        *why = "no time and kind";
        return false;
    }
    char *end = nullptr;
    r.t = strtod(time.c_str(), &end);
    if (*end != '\0' || !(r.t >= 0)) {
        *why = "bad time '" + time + "'";
        return false;
    }
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == 0 || eq == std::string::npos) {
            *why = "not KEY=VALUE: '" + word + "'";
            return false;
        }
        r.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    r.source = source;
    r.line = line;
    *out = std::move(r);
    return true;
}

bool ParseDump(const std::string &text, int node, Dump *out, std::string *why)
{
    Dump d;
    d.node = node;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "state") {
            d.state = line.size() > 6 ? line.substr(6) : "";
        } else if (kind == "invariants") {
            std::string v;
            words >> v;
            d.invariantsHold = v == "hold";
        } else if (kind == "member") {
            DumpMember m;
            if (!(words >> m.group >> m.number >> m.node >> m.pid)) {
                *why = "bad member line '" + line + "'";
                return false;
            }
            d.members.push_back(m);
        } else if (!kind.empty() && kind != "unreachable") {
            *why = "unknown line '" + line + "'";
            return false;
        }
    }
    std::sort(d.members.begin(), d.members.end());
    *out = std::move(d);
    return true;
}

bool AddFile(History *h, const std::string &name, const std::string &text, std::string *why)
{
    int node = -1;
    char tail = 0;
    if (sscanf(name.c_str(), "dump-%d.tx%c", &node, &tail) == 2 && tail == 't') {
        Dump d;
        if (!ParseDump(text, node, &d, why)) {
            *why = name + ": " + *why;
            return false;
        }
        h->dumps.push_back(std::move(d));
        return true;
    }
    // A line still being written when the file was read is not yet one.
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        if (line.empty())
            continue;
        Record r;
        if (!ParseRecord(line, name, &r, why)) {
            *why = name + ":" + std::to_string(n) + ": " + *why;
            return false;
        }
        h->records.push_back(std::move(r));
    }
    // By time; the lines of one file keep their order at equal times.
    std::stable_sort(h->records.begin(), h->records.end(),
                     [](const Record &a, const Record &b) { return a.t < b.t; });
    return true;
}

bool LoadHistory(const std::string &dir, History *h, std::string *why)
{
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        bool log = name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
        if (log || name.rfind("dump-", 0) == 0)
            names.push_back(name);
    }
    if (ec) {
        *why = dir + ": " + ec.message();
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::ifstream in(dir + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        if (!AddFile(h, name, text.str(), why))
            return false;
    }
    return true;
}

const char *PropertyName(Property p)
{
    switch (p) {
    case Property::kFinalState:
        return "final state";
    case Property::kGhost:
        return "ghost member";
    case Property::kDoubleHold:
        return "double hold";
    case Property::kJoin:
        return "join";
    case Property::kStall:
        return "stall";
    case Property::kExit:
        return "daemon exit";
    }
    return "?";
}

// ---- The cluster as the faults left it, over time -----------------------------------

namespace {

enum class Engine { kUp, kDown, kStopped };
enum class Daemon { kNone, kStarting, kRunning, kPaused };

struct World {
    std::vector<Engine> engine;
    std::vector<Daemon> daemon;
};

// What node K's corosync says of its quorum, as far as a daemon that follows
// it can be held to: unknown while corosync is down, just started or just
// continued, or stopped for less than the token (and the slack).
enum class Quorum { kUnknown, kQuorate, kLost };

// corosync-K.log is node K's cpg_probe.
int ProbeNode(const std::string &source)
{
    int k = -1;
    char tail = 0;
    return sscanf(source.c_str(), "corosync-%d.lo%c", &k, &tail) == 2 && tail == 'g' ? k : -1;
}

struct Span {
    double from, to;
};

double Overlap(const std::vector<Span> &spans, double a, double b)
{
    double sum = 0;
    for (const Span &s : spans)
        sum += std::max(0.0, std::min(b, s.to) - std::max(a, s.from));
    return sum;
}

bool IsRingFault(const Record &r)
{
    static const std::set<std::string> kinds = {"split", "heal", "cut", "corosync-kill",
                                                "corosync-start", "corosync-stop", "corosync-cont"};
    return kinds.count(r.what) != 0;
}

bool IsFault(const std::string &what)
{
    static const std::set<std::string> kinds = {
        "split", "heal", "cut", "corosync-kill", "corosync-start", "corosync-stop",
        "corosync-cont", "vorcmd-start", "vorcmd-kill", "vorcmd-term", "vorcmd-stop",
        "vorcmd-cont", "vorcmd-exit", "member-kill"};
    return kinds.count(what) != 0;
}

struct Model {
    const Settings &s;
    std::vector<std::pair<double, World>> snapshots;  // the world from each time on
    std::vector<const Record *> faults;
    std::vector<std::vector<Span>> paused;           // per node: its daemon stopped
    std::vector<std::vector<double>> daemonDeaths;   // per node: its daemon killed or ended
    // Per node: corosync's quorum reports, its corosync faults, and every
    // moment at which what it says of its quorum may change.
    struct Report {
        double t;
        bool quorate;
        std::string ring;
    };
    std::vector<std::vector<Report>> reports;
    std::vector<std::vector<const Record *>> engineFaults;
    std::vector<std::vector<double>> instants;
    std::vector<std::vector<double>> ringsAt;  // per node: when its corosync delivered a ring
    std::vector<std::vector<std::string>> ringIds;  // and which
    std::set<const Record *> noop;             // heals with nothing cut

    Model(const History &h, const Settings &settings) : s(settings)
    {
        World w;
        w.engine.assign(s.nodes, Engine::kUp);
        w.daemon.assign(s.nodes, Daemon::kNone);
        snapshots.push_back({-kNever, w});
        paused.resize(s.nodes);
        daemonDeaths.resize(s.nodes);
        reports.resize(s.nodes);
        engineFaults.resize(s.nodes);
        instants.resize(s.nodes);
        ringsAt.resize(s.nodes);
        ringIds.resize(s.nodes);
        std::vector<double> stoppedAt(s.nodes, kNever);
        bool parted = false;
        for (const Record &r : h.records) {
            const long k = r.Int("node");
            const bool nodeOk = k >= 0 && k < s.nodes;
            if (IsFault(r.what))
                faults.push_back(&r);
            if (r.source == "faults.log" && (r.what == "split" || r.what == "cut"))
                parted = true;
            if (r.source == "faults.log" && r.what == "heal") {
                if (!parted)
                    noop.insert(&r);
                parted = false;
            }
            auto daemonEnds = [&] {
                if (w.daemon[k] == Daemon::kPaused)
                    paused[k].push_back({stoppedAt[k], r.t});
                if (w.daemon[k] != Daemon::kNone)
                    daemonDeaths[k].push_back(r.t);
                w.daemon[k] = Daemon::kNone;
            };
            if (r.what == "ring" && ProbeNode(r.source) >= 0 && ProbeNode(r.source) < s.nodes) {
                const int p = ProbeNode(r.source);
                ringsAt[p].push_back(r.t);
                ringIds[p].push_back(r.Get("id"));
                instants[p].push_back(r.t);
                continue;
            }
            if (r.what == "quorum" && ProbeNode(r.source) >= 0 && ProbeNode(r.source) < s.nodes) {
                const int p = ProbeNode(r.source);
                reports[p].push_back({r.t, r.Int("quorate") == 1, r.Get("ring")});
                instants[p].push_back(r.t);
                continue;
            }
            if (nodeOk && r.what.rfind("corosync-", 0) == 0) {
                engineFaults[k].push_back(&r);
                instants[k].push_back(r.t);
                if (r.what == "corosync-stop")
                    instants[k].push_back(r.t + s.token + s.slack);
                if (r.what == "corosync-cont")
                    instants[k].push_back(r.t + s.Settle());
            }
            if (r.what == "corosync-kill" && nodeOk) {
                w.engine[k] = Engine::kDown;
                daemonEnds();
            } else if (r.what == "corosync-start" && nodeOk) {
                w.engine[k] = Engine::kUp;
            } else if (r.what == "corosync-stop" && nodeOk) {
                w.engine[k] = Engine::kStopped;
            } else if (r.what == "corosync-cont" && nodeOk) {
                w.engine[k] = Engine::kUp;
            } else if (r.what == "vorcmd-start" && nodeOk) {
                w.daemon[k] = Daemon::kStarting;
            } else if (r.what == "vorcmd-ready" && nodeOk) {
                w.daemon[k] = Daemon::kRunning;
            } else if (r.what == "vorcmd-stop" && nodeOk && w.daemon[k] == Daemon::kRunning) {
                w.daemon[k] = Daemon::kPaused;
                stoppedAt[k] = r.t;
            } else if (r.what == "vorcmd-cont" && nodeOk && w.daemon[k] == Daemon::kPaused) {
                w.daemon[k] = Daemon::kRunning;
                paused[k].push_back({stoppedAt[k], r.t});
            } else if ((r.what == "vorcmd-kill" || r.what == "vorcmd-term" ||
                        r.what == "vorcmd-exit") &&
                       nodeOk) {
                daemonEnds();
            } else {
                continue;
            }
            snapshots.push_back({r.t, w});
        }
        for (int k = 0; k < s.nodes; k++) {
            if (w.daemon[k] == Daemon::kPaused)
                paused[k].push_back({stoppedAt[k], kNever});
            std::sort(instants[k].begin(), instants[k].end());
        }
    }

    Quorum QuorumAt(int k, double t) const
    {
        const Record *last = nullptr;
        for (const Record *f : engineFaults[k]) {
            if (f->t <= t)
                last = f;
        }
        double fresh = -kNever;  // reports before this are of another corosync
        if (last != nullptr) {
            if (last->what == "corosync-kill")
                return Quorum::kUnknown;
            if (last->what == "corosync-stop")
                return t >= last->t + s.token + s.slack ? Quorum::kLost : Quorum::kUnknown;
            if (last->what == "corosync-cont" && t < last->t + s.Settle())
                return Quorum::kUnknown;
            if (last->what == "corosync-start")
                fresh = last->t;
        }
        const Report *report = nullptr;
        for (const auto &r : reports[k]) {
            if (r.t <= t && r.t >= fresh)
                report = &r;
        }
        if (report == nullptr)
            return Quorum::kUnknown;
        // A ring whose quorum votequorum has not told yet (with a quorum
        // device it waits for the device's vote) may be quorate or not.
        auto ring = std::upper_bound(ringsAt[k].begin(), ringsAt[k].end(), t);
        if (ring != ringsAt[k].begin() && *std::prev(ring) > report->t &&
            ringIds[k][std::prev(ring) - ringsAt[k].begin()] != report->ring)
            return Quorum::kUnknown;
        return report->quorate ? Quorum::kQuorate : Quorum::kLost;
    }

    // Whether node K's quorum is Q at every moment of [A, B].
    bool QuorumThroughout(int k, double a, double b, Quorum q) const
    {
        if (QuorumAt(k, a) != q)
            return false;
        for (auto t = std::upper_bound(instants[k].begin(), instants[k].end(), a);
             t != instants[k].end() && *t <= b; ++t) {
            if (QuorumAt(k, *t) != q)
                return false;
        }
        return true;
    }

    // Whether PRED holds for the world at every moment of [a, b].
    bool Throughout(double a, double b, const std::function<bool(const World &)> &pred) const
    {
        for (size_t i = 0; i < snapshots.size(); i++) {
            double from = snapshots[i].first;
            double to = i + 1 < snapshots.size() ? snapshots[i + 1].first : kNever;
            if (to > a && from <= b && !pred(snapshots[i].second))
                return false;
        }
        return true;
    }

    bool DaemonRuns(int k, double a, double b) const
    {
        return Throughout(a, b, [k](const World &w) { return w.daemon[k] == Daemon::kRunning; });
    }

    // How long node K may be kept waiting from A on. While a view change is
    // settled the daemons answer and apply nothing; that takes no time
    // unless a daemon cannot answer (paused), and then at most detection. A
    // ring change shows at most a detection after its fault, and until then
    // corosync delivers nothing. A change that comes once the node answers
    // again keeps nothing waiting. A node's own corosync stalling changes
    // nothing it waits for. A corosync that takes longer to form its ring
    // (faults in quick succession) delivers nothing until it has: then the
    // ring shows when node K's corosync delivered it. A ring change while
    // a takeover holds the records back (grace, and a device's hold) holds
    // them until its own takeover is over.
    double Wait(int k, double a) const
    {
        static const std::set<std::string> daemons = {"vorcmd-start", "vorcmd-kill", "vorcmd-term",
                                                       "vorcmd-cont", "vorcmd-exit"};
        double until = Told(k, a);
        for (const Record *f : faults) {  // by time
            const bool ring = IsRingFault(*f) && !(f->what == "corosync-stop" && f->Int("node") == k);
            if (!ring && !daemons.count(f->what))
                continue;
            double shows = ring ? f->t + s.Detection() : f->t;  // at the latest
            if (ring)
                shows = std::max(shows, LateRing(k, f));
            if (shows + s.Detection() < a)
                continue;  // settled before A
            if (f->t > until + (ring ? s.Takeover() : 0))
                break;
            // A daemon that cannot answer holds up the transfer that begins
            // once the ring is applied, with its quorum.
            const double settle = AnyPaused(f->t, Told(k, shows) + s.Detection()) ? s.Detection() : 0;
            until = Told(k, std::max(until, Told(k, shows) + settle));
        }
        return until - a;
    }

    // Node K's first ring after the ring fault F, when F changed the
    // network (a heal with nothing cut does not): until its corosync
    // delivers one, however long forming it takes, nothing can be ordered
    // there. -kNever when it delivered none.
    double LateRing(int k, const Record *f) const
    {
        if (noop.count(f))
            return -kNever;
        auto next = std::upper_bound(ringsAt[k].begin(), ringsAt[k].end(), f->t);
        return next == ringsAt[k].end() ? -kNever : *next;
    }

    // T, or later if node K's latest ring by T had its quorum still untold:
    // the daemon applies a ring with its quorum, which votequorum may tell
    // well after it (with a device, once the device has voted), and orders
    // nothing meanwhile; a ring superseded before its quorum came waits for
    // the next one's.
    double Told(int k, double t) const
    {
        const std::vector<double> &at = ringsAt[k];
        size_t i = std::upper_bound(at.begin(), at.end(), t) - at.begin();
        if (i == 0)
            return t;
        for (--i; i < at.size(); i++) {
            const double before = i + 1 < at.size() ? at[i + 1] : kNever;
            for (const Report &r : reports[k]) {
                if (r.t >= at[i] && r.t < before && r.ring == ringIds[k][i])
                    return std::max(t, r.t);
            }
        }
        return t;  // never told: its corosync went
    }

    bool AnyPaused(double a, double b) const
    {
        for (const auto &spans : paused) {
            for (const Span &p : spans) {
                if (p.from < b && p.to > a)
                    return true;
            }
        }
        return false;
    }

    double DaemonDeathAfter(int k, double t) const
    {
        if (k < 0 || k >= s.nodes)
            return kNever;
        for (double d : daemonDeaths[k]) {
            if (d >= t)
                return d;
        }
        return kNever;
    }
};

// ---- Memberships as their processes saw them ----------------------------------------

enum class Outcome { kPending, kGranted, kRefused };

struct Process;

struct Membership {
    const Process *proc = nullptr;
    std::string group;
    int number = 0;
    double joinStart = 0, joinEnd = kNever;
    Outcome outcome = Outcome::kPending;
    long status = 0;       // of a refusal
    double gone = kNever;  // no longer a member for the daemons
    std::vector<Span> active;
};

struct MapRead {
    double t;
    size_t reader;  // in Checker::members
    std::vector<int> map;
    const Record *record;
};

struct Process {
    std::string source;
    long pid = -1;
    int node = -1;
    double end = kNever;  // its death
    bool quiet = false;
    const Record *last = nullptr;
    std::vector<Span> slow;  // its calls slower than the client logs
};

std::vector<int> MapOf(const std::string &text)
{
    std::vector<int> out;
    std::istringstream in(text);
    std::string n;
    while (std::getline(in, n, ',')) {
        if (n != "-")
            out.push_back(atoi(n.c_str()));
    }
    return out;
}

std::string Fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char *fmt, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

struct Checker {
    const History &h;
    const Settings &s;
    Model model;
    std::vector<Process> procs;
    std::vector<Membership> members;
    std::map<std::pair<std::string, int>, std::vector<size_t>> holders;  // (group, number): members
    std::vector<MapRead> reads;
    std::vector<Violation> out;

    Checker(const History &history, const Settings &settings)
        : h(history), s(settings), model(history, settings)
    {
        BuildProcesses();
    }

    std::string Who(const Process &p) const
    {
        return Fmt("pid %ld on node %d", p.pid, p.node);
    }

    void Report(Property p, double t, std::string what, int node = -1, std::string group = "",
                int number = -1, std::vector<long> pids = {})
    {
        out.push_back({p, t, std::move(what), node, std::move(group), number, std::move(pids)});
    }

    void BuildProcesses()
    {
        std::map<std::string, std::vector<const Record *>> bySource;
        std::vector<const Record *> kills;
        for (const Record &r : h.records) {
            if (r.source.rfind("member-", 0) == 0)
                bySource[r.source].push_back(&r);
            if (r.what == "member-kill")
                kills.push_back(&r);
        }
        for (auto &[source, recs] : bySource) {
            Process p;
            p.source = source;
            p.pid = recs.front()->Int("pid");
            p.node = static_cast<int>(recs.front()->Int("node"));
            // Pids come round again: a kill is of the process that had the
            // pid then.
            for (const Record *k : kills) {
                if (k->Int("pid") == p.pid && k->t >= recs.front()->t && k->t < p.end)
                    p.end = k->t;
            }
            for (const Record *r : recs) {
                if (r->what == "exit")
                    p.end = std::min(p.end, r->t);
                if (r->what == "quiet")
                    p.quiet = true;
                if (r->what == "slow")
                    p.slow.push_back({r->t, r->t + atof(r->Get("dur").c_str())});
                else
                    p.last = r;
            }
            procs.push_back(p);
        }
        size_t i = 0;
        for (auto &[source, recs] : bySource)
            Replay(procs[i++], recs);
        for (size_t m = 0; m < members.size(); m++)
            holders[{members[m].group, members[m].number}].push_back(m);
    }

    // A process's memberships from its lines, in the order written.
    void Replay(const Process &p, const std::vector<const Record *> &recs)
    {
        std::vector<Membership> mine;
        std::vector<MapRead> myReads;  // their reader an index into mine
        Membership *m = nullptr;
        bool open = false;
        auto close = [&](double t) {
            if (open)
                m->active.back().to = t;
            open = false;
        };
        auto begin = [&](double t) {
            if (!open && m->gone == kNever) {
                m->active.push_back({t, kNever});
                open = true;
            }
        };
        for (const Record *r : recs) {
            if (r->what == "slow" || r->t > p.end)
                continue;
            if (r->what == "join-start") {
                mine.emplace_back();
                m = &mine.back();
                m->proc = &p;
                m->group = r->Get("group");
                m->number = static_cast<int>(r->Int("number"));
                m->joinStart = r->t;
                open = false;
                continue;
            }
            if (m == nullptr)
                continue;
            if (r->what == "join-ok") {
                m->outcome = Outcome::kGranted;
                m->joinEnd = r->t;
                begin(r->t);
                myReads.push_back({r->t, mine.size() - 1, MapOf(r->Get("map")), r});
            } else if (r->what == "join-refused") {
                m->outcome = Outcome::kRefused;
                m->joinEnd = r->t;
                m->status = r->Int("status", 0);
                m->gone = r->t;
            } else if (r->what == "join-failed") {
                m->outcome = Outcome::kGranted;
                m->joinEnd = r->t;
                if (r->Get("event") == "abort")
                    m->gone = r->t;
            } else if (r->what == "event") {
                const std::string &kind = r->Get("kind");
                if (kind == "suspend") {
                    close(r->t);
                } else if (kind == "resume") {
                    begin(r->t);
                    myReads.push_back({r->t, mine.size() - 1, MapOf(r->Get("map")), r});
                } else if (kind == "reconfiguration") {
                    if (open)
                        myReads.push_back({r->t, mine.size() - 1, MapOf(r->Get("map")), r});
                } else if (kind == "abort") {
                    close(r->t);
                    m->gone = std::min(m->gone, r->t);
                }
            } else if (r->what == "leave-start") {
                close(r->t);
            } else if (r->what == "leave-ok") {
                m->gone = std::min(m->gone, r->t);
            } else if (r->what == "rpc-error" || r->what == "exit") {
                close(r->t);
                m->gone = std::min(m->gone, r->t);
            }
        }
        // A membership is gone once its process or its daemon is; the
        // process holds it actively until it reads that it may not (its
        // daemon's death it reads as an RPC error), or it ends.
        for (Membership &x : mine) {
            if (x.outcome == Outcome::kRefused)
                continue;
            const double death = model.DaemonDeathAfter(p.node, x.joinStart);
            x.gone = std::min({x.gone, p.end, death});
            for (Span &a : x.active)
                a.to = std::min(a.to, p.end);
            if (x.outcome == Outcome::kPending && x.gone < kNever)
                x.joinEnd = x.gone;
        }
        const size_t base = members.size();
        for (Membership &x : mine)
            members.push_back(std::move(x));
        for (MapRead &r : myReads) {
            r.reader += base;
            reads.push_back(std::move(r));
        }
    }

    // ---- the properties

    void DoubleHolds()
    {
        std::map<std::pair<std::string, int>, std::vector<std::pair<Span, const Membership *>>> by;
        for (const Membership &m : members) {
            for (const Span &a : m.active) {
                if (a.to > a.from)
                    by[{m.group, m.number}].push_back({a, &m});
            }
        }
        for (auto &[key, spans] : by) {
            std::set<std::pair<const Membership *, const Membership *>> told;
            for (size_t i = 0; i < spans.size(); i++) {
                for (size_t j = i + 1; j < spans.size(); j++) {
                    const auto &[a, x] = spans[i];
                    const auto &[b, y] = spans[j];
                    if (x->proc == y->proc || a.to <= b.from || b.to <= a.from)
                        continue;
                    if (!told.insert({std::min(x, y), std::max(x, y)}).second)
                        continue;
                    const double from = std::max(a.from, b.from), to = std::min(a.to, b.to);
                    Report(Property::kDoubleHold, from,
                           Fmt("%s and %s both hold %s/%d actively from %.3f %s", Who(*x->proc).c_str(),
                               Who(*y->proc).c_str(), key.first.c_str(), key.second, from,
                               to == kNever ? "to the end" : Fmt("to %.3f", to).c_str()),
                           -1, key.first, key.second, {x->proc->pid, y->proc->pid});
                }
            }
        }
    }

    void Ghosts()
    {
        std::set<std::tuple<std::string, int, const Membership *>> told;
        for (const MapRead &read : reads) {
            const Membership *reader = &members[read.reader];
            for (int n : read.map) {
                const Membership *latest = nullptr;
                bool plausible = false;
                for (size_t i : holders[{reader->group, n}]) {
                    const Membership &x = members[i];
                    if (x.outcome == Outcome::kRefused || x.joinStart > read.t)
                        continue;
                    if (latest == nullptr || x.gone > latest->gone)
                        latest = &x;
                    if (read.t <= x.gone) {
                        plausible = true;
                        break;
                    }
                    // Time neither daemon could act in, or the reader was
                    // kept waiting, is not the daemons' delay.
                    const int rk = reader->proc->node, xk = x.proc->node;
                    double elapsed = read.t - x.gone - Overlap(model.paused[rk], x.gone, read.t) -
                                     (xk != rk ? Overlap(model.paused[xk], x.gone, read.t) : 0) -
                                     Overlap(reader->proc->slow, x.gone, read.t);
                    if (elapsed <= model.Wait(rk, x.gone) + s.Takeover() + s.slack) {
                        plausible = true;
                        break;
                    }
                }
                if (plausible || !told.insert({reader->group, n, latest}).second)
                    continue;
                std::vector<long> pids = {reader->proc->pid};
                std::string why = "which no process ever joined";
                if (latest != nullptr) {
                    pids.push_back(latest->proc->pid);
                    why = Fmt("whose last holder, %s, was gone at %.3f (%.2f s before; bound %.2f s)",
                              Who(*latest->proc).c_str(), latest->gone, read.t - latest->gone,
                              model.Wait(reader->proc->node, latest->gone) + s.Takeover() + s.slack);
                }
                Report(Property::kGhost, read.t,
                       Fmt("%s read %s map %s with member %d, %s", Who(*reader->proc).c_str(),
                           reader->group.c_str(), read.record->Get("map").c_str(), n, why.c_str()),
                       reader->proc->node, reader->group, n, pids);
            }
        }
    }

    void Joins()
    {
        for (const Membership &m : members) {
            const int k = m.proc->node;
            const double start = m.joinStart;
            const double end = std::min(m.joinEnd, m.proc->end);
            const double until = end == kNever ? model.snapshots.back().first : end;
            if (!model.DaemonRuns(k, start, std::min(end, start + s.Base())))
                continue;
            // The quorum as corosync tells it, which the daemon hears within
            // the slack either way; a refusal for want of quorum is a fault
            // only once the quorum has lasted a settle time, up to the refusal.
            const double window = std::min(until, start + s.Base()) + s.slack;
            const bool quorate = model.QuorumThroughout(k, start - s.slack, window, Quorum::kQuorate);
            const bool settled = model.QuorumThroughout(k, start - s.Settle(), until + s.slack, Quorum::kQuorate);
            const bool lost = model.QuorumThroughout(k, start - s.slack, until, Quorum::kLost);
            auto report = [&](const std::string &what) {
                Report(Property::kJoin, start, what, k, m.group, m.number, {m.proc->pid});
            };
            if (quorate) {
                const double last = end == kNever ? h.records.back().t : end;
                const double bound = model.Wait(k, start) + s.Takeover() + s.slack;
                if (last - start > bound && model.DaemonRuns(k, start, last))
                    report(Fmt("%s's join of %s/%d on a quorate side %s after %.2f s (bound %.2f s)",
                               Who(*m.proc).c_str(), m.group.c_str(), m.number,
                               end == kNever ? "unfinished" : "ended", last - start, bound));
                // A daemon stopped during a transfer may leave its state
                // unknown to all, and the view then decides nothing.
                else if (settled && m.outcome == Outcome::kRefused && m.status == -11 &&
                         !model.AnyPaused(start - s.Base(), end))
                    report(Fmt("%s's join of %s/%d refused for want of quorum on a quorate side",
                               Who(*m.proc).c_str(), m.group.c_str(), m.number));
            } else if (lost && m.outcome == Outcome::kGranted) {
                report(Fmt("%s's join of %s/%d granted on a side without quorum",
                           Who(*m.proc).c_str(), m.group.c_str(), m.number));
            }
        }
    }

    // The reads of a node whose own daemon runs, and a starting daemon's
    // first answer.
    void Stalls()
    {
        static const std::set<std::string> readCalls = {"getstatus", "nodes", "group", "status"};
        auto check = [&](int k, double start, double end, const std::string &what, long pid) {
            const double bound = model.Wait(k, start) + s.slack;
            if (end - start > bound)
                Report(Property::kStall, start,
                       Fmt("%s on node %d waited %.2f s (bound %.2f s)", what.c_str(), k, end - start,
                           bound),
                       k, "", -1, pid > 0 ? std::vector<long>{pid} : std::vector<long>{});
        };
        for (const Record &r : h.records) {
            const int k = static_cast<int>(r.Int("node"));
            if (k < 0 || k >= s.nodes)
                continue;
            double start = -1, end = -1;
            std::string call;
            if (r.what == "slow") {
                call = r.Get("call");
                start = r.t;
                end = r.t + atof(r.Get("dur").c_str());
            } else if (r.what == "exit" && r.Has("pending")) {
                call = r.Get("pending");
                start = atof(r.Get("since").c_str());
                end = r.t;
            }
            if (readCalls.count(call) && model.DaemonRuns(k, start, end))
                check(k, start, end, Fmt("pid %ld's %s request", r.Int("pid"), call.c_str()),
                      r.Int("pid"));
            if (r.what != "vorcmd-start")
                continue;
            double ready = h.records.back().t;
            for (const Record &q : h.records) {
                if (q.t >= r.t && q.Int("node") == k &&
                    (q.what == "vorcmd-ready" || q.what == "vorcmd-exit" || q.what == "vorcmd-kill" ||
                     q.what == "vorcmd-term" || q.what == "corosync-kill")) {
                    ready = q.t;
                    break;
                }
            }
            if (model.Throughout(r.t, ready, [k](const World &w) { return w.engine[k] == Engine::kUp; }))
                check(k, r.t, ready, "a starting vorcmd's first answer", -1);
        }
    }

    void Exits()
    {
        for (const Record &r : h.records) {
            const long k = r.Int("node");
            if (r.what == "vorcmd-hung") {
                Report(Property::kExit, r.t, Fmt("vorcmd on node %ld did not stop", k), static_cast<int>(k));
                continue;
            }
            if (r.what != "vorcmd-exit")
                continue;
            // The first thing since its start that was to end it.
            const Record *start = nullptr, *cause = nullptr;
            for (const Record &q : h.records) {
                if (&q == &r)
                    break;
                if (q.Int("node") != k)
                    continue;
                if (q.what == "vorcmd-start")
                    start = &q, cause = nullptr;
                else if (cause == nullptr && start != nullptr &&
                         (q.what == "vorcmd-kill" || q.what == "vorcmd-term" || q.what == "corosync-kill"))
                    cause = &q;
            }
            const long status = r.Int("status");
            const bool lost = r.Get("lost-corosync") == "1";
            std::string expected;
            if (cause == nullptr)
                expected = "none (nothing the test did was to end it)";
            else if (cause->what == "vorcmd-kill" && status != 128 + 9)
                expected = "128 + SIGKILL for kill -9";
            else if (cause->what == "vorcmd-term" && status != 0)
                expected = "0 for SIGTERM";
            else if (cause->what == "corosync-kill" && (status != 1 || !lost))
                expected = "1 with \"lost the connection to corosync\" when its corosync died";
            if (!expected.empty())
                Report(Property::kExit, r.t,
                       Fmt("vorcmd on node %ld exited with status %ld%s; expected %s", k, status,
                           lost ? " having lost corosync" : "", expected.c_str()),
                       static_cast<int>(k));
        }
    }

    void FinalState()
    {
        double dumpTime = h.records.empty() ? 0 : h.records.back().t;
        double finalTime = -1;  // the final heal: its timeline shows the faults before it
        std::set<long> alivePids;
        for (const Record &r : h.records) {
            if (r.what == "dump")
                dumpTime = r.t;
            if (r.what == "final")
                finalTime = r.t;
            if (r.what == "end-alive")
                alivePids.insert(r.Int("pid"));
        }
        // A live process has its pid and has not died by the dump.
        auto alive = [&](const Process &p) { return alivePids.count(p.pid) && p.end > dumpTime; };
        std::vector<DumpMember> expected;
        for (const Membership &m : members) {
            if (alive(*m.proc) && m.outcome == Outcome::kGranted && m.gone > dumpTime)
                expected.push_back({m.group, m.number, m.proc->node, m.proc->pid});
        }
        std::sort(expected.begin(), expected.end());
        const double at = finalTime >= 0 ? finalTime : dumpTime;
        for (const Process &p : procs) {
            if (alive(p) && !p.quiet)
                Report(Property::kFinalState, at,
                       Fmt("%s never finished its last step: %s", Who(p).c_str(),
                           p.last ? p.last->line.c_str() : "(nothing)"),
                       p.node, "", -1, {p.pid});
        }
        std::map<DumpMember, std::vector<int>> extra, missing;  // the nodes whose state has it wrong
        const Dump *first = nullptr;
        for (int k = 0; k < s.nodes; k++) {
            const Dump *d = nullptr;
            for (const Dump &x : h.dumps)
                d = x.node == k ? &x : d;
            if (d == nullptr || d->state.empty()) {
                Report(Property::kFinalState, at, Fmt("node %d gave no state at the end", k), k);
                continue;
            }
            if (!d->invariantsHold)
                Report(Property::kFinalState, at, Fmt("node %d: the state's invariants are broken", k), k);
            if (first == nullptr)
                first = d;
            else if (d->state != first->state)
                Report(Property::kFinalState, at,
                       Fmt("node %d's state differs from node %d's:\n    %s\n    %s", k, first->node,
                           d->state.c_str(), first->state.c_str()),
                       k);
            std::vector<DumpMember> diff;
            std::set_difference(d->members.begin(), d->members.end(), expected.begin(), expected.end(),
                                std::back_inserter(diff));
            for (const DumpMember &m : diff)
                extra[m].push_back(k);
            diff.clear();
            std::set_difference(expected.begin(), expected.end(), d->members.begin(), d->members.end(),
                                std::back_inserter(diff));
            for (const DumpMember &m : diff)
                missing[m].push_back(k);
        }
        // Each member some state holds wrongly, or lacks, once, with the
        // nodes, its timeline at the end or the start of its membership.
        auto nodes = [](const std::vector<int> &ks) {
            std::string t;
            for (int k : ks)
                t += Fmt("%s%d", t.empty() ? "" : ",", k);
            return t;
        };
        auto membership = [&](const DumpMember &d) -> const Membership * {
            const Membership *found = nullptr;
            for (size_t i : holders[{d.group, d.number}]) {
                const Membership &m = members[i];
                if (m.proc->pid == d.pid && m.proc->node == d.node && m.outcome == Outcome::kGranted)
                    found = &m;
            }
            return found;
        };
        for (const auto &[d, ks] : extra) {
            const Membership *m = membership(d);
            Report(Property::kFinalState, m ? std::min(m->gone, dumpTime) : at,
                   Fmt("the state of node %s holds %s/%d for pid %ld on node %d, %s", nodes(ks).c_str(),
                       d.group.c_str(), d.number, d.pid, d.node,
                       m ? Fmt("whose membership was over at %.3f", m->gone).c_str()
                         : "which never held it"),
                   -1, d.group, d.number, {d.pid});
        }
        for (const auto &[d, ks] : missing) {
            const Membership *m = membership(d);
            Report(Property::kFinalState, m ? m->joinEnd : at,
                   Fmt("the state of node %s lacks %s/%d, which pid %ld on node %d holds", nodes(ks).c_str(),
                       d.group.c_str(), d.number, d.pid, d.node),
                   -1, d.group, d.number, {d.pid});
        }
    }
};

}  // namespace

std::vector<Violation> Check(const History &h, const Settings &s)
{
    Checker c(h, s);
    c.FinalState();
    c.Ghosts();
    c.DoubleHolds();
    c.Joins();
    c.Stalls();
    c.Exits();
    std::stable_sort(c.out.begin(), c.out.end(),
                     [](const Violation &a, const Violation &b) { return a.t < b.t; });
    return c.out;
}

std::string Timeline(const History &h, const Violation &v)
{
    constexpr double kBefore = 12, kAfter = 3;
    std::set<long> pids(v.pids.begin(), v.pids.end());
    std::string out;
    for (const Record &r : h.records) {
        if (r.t < v.t - kBefore || r.t > v.t + kAfter)
            continue;
        const bool fault = r.source == "faults.log";
        const bool mine = pids.count(r.Int("pid")) != 0 && r.source != "faults.log";
        const bool number = !v.group.empty() && r.Get("group") == v.group &&
                            r.Int("number") == v.number && r.what != "event";
        const bool node = v.group.empty() && v.node >= 0 && r.Int("node") == v.node &&
                          (r.what == "slow" || r.what == "rpc-error" || r.what == "probe-down" ||
                           r.what == "probe-up" || (r.what == "exit" && r.Has("pending")));
        const bool quorum = v.node >= 0 && r.what == "quorum" && ProbeNode(r.source) == v.node;
        if (fault || mine || number || node || quorum)
            out += Fmt("  %+8.3f  %s  [%s]\n", r.t - v.t, r.line.c_str(), r.source.c_str());
    }
    return out;
}

}  // namespace nemesis
