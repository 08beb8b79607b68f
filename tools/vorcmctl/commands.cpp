/*
 * Carries out the commands that query the cluster, hold a group membership or read a member's data
 * through the skgxn calls. Where a command cannot go on without an answer, it returns the status
 * that Fail makes of the error record, which is mostly the session's s.ose. Otherwise it prints
 * its result, as JSON when g.json is set, and returns 0. Join can also stay in a loop that prints
 * a line per event. There it shares the watching, interrupted and timedOut flags with the signal
 * and timer handlers.
 */
#include "tools/vorcmctl/commands.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "osd/cmsrvr/cmmsg.h"
#include "tools/common/events.h"
#include "tools/vorcmctl/deadline.h"
#include "tools/vorcmctl/failure.h"
#include "tools/vorcmctl/output.h"

namespace {

// Members of a 64-bit map.
constexpr ub4 kMembers = 8 * sizeof(CMGROUPMAP{}.MemberBits);

// A join's watch waits this long for an event at a time, in the library's
// hundredths of a second.
constexpr sb4 kEventWait = 100;
// 100 hundredths of a second times 10 gives 1000 milliseconds. Join adds this to the request
// timeout, so that a group in which nothing happens does not look like a daemon that does not
// answer.
constexpr int kEventWaitMs = kEventWait * 10;
// How long the leave of an interrupted watch may take: the membership ends
// with the process anyway, and the operator asked to stop.
constexpr int kLeaveBoundMs = 2000;

// The members in a map, in ascending order.
std::vector<unsigned> Members(const bitvec *bits)
{
    std::vector<unsigned> out;
    // Member n is bit n % 8 of element n / 8, lowest bit first: member 10 is bit 2 of bits[1], the
    // value 4 there. With 64 members the last element read is bits[7], so a caller's map needs 8
    // elements.
    for (unsigned n = 0; n < kMembers; n++)
        if (bits[n / 8] & (1u << (n % 8)))
            out.push_back(n);
    return out;
}

// Members 0, 3 and 5 give "0 3 5". An empty map gives "-", so that the column is never blank.
std::string MembersText(const bitvec *bits)
{
    std::string out;
    for (unsigned n : Members(bits))
        out += (out.empty() ? "" : " ") + std::to_string(n);
    return out.empty() ? "-" : out;
}

json::Array MembersJson(const bitvec *bits)
{
    json::Array out;
    for (unsigned n : Members(bits))
        out.push_back(n);
    return out;
}

const char *EventName(skgxnge e)
{
    // The lookup can come back null, and the fallback keeps a null pointer out of the %s in
    // PrintEvent.
    const char *name = GroupEventName(static_cast<uint32_t>(e));
    return name != nullptr ? name : "unknown";
}

void PrintEvent(const char *group, ub4 member, skgxnge event, const bitvec *bits)
{
    Stamp now = Now();
    if (g.json) {
        OutJson(json::Object{{"time", now.json},
                             {"group", group},
                             {"member", member},
                             {"event", EventName(event)},
                             {"members", MembersJson(bits)}});
        return;
    }
    // Only the fixed columns go through this buffer. The member list is appended as a string
    // afterwards, so a full map cannot be cut off by the 512 bytes.
    char line[512];
    snprintf(line, sizeof line, "%-12s  %-16s  %-6u  %-15s  ", now.text.c_str(), group, member,
             EventName(event));
    Out(line + MembersText(bits) + "\n");
}

// A member the daemon does not know: no group of that name, or a group
// without that member. The group's map tells which.
std::string NoSuchMember(Session &s, const Args &a)
{
    bitvec bits[8] = {};
    skgxnmap map{bits};
    // A record of its own for this second query: the caller is about to report the failure in
    // s.ose, which must not be overwritten here. If this query fails too, the answer falls back to
    // the plain text without the member list.
    slos e{};
    if (skgxnqgrp(&e, s.ctx(), Text(a.group()), &map, nullptr, 0) != 1)
        return "group " + std::string(a.group()) + " has no member " + std::to_string(a.member);
    if (Members(bits).empty())
        return "no group named " + std::string(a.group()) + ": no member has joined it";
    return "group " + std::string(a.group()) + " has no member " + std::to_string(a.member) +
           " (its members: " + MembersText(bits) + ")";
}

}  // namespace

int Info(Session &s, const Args &a)
{
    ub4 node = 0;
    if (skgxnqcnum(&s.ose, s.ctx(), &node, nullptr, 0) != 1)
        return Fail(s.ose, "info", a);
    sword maxNodes = skgxnqat(&s.ose, s.ctx(), skgxnatrMCS, nullptr, 0);
    sword maxMembers = skgxnqat(&s.ose, s.ctx(), skgxnatrMGS, nullptr, 0);
    sword maxName = skgxnqat(&s.ose, s.ctx(), skgxnatrMNL, nullptr, 0);
    skgxnvers mine{2, 0}, theirs{0, 0};
    // The buffer starts zeroed and the call is told of one byte less than it has, so the text
    // stays terminated even when the vendor's name fills it.
    text vendor[128] = {};
    skgxnever(&s.ose, &mine, &theirs, vendor, sizeof vendor - 1, nullptr, 0);
    std::string nodeName = s.NodeName(node);
    std::string cluster = s.ClusterName();
    std::string version = std::to_string(theirs.major_skgxnvers) + "." +
                          std::to_string(theirs.minor_skgxnvers);
    std::string vendorText = reinterpret_cast<char *>(vendor);
    if (g.json) {
        OutJson(json::Object{{"cluster", cluster},
                             {"node", node},
                             {"node_name", nodeName},
                             {"max_nodes", maxNodes},
                             {"max_members", maxMembers},
                             {"max_node_name", maxName},
                             {"version", version},
                             {"vendor", vendorText}});
        return 0;
    }
    PrintTable({"FIELD", "VALUE"}, {{"cluster", cluster},
                                    {"node", std::to_string(node) + " (" + nodeName + ")"},
                                    {"max nodes", std::to_string(maxNodes)},
                                    {"max members", std::to_string(maxMembers)},
                                    {"max node name", std::to_string(maxName)},
                                    {"version", version},
                                    {"vendor", vendorText}});
    return 0;
}

int Nodes(Session &s, const Args &a)
{
    sword maxNodes = skgxnqat(&s.ose, s.ctx(), skgxnatrMCS, nullptr, 0);
    // A negative answer, converted to size_t, would ask for an enormous vector, so it counts as 0
    // nodes.
    std::vector<ub4> nodes(static_cast<size_t>(maxNodes < 0 ? 0 : maxNodes));
    size_t active = 0;
    if (skgxnqvnds(&s.ose, s.ctx(), nodes.data(), nodes.size(), &active, nullptr, 0) != 1)
        return Fail(s.ose, "nodes", a);
    std::vector<std::vector<std::string>> rows;
    json::Array list;
    for (size_t i = 0; i < active; i++) {
        std::string name = s.NodeName(nodes[i]);
        rows.push_back({std::to_string(nodes[i]), name});
        list.push_back(json::Object{{"node", nodes[i]}, {"name", name}});
    }
    if (g.json)
        OutJson(json::Object{{"active", active}, {"nodes", std::move(list)}});
    else
        PrintTable({"NODE", "NAME"}, rows);
    return 0;
}

int NodeNumber(Session &s, const Args &a)
{
    // Read without a check for emptiness, unlike Args::group(): the command table must require
    // this operand.
    const char *name = a.operands[0];
    ub4 node = 0;
    if (skgxnqanum(&s.ose, s.ctx(), Text(name), &node, nullptr, 0) != 1) {
        if (s.ose.category_slos == CMERRCAT_NOTFOUND)
            return Fail(s.ose, "node-number", a,
                        std::string("no node is named ") + name + " ('vorcmctl nodes' lists them)");
        return Fail(s.ose, "node-number", a);
    }
    // Asks for the name by number instead of echoing the operand, so the output shows the name the
    // cluster itself holds for that node.
    std::string actual = s.NodeName(node);
    if (g.json)
        OutJson(json::Object{{"node", node}, {"name", actual}});
    else
        PrintTable({"NODE", "NAME"}, {{std::to_string(node), actual}});
    return 0;
}

int Group(Session &s, const Args &a)
{
    const char *group = a.group();
    bitvec bits[8] = {};
    skgxnmap map{bits};
    if (skgxnqgrp(&s.ose, s.ctx(), Text(group), &map, nullptr, 0) != 1)
        return Fail(s.ose, "group", a);
    std::vector<std::vector<std::string>> rows;
    json::Array members;
    for (unsigned n : Members(bits)) {
        size_t size = 0;
        // A member can leave between the map query and this one. Its failure goes into a separate
        // record and costs only that row its size, shown as "-" or a JSON null, while the command
        // goes on.
        slos e{};
        // A null buffer of length 0 asks for the size alone.
        bool known = skgxnpbdata(&e, s.ctx(), Text(group), n, nullptr, 0, &size, nullptr, 0) == 1;
        rows.push_back({std::to_string(n), known ? std::to_string(size) : "-"});
        members.push_back(json::Object{{"member", n},
                                       {"public_data_size", known ? json::Value(size) : json::Value()}});
    }
    if (g.json)
        OutJson(json::Object{{"group", group}, {"members", std::move(members)}});
    else
        PrintTable({"MEMBER", "PUBLIC DATA (BYTES)"}, rows);
    return 0;
}


int Join(Session &s, const Args &a)
{
    const char *group = a.group();
    auto hdl = s.NewHandle<skgxnghdl>(skgxntpGHL);
    // Goes in as the member number asked for and is read back as the one granted. Everything
    // printed later uses granted, not a.member.
    ub4 granted = a.member;
    s.ose = slos{};  // a join that fails without a word leaves it empty
    if (skgxnreg(&s.ose, s.ctx(), Text(group), &granted, const_cast<char *>(a.priv.data()),
                 a.priv.size(), const_cast<char *>(a.pub.data()), a.pub.size(), hdl, nullptr,
                 0) != 1)
        return Fail(s.ose, "join", a);
    bitvec bits[8] = {};
    skgxnmap map{bits};
    // From here on the membership is held, so a failure sets status and runs on to the leave below
    // instead of returning.
    int status = 0;
    if (skgxnqgrp(&s.ose, s.ctx(), Text(group), &map, nullptr, 0) != 1) {
        status = Fail(s.ose, "join", a);
    } else {
        // From the first line on, the caller may take the member as held: a
        // signal from then on ends the watch and the member leaves.
        watching = a.watch;
        if (!g.json) {
            char header[128];
            snprintf(header, sizeof header, "%-12s  %-16s  %-6s  %-15s  %s\n", "TIME", "GROUP",
                     "MEMBER", "EVENT", "MEMBERS");
            Out(header);
        }
        // The state right after the join is shown as a first reconfiguration event. It counts
        // towards --count, which is why seen starts at 1: with --count 3, this line and two more
        // events are printed.
        PrintEvent(group, granted, skgxngeRCFG, bits);
    }
    // Waiting for an event is no wait on an answer; each look at the group
    // (one request, then at most kEventWaitMs for an event) is. A signal
    // ends the watch, and the member leaves.
    for (ub4 seen = 1; status == 0 && a.watch && !interrupted && g.outputErrno == 0 &&
                       (a.count == 0 || seen < a.count);) {
        // Sets the deadline anew for each round, so it limits one silence of the daemon and not
        // the whole watch. A timeout of 5000 ms gives 6000 ms a round; a timeout of 0 stays 0, no
        // bound.
        BoundTheWait(g.timeoutMs ? g.timeoutMs + kEventWaitMs : 0, "", g.timeoutText);
        skgxnge e = skgxnpstat(&s.ose, hdl, &map, kEventWait, nullptr, 0);
        // Tested before the event, because a signal also makes the call in progress fail, and that
        // must not be reported as a failed watch.
        if (interrupted)
            break;
        if (e == skgxngeERR) {
            status = Fail(s.ose, "watch", a);
            break;
        }
        if (e == skgxngeABT) {
            // The membership is gone: nothing may leave it, or watch it.
            PrintEvent(group, granted, e, bits);
            s.Forget(hdl);
            if (!g.json)
                fprintf(stderr,
                        "vorcmctl: member %u of group %s was aborted by the cluster manager (this "
                        "node lost quorum, or the cluster went on without it): the membership is "
                        "gone\n",
                        granted, group);
            watching = 0;
            return kExitAborted;
        }
        // An empty wait prints nothing and does not count towards --count.
        if (e != skgxngeNUL) {
            PrintEvent(group, granted, e, bits);
            seen++;
        }
    }
    // The timer has already fired and is armed to end the process shortly. Another BoundTheWait
    // would set it anew and put that end off.
    if (timedOut)
        return status;  // no answer to wait for: the membership ends with the process
    // The leave after a signal is bounded, as the operator asked to stop; a
    // second signal ends it at once.
    if (interrupted && watching)
        BoundTheWait(kLeaveBoundMs, "the leave ", std::to_string(kLeaveBoundMs / 1000));
    else if (a.watch)
        BoundTheWait(g.timeoutMs, "", g.timeoutText);
    // After a signal in a watch the flag stays set, so CutShort and Ending do not treat the leave
    // as cut short. In the other cases it becomes 0, and a first signal during the leave then ends
    // the command the usual way.
    watching = interrupted && watching;
    slos e{};
    int left = skgxndrg(&e, hdl, nullptr, 0) == 1 ? 0 : Fail(e, "leave", a);
    watching = 0;
    // A failed leave outranks an earlier failure in the exit status.
    return left != 0 ? left : status;
}

int Register(Session &s, const Args &a)
{
    const char *group = a.group();
    auto hdl = s.NewHandle<skgxnshdl>(skgxntpSHL);
    if (skgxnsrg(&s.ose, s.ctx(), Text(group), a.member, hdl, nullptr, 0) != 1)
        return Fail(s.ose, "register", a);
    if (g.json)
        OutJson(json::Object{{"group", group}, {"member", a.member}, {"registered", true}});
    else
        PrintTable({"GROUP", "MEMBER", "KIND"}, {{group, std::to_string(a.member), "secondary"}});
    // The registration lasts only as long as it takes to print it. The result is printed before
    // this call, so it stands even when the deregistration fails.
    if (skgxnsdr(&s.ose, hdl, nullptr, 0) != 1)
        return Fail(s.ose, "deregister", a);
    return 0;
}


int PublicData(Session &s, const Args &a)
{
    const char *group = a.group();
    auto failed = [&] {
        // NoSuchMember makes another request to find the better wording, so it is not called once
        // a signal or the deadline has cut the command short.
        if (s.ose.category_slos == CMERRCAT_NOTFOUND && !CutShort())
            return Fail(s.ose, "public-data", a, NoSuchMember(s, a));
        return Fail(s.ose, "public-data", a);
    };
    size_t size = 0;
    // The first call learns the size and the second fetches the data into a buffer made to fit.
    if (skgxnpbdata(&s.ose, s.ctx(), Text(group), a.member, nullptr, 0, &size, nullptr, 0) != 1)
        return failed();
    // The extra byte keeps the pointer non-null when the size is 0; a null buffer is how the call
    // above asks for the size alone.
    std::vector<char> data(size + 1);
    size_t got = 0;
    if (skgxnpbdata(&s.ose, s.ctx(), Text(group), a.member, data.data(), size, &got, nullptr,
                    0) != 1)
        return failed();
    // Built from the length and not from a terminator, so zero bytes in the data survive. The text
    // form prints it with no newline added.
    std::string bytes(data.data(), got);
    if (g.json)
        OutJson(json::Object{{"group", group},
                             {"member", a.member},
                             {"public_data_size", got},
                             {"public_data", bytes}});
    else
        Out(bytes);
    return 0;
}

