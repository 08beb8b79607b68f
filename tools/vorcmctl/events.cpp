/*
 * Asks the daemon for its events, an eviction or its status, and prints the answer. Each command
 * sends its request through AskAdmin or AskStatus and passes the answer to Answered, which reports
 * a failure and sets the exit status. Only after that does the command read fields from the JSON
 * value. Metrics turns the status into the Prometheus text format, and EventRow lays out one event
 * for the table.
 */
#include "tools/vorcmctl/events.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "tools/vorcmctl/deadline.h"
#include "tools/vorcmctl/failure.h"
#include "tools/vorcmctl/fields.h"
#include "tools/vorcmctl/output.h"
#include "tools/vorcmctl/status.h"
#include "tools/vorcmd/admin.h"

namespace {

// A time in milliseconds since the epoch: local to the millisecond, or UTC
// in RFC 3339.
std::string TimeText(int64_t ms, bool utc)
{
    // The seconds go through strftime and the remainder is added by hand: 1500 in UTC gives
    // 1970-01-01T00:00:01.500Z. The local form has the time of day only, without a date.
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm t{};
    if (utc)
        gmtime_r(&seconds, &t);
    else
        localtime_r(&seconds, &t);
    char when[40], out[48];
    strftime(when, sizeof when, utc ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &t);
    snprintf(out, sizeof out, "%s.%03d%s", when, static_cast<int>(ms % 1000), utc ? "Z" : "");
    return out;
}

// The daemon's answer, or the failure it is, told; true when there is one.
bool Answered(const AdminAnswer &answer, const char *step, int *status)
{
    // Checked before the answer's kind: a signal or the deadline also makes the request fail, and
    // that would otherwise be told as an unreachable daemon. It also sets *status to 0 for the
    // normal case.
    if ((*status = Ending()) != 0)
        return false;
    if (answer.kind == AdminAnswer::kAnswered)
        return true;
    // Here the failure is told as one of this step; what remains after it is a daemon that could
    // not be reached, which has an exit status of its own.
    if (answer.kind == AdminAnswer::kFailed) {
        *status = Failed(step, answer.reason, nullptr);
        return false;
    }
    Report(UnreachableReport(SocketPath(), answer.reason));
    *status = kExitUnreachable;
    return false;
}

// A label value of the text format: backslash, quotation mark and newline escaped.
std::string Label(const std::string &value)
{
    std::string out;
    for (char c : value) {
        // A quotation mark or backslash gets a backslash in front and is then added itself, so a"b
        // becomes a\"b. A newline is replaced by two characters, hence the continue, which skips
        // adding it.
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Collects the output in order. The format wants a family's HELP and TYPE lines once, ahead of its
// samples, so Family is called once and then Sample for each label set; One does both for a metric
// without labels.
struct Metric {
    std::string out;
    void Family(const char *name, const char *type, const char *help)
    {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void Sample(const std::string &name, const std::string &labels, const std::string &value)
    {
        out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
    }
    void One(const char *name, const char *type, const char *help, const std::string &value)
    {
        Family(name, type, help);
        Sample(name, "", value);
    }
};

// Prometheus counts time in seconds, while the daemon's fields are in milliseconds: 1234 becomes
// 1.234.
std::string Seconds(int64_t ms)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
    return text;
}

std::string MetricsText(const json::Value &st)
{
    Metric m;
    const json::Value &quorum = Field(st, "quorum");
    m.One("vorcm_up", "gauge", "Whether this node is up in the cluster.", True(Field(st, "up")) ? "1" : "0");
    m.One("vorcm_quorate", "gauge", "Whether this node's partition has quorum.",
          True(Field(quorum, "quorate")) ? "1" : "0");
    m.One("vorcm_votes", "gauge", "The votes of this node's partition.", TextOf(Field(quorum, "votes")));
    m.One("vorcm_expected_votes", "gauge", "The cluster's expected votes.", TextOf(Field(quorum, "expected")));
    // A metric whose field is null is left out, here and below, because a 0 would read as a
    // measured value.
    if (!Field(quorum, "quorum").IsNull())
        m.One("vorcm_quorum_votes", "gauge", "The votes a partition needs for quorum.",
              TextOf(Field(quorum, "quorum")));
    const json::Value &device = Field(quorum, "device");
    if (device.Members())
        m.One("vorcm_quorum_device_voting", "gauge", "Whether the quorum device's vote is cast for this partition.",
              True(Field(device, "voting")) ? "1" : "0");
    // Each comparison adds 1 or 0, so this counts the nodes whose state is exactly "up". Nodes in
    // other states still get a sample of 0 below.
    int up = 0;
    for (const json::Value &node : Items(Field(st, "nodes")))
        up += TextOf(Field(node, "state")) == "up";
    m.One("vorcm_nodes_up", "gauge", "The configured nodes up.", std::to_string(up));
    // The family's header is written even when the list is empty; it then stands without samples.
    m.Family("vorcm_node_up", "gauge", "Whether a configured node is up, by node.");
    for (const json::Value &node : Items(Field(st, "nodes")))
        m.Sample("vorcm_node_up",
                 "node=\"" + TextOf(Field(node, "node")) + "\",name=\"" + Label(TextOf(Field(node, "name"))) + "\"" +
                     (Field(node, "nodeid").IsNull() ? "" : ",nodeid=\"" + TextOf(Field(node, "nodeid")) + "\""),
                 TextOf(Field(node, "state")) == "up" ? "1" : "0");
    m.Family("vorcm_group_members", "gauge", "The primary members of a group.");
    for (const json::Value &group : Items(Field(st, "groups")))
        m.Sample("vorcm_group_members", "group=\"" + Label(TextOf(Field(group, "group"))) + "\"",
                 std::to_string(Items(Field(group, "primaries")).size()));
    const json::Value &c = Field(st, "counters");
    // Pairs each metric name with the field it is read from. A new counter needs only a row here,
    // as long as the status has that field under "counters".
    const struct {
        const char *name, *field, *help;
    } counters[] = {
        {"vorcm_joins_total", "joins", "Memberships granted, primary and secondary."},
        {"vorcm_leaves_total", "leaves", "Memberships ended by exit or deregistration."},
        {"vorcm_deaths_total", "deaths", "Memberships ended with their process or node."},
        {"vorcm_refusals_total", "refusals", "Requests refused."},
        {"vorcm_suspends_total", "suspends", "This node's members told SUSPEND."},
        {"vorcm_resumes_total", "resumes", "This node's members told RESUME."},
        {"vorcm_aborts_total", "aborts", "This node's members aborted."},
        {"vorcm_kills_total", "kills", "Their processes killed, alive past the safety margin."},
        {"vorcm_state_transfers_total", "state_transfers", "State transfers completed."},
    };
    for (const auto &k : counters)
        m.One(k.name, "counter", k.help, TextOf(Field(c, k.field)));
    m.One("vorcm_state_transfer_seconds_total", "counter", "The time of the state transfers, in all.",
          Seconds(IntOf(Field(c, "state_transfer_ms"))));
    if (!Field(c, "last_state_transfer_ms").IsNull())
        m.One("vorcm_last_state_transfer_seconds", "gauge", "The time of the last state transfer.",
              Seconds(IntOf(Field(c, "last_state_transfer_ms"))));
    const json::Value &engine = Field(st, "engine");
    // Members gives null when the status has no engine object, and the whole block is then
    // omitted.
    if (engine.Members()) {
        m.One("vorcm_engine_answering", "gauge", "Whether corosync answers the daemon's probe.",
              True(Field(engine, "answering")) ? "1" : "0");
        if (!Field(engine, "votes_age_ms").IsNull())
            m.One("vorcm_engine_last_answer_seconds", "gauge", "How long ago corosync last answered the probe.",
                  Seconds(IntOf(Field(engine, "votes_age_ms"))));
        m.One("vorcm_state_transfer_running", "gauge", "Whether a state transfer runs.",
              True(Field(engine, "state_transfer")) ? "1" : "0");
    }
    return m.out;
}

}  // namespace

AdminAnswer AskEvents(uint32_t sinceSeconds, int boundMs)
{
    return AskAdmin("events request", kAdminEventsType, static_cast<int32_t>(sinceSeconds), boundMs,
                    {"events"});
}

std::vector<std::string> EventRow(const json::Value &e)
{
    // Builds, for example, "group G member 3 (node 1, pid 42) " followed by the event and, if
    // there is one, ": " and its cause. Without a group the part in front is dropped, as the event
    // then belongs to no member.
    std::string what;
    if (!Field(e, "group").IsNull())
        what = "group " + TextOf(Field(e, "group")) + " member " + TextOf(Field(e, "member")) + " (node " +
               TextOf(Field(e, "node")) + ", pid " + TextOf(Field(e, "pid")) + ") ";
    what += TextOf(Field(e, "what"));
    if (!Field(e, "cause").IsNull())
        what += ": " + TextOf(Field(e, "cause"));
    return {TimeText(IntOf(Field(e, "time_ms")), false), TextOf(Field(e, "kind")), what};
}

int Events(Session &, const Args &a)
{
    AdminAnswer answer = AskEvents(a.since, 0);  // the command's deadline bounds it
    int status = 0;
    if (!Answered(answer, "events", &status))
        return status;
    const json::Value &events = Field(answer.value, "events");
    if (g.json) {
        for (const json::Value &e : Items(events)) {
            // Each event is printed as an object of its own, with a readable UTC time in front of
            // the fields it came with; time_ms stays among them.
            json::Object line{{"time", TimeText(IntOf(Field(e, "time_ms")), true)}};
            for (const auto &member : *e.Members())
                line.push_back(member);
            OutJson(line);
        }
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const json::Value &e : Items(events))
        rows.push_back(EventRow(e));
    PrintTable({"TIME", "KIND", "EVENT"}, rows);
    // The note belongs to the full list only: with --since, older events were not asked for. The
    // JSON form has returned before this and does not carry the number.
    const int64_t dropped = IntOf(Field(answer.value, "dropped"));
    if (dropped > 0 && a.since == 0)
        Out("(" + std::to_string(dropped) + " older events are no longer kept)\n");
    return 0;
}

int Evict(Session &, const Args &a)
{
    // Zeroed first, so the bytes after the copied name are zero and end it.
    AdminEvict e{};
    const std::string group = a.group();
    // A name that fills the field exactly is refused too, since no byte would be left for the
    // terminating zero.
    if (group.size() >= sizeof e.group)
        return Failed("evict", "the group name is longer than " + std::to_string(sizeof e.group - 1) + " bytes",
                      nullptr);
    memcpy(e.group, group.data(), group.size());
    e.member = a.member;
    // The structure is sent as raw bytes, so its layout has to be the same in the daemon.
    AdminAnswer answer = AskAdmin("eviction", kAdminEvictType, 0, 0, {"group", "member"},
                                  std::string(reinterpret_cast<const char *>(&e), sizeof e));
    int status = 0;
    if (!Answered(answer, "evict", &status))
        return status;
    // A refusal comes as a proper answer, so Answered lets it through. It has to be caught before
    // the member and pid are read.
    const json::Value &refused = Field(answer.value, "refused");
    if (!refused.IsNull())
        return Failed("evict", TextOf(refused), nullptr);
    if (g.json)
        OutJson(answer.value);
    else
        Out("evicted member " + TextOf(Field(answer.value, "member")) + " of group " + group + ": pid " +
            TextOf(Field(answer.value, "pid")) + " killed; its number is free once its end is through\n");
    return 0;
}

int Metrics(Session &, const Args &)
{
    AdminAnswer answer = AskStatus(true, 0);
    int status = 0;
    if (!Answered(answer, "metrics", &status))
        return status;
    // Always the text format: --json has no effect on the output here.
    Out(MetricsText(answer.value));
    return 0;
}
