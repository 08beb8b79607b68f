/*
 * Guards a node with a Linux watchdog device that resets it unless it is fed in time. Arm checks
 * the configured margins, opens the device and accepts a timeout only after reading back what the
 * driver took; Step then feeds whenever the rule given at construction allows, and NextStepAt
 * tells the caller's timer when to look again. All of them hang on one descriptor: while it is
 * closed, Step does nothing and NextStepAt gives -1. Times are in milliseconds on the caller's
 * clock, but the device counts whole seconds.
 */
#include "tools/vorcmd/watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "tools/vorcmd/log.h"

namespace {

std::string Errno(const char *call)
{
    return std::string(call) + ": " + strerror(errno);
}

}  // namespace

WatchdogDevice::~WatchdogDevice()
{
    if (fd_ >= 0)
        close(fd_);
}

bool WatchdogDevice::Open(const std::string &path, std::string *why)
{
    // Without O_CLOEXEC a program started by exec would inherit the descriptor, and closing it
    // here would no longer release the device.
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ >= 0)
        return true;
    if (errno == EBUSY)
        *why = "cannot open the watchdog device " + path +
               " (--watchdog): it is busy: a device takes one opener, and another program holds it "
               "(corosync's watchdog_device, systemd's RuntimeWatchdogSec=, a watchdog daemon, or "
               "another vorcmd)";
    else
        *why = "cannot open the watchdog device " + path + " (--watchdog): " + strerror(errno);
    return false;
}

bool WatchdogDevice::Identity(std::string *name, bool *magicClose) const
{
    struct watchdog_info info{};
    if (ioctl(fd_, WDIOC_GETSUPPORT, &info) != 0)
        return false;
    // The identity is a fixed-size array that may fill up with no terminator, so the length is
    // bounded by its size.
    name->assign(reinterpret_cast<const char *>(info.identity),
                 strnlen(reinterpret_cast<const char *>(info.identity), sizeof info.identity));
    *magicClose = (info.options & WDIOF_MAGICCLOSE) != 0;
    return true;
}

bool WatchdogDevice::SetTimeout(uint32_t seconds, uint32_t *actual, std::string *why)
{
    int value = static_cast<int>(seconds);
    if (ioctl(fd_, WDIOC_SETTIMEOUT, &value) != 0) {
        *why = Errno("WDIOC_SETTIMEOUT");
        return false;
    }
    // The driver may round the request, so the value reported is the one read back, not the one
    // asked for.
    return GetTimeout(actual, why);
}

bool WatchdogDevice::GetTimeout(uint32_t *seconds, std::string *why) const
{
    int value = 0;
    if (ioctl(fd_, WDIOC_GETTIMEOUT, &value) != 0) {
        *why = Errno("WDIOC_GETTIMEOUT");
        return false;
    }
    // Zero or a negative number is refused before the cast, which would turn -1 into a huge
    // timeout.
    if (value <= 0) {
        *why = "WDIOC_GETTIMEOUT: a timeout of " + std::to_string(value) + " s";
        return false;
    }
    *seconds = static_cast<uint32_t>(value);
    return true;
}

bool WatchdogDevice::Feed(std::string *why)
{
    // Any byte but 'V' feeds without announcing a close.
    if (write(fd_, "1", 1) == 1)
        return true;
    *why = Errno("write");
    return false;
}

bool WatchdogDevice::Disarm(std::string *why)
{
    // The 'V' must come right before the close. If its write fails, the descriptor is closed all
    // the same and the write's error is the one reported.
    const bool magic = write(fd_, "V", 1) == 1;
    if (!magic)
        *why = Errno("write");
    const bool closed = close(fd_) == 0;
    if (magic && !closed)
        *why = Errno("close");
    // Forgotten even when close fails: Linux has released the number by then, and a second close
    // could hit a descriptor opened since.
    fd_ = -1;
    return magic && closed;
}

std::string MarginRefusal(uint32_t timerMarginMs, uint32_t graceMs, uint32_t safetyMarginMs, uint32_t syncMs)
{
    // Strictly above: with a grace of 4000, a sync of 0 and a safety margin of 3000, 7000 is
    // refused and 7001 passes. The sum is taken in 64 bits so that large settings cannot wrap.
    if (uint64_t{timerMarginMs} > uint64_t{std::max(graceMs, syncMs)} + safetyMarginMs)
        return "";
    // The message names whichever wait was the larger; on a tie it is the grace.
    if (syncMs > graceMs)
        return "WatchdogTimerMargin (" + std::to_string(timerMarginMs) +
               " ms) must be above the longest sync of a quorate ring that holds the abort of a silent "
               "corosync's members back (" +
               std::to_string(syncMs) + " ms: four detections and a quorum device's hold) plus "
               "WatchdogSafetyMargin (" +
               std::to_string(safetyMarginMs) +
               " ms): a healthy node's members stay suspended and alive that long, and a watchdog that fires "
               "first resets the node";
    return "WatchdogTimerMargin (" + std::to_string(timerMarginMs) +
           " ms) must be above the grace (--grace-ms, " + std::to_string(graceMs) +
           " ms) plus WatchdogSafetyMargin (" + std::to_string(safetyMarginMs) +
           " ms): the members of a partition that loses quorum are gone only that long after they "
           "stand down, and a watchdog that fires first resets their node instead";
}

bool Watchdog::Arm(const WatchdogSettings &settings, int64_t now, std::string *why)
{
    path_ = settings.path;
    *why = MarginRefusal(settings.timerMarginMs, settings.graceMs, settings.safetyMarginMs, settings.syncMs);
    // The margins are checked first because opening already arms the device.
    if (!why->empty() || !device_.Open(settings.path, why))
        return false;
    // Stays true when the driver does not answer, so only a driver that says it lacks the magic
    // close is refused.
    bool magicClose = true;
    if (!device_.Identity(&identity_, &magicClose))
        identity_.clear();
    const uint32_t wanted = WatchdogSeconds(settings.timerMarginMs);
    const std::string device = "the watchdog device " + path_ + (identity_.empty() ? "" : " (" + identity_ + ")");
    std::string fault;
    uint32_t actual = 0;
    // The first fault found fills *why. For a margin of 12500 ms, 13 s is asked: a driver that
    // takes 16 is refused, and one that takes 10 must pass the margin check again with 10000 ms.
    if (!magicClose) {
        *why = device + " stops whenever it is closed: a daemon that died would leave this node "
                        "unguarded; give --watchdog a device with the magic close";
    } else if (!device_.SetTimeout(wanted, &actual, &fault)) {
        *why = device + " does not take a timeout of " + std::to_string(wanted) + " s (WatchdogTimerMargin " +
               std::to_string(settings.timerMarginMs) + " ms): " + fault;
    } else if (actual > wanted) {
        *why = device + " rounds a timeout of " + std::to_string(wanted) + " s up to " + std::to_string(actual) +
               " s, past what WatchdogTimerMargin (" + std::to_string(settings.timerMarginMs) +
               " ms) allows the others to wait for this node: set WatchdogTimerMargin to " +
               std::to_string(actual * 1000) + " to accept it";
    } else if (std::string low = MarginRefusal(actual * 1000, settings.graceMs, settings.safetyMarginMs, settings.syncMs);
               !low.empty()) {
        *why = device + " sets " + std::to_string(actual) + " s for the " + std::to_string(wanted) +
               " s asked: " + low;
    }
    if (!why->empty()) {
        // A string of its own, so that a failing disarm does not overwrite the reason for the
        // refusal.
        std::string ignored;
        device_.Disarm(&ignored);
        return false;
    }
    timeoutS_ = actual;
    lastFeedAt_ = lastLookAt_ = now;  // setting the timeout fed it
    fed_ = true;
    return true;
}

void Watchdog::Step(int64_t now)
{
    if (!device_.IsOpen())
        return;
    // Noted even when no feed follows, since NextStepAt counts from it.
    lastLookAt_ = now;
    if (now - lastFeedAt_ < kMinFeedIntervalMs)
        return;
    const FeedRule rule = rule_();
    if (!rule.may) {
        // Logged only on the change from fed to not fed, while the reason below is refreshed at
        // every refusal.
        if (fed_)
            LogWarning("watchdog %s: not fed from now on: %s; it resets this node %u s after the last "
                       "feed unless that changes",
                       path_.c_str(), rule.why.c_str(), timeoutS_);
        fed_ = false;
        notFedBecause_ = rule.why;
        return;
    }
    std::string why;
    if (!device_.Feed(&why)) {
        // Kept apart from fed_, which a refusal by the rule may have cleared already: the first
        // failing write is still logged then. lastFeedAt_ stays put, so the next Step tries again.
        if (!feedFailed_)
            LogError("watchdog %s: cannot feed it (%s): it resets this node %u s after the last feed",
                     path_.c_str(), why.c_str(), timeoutS_);
        feedFailed_ = true;
        fed_ = false;
        notFedBecause_ = "the device refuses the feed: " + why;
        return;
    }
    if (!fed_)
        LogInfo("watchdog %s: fed again, %lld ms after the last feed", path_.c_str(),
                static_cast<long long>(now - lastFeedAt_));
    feedFailed_ = false;
    fed_ = true;
    notFedBecause_.clear();
    lastFeedAt_ = now;
}

int64_t Watchdog::NextStepAt() const
{
    if (!device_.IsOpen())
        return -1;
    // Four looks within the timeout: one late wake-up still feeds in time.
    const int64_t period = std::max<int64_t>(int64_t{timeoutS_} * 1000 / 4, kMinFeedIntervalMs);
    // Counting from the last look too keeps the due time ahead after a refused feed; from the last
    // feed alone it would soon lie in the past and the timer would fire without pause.
    return std::max(lastLookAt_, lastFeedAt_) + period;
}

bool Watchdog::Disarm(std::string *why)
{
    // With nothing open there is nothing to stop, so a repeated call succeeds.
    if (!device_.IsOpen())
        return true;
    return device_.Disarm(why);
}

WatchdogStatus Watchdog::Status(int64_t now) const
{
    WatchdogStatus s;
    s.device = path_;
    s.identity = identity_;
    s.timeoutS = timeoutS_;
    s.armed = device_.IsOpen();
    s.lastFeedAgeMs = lastFeedAt_ >= 0 ? now - lastFeedAt_ : -1;
    s.fed = fed_;
    s.notFedBecause = notFedBecause_;
    return s;
}
