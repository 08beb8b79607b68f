#include "tools/vorcmd/member_events.h"

#include <algorithm>
#include <optional>

#include "tools/vorcmd/timing.h"

namespace {

uint32_t Stretched(uint64_t ms)
{
    const uint64_t stretched = ms + (ms * 2 * kClockRateErrorPpm + 999999) / 1000000;
    return static_cast<uint32_t>(std::min<uint64_t>(stretched, UINT32_MAX / 2));
}

}  // namespace

TakeoverBound TakeoverOf(const FenceValues &lost, uint32_t detectionMs, uint32_t deviceHoldMs)
{
    const int64_t lead = std::max<int64_t>(deviceHoldMs, int64_t{lost.proofDeadlineMs} - detectionMs);
    const uint64_t end = lost.watchdogArmed ? uint64_t{lost.watchdogTimeoutMs} + kResetLatencyMs
                                            : uint64_t{lost.graceMs} + lost.safetyMarginMs;
    return {Stretched(static_cast<uint64_t>(lead)), Stretched(end)};
}

uint32_t TakeoverDelayMs(const FenceValues &lost, uint32_t detectionMs, uint32_t deviceHoldMs)
{
    const TakeoverBound b = TakeoverOf(lost, detectionMs, deviceHoldMs);
    return b.leadMs + b.endMs;
}

void MemberEvents::NoteValues(uint32_t node, const FenceValues &values)
{
    values_[node] = values;
}

TakeoverBound MemberEvents::BoundOf(uint32_t node) const
{
    if (auto v = values_.find(node); v != values_.end())
        return TakeoverOf(v->second, detectionMs_, deviceHoldMs_);
    TakeoverBound longest = TakeoverOf(own_, detectionMs_, deviceHoldMs_);
    for (const auto &[n, v] : values_) {
        const TakeoverBound b = TakeoverOf(v, detectionMs_, deviceHoldMs_);
        longest = {std::max(longest.leadMs, b.leadMs), std::max(longest.endMs, b.endMs)};
    }
    return longest;
}

void MemberEvents::NoteRing(int64_t at, const std::set<uint32_t> &lost)
{
    ringAt_ = at;
    for (uint32_t node : lost)
        HoldUntil(TakeoverAt(at, node));
}

uint32_t MemberEvents::HoldLeft(int64_t now) const
{
    return static_cast<uint32_t>(std::clamp<int64_t>(holdUntil_ - now, 0, UINT32_MAX));
}

void MemberEvents::HoldUntil(int64_t until)
{
    holdUntil_ = std::max(holdUntil_, until);
}

// A node that left with the last ring may have been active until its lead
// after it; one whose daemon left since was active until then at the most.
int64_t MemberEvents::TakeoverAt(int64_t now, uint32_t node) const
{
    const TakeoverBound b = BoundOf(node);
    return std::max(ringAt_ + int64_t{b.leadMs} + b.endMs, now + int64_t{b.endMs});
}

int64_t MemberEvents::ValidFrom(const MapEvent &e, int64_t now) const
{
    return e.afterGrace ? std::max(now, stepTakeover_) : now;
}

void MemberEvents::Reserve(const std::string &group, uint32_t number, int64_t until)
{
    auto [it, fresh] = reserved_.try_emplace({group, number}, until);
    if (!fresh)
        it->second = std::max(it->second, until);
}

std::vector<Reserved> MemberEvents::Reservations(int64_t now) const
{
    std::vector<Reserved> out;
    for (const auto &[key, until] : reserved_)
        if (until > now)
            out.push_back({key.first, key.second, static_cast<uint32_t>(until - now)});
    return out;
}

void MemberEvents::Later(std::map<uint32_t, int64_t> &times, uint32_t token, int64_t at)
{
    int64_t &due = times[token];
    due = std::max(due, at);
}

void MemberEvents::TakeChanges(Effects &fx, int64_t now, Moment moment)
{
    // The maps that follow the departures wait for the longest of their nodes' bounds.
    // (One without them, which the state never makes, waits for the longest known.)
    stepTakeover_ = now;
    bool departures = false;
    for (const MemberChange &c : fx.changes)
        if (c.departed) {
            departures = true;
            stepTakeover_ = std::max(stepTakeover_, TakeoverAt(now, c.holder.node));
        }
    if (!departures && std::any_of(fx.events.begin(), fx.events.end(), [](const MapEvent &e) { return e.afterGrace; }))
        stepTakeover_ = TakeoverAt(now, UINT32_MAX);
    const int64_t takeover = stepTakeover_;
    for (auto it = reserved_.begin(); it != reserved_.end();)
        it = it->second <= now ? reserved_.erase(it) : std::next(it);
    // First those that join, whose first map may come in this same step.
    for (const MemberChange &c : fx.changes) {
        // An aborted member's process may run on until its daemon kills it,
        // or its node resets: its number waits as a departed one's does.
        if (!c.added && (c.departed || c.aborted) && c.primary)
            Reserve(c.group, c.number, TakeoverAt(now, c.holder.node));
        if (c.holder.node != me_ || !c.added || !c.primary)
            continue;
        unconfigured_.insert(c.token);
        // Its first map leaves out the members of its group whose nodes
        // left, which may be active until their takeover: it waits as long.
        for (auto r = reserved_.lower_bound({c.group, 0}); r != reserved_.end() && r->first.first == c.group; ++r)
            Later(firstMapDue_, c.token, r->second);
        if (holdUntil_ > now)
            Later(firstMapDue_, c.token, holdUntil_);
    }
    // While a transfer runs the state is not yet the cluster's: members hear
    // of it once it is (and nothing stops SUSPEND or ABORT).
    auto quiet = [&](const MapEvent &e) {
        if (e.node != me_)
            return false;
        if (toldAbort_.count(e.token))
            return true;
        if (e.event != CMGROUPEVENT_RECONFIG)
            return false;
        if (moment.active && (moment.transfer || (moment.unproven && unconfigured_.count(e.token)))) {
            Later(missed_, e.token, ValidFrom(e, now));
            return true;
        }
        if (moment.active)
            return false;
        if (e.afterGrace)
            Later(resumeDue_, e.token, takeover);
        return true;
    };
    auto &events = fx.events;
    events.erase(std::remove_if(events.begin(), events.end(), quiet), events.end());
    // Then those that end: a member told ABORT ahead of the state is gone now.
    for (const MemberChange &c : fx.changes) {
        if (c.holder.node != me_ || c.added)
            continue;
        unconfigured_.erase(c.token);
        toldAbort_.erase(c.token);
        missed_.erase(c.token);
        Drop(c.token, now);
    }
}

void MemberEvents::Suspend(std::vector<MapEvent> &events, int64_t now)
{
    for (const auto &[name, g] : state_.groups) {
        const CMGROUPMAP map = MapOf(g);
        for (const auto &[number, m] : g.primaries)
            if (m.holder.node == me_ && !toldAbort_.count(m.token) && !unconfigured_.count(m.token))
                events.push_back({me_, m.token, g.id, number, map, CMGROUPEVENT_SUSPEND, false});
    }
    // A join whose first map waits gets it at the resume, no sooner than it
    // was due: not while suspended.
    for (uint32_t token : unconfigured_)
        Drop(token, now);
}

size_t MemberEvents::Resume(std::vector<MapEvent> &events)
{
    size_t told = 0;
    for (const auto &[name, g] : state_.groups) {
        std::optional<CMGROUPMAP> map;  // made at the group's first member here: most groups have none
        for (const auto &[number, m] : g.primaries) {
            if (m.holder.node != me_ || toldAbort_.count(m.token))
                continue;
            if (!map)
                map = MapOf(g);
            // A join still waiting for its first map gets only that.
            if (!unconfigured_.count(m.token))
                events.push_back({me_, m.token, g.id, number, *map, CMGROUPEVENT_RESUME, false});
            events.push_back({me_, m.token, g.id, number, *map, CMGROUPEVENT_RECONFIG, false});
            told++;
        }
    }
    return told;
}

std::vector<uint32_t> MemberEvents::Abort()
{
    std::vector<uint32_t> tokens;
    for (const auto &[name, g] : state_.groups) {
        std::optional<CMGROUPMAP> map;
        for (bool primary : {true, false})
            for (const auto &[number, m] : primary ? g.primaries : g.secondaries) {
                if (m.holder.node != me_ || toldAbort_.count(m.token))
                    continue;
                if (!map)
                    map = MapOf(g);
                if (primary)
                    aborts_.push_back({me_, m.token, g.id, number, *map, CMGROUPEVENT_ABORT, false});
                toldAbort_.insert(m.token);
                tokens.push_back(m.token);
            }
    }
    return tokens;
}

void MemberEvents::Missed(std::vector<MapEvent> &events)
{
    std::set<uint32_t> told;
    for (const MapEvent &e : events)
        if (e.node == me_ && e.event == CMGROUPEVENT_RECONFIG)
            told.insert(e.token);
    for (const auto &[token, due] : missed_) {
        auto t = state_.tokens.find(token);
        const StateMember *m = MemberByToken(state_, token);
        if (m == nullptr || !t->second.primary || m->holder.node != me_)
            continue;
        Later(resumeDue_, token, due);
        if (told.count(token))
            continue;
        const StateGroup &g = state_.groups.at(t->second.group);
        events.push_back({me_, token, g.id, m->number, MapOf(g), CMGROUPEVENT_RECONFIG, false});
    }
    missed_.clear();
}

// A map that is valid only later waits here, and so does what comes after it
// for the same member; SUSPEND and ABORT go at once and take the place of the
// maps that wait (the one at resume keeps their time).
int64_t MemberEvents::Route(std::vector<MapEvent> &events, int64_t now, bool unproven)
{
    events.insert(events.end(), aborts_.begin(), aborts_.end());
    aborts_.clear();
    std::vector<MapEvent> pass;
    for (MapEvent &e : events) {
        if (e.node != me_) {
            pass.push_back(e);
            continue;
        }
        if (e.event == CMGROUPEVENT_SUSPEND || e.event == CMGROUPEVENT_ABORT) {
            Drop(e.token, now);
            if (e.event == CMGROUPEVENT_ABORT)
                resumeDue_.erase(e.token);
            pass.push_back(e);
            continue;
        }
        int64_t due = now;
        if (e.event == CMGROUPEVENT_RESUME) {
            // Active again with its map, so no sooner than that map is valid.
            auto d = resumeDue_.find(e.token);
            if (d != resumeDue_.end())
                due = std::max(due, d->second);
        } else if (e.event == CMGROUPEVENT_RECONFIG) {
            due = ValidFrom(e, now);
            for (auto *times : {&firstMapDue_, &resumeDue_}) {
                auto d = times->find(e.token);
                if (d != times->end()) {
                    due = std::max(due, d->second);
                    times->erase(d);
                }
            }
        }
        // Told now, a map is valid now: what would make it valid later was waited for here.
        e.afterGrace = false;
        auto h = held_.find(e.token);
        if (due <= now && (h == held_.end() || h->second.empty())) {
            if (e.event == CMGROUPEVENT_RECONFIG)
                unconfigured_.erase(e.token);  // its first map is out
            pass.push_back(e);
            continue;
        }
        std::deque<Held> &queue = held_[e.token];
        if (!queue.empty())
            due = std::max(due, queue.back().due);
        queue.push_back({e, due});
    }
    events.swap(pass);
    return Release(events, now, unproven);
}

int64_t MemberEvents::Release(std::vector<MapEvent> &events, int64_t now, bool unproven)
{
    int64_t next = -1;
    for (auto it = held_.begin(); it != held_.end();) {
        std::deque<Held> &queue = it->second;
        if (!queue.empty() && queue.front().due <= now && unproven && unconfigured_.count(it->first)) {
            // After this daemon's own gap a first map waits for the proof
            // that the ring holds, and then goes as the map is by then.
            Later(missed_, it->first, queue.front().due);
            it = held_.erase(it);
            continue;
        }
        while (!queue.empty() && queue.front().due <= now) {
            const MapEvent &e = queue.front().event;
            if (e.event == CMGROUPEVENT_RECONFIG)
                unconfigured_.erase(e.token);
            events.push_back(e);
            queue.pop_front();
        }
        if (queue.empty()) {
            it = held_.erase(it);
            continue;
        }
        next = next < 0 ? queue.front().due : std::min(next, queue.front().due);
        ++it;
    }
    return next;
}

// A member that is suspended or gone gets none of its held maps; one that
// resumes gets its map no sooner than they would have come.
void MemberEvents::Drop(uint32_t token, int64_t now)
{
    auto h = held_.find(token);
    if (h == held_.end())
        return;
    if (!h->second.empty() && h->second.back().due > now)
        Later(resumeDue_, token, h->second.back().due);
    held_.erase(h);
}
