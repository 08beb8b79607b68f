/*
 * Writes the tool's standard output and decides its final exit status. Text, JSON and tables all
 * pass through Out, which records the first failure in g.outputErrno; Finish reads it at the end
 * and may change the status.
 */
#include "tools/vorcmctl/output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

Global g;

// Flushes on each call, so a failure shows at the write that met it; after the first one further
// output is dropped.
void Out(std::string_view s)
{
    if (g.outputErrno != 0)
        return;
    // EIO stands in when errno is 0, since a zero outputErrno means no failure.
    if (fwrite(s.data(), 1, s.size(), stdout) != s.size() || fflush(stdout) != 0)
        g.outputErrno = errno != 0 ? errno : EIO;
}

void OutJson(const json::Value &v)
{
    Out(json::Dump(v) + "\n");
}

// Each row needs as many cells as the header. Widths count bytes: in a column of width 7 a 4-byte
// cell is followed by 7 - 4 + 2 = 5 spaces.
std::string TableText(const std::vector<std::string> &header,
                      const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> width(header.size());
    for (size_t i = 0; i < header.size(); i++) {
        width[i] = header[i].size();
        for (const auto &r : rows)
            width[i] = std::max(width[i], r[i].size());
    }
    std::string out;
    auto line = [&](const std::vector<std::string> &cells) {
        for (size_t i = 0; i < cells.size(); i++) {
            out += cells[i];
            if (i + 1 < cells.size())
                out += std::string(width[i] - cells[i].size() + 2, ' ');
        }
        out += '\n';
    };
    line(header);
    for (const auto &r : rows)
        line(r);
    return out;
}

void PrintTable(const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows)
{
    Out(TableText(header, rows));
}

// Both forms come from one clock reading, so they name the same instant.
Stamp Now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{}, utc{};
    localtime_r(&ts.tv_sec, &local);
    gmtime_r(&ts.tv_sec, &utc);
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    char a[32], b[48];
    strftime(a, sizeof a, "%H:%M:%S", &local);
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[48], stamp[64];
    snprintf(text, sizeof text, "%s.%03d", a, ms);
    snprintf(stamp, sizeof stamp, "%s.%03dZ", b, ms);
    return {text, stamp};
}

int Finish(int status)
{
    if (g.outputErrno == 0 && fflush(stdout) != 0)
        g.outputErrno = errno != 0 ? errno : EIO;
    if (g.outputErrno == 0)
        return status;
    fprintf(stderr, "vorcmctl: cannot write to standard output: %s\n", strerror(g.outputErrno));
    // Only 0 and kExitNoQuorum are replaced: they are answers whose text was lost. A status such
    // as 3 already tells of a failure and stays.
    return status == 0 || status == kExitNoQuorum ? kExitFailure : status;
}
