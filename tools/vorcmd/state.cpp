/*
 * Applies membership operations to an in-memory table of groups and reports the consequences as
 * Effects: outcomes for requesters, events for primary members and changes to memberships. Apply
 * takes one operation at a time, while Rebuild replaces the whole table from a batch of state
 * transfers and reports the difference. Each member is recorded twice, in its group's list and in
 * the token map, and both records must change together. The quorum flag decides whether joins are
 * accepted and whether reconfigurations are announced. CheckState verifies that the two records
 * and the group ids agree.
 */
#include "tools/vorcmd/state.h"

#include <string.h>

#include "osd/inc/vorccm.h"

namespace {

// Finds the group or creates it with an id. A caller that creates a group must put a member in it,
// since CheckState rejects empty groups.
StateGroup &GroupFor(State &state, const std::string &name, uint32_t wantedId = 0)
{
    auto [it, created] = state.groups.try_emplace(name);
    if (created) {
        it->second.name = name;
        // A wanted id of 0 means no preference and takes the next free id. The new entry is
        // already in the map, so the loop has to skip it by name.
        bool taken = wantedId == 0;
        for (const auto &[other, g] : state.groups)
            taken = taken || (g.id == wantedId && other != name);
        // With nextGroupId 5, a wanted id of 9 is granted and the counter moves to 10; a second
        // new group that also wants 9 gets 10, and the counter moves to 11. The counter thus stays
        // above every id given out here.
        it->second.id = taken ? state.nextGroupId : wantedId;
        state.nextGroupId = std::max(state.nextGroupId, it->second.id + 1);
    }
    return it->second;
}

// A group lives as long as it has a member of either kind, so secondaries alone keep it and its
// id.
void DropGroupIfEmpty(State &state, const std::string &name)
{
    auto it = state.groups.find(name);
    if (it != state.groups.end() && it->second.primaries.empty() && it->second.secondaries.empty())
        state.groups.erase(it);
}

// Every primary member of the group gets the event with its map.
void Tell(const StateGroup &group, uint32_t event, bool afterGrace, Effects *fx)
{
    // The map is taken once, after the caller has updated the group, so all members see the same
    // one.
    CMGROUPMAP map = MapOf(group);
    for (const auto &[number, m] : group.primaries)
        fx->events.push_back({m.holder.node, m.token, group.id, number, map, event, afterGrace});
}

// Every primary member of the group gets its new map; suspended members
// (no quorum) get theirs when they resume.
void Reconfigure(const State &state, const StateGroup &group, Effects *fx, bool afterGrace = false)
{
    if (state.quorate)
        Tell(group, CMGROUPEVENT_RECONFIG, afterGrace, fx);
}

// Echoes the request's fields so that the requester can match the answer. Join and Exit also build
// their successful outcomes from it, with status 0 and an empty reason.
Outcome Refusal(const Operation &op, int32_t status, const char *why)
{
    Outcome o;
    o.node = op.node;
    o.request = op.request;
    o.status = status;
    o.why = why;
    o.group = op.group;
    o.number = op.number;
    o.primary = op.primary;
    return o;
}

// Records the member in its group and under its token. Acceptable must have passed first: emplace
// would leave an existing number alone while the token map was still overwritten. Private and
// public data are kept for primaries only.
bool Insert(State &state, const Operation &op, StateGroup &group)
{
    auto &members = op.primary ? group.primaries : group.secondaries;
    StateMember m;
    m.number = op.number;
    m.token = op.token;
    m.holder = op.holder;
    if (op.primary) {
        m.privateData = op.privateData;
        m.publicData = op.publicData;
    }
    members.emplace(op.number, std::move(m));
    state.tokens[op.token] = {group.name, op.primary, op.number};
    return true;
}

// Tests a new membership without changing the state; status and why are written only on refusal.
bool Acceptable(const State &state, const Operation &op, int32_t *status, const char **why)
{
    // The name must be shorter than the groupName array, which leaves room for a terminating zero.
    // A node can only register holders of its own, and token 0 is reserved as no token.
    if (op.group.empty() || op.group.size() >= sizeof(GROUPJOIN{}.groupName) ||
        op.number >= kMaxMembers || op.token == 0 || op.holder.node != op.node) {
        *status = kStatusInvalid;
        *why = "operation out of range";
        return false;
    }
    // Numbers are unique per kind: primary 3 and secondary 3 of one group can coexist.
    auto g = state.groups.find(op.group);
    if (g != state.groups.end() &&
        (op.primary ? g->second.primaries : g->second.secondaries).count(op.number)) {
        *status = CMREPLY_MEMBERINUSE;
        *why = "member number in use";
        return false;
    }
    if (state.tokens.count(op.token)) {
        *status = kStatusResource;
        *why = "no membership token";
        return false;
    }
    return true;
}

void Join(State &state, const Operation &op, Effects *fx)
{
    int32_t status = 0;
    const char *why = "";
    if (!state.quorate) {
        fx->outcomes.push_back(Refusal(op, kStatusNoQuorum, "this node's partition has no quorum"));
        return;
    }
    // Checked before GroupFor, so that a refused join does not leave an empty group behind.
    if (!Acceptable(state, op, &status, &why)) {
        fx->outcomes.push_back(Refusal(op, status, why));
        return;
    }
    StateGroup &group = GroupFor(state, op.group);
    Insert(state, op, group);
    fx->changes.push_back({op.holder, op.token, op.group, op.number, op.primary, true, false});
    Outcome o = Refusal(op, 0, "");
    o.token = op.token;
    fx->outcomes.push_back(o);
    // Runs after Insert, so the map sent out already includes the new member, which is told as
    // well. Secondaries are not in the map, so their joining changes nothing for the others.
    if (op.primary)
        Reconfigure(state, group, fx);
}

// Ends one membership at its holder's request. Token, number and holder must all match, and the
// group and kind are then taken from the token's record, not from the request. Quorum is not
// required; without it Reconfigure merely stays silent.
void Exit(State &state, const Operation &op, Effects *fx)
{
    auto t = state.tokens.find(op.token);
    const StateMember *m = t == state.tokens.end() ? nullptr : MemberByToken(state, op.token);
    if (m == nullptr || t->second.number != op.number || !(m->holder == op.holder)) {
        fx->outcomes.push_back(Refusal(op, CMREPLY_MEMBERNOTFOUND, "no such membership of the sender"));
        return;
    }
    // A copy, because erasing the token destroys the record that the rest of the function still
    // needs.
    const Membership ms = t->second;
    state.tokens.erase(t);
    StateGroup &group = state.groups.at(ms.group);
    (ms.primary ? group.primaries : group.secondaries).erase(ms.number);
    fx->changes.push_back({op.holder, op.token, ms.group, ms.number, ms.primary, false, false});
    Outcome o = Refusal(op, 0, "");
    o.group = ms.group;
    o.primary = ms.primary;
    fx->outcomes.push_back(o);
    if (ms.primary)
        Reconfigure(state, group, fx);
    // Must come last, as it may destroy the group that the reference above points to.
    DropGroupIfEmpty(state, ms.group);
}

// Ends every membership whose holder matches; each changed group is told
// once. An aborted primary member is told ABORT before its pipe closes.
template <typename Match>
void EndMemberships(State &state, Match match, Effects *fx, bool aborted = false,
                    bool afterGrace = false)
{
    for (auto g = state.groups.begin(); g != state.groups.end();) {
        StateGroup &group = g->second;
        bool reconfigure = false;
        for (bool primary : {true, false}) {
            auto &members = primary ? group.primaries : group.secondaries;
            for (auto it = members.begin(); it != members.end();) {
                if (!match(it->second.holder)) {
                    ++it;
                    continue;
                }
                // Built before the erase, so the map still shows the member being aborted, but no
                // longer those aborted earlier in this pass.
                if (aborted && primary)
                    fx->events.push_back({it->second.holder.node, it->second.token, group.id,
                                          it->first, MapOf(group), CMGROUPEVENT_ABORT, false});
                fx->changes.push_back({it->second.holder, it->second.token, group.name,
                                       it->first, primary, false, true, aborted});
                state.tokens.erase(it->second.token);
                it = members.erase(it);
                reconfigure = reconfigure || primary;
            }
        }
        // Waits until both lists are done, so the survivors get one event with the final map
        // however many primaries ended.
        if (reconfigure)
            Reconfigure(state, group, fx, afterGrace);
        if (group.primaries.empty() && group.secondaries.empty())
            g = state.groups.erase(g);
        else
            ++g;
    }
}

// A member its node reports in a state transfer; one that would clash with
// what is known already is dropped, on every node alike.
void SyncMember(State &state, const Operation &op)
{
    int32_t status = 0;
    const char *why = "";
    // Unlike a join, this needs no quorum and produces no outcome. Of two clashing reports the
    // first one applied wins, so the result depends on their order.
    if (!state.up.count(op.node) || !Acceptable(state, op, &status, &why))
        return;
    // Asks for the id the group has on the reporting node; an existing group keeps the id it has.
    Insert(state, op, GroupFor(state, op.group, op.groupId));
}

// Losing quorum suspends every primary member at once; regaining it ends
// the members of the nodes that stayed away (this partition may now decide
// they are gone) and resumes the others with their map.
void Quorum(State &state, bool quorate, Effects *fx)
{
    if (quorate == state.quorate)
        return;
    if (!quorate) {
        state.quorate = false;
        for (const auto &[name, group] : state.groups)
            Tell(group, CMGROUPEVENT_SUSPEND, false, fx);
        return;
    }
    // Collected before EndMemberships erases the members that show which groups lose a primary.
    std::set<std::string> shrunk;
    for (const auto &[name, group] : state.groups)
        for (const auto &[number, m] : group.primaries)
            if (!state.up.count(m.holder.node))
                shrunk.insert(name);
    // The quorum flag is still false here, which keeps Reconfigure silent; the loop below then
    // sends RESUME ahead of the new map. Setting the flag earlier would send RECONFIG to members
    // that are still suspended.
    EndMemberships(state, [&](const Holder &h) { return !state.up.count(h.node); }, fx);
    state.quorate = true;
    for (const auto &[name, group] : state.groups) {
        const CMGROUPMAP map = MapOf(group);
        for (const auto &[number, m] : group.primaries) {
            // If primaries 1, 2 and 3 were suspended and the node of 3 stayed away, members 1 and
            // 2 each get RESUME and then RECONFIG, both with first map byte 0x06, the latter
            // marked as after grace.
            fx->events.push_back(
                {m.holder.node, m.token, group.id, number, map, CMGROUPEVENT_RESUME, false});
            fx->events.push_back({m.holder.node, m.token, group.id, number, map,
                                  CMGROUPEVENT_RECONFIG, shrunk.count(name) != 0});
        }
    }
}

// Comparing bytes works because MapOf starts from a zeroed map.
bool SameMap(const CMGROUPMAP &a, const CMGROUPMAP &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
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

// Changes the state by one operation and returns what follows from it. Operations that do not
// apply, such as a repeated quorum value, return empty effects.
Effects Apply(State &state, const Operation &op)
{
    Effects fx;
    // Whatever a node that is not up sends is late: its members are gone already.
    if (op.kind != OpKind::kNodeUp && op.kind != OpKind::kNodeDown && op.kind != OpKind::kQuorum &&
        !state.up.count(op.node))
        return fx;
    switch (op.kind) {
    case OpKind::kJoin:
        Join(state, op, &fx);
        break;
    case OpKind::kExit:
        Exit(state, op, &fx);
        break;
    case OpKind::kProcessEnd:
        // A node can only report the end of its own processes.
        if (op.holder.node == op.node)
            EndMemberships(state, [&](const Holder &h) { return h == op.holder; }, &fx);
        break;
    case OpKind::kNodeUp:
        state.up.insert(op.node);
        break;
    case OpKind::kNodeDown:
        // Without quorum its members stay as last known: the node may be
        // alive on a side that can go on, which alone decides.
        state.up.erase(op.node);
        // The node has already left the up set, so a later return of quorum ends any members kept
        // here.
        if (state.quorate)
            EndMemberships(state, [&](const Holder &h) { return h.node == op.node; }, &fx, false,
                           true);
        break;
    case OpKind::kSyncMember:
        SyncMember(state, op);
        break;
    case OpKind::kSyncDone:
        // The operation carries the sender's id counter; taking the larger one keeps new ids clear
        // of those the sender has used.
        state.nextGroupId = std::max(state.nextGroupId, op.groupId);
        break;
    case OpKind::kQuorum:
        // For this kind, the primary field carries the new quorum value.
        Quorum(state, op.primary, &fx);
        break;
    case OpKind::kAbort:
        // Late once quorum is back: then the members are not suspended.
        if (!state.quorate)
            EndMemberships(state, [&](const Holder &h) { return h.node == op.node; }, &fx, true);
        break;
    }
    return fx;
}

// Builds a new state from the transferred members, then compares it with the old one to derive
// events and changes. The old state must stay untouched until the end, since its members, maps and
// quorum flag are all read in the comparison.
Effects Rebuild(State &state, const std::vector<Operation> &syncs, bool quorate)
{
    std::set<uint32_t> counting, senders;
    for (const Operation &op : syncs) {
        if (op.kind != OpKind::kSyncDone)
            continue;
        senders.insert(op.node);
        if (op.primary)
            counting.insert(op.node);
    }
    // Senders whose closing operation has primary set outrank the rest; if there are none, all
    // senders count. A node without a closing operation is in neither set, so its members are
    // ignored.
    if (counting.empty())
        counting = senders;
    State fresh;
    fresh.up = state.up;
    fresh.quorate = quorate;
    // The counter is raised before any member is added, so a group that cannot have its wanted id
    // gets one above all counting senders' counters.
    for (const Operation &op : syncs)
        if (op.kind == OpKind::kSyncDone && counting.count(op.node))
            fresh.nextGroupId = std::max(fresh.nextGroupId, op.groupId);
    for (const Operation &op : syncs)
        if (op.kind == OpKind::kSyncMember && counting.count(op.node))
            SyncMember(fresh, op);

    Effects fx;
    // A membership survives if its token is still known with the same holder and kind. The
    // iterator is read only after the null test has shown that the token exists.
    auto kept = [&](const StateMember &m, bool primary) {
        const StateMember *now = MemberByToken(fresh, m.token);
        auto t = fresh.tokens.find(m.token);
        return now != nullptr && now->holder == m.holder && t->second.primary == primary;
    };
    std::set<std::string> shrunk;
    for (const auto &[name, group] : state.groups) {
        for (bool primary : {true, false}) {
            for (const auto &[number, m] : primary ? group.primaries : group.secondaries) {
                if (kept(m, primary))
                    continue;
                if (primary) {
                    shrunk.insert(name);
                    // Carries the old group id and old map, the last ones this member knew. It is
                    // sent with or without quorum.
                    fx.events.push_back({m.holder.node, m.token, group.id, number, MapOf(group),
                                         CMGROUPEVENT_ABORT, false});
                }
                fx.changes.push_back({m.holder, m.token, name, number, primary, false, true, true});
            }
        }
    }
    for (const auto &[name, group] : fresh.groups) {
        auto old = state.groups.find(name);
        for (bool primary : {true, false})
            for (const auto &[number, m] : primary ? group.primaries : group.secondaries)
                if (old == state.groups.end() || !MemberByToken(state, m.token))
                    fx.changes.push_back({m.holder, m.token, name, number, primary, true, false});
        // Changes are recorded either way, but without quorum the remaining members get no new
        // map.
        if (!quorate)
            continue;
        const CMGROUPMAP map = MapOf(group);
        const bool changed = old == state.groups.end() || !SameMap(map, MapOf(old->second));
        for (const auto &[number, m] : group.primaries) {
            const bool wasHere = MemberByToken(state, m.token) != nullptr;
            if (wasHere && !state.quorate)
                fx.events.push_back(
                    {m.holder.node, m.token, group.id, number, map, CMGROUPEVENT_RESUME, false});
            // Members that were suspended get the map even if it is unchanged; others only if it
            // differs. If primaries 1, 2 and 3 shrink to 1 and 2 under lasting quorum, 3 gets
            // ABORT with 0x0E, and 1 and 2 get only RECONFIG with 0x06.
            if (changed || (wasHere && !state.quorate))
                fx.events.push_back({m.holder.node, m.token, group.id, number, map,
                                     CMGROUPEVENT_RECONFIG, shrunk.count(name) != 0});
        }
    }
    state = std::move(fresh);
    return fx;
}

// Returns an empty string if the state is consistent, otherwise a description of the first
// violation found.
std::string CheckState(const State &state)
{
    std::set<uint32_t> ids;
    size_t members = 0;
    for (const auto &[name, group] : state.groups) {
        if (group.name != name)
            return "group " + name + " is filed under another name";
        if (group.primaries.empty() && group.secondaries.empty())
            return "group " + name + " has no members";
        // Ids are unique, not 0 and below the counter, so the next id handed out cannot collide.
        if (!ids.insert(group.id).second || group.id == 0 || group.id >= state.nextGroupId)
            return "group " + name + " has an id in use or out of range: " +
                   std::to_string(group.id);
        for (bool primary : {true, false}) {
            for (const auto &[number, member] : primary ? group.primaries : group.secondaries) {
                const std::string who = "group " + name + " member " + std::to_string(number);
                if (member.number != number || number >= kMaxMembers)
                    return who + " is filed under another number or out of range";
                // Checked only with quorum, because without it members of a node that went down
                // are kept on purpose.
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
    // Every member has been matched to its own token by now, so a differing count means tokens
    // left over without a member.
    if (members != state.tokens.size())
        return std::to_string(state.tokens.size()) + " tokens for " + std::to_string(members) +
               " members";
    return {};
}
