#include "tools/vorcmd/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>

#include <string>

#include "tools/common/clock.h"

namespace {

bool ToSyslog = false;
bool Verbose = false;

__attribute__((format(printf, 3, 0))) void Write(int priority, const char *label,
                                                 const char *format, va_list ap)
{
    if (ToSyslog) {
        vsyslog(priority, format, ap);
        return;
    }
    flockfile(stderr);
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
    if (limit.loggedAt != INT64_MIN && now - limit.loggedAt < kLogLimitMs) {
        limit.held++;
        return;
    }
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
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
    for (size_t i = 0; i < max && text[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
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
