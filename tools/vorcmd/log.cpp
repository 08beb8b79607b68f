/*
 * Formats the daemon's messages and sends each to syslog or standard error. LogOpen sets the flags
 * the other functions read; before it runs, lines go to standard error with the local time, and
 * debug lines are dropped. Write picks the destination for every level, and LogWarningLimited
 * reaches it through LogWarning.
 */
#include "tools/vorcmd/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tools/common/clock.h"

namespace {

bool ToSyslog = false;
bool Verbose = false;
bool ToJournal = false;  // standard error is the journal's stream

// Whether standard error is the stream systemd's journal reads, as
// $JOURNAL_STREAM names it ("device:inode").
bool StderrIsJournal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    struct stat st;
    if (stream == nullptr || fstat(STDERR_FILENO, &st) != 0)
        return false;
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    // The final %c must match nothing: "8:1234" converts two fields and can pass, while "8:1234x"
    // converts three and fails.
    return sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) == 2 && dev == st.st_dev && ino == st.st_ino;
}

// The line's start: its priority for the journal (sd-daemon(3)), else the time.
void Prefix(int priority)
{
    if (ToJournal) {
        fprintf(stderr, "<%d>", priority);
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    fprintf(stderr, "%s.%03ld ", when, ts.tv_nsec / 1000000);
}

__attribute__((format(printf, 3, 0))) void Write(int priority, const char *label,
                                                 const char *format, va_list ap)
{
    // Syslog gets the priority itself, so the label is left out.
    if (ToSyslog) {
        vsyslog(priority, format, ap);
        return;
    }
    // Holding the stream's lock over all the calls keeps lines from different threads whole.
    flockfile(stderr);
    Prefix(priority);
    fputs("vorcmd: ", stderr);
    fputs(label, stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    funlockfile(stderr);
}

}  // namespace

void LogOpen(bool toSyslog, bool verbose)
{
    ToSyslog = toSyslog;
    Verbose = verbose;
    // Each call replaces all three flags; main calls again with syslog once detached.
    ToJournal = !toSyslog && StderrIsJournal();
    if (toSyslog)
        openlog("vorcmd", LOG_PID, LOG_DAEMON);
}

bool LogVerbose()
{
    return Verbose;
}

void LogError(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    Write(LOG_ERR, "error: ", format, ap);
    va_end(ap);
}

void LogWarning(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    Write(LOG_WARNING, "warning: ", format, ap);
    va_end(ap);
}

void LogWarningLimited(LogLimit &limit, const char *format, ...)
{
    const int64_t now = MonotonicMs();
    // INT64_MIN is tested first because subtracting it would overflow. After a warning at 5000,
    // one at 14999 is held and one at 15000 is logged.
    if (limit.loggedAt != INT64_MIN && now - limit.loggedAt < kLogLimitMs) {
        limit.held++;
        return;
    }
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The formatted text, cut at 1023 bytes, goes in as an argument, so a % inside it is not
    // interpreted again.
    if (limit.held > 0)
        LogWarning("%s (and %u more since the last such warning)", text, limit.held);
    else
        LogWarning("%s", text);
    limit.loggedAt = now;
    limit.held = 0;
}

void LogInfo(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    Write(LOG_INFO, "", format, ap);
    va_end(ap);
}

void LogDebug(const char *format, ...)
{
    if (!Verbose)
        return;
    va_list ap;
    va_start(ap, format);
    Write(LOG_DEBUG, "", format, ap);
    va_end(ap);
}

std::string Printable(const char *text, size_t max)
{
    std::string out;
    // Testing max before reading text[i] allows a full field without a terminator. It bounds input
    // bytes; the output can be four times as long.
    for (size_t i = 0; i < max && text[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so a literal \x0a in the input cannot pass for an escaped
        // newline.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}
