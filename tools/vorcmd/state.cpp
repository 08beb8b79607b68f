#include "tools/vorcmd/state.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <unordered_set>

#include "osd/inc/vorccm.h"

std::string RingText(const RingId &ring)
{
    char text[40];
    snprintf(text, sizeof text, "%x.%llx", ring.node, static_cast<unsigned long long>(ring.seq));
    return text;
}

void Effects::Append(Effects &&other)
{
    auto move = [](auto &to, auto &from) {
        if (to.empty())
            to.swap(from);  // a rebuild's are many
        else
            to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    move(outcomes, other.outcomes);
    move(changes, other.changes);
    move(events, other.events);
}

namespace {

using Groups = std::map<std::string, StateGroup>;

// An id no group holds. The last id is never handed out, so that
// nextGroupId stays above every id; once the count reaches it (a peer may
// send any id) the lowest free one is taken, alike on every node.
uint32_t FreeGroupId(const State &state)
{
    if (state.nextGroupId != UINT32_MAX)
        return state.nextGroupId;
    uint32_t id = 1;
    while (state.groupIds.count(id))
        id++;
    return id;
}

// A new group, placed before `hint`. It takes the id it is known by
// elsewhere when that id is free, else the next one; ids are never reused
// while a group holds them.
Groups::iterator MakeGroup(State &state, Groups::iterator hint, const std::string &name,
                           uint32_t wantedId)
{
    auto it = state.groups.emplace_hint(hint, name, StateGroup{});
    it->second.name = name;
    const bool kept =
        wantedId != 0 && wantedId != UINT32_MAX && state.groupIds.try_emplace(wantedId, name).second;
    it->second.id = kept ? wantedId : FreeGroupId(state);
    if (!kept)
        state.groupIds.emplace(it->second.id, name);
    state.nextGroupId = std::max(state.nextGroupId, it->second.id + 1);
    return it;
}

StateGroup &GroupFor(State &state, const std::string &name)
{
    auto it = state.groups.lower_bound(name);
    if (it == state.groups.end() || it->first != name)
        it = MakeGroup(state, it, name, 0);
    return it->second;
}

const StateGroup *FindGroup(const State &state, const std::string &name)
{
    auto it = state.groups.find(name);
    return it == state.groups.end() ? nullptr : &it->second;
}

// Erases a group that has no members left; returns the iterator after it.
Groups::iterator DropIfEmpty(State &state, Groups::iterator g)
{
    if (!g->second.primaries.empty() || !g->second.secondaries.empty())
        return std::next(g);
    state.groupIds.erase(g->second.id);
    return state.groups.erase(g);
}

void DropGroupIfEmpty(State &state, const std::string &name)
{
    auto it = state.groups.find(name);
    if (it != state.groups.end())
        DropIfEmpty(state, it);
}

// Every primary member of the group gets its new map; without quorum none
// is told: its members are suspended and get the map when they resume.
void Reconfigure(const State &state, const StateGroup &group, Effects *fx, bool afterGrace = false)
{
    if (!state.quorate)
        return;
    CMGROUPMAP map = MapOf(group);
    for (const auto &[number, m] : group.primaries)
        fx->events.push_back(
            {m.holder.node, m.token, group.id, number, map, CMGROUPEVENT_RECONFIG, afterGrace});
}

// The answer to the operation's request: a success until refused.
Outcome OutcomeOf(const Operation &op)
{
    Outcome o;
    o.node = op.node;
    o.request = op.request;
    o.group = op.group;
    o.number = op.number;
    o.primary = op.primary;
    return o;
}

Outcome Refusal(const Operation &op, int32_t status, const char *why)
{
    Outcome o = OutcomeOf(op);
    o.status = status;
    o.why = why;
    return o;
}

// A member into its group, its token filed already.
void File(StateGroup &group, bool primary, StateMember m)
{
    if (!primary) {
        m.privateData.clear();
        m.publicData.clear();
    }
    const uint32_t number = m.number;
    (primary ? group.primaries : group.secondaries).emplace(number, std::move(m));
}

void Insert(State &state, StateGroup &group, bool primary, StateMember m)
{
    state.tokens[m.token] = {group.name, primary, m.number};
    File(group, primary, std::move(m));
}

// Whether a membership fits into its group (`g`, the one of that name if
// there is one): in range and its number free.
bool Fits(const StateGroup *g, const std::string &group, bool primary, const StateMember &m,
          int32_t *status, const char **why)
{
    if (group.empty() || group.size() > kMaxGroupName || m.number >= kMaxMembers || m.token == 0) {
        *status = kStatusInvalid;
        *why = "operation out of range";
        return false;
    }
    if (g != nullptr && (primary ? g->primaries : g->secondaries).count(m.number)) {
        *status = CMREPLY_MEMBERINUSE;
        *why = "member number in use";
        return false;
    }
    return true;
}

// Whether a membership may enter the state: it fits, and its token is
// unknown. The same checks on every node give the same answer.
bool Acceptable(const State &state, const StateGroup *g, const std::string &group, bool primary,
                const StateMember &m, int32_t *status, const char **why)
{
    if (!Fits(g, group, primary, m, status, why))
        return false;
    if (state.tokens.count(m.token)) {
        *status = kStatusResource;
        *why = "no membership token";
        return false;
    }
    return true;
}

void Join(State &state, const Operation &op, Effects *fx)
{
    if (!state.quorate) {
        fx->outcomes.push_back(Refusal(op, kStatusNoQuorum, "this node's partition has no quorum"));
        return;
    }
    StateMember m;
    m.number = op.number;
    m.token = op.token;
    m.holder = op.holder;
    m.privateData = op.privateData;
    m.publicData = op.publicData;
    int32_t status = 0;
    const char *why = "";
    if (op.holder.node != op.node ||
        !Acceptable(state, FindGroup(state, op.group), op.group, op.primary, m, &status, &why)) {
        fx->outcomes.push_back(Refusal(op, status != 0 ? status : kStatusInvalid,
                                       status != 0 ? why : "operation out of range"));
        return;
    }
    StateGroup &group = GroupFor(state, op.group);
    Insert(state, group, op.primary, std::move(m));
    fx->changes.push_back(
        {op.holder, op.token, op.group, op.number, op.primary, true, false, false, op.request});
    Outcome o = OutcomeOf(op);
    o.token = op.token;
    fx->outcomes.push_back(o);
    if (op.primary)
        Reconfigure(state, group, fx);
}

void Exit(State &state, const Operation &op, Effects *fx)
{
    auto t = state.tokens.find(op.token);
    const StateMember *m = t == state.tokens.end() ? nullptr : MemberByToken(state, op.token);
    if (m == nullptr || t->second.number != op.number || !(m->holder == op.holder)) {
        fx->outcomes.push_back(Refusal(op, CMREPLY_MEMBERNOTFOUND, "no such membership of the sender"));
        return;
    }
    const Membership ms = t->second;
    state.tokens.erase(t);
    StateGroup &group = state.groups.at(ms.group);
    (ms.primary ? group.primaries : group.secondaries).erase(ms.number);
    fx->changes.push_back({op.holder, op.token, ms.group, ms.number, ms.primary, false, false});
    Outcome o = OutcomeOf(op);
    o.group = ms.group;
    o.primary = ms.primary;
    fx->outcomes.push_back(o);
    if (ms.primary)
        Reconfigure(state, group, fx);
    DropGroupIfEmpty(state, ms.group);
}

// Ends every membership that matches; each changed group is told once. An
// aborted primary member is told ABORT before its pipe closes.
template <typename Match>
void EndMemberships(State &state, Match match, Effects *fx, bool aborted = false,
                    bool departed = false)
{
    const bool afterGrace = departed;
    for (auto g = state.groups.begin(); g != state.groups.end();) {
        StateGroup &group = g->second;
        bool reconfigure = false;
        for (bool primary : {true, false}) {
            auto &members = primary ? group.primaries : group.secondaries;
            for (auto it = members.begin(); it != members.end();) {
                if (!match(it->second)) {
                    ++it;
                    continue;
                }
                if (aborted && primary)
                    fx->events.push_back({it->second.holder.node, it->second.token, group.id,
                                          it->first, MapOf(group), CMGROUPEVENT_ABORT, false});
                fx->changes.push_back({it->second.holder, it->second.token, group.name,
                                       it->first, primary, false, true, aborted, 0, departed});
                state.tokens.erase(it->second.token);
                it = members.erase(it);
                reconfigure = reconfigure || primary;
            }
        }
        if (reconfigure)
            Reconfigure(state, group, fx, afterGrace);
        g = DropIfEmpty(state, g);
    }
}

// Comparing bytes works because MapOf starts from a zeroed map.
bool SameMap(const CMGROUPMAP &a, const CMGROUPMAP &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// Sorts `items` by key(item), a number below 2^bits, in passes of 11 bits:
// each pass reads once and writes into 2048 runs, where a comparison sort
// would go over them some twenty times.
template <typename T, typename Key>
void RadixSort(std::vector<T> &items, Key key, unsigned bits)
{
    std::vector<T> sorted(items.size());
    for (unsigned shift = 0; shift < bits; shift += 11) {
        std::vector<size_t> at(2049, 0);
        for (const T &item : items)
            at[((key(item) >> shift) & 2047) + 1]++;
        for (size_t d = 1; d < at.size(); d++)
            at[d] += at[d - 1];
        for (T &item : items)
            sorted[at[(key(item) >> shift) & 2047]++] = std::move(item);
        items.swap(sorted);
    }
}

// Builds a state from the records of a transfer. Each sender lists its
// records in the state's own order (TransferRecords), so a record's group is
// the last one in or the one after it: found from there, not by a walk from
// the root of a tree far larger than the cache, which made a rebuild grow
// faster than the state it built. A record out of that order is looked up.
//
// The token table is far larger than the cache too, and tokens are random:
// filed one by one, each walks from its bucket to nodes scattered over the
// heap. Those of the members added while deferring are filed at the end in
// the order of their buckets, where each filing finds what it touches in
// the cache.
class Builder {
public:
    Builder(State &state, size_t records) : state_(state), records_(records) { Restart(); }

    // Starts over on the state, which the caller has emptied.
    void Restart()
    {
        at_ = state_.groups.end();
        state_.tokens.reserve(state_.tokens.size() + records_);
        state_.groupIds.reserve(state_.groupIds.size() + records_);
    }

    // The tokens of the members added next are filed by FileTokens.
    void DeferTokens() { deferring_ = true; }

    // A member its node reports; one that would clash with what is in
    // already is dropped, on every node alike (false). A deferred token is
    // checked when it is filed.
    bool Add(const MemberRecord &r)
    {
        Groups::iterator at = Seek(r.group);
        const bool found = at != state_.groups.end() && at->first == r.group;
        int32_t status = 0;
        const char *why = "";
        if (!Fits(found ? &at->second : nullptr, r.group, r.primary, r.member, &status, &why))
            return false;
        if (!deferring_ &&
            !state_.tokens.try_emplace(r.member.token, Membership{r.group, r.primary, r.member.number})
                 .second)
            return false;  // what Acceptable checks of the token, and its filing, in one lookup
        at_ = found ? at : MakeGroup(state_, at, r.group, r.groupId);
        File(at_->second, r.primary, r.member);
        if (deferring_)
            deferred_.push_back({&at_->first, r.member.token,
                                 static_cast<uint32_t>(state_.tokens.bucket(r.member.token)),
                                 r.member.number, r.primary});
        return true;
    }

    // Files the deferred tokens. False: one was known already or came twice,
    // and the state is not what adding the records one by one gives.
    bool FileTokens()
    {
        auto &tokens = state_.tokens;
        unsigned bits = 1;
        while (bits < 32 && tokens.bucket_count() >> bits)
            bits++;
        RadixSort(deferred_, [](const Deferred &d) { return d.bucket; }, bits);
        std::vector<Deferred> deferred;
        deferred.swap(deferred_);
        deferring_ = false;
        for (size_t i = 0; i < deferred.size(); i++) {
            // The group names are where their groups are, all over the heap:
            // read ahead of need.
            if (i + kReadAhead < deferred.size())
                __builtin_prefetch(deferred[i + kReadAhead].group);
            const Deferred &d = deferred[i];
            if (!tokens.try_emplace(d.token, Membership{*d.group, d.primary, d.number}).second)
                return false;
        }
        return true;
    }

private:
    struct Deferred {
        const std::string *group;
        uint32_t token;
        uint32_t bucket;  // of the token table, sized for all
        uint32_t number;
        bool primary;
    };
    static constexpr size_t kReadAhead = 16;

    // The first group whose name is not less than `name`.
    Groups::iterator Seek(const std::string &name)
    {
        Groups &groups = state_.groups;
        if (at_ != groups.end() && !(name < at_->first)) {
            if (at_->first == name)
                return at_;
            // The last group's next is the end: no walk up the tree to find it.
            auto next = at_ == std::prev(groups.end()) ? groups.end() : std::next(at_);
            if (next == groups.end() || !(next->first < name))
                return next;
        }
        return groups.lower_bound(name);
    }

    State &state_;
    size_t records_;
    Groups::iterator at_;  // the group of the last record in
    bool deferring_ = false;
    std::vector<Deferred> deferred_;
};

// The groups of a state for names asked in ascending order, as a walk of
// another state's groups asks them: one walk along it, no lookup.
class Along {
public:
    explicit Along(const Groups &groups) : it_(groups.begin()), end_(groups.end()) {}

    const StateGroup *Find(const std::string &name)
    {
        while (it_ != end_ && it_->first < name)
            ++it_;
        return it_ != end_ && it_->first == name ? &it_->second : nullptr;
    }

private:
    Groups::const_iterator it_, end_;
};

// The member at that place of `group` if it holds the token: then it is the
// one the token names, in a state that keeps its invariants.
const StateMember *Holding(const StateGroup *group, bool primary, uint32_t number, uint32_t token)
{
    if (group == nullptr)
        return nullptr;
    const auto &members = primary ? group->primaries : group->secondaries;
    auto m = members.find(number);
    return m != members.end() && m->second.token == token ? &m->second : nullptr;
}

// Every member as a record, in the state's order, into the list `into` picks
// for it (none: left out).
template <typename Into>
void AddRecords(const State &state, Into into)
{
    for (const auto &[name, g] : state.groups)
        for (bool primary : {true, false})
            for (const auto &[number, m] : primary ? g.primaries : g.secondaries)
                if (std::vector<MemberRecord> *out = into(m))
                    out->push_back({name, g.id, primary, m});
}

// The state a rebuild makes of the senders' records, and whom it trusts.
struct Merged {
    State state;
    std::set<uint32_t> owners;             // nodes whose daemons vouch for their own members
    std::unordered_set<uint32_t> clashed;  // own members whose number went to another
};

Merged Merge(const RebuildInput &in)
{
    RingId latest;
    bool anyState = false;
    size_t records = in.silentMembers.size();
    for (const Transfer &t : in.senders) {
        records += t.members.size();
        if (t.hasState && (!anyState || t.epoch > latest)) {
            latest = t.epoch;
            anyState = true;
        }
    }
    auto start = [&] {
        State s;
        s.up = in.up;
        for (uint32_t n : in.silent)
            if (in.up.count(n))
                s.unreachable.insert(n);
        s.quorate = in.quorate;
        s.epoch = in.quorate ? in.ring : latest;
        for (const Transfer &t : in.senders)
            s.nextGroupId = std::max(s.nextGroupId, t.nextGroupId);
        return s;
    };
    // Each trusted sender for its own members first, in node order, then what
    // the others knew: a clash keeps what came first, on every node alike.
    auto trusted = [&](const Transfer &t) { return t.hasState && t.epoch == latest; };
    Merged m{start(), {}, {}};
    for (const Transfer &t : in.senders)
        if (trusted(t))
            m.owners.insert(t.node);
    // A number two daemons each give their own member (which a correct
    // cluster never does) goes to the first; the other is aborted.
    Builder builder(m.state, records);
    auto addOwn = [&] {
        for (const Transfer &t : in.senders)
            if (trusted(t))
                for (const MemberRecord &r : t.members)
                    if (r.member.holder.node == t.node && !builder.Add(r))
                        m.clashed.insert(r.member.token);
    };
    // Their tokens are filed together at the end. A token given twice, which
    // no correct cluster does, is the first one's only if they go in one by
    // one: then they do.
    builder.DeferTokens();
    addOwn();
    if (!builder.FileTokens()) {
        m.state = start();
        m.clashed.clear();
        builder.Restart();
        addOwn();
    }
    for (const MemberRecord &r : in.silentMembers)
        if (m.state.unreachable.count(r.member.holder.node))
            builder.Add(r);
    if (!in.quorate)
        for (const Transfer &t : in.senders)
            if (trusted(t))
                for (const MemberRecord &r : t.members)
                    if (!in.up.count(r.member.holder.node))
                        builder.Add(r);
    return m;
}

// The members of the state before that the merged one lacks or moved, walked
// along it: their changes, and aborts for those no trusted daemon vouches for;
// gives the groups whose primaries departed.
std::unordered_set<const StateGroup *> Departures(const State &before, const Merged &merged, bool quorate,
                                                  Effects *fx)
{
    const State &fresh = merged.state;
    auto kept = [&](const StateGroup *now, uint32_t number, const StateMember &m, bool primary) {
        if (const StateMember *same = Holding(now, primary, number, m.token))
            return same->holder == m.holder;
        const StateMember *moved = MemberByToken(fresh, m.token);
        return moved != nullptr && moved->holder == m.holder &&
               fresh.tokens.at(m.token).primary == primary;
    };
    std::unordered_set<const StateGroup *> shrunk;
    Along inFresh(fresh.groups);
    for (const auto &[name, group] : before.groups) {
        const StateGroup *now = inFresh.Find(name);
        for (bool primary : {true, false}) {
            for (const auto &[number, m] : primary ? group.primaries : group.secondaries) {
                if (kept(now, number, m, primary))
                    continue;
                // Gone while its holder may not know yet: the others' map and
                // its number wait for the grace.
                // A member its own trusted daemon no longer lists ended there.
                const bool vouched =
                    merged.owners.count(m.holder.node) != 0 && !merged.clashed.count(m.token);
                const bool departed = quorate && !vouched;
                if (primary && departed)
                    shrunk.insert(&group);
                if (primary && !vouched)
                    fx->events.push_back({m.holder.node, m.token, group.id, number, MapOf(group),
                                          CMGROUPEVENT_ABORT, false});
                fx->changes.push_back(
                    {m.holder, m.token, name, number, primary, false, true, !vouched, 0, departed});
            }
        }
    }
    return shrunk;
}

// The members new to the merged state, walked along the state before, and
// the maps of the groups that changed (after the grace where SHRUNK).
void Arrivals(const State &before, const State &fresh, const std::unordered_set<const StateGroup *> &shrunk,
              Effects *fx)
{
    fx->changes.reserve(fx->changes.size() + fresh.tokens.size());  // each may be new
    Along inOld(before.groups);
    for (const auto &[name, group] : fresh.groups) {
        const StateGroup *old = inOld.Find(name);
        for (bool primary : {true, false})
            for (const auto &[number, m] : primary ? group.primaries : group.secondaries)
                if (old == nullptr ||
                    (!Holding(old, primary, number, m.token) && !MemberByToken(before, m.token)))
                    fx->changes.push_back({m.holder, m.token, name, number, primary, true, false});
        const bool changed = old == nullptr || !SameMap(MapOf(group), MapOf(*old));
        if (changed)
            Reconfigure(fresh, group, fx, old != nullptr && shrunk.count(old) != 0);
    }
}

}  // namespace

// Sets one bit per primary member, lowest bit first: member 10 is bit 2 of byte 1, value 0x04.
// Numbers must be below kMaxMembers, which Acceptable ensures before anything is inserted.
CMGROUPMAP MapOf(const StateGroup &group)
{
    CMGROUPMAP map{};
    for (const auto &[number, member] : group.primaries)
        map.MemberBits[number / 8] |= static_cast<UCHAR>(1u << (number % 8));
    return map;
}

// Goes from the token to its group, then to the list of its kind. The result points into the state
// and is invalid once that member is erased; null means that the token is unknown.
const StateMember *MemberByToken(const State &state, uint32_t token)
{
    auto t = state.tokens.find(token);
    if (t == state.tokens.end())
        return nullptr;
    auto g = state.groups.find(t->second.group);
    if (g == state.groups.end())
        return nullptr;
    const auto &members = t->second.primary ? g->second.primaries : g->second.secondaries;
    auto m = members.find(t->second.number);
    return m == members.end() ? nullptr : &m->second;
}

const StateGroup *GroupById(const State &state, uint32_t id)
{
    auto name = state.groupIds.find(id);
    if (name == state.groupIds.end())
        return nullptr;
    auto g = state.groups.find(name->second);
    return g == state.groups.end() ? nullptr : &g->second;
}

Effects Apply(State &state, const Operation &op)
{
    Effects fx;
    // Whatever a node that is not up sends is late: its members are gone already.
    if (!state.up.count(op.node))
        return fx;
    switch (op.kind) {
    case OpKind::kJoin:
        Join(state, op, &fx);
        break;
    case OpKind::kExit:
        Exit(state, op, &fx);
        break;
    case OpKind::kProcessEnd:
        if (op.holder.node == op.node)
            EndMemberships(state, [&](const StateMember &m) { return m.holder == op.holder; }, &fx);
        break;
    case OpKind::kAbort: {
        // By token, so that an abort that arrives late ends nothing newer.
        std::set<uint32_t> tokens(op.tokens.begin(), op.tokens.end());
        EndMemberships(
            state,
            [&](const StateMember &m) { return m.holder.node == op.node && tokens.count(m.token); },
            &fx, true);
        break;
    }
    }
    return fx;
}

Effects ApplyView(State &state, const std::set<uint32_t> &up, bool quorate, RingId ring)
{
    Effects fx;
    state.up = up;
    if (quorate)
        state.epoch = ring;
    for (auto it = state.unreachable.begin(); it != state.unreachable.end();)
        it = up.count(*it) ? std::next(it) : state.unreachable.erase(it);
    state.quorate = quorate;
    // Without quorum the members of nodes out of reach stay as last known:
    // they may be alive on a side that can go on, which alone decides.
    if (quorate)
        EndMemberships(state, [&](const StateMember &m) { return !up.count(m.holder.node); }, &fx,
                       false, true);
    return fx;
}

Effects Rebuild(State &state, const RebuildInput &in)
{
    Merged merged = Merge(in);
    Effects fx;
    const std::unordered_set<const StateGroup *> shrunk = Departures(state, merged, in.quorate, &fx);
    Arrivals(state, merged.state, shrunk, &fx);
    state = std::move(merged.state);
    return fx;
}

std::vector<MemberRecord> TransferRecords(const State &state, uint32_t me,
                                          const std::set<uint32_t> &up,
                                          const std::set<uint32_t> &skipTokens)
{
    // One walk of a state far larger than the cache, not one for each list;
    // room for all at once, as the list would grow to most of the state.
    std::vector<MemberRecord> own, others;
    own.reserve(state.tokens.size());
    AddRecords(state, [&](const StateMember &m) -> std::vector<MemberRecord> * {
        if (m.holder.node == me)
            return skipTokens.count(m.token) ? nullptr : &own;
        return up.count(m.holder.node) ? nullptr : &others;
    });
    own.insert(own.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
    return own;
}

std::vector<MemberRecord> MembersOf(const State &state, uint32_t node)
{
    std::vector<MemberRecord> out;
    AddRecords(state, [&](const StateMember &m) { return m.holder.node == node ? &out : nullptr; });
    return out;
}

std::string CheckState(const State &state)
{
    size_t members = 0;
    if (state.groupIds.size() != state.groups.size())
        return std::to_string(state.groupIds.size()) + " group ids for " +
               std::to_string(state.groups.size()) + " groups";
    for (uint32_t n : state.unreachable)
        if (!state.up.count(n))
            return "node " + std::to_string(n) + " is unreachable but not up";
    for (const auto &[name, group] : state.groups) {
        if (group.name != name)
            return "group " + name + " is filed under another name";
        if (group.primaries.empty() && group.secondaries.empty())
            return "group " + name + " has no members";
        auto id = state.groupIds.find(group.id);
        if (group.id == 0 || group.id >= state.nextGroupId || id == state.groupIds.end() ||
            id->second != name)
            return "group " + name + " has an id in use or out of range: " +
                   std::to_string(group.id);
        for (bool primary : {true, false}) {
            for (const auto &[number, member] : primary ? group.primaries : group.secondaries) {
                const std::string who = "group " + name + " member " + std::to_string(number);
                if (member.number != number || number >= kMaxMembers)
                    return who + " is filed under another number or out of range";
                if (state.quorate && !state.up.count(member.holder.node))
                    return who + " is held on a node that is down";
                auto t = state.tokens.find(member.token);
                if (member.token == 0 || t == state.tokens.end())
                    return who + " holds a token the map does not know";
                if (t->second.group != name || t->second.primary != primary ||
                    t->second.number != number)
                    return who + "'s token names another membership";
                members++;
            }
        }
    }
    if (members != state.tokens.size())
        return std::to_string(state.tokens.size()) + " tokens for " + std::to_string(members) +
               " members";
    return {};
}
