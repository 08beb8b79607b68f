/*
 * Turns the daemon's JSON status into a printed report, a line per change, or an exit status.
 * Status chooses the path: the live screen, the watch loop, or a single request whose answer is
 * printed as it came or as StatusReport's text. The paths share AskStatus for the request, and the
 * text builders return strings rather than print, so that the live screen can rework the report
 * before it is shown. The watch and the single request both take their exit status from StatusExit
 * once an answer has come. The loop also relies on the process-wide interrupted and watching flags
 * and on the output error kept in g.
 */
#include "tools/vorcmctl/status.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osd/cm/cmdll.h"
#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/unixinc.h"
#include "tools/common/clock.h"
#include "tools/vorcmctl/deadline.h"
#include "tools/vorcmctl/fields.h"
#include "tools/vorcmctl/failure.h"
#include "tools/vorcmctl/output.h"
#include "tools/vorcmctl/top.h"
#include "tools/vorcmd/admin.h"

namespace {

// status --watch without --timeout: a daemon silent this long is a change.
constexpr int kWatchAskMs = 5000;
constexpr useconds_t kWatchPeriodUs = 200000;


// Builds one line without a newline, since the report and the watch each put their own text around
// it. The ring and the quorum device are added only when the answer has them.
std::string QuorumText(const json::Value &quorum)
{
    std::string out = std::string(True(Field(quorum, "quorate")) ? "quorate" : "no quorum") +
                      ", votes " + TextOf(Field(quorum, "votes")) + " of " +
                      TextOf(Field(quorum, "expected"));
    if (const std::string *ring = Field(quorum, "ring").String())
        out += ", ring " + *ring;
    const json::Value &device = Field(quorum, "device");
    if (device.Members()) {
        const std::string votes = TextOf(Field(device, "votes"));
        // Voting is tested before alive, so alive matters only for a device whose vote is not cast
        // here. With votes 1, voting false and alive true the text ends in "(1 vote, not cast
        // here)".
        out += ", quorum device " + TextOf(Field(device, "name")) + " (" + votes +
               (votes == "1" ? " vote, " : " votes, ") +
               (True(Field(device, "voting"))  ? "cast here)"
                : True(Field(device, "alive")) ? "not cast here)"
                                               : "its daemon here not running)");
    }
    return out;
}

// Why a node is not up, in words.
std::string ReasonWords(const json::Value &reason)
{
    const std::string r = TextOf(reason);
    // A reason not listed here is shown as the daemon sent it, so a new one is still visible.
    return r == "node_gone"        ? "corosync lost the node"
           : r == "daemon_stopped" ? "its daemon is not running"
           : r == "daemon_silent"  ? "its daemon is silent (left out of a state transfer)"
           : r == "fenced"         ? "fenced"
                                   : r;
}

// The status names this node by number only, so its nodeid is looked up in the node list. The
// result is empty when no entry has one, which leaves the caller's parentheses well formed.
std::string NodeIdOf(const json::Value &status, const json::Value &node)
{
    for (const json::Value &n : Items(Field(status, "nodes")))
        if (Field(n, "node") == node && !Field(n, "nodeid").IsNull())
            return ", nodeid " + TextOf(Field(n, "nodeid"));
    return "";
}

// The kills and the watchdog: what the node relies on when it cannot be told.
std::string FencingLines(const json::Value &fencing)
{
    if (!fencing.Members())
        return "";
    const std::string kills = TextOf(Field(fencing, "kills"));
    std::string out = "fencing: safety margin " + TextOf(Field(fencing, "safety_margin_ms")) + " ms; " + kills +
                      (kills == "1" ? " member killed" : " members killed");
    const std::string waiting = TextOf(Field(fencing, "waiting_to_end"));
    if (waiting != "0")
        out += "; " + waiting + " told ABORT, not ended yet";
    const json::Value &takeover = Field(fencing, "takeover_ms");
    if (!takeover.IsNull())
        out += "; the others take this node's numbers " + TextOf(takeover) + " ms after its loss";
    out += "\n";
    const json::Value &w = Field(fencing, "watchdog");
    // Without a watchdog object the line gives the daemon's reason for having none and ends there;
    // the device, timeout and feeding fields below belong to that object.
    if (!w.Members())
        return out + "watchdog: none: " + TextOf(Field(fencing, "unprotected")) + "\n";
    const json::Value &identity = Field(w, "identity");
    const json::Value &age = Field(w, "last_feed_age_ms");
    out += "watchdog: " + TextOf(Field(w, "device")) + (identity.IsNull() ? "" : " (" + TextOf(identity) + ")") +
           ", timeout " + TextOf(Field(w, "timeout_s")) + " s, " +
           (True(Field(w, "armed")) ? "armed" : "not armed") + "; " +
           (age.IsNull() ? "never fed" : "last fed " + TextOf(age) + " ms ago");
    const json::Value &why = Field(w, "not_fed_because");
    if (!why.IsNull())
        out += "; not fed: " + TextOf(why);
    return out + "\n";
}

// The quorum's details and the engine's health, in the spirit of
// corosync-quorumtool -s: the votes a partition needs, votequorum's flags,
// whether corosync answers and how old its word is, a transfer running.
std::string DetailLines(const json::Value &st)
{
    const json::Value &quorum = Field(st, "quorum");
    std::string out;
    if (!Field(quorum, "quorum").IsNull()) {
        const std::string needed = TextOf(Field(quorum, "quorum"));
        out += "quorum: " + needed + (needed == "1" ? " vote" : " votes") + " needed";
        std::string flags;
        for (const json::Value &f : Items(Field(quorum, "flags")))
            flags += " " + TextOf(f);
        // Each flag brings its own leading blank, so flags A and B read "; flags A B".
        if (!flags.empty())
            out += "; flags" + flags;
        out += "\n";
    }
    const json::Value &engine = Field(st, "engine");
    if (engine.Members()) {
        const json::Value &age = Field(engine, "votes_age_ms");
        // Screen in top.cpp finds this line by "engine: " at the start of a line and cuts from the
        // first ", " to the first ";", so that the age does not force a redraw. "engine:
        // answering, last answer 40 ms ago; no state transfer" becomes "engine: answering; no
        // state transfer". Keep this punctuation in step with that search.
        out += std::string("engine: ") + (True(Field(engine, "answering")) ? "answering" : "not answering") +
               (age.IsNull() ? ", no answer yet" : ", last answer " + TextOf(age) + " ms ago") + "; " +
               (True(Field(engine, "state_transfer")) ? "a state transfer runs" : "no state transfer") +
               "; epoch " + TextOf(Field(engine, "epoch")) + "\n";
    }
    return out + FencingLines(Field(st, "fencing"));
}

std::string GroupsText(const json::Value &status)
{
    std::vector<std::vector<std::string>> rows;
    // One row per member, a group's primaries before its secondaries. A group without members gets
    // no row.
    for (const json::Value &group : Items(Field(status, "groups")))
        for (const char *kind : {"primaries", "secondaries"})
            for (const json::Value &m : Items(Field(group, kind)))
                rows.push_back({TextOf(Field(group, "group")), TextOf(Field(group, "id")),
                                TextOf(Field(m, "member")), kind[0] == 'p' ? "primary" : "secondary",
                                TextOf(Field(m, "node")), TextOf(Field(m, "pid")),
                                TextOf(Field(m, "private_data_size")),
                                TextOf(Field(m, "public_data_size"))});
    // Any text other than "hold" is taken as the description of what is broken and is printed.
    const std::string invariants = TextOf(Field(status, "invariants"));
    return "\n" +
           TableText({"GROUP", "ID", "MEMBER", "KIND", "NODE", "PID", "PRIVATE DATA (BYTES)",
                      "PUBLIC DATA (BYTES)"},
                     rows) +
           "next group id " + TextOf(Field(status, "next_group_id")) + "; invariants " +
           (invariants == "hold" ? "hold" : "broken: " + invariants) + "\n";
}

// What a --watch line shows and compares: the fields that change only with
// the cluster (a field that changes with time, such as an age, stays out).
json::Object WatchFields(const json::Value &status)
{
    return json::Object{{"up", Field(status, "up")},
                        {"nodes", Field(status, "nodes")},
                        {"quorum", Field(status, "quorum")}};
}

// Shows less than WatchFields compares: a node going from one state to another, neither of them
// "up", prints a new line with the same words.
std::string WatchText(const json::Value &status)
{
    std::string up;
    for (const json::Value &node : Items(Field(status, "nodes")))
        if (TextOf(Field(node, "state")) == "up")
            up += (up.empty() ? "" : " ") + TextOf(Field(node, "node"));
    return "this node " + std::string(True(Field(status, "up")) ? "up" : "not in the cluster") +
           "; nodes up: " + (up.empty() ? "none" : up) + "; " + QuorumText(Field(status, "quorum"));
}

// The status's exit for an answer that is no status.
int NoStatusExit(const AdminAnswer &answer)
{
    return answer.kind == AdminAnswer::kFailed ? kExitFailure : kExitUnreachable;
}

// Splits the kinds as NoStatusExit does. It carries no time, so a failure repeated with the same
// reason compares equal in the watch and is printed once.
json::Object NoStatusJson(const AdminAnswer &answer)
{
    if (answer.kind == AdminAnswer::kFailed)
        return json::Object{{"error", "failed"}, {"step", "status"}, {"reason", answer.reason}};
    return json::Object{{"error", "unreachable"}, {"socket", SocketPath()}, {"reason", answer.reason}};
}

// Asks every 200 ms and prints a line, with the time, whenever the nodes or
// the quorum change; a daemon that stops answering is a change too.
int WatchStatus()
{
    // Lifts the command's overall deadline, which would otherwise end the watch; each request
    // below has its own bound instead. With watching set, a first signal only ends the loop.
    BoundTheWait(0, "", "");
    watching = 1;
    std::string last;
    int exitStatus = -1;  // none shown yet
    while (!interrupted && g.outputErrno == 0) {
        AdminAnswer answer = AskStatus(false, g.timeoutGiven ? g.timeoutMs : kWatchAskMs);
        // A signal can also cut the request short. Without this second look, that failure would be
        // printed as a change of the daemon and would replace the exit status.
        if (interrupted)
            break;
        json::Object line;
        std::string text;
        if (answer.kind == AdminAnswer::kAnswered) {
            exitStatus = StatusExit(answer.value);
            line = WatchFields(answer.value);
            text = WatchText(answer.value);
        } else {
            exitStatus = NoStatusExit(answer);
            line = NoStatusJson(answer);
            text = "daemon: " + answer.reason;
        }
        // Taken before the time is inserted below; with the time in it every key would differ and
        // each round would print. The first answer always prints, as last is still empty.
        std::string key = json::Dump(line);
        if (key != last) {
            Stamp now = Now();
            if (g.json) {
                line.insert(line.begin(), {"time", now.json});
                OutJson(line);
            } else {
                Out(now.text + "  " + text + "\n");
            }
            last = key;
        }
        // The pause follows the request, so a slow answer lengthens the round beyond 200 ms.
        usleep(kWatchPeriodUs);
    }
    // The latest answer decides, printed or not. The value is still -1 when a signal came before
    // the first answer: SIGINT, signal 2, then gives 130.
    return exitStatus < 0 ? 128 + interrupted : exitStatus;
}

}  // namespace

int StatusExit(const json::Value &status)
{
    // Both conditions are needed: a node that is up in a partition without quorum still gives
    // kExitNoQuorum.
    return True(Field(status, "up")) && True(Field(Field(status, "quorum"), "quorate")) ? 0
                                                                                         : kExitNoQuorum;
}

AdminAnswer AskStatus(bool groups, int boundMs)
{
    // The three names are the fields WatchFields compares; StatusExit rests on two of them.
    return AskAdmin("status request", kAdminStatusType, groups ? kAdminGroupsFlag : 0, boundMs, {"up", "nodes", "quorum"});
}

// The groups are a separate choice from what was requested: the live screen asks for them but
// passes false here, because it lays them out itself to fit the terminal.
std::string StatusReport(const json::Value &st, bool groups)
{
    std::vector<std::vector<std::string>> rows;
    for (const json::Value &node : Items(Field(st, "nodes"))) {
        const json::Value &reason = Field(node, "reason");
        rows.push_back({TextOf(Field(node, "node")), TextOf(Field(node, "nodeid")), TextOf(Field(node, "name")),
                        TextOf(Field(node, "state")), reason.IsNull() ? "-" : ReasonWords(reason)});
    }
    std::string out = "backend " + TextOf(Field(st, "backend")) + ", cluster " + TextOf(Field(st, "cluster")) +
                      ", this node " + TextOf(Field(st, "node")) + " (" + TextOf(Field(st, "node_name")) +
                      NodeIdOf(st, Field(st, "node")) + "): " +
                      (True(Field(st, "up")) ? "up" : "not in the cluster") + "; " +
                      QuorumText(Field(st, "quorum")) + "\n" + DetailLines(st) +
                      TableText({"NODE", "NODEID", "NAME", "STATE", "REASON"}, rows);
    if (groups)
        out += GroupsText(st);
    return out;
}

int Status(Session &s, const Args &a)
{
    // Both modes run until interrupted and bound each request themselves, so they branch off
    // before the single request.
    if (a.live)
        return Top(s, a);
    if (a.watch)
        return WatchStatus();
    AdminAnswer answer = AskStatus(a.groups, 0);  // the command's deadline bounds it
    // Must come before the look at the answer: a signal or the deadline makes the request fail
    // too, and that would be reported as an unreachable daemon. Zero means that nothing cut it
    // short.
    if (int status = Ending())
        return status;
    if (answer.kind != AdminAnswer::kAnswered) {
        // No error record is passed, since this request does not go through the library that fills
        // one.
        if (answer.kind == AdminAnswer::kFailed)
            return Failed("status", answer.reason, nullptr);
        Report(UnreachableReport(SocketPath(), answer.reason));
        return kExitUnreachable;
    }
    const json::Value &st = answer.value;
    // Scripts get the daemon's object whole, with the same exit status as the text.
    if (g.json) {
        OutJson(st);
        return StatusExit(st);
    }
    Out(StatusReport(st, a.groups));
    return StatusExit(st);
}

