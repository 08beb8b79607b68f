#include "tools/vorcmctl/top.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tools/vorcmctl/deadline.h"
#include "tools/vorcmctl/events.h"
#include "tools/vorcmctl/fields.h"
#include "tools/vorcmctl/output.h"
#include "tools/vorcmctl/status.h"

namespace {

constexpr useconds_t kPeriodUs = 200000;
// A daemon silent this long for one look is shown as not answering.
constexpr int kAskMs = 2000;
// The events shown: of the last quarter hour, the newest that fit.
constexpr uint32_t kEventsSeconds = 900;
constexpr size_t kMinEvents = 5;

// The screen's size, or one large enough for anything when it is no terminal.
void ScreenSize(size_t *rows, size_t *columns)
{
    winsize ws{};
    const bool tty = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0;
    *rows = tty ? ws.ws_row : 1000;
    *columns = tty ? ws.ws_col : 1000;
}

// Each group with its primary members by node: "node 0: 1 2; node 1: 3".
std::vector<std::vector<std::string>> GroupRows(const json::Value &st)
{
    std::vector<std::vector<std::string>> rows;
    for (const json::Value &group : Items(Field(st, "groups"))) {
        std::map<int64_t, std::string> byNode;
        for (const json::Value &m : Items(Field(group, "primaries"))) {
            std::string &members = byNode[IntOf(Field(m, "node"))];
            members += (members.empty() ? "" : " ") + TextOf(Field(m, "member"));
        }
        std::string text;
        for (const auto &[node, members] : byNode)
            text += (text.empty() ? "" : "; ") + ("node " + std::to_string(node) + ": " + members);
        const size_t secondaries = Items(Field(group, "secondaries")).size();
        if (secondaries > 0)
            text += (text.empty() ? "" : "; ") + std::to_string(secondaries) +
                    (secondaries == 1 ? " secondary" : " secondaries");
        rows.push_back({TextOf(Field(group, "group")), text});
    }
    return rows;
}

// Cuts text to the screen: each line to its width, and no more lines than it has.
std::string Fit(const std::string &text, size_t rows, size_t columns)
{
    std::string out;
    size_t lines = 0, start = 0;
    while (start < text.size() && lines < rows) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out += text.substr(start, std::min(end - start, columns)) + "\n";
        lines++;
        start = end + 1;
    }
    return out;
}

// The screen for a status and its events; what changes with time alone (ages) stays out.
std::string Screen(const AdminAnswer &status, const AdminAnswer &events, size_t rows, size_t columns)
{
    if (status.kind != AdminAnswer::kAnswered)
        return "daemon: " + status.reason + "\n";
    const json::Value &st = status.value;
    std::string out = StatusReport(st, false);
    // The engine's age of its last answer changes at every look: only whether it answers.
    const size_t engine = out.find("\nengine: ");
    if (engine != std::string::npos) {
        const size_t end = out.find('\n', engine + 1);
        const size_t comma = out.find(", ", engine);
        const size_t semi = out.find(';', engine);
        if (comma < semi && semi < end)
            out.erase(comma, semi - comma);
    }
    const auto groups = GroupRows(st);
    std::vector<std::vector<std::string>> eventRows;
    if (events.kind == AdminAnswer::kAnswered)
        for (const json::Value &e : Items(Field(events.value, "events")))
            eventRows.push_back(EventRow(e));
    // Room for the groups is what the nodes and the last events leave.
    const size_t used = static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) + 4;
    const size_t shownEvents = std::min(eventRows.size(), std::max(kMinEvents, rows > used + 12 ? (rows - used) / 3 : kMinEvents));
    const size_t room = rows > used + shownEvents + 2 ? rows - used - shownEvents - 2 : 1;
    out += "\n";
    if (groups.size() <= room) {
        out += TableText({"GROUP", "MEMBERS BY NODE"}, groups);
    } else {
        std::vector<std::vector<std::string>> first(groups.begin(), groups.begin() + static_cast<ptrdiff_t>(room - 1));
        out += TableText({"GROUP", "MEMBERS BY NODE"}, first) + "(and " + std::to_string(groups.size() - first.size()) +
               " more groups)\n";
    }
    out += "\nLAST EVENTS\n";
    std::vector<std::vector<std::string>> last(eventRows.end() - static_cast<ptrdiff_t>(shownEvents), eventRows.end());
    out += TableText({"TIME", "KIND", "EVENT"}, last);
    return Fit(out, rows, columns);
}

}  // namespace

int Top(Session &, const Args &)
{
    BoundTheWait(0, "", "");
    watching = 1;
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    std::string shown;
    int exitStatus = 0;
    while (!interrupted && g.outputErrno == 0) {
        const int bound = g.timeoutGiven ? g.timeoutMs : kAskMs;
        AdminAnswer status = AskStatus(true, bound);
        AdminAnswer events = status.kind == AdminAnswer::kAnswered ? AskEvents(kEventsSeconds, bound) : AdminAnswer{};
        if (interrupted)
            break;
        exitStatus = status.kind == AdminAnswer::kAnswered   ? 0
                     : status.kind == AdminAnswer::kFailed ? kExitFailure
                                                           : kExitUnreachable;
        size_t rows = 0, columns = 0;
        ScreenSize(&rows, &columns);
        const std::string screen = Screen(status, events, rows, columns);
        if (screen != shown) {
            // Home, each line with what an older, longer one left right of it
            // erased, and whatever it left below.
            std::string drawn;
            for (char c : screen)
                drawn += c == '\n' ? std::string("\x1b[K\n") : std::string(1, c);
            Out(terminal ? "\x1b[H" + drawn + "\x1b[J" : screen + "\n");
            shown = screen;
        }
        usleep(kPeriodUs);
    }
    return exitStatus;
}
