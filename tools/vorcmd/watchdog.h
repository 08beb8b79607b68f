// The node's watchdog device, held through the Linux watchdog API alone:
// open arms it, WDIOC_SETTIMEOUT and WDIOC_GETTIMEOUT in whole seconds (the
// driver may round, and the daemon uses what it reads back), a write feeds,
// the magic 'V' before close disarms. A close without it, the daemon's end
// included, leaves the device armed; opening a device that is armed already
// does not feed it, setting its timeout does. Nothing else is asked of the
// path (the tests serve it with a stand-in), and it is never probed: opening
// arms.
//
// The loop feeds from one thread, its own: right after each batch of events
// and from a timer well inside the timeout, each time only if the one rule
// it is given says it may.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

// The device itself: closed without the magic when it goes, so that a
// daemon that ends without disarming leaves it armed.
class WatchdogDevice {
public:
    WatchdogDevice() = default;
    ~WatchdogDevice();
    WatchdogDevice(const WatchdogDevice &) = delete;
    WatchdogDevice &operator=(const WatchdogDevice &) = delete;

    // False with *why: the device is missing, not ours to open, or busy.
    bool Open(const std::string &path, std::string *why);
    bool IsOpen() const { return fd_ >= 0; }
    // The driver's name for itself and whether it stops only on the magic
    // close (false where it does not say: the ioctl is optional).
    bool Identity(std::string *name, bool *magicClose) const;
    // Sets SECONDS (which feeds an armed device); *actual is what the driver
    // took, read back.
    bool SetTimeout(uint32_t seconds, uint32_t *actual, std::string *why);
    bool GetTimeout(uint32_t *seconds, std::string *why) const;
    bool Feed(std::string *why);
    // The magic, then close: the device stops.
    bool Disarm(std::string *why);

private:
    int fd_ = -1;
};

// Whether the loop may feed, and why not when it may not.
struct FeedRule {
    bool may = false;
    std::string why;  // empty when it may
};

struct WatchdogSettings {
    std::string path;
    uint32_t timerMarginMs = 0;   // WatchdogTimerMargin
    uint32_t graceMs = 0;         // --grace-ms
    uint32_t safetyMarginMs = 0;  // WatchdogSafetyMargin
    // How long a sync of a quorate ring may hold the abort of a silent
    // engine's members back (the view's syncMs); 0: none.
    uint32_t syncMs = 0;
};

// The timeout asked of the device for WATCHDOGTIMERMARGIN: whole seconds, rounded up.
constexpr uint32_t WatchdogSeconds(uint32_t timerMarginMs)
{
    return timerMarginMs / 1000 + (timerMarginMs % 1000 != 0 ? 1 : 0);
}

// The refusal of a WatchdogTimerMargin that is not above the longest time a
// healthy node's members stay suspended and alive, unfed: the grace, or a
// sync of a quorate ring that holds their abort back (SYNCMS), and then the
// safety margin; shorter, every partition would reset the minority before
// its members are gone, and a slow sync a healthy node. Empty when it is.
std::string MarginRefusal(uint32_t timerMarginMs, uint32_t graceMs, uint32_t safetyMarginMs, uint32_t syncMs = 0);

// What the status shows.
struct WatchdogStatus {
    std::string device;
    std::string identity;       // the driver's name for itself; empty: not said
    uint32_t timeoutS = 0;      // the actual timeout
    bool armed = false;
    int64_t lastFeedAgeMs = -1; // -1: never fed
    bool fed = false;           // the rule let the last look feed
    std::string notFedBecause;  // the rule's word when it did not
};

class Watchdog {
public:
    using Rule = std::function<FeedRule()>;
    // The feeds stay this far apart at least: a batch comes far more often.
    static constexpr int64_t kMinFeedIntervalMs = 100;

    explicit Watchdog(Rule rule) : rule_(std::move(rule)) {}

    // Opens the device and sets its timeout to the timer margin in whole
    // seconds, rounded up, which feeds it. Call it only once no member of an
    // earlier daemon can be alive. False with *why naming the setting at
    // fault; the device is disarmed again then.
    bool Arm(const WatchdogSettings &settings, int64_t now, std::string *why);
    bool Armed() const { return device_.IsOpen(); }
    uint32_t TimeoutS() const { return timeoutS_; }
    // Right after a batch and when the timer is due: feeds if the rule says
    // it may and the last feed is not too recent.
    void Step(int64_t now);
    // When Step must run next, from the timer; -1: never.
    int64_t NextStepAt() const;
    // Only once no member of this node can be alive.
    bool Disarm(std::string *why);
    WatchdogStatus Status(int64_t now) const;

private:
    Rule rule_;
    WatchdogDevice device_;
    std::string path_;
    std::string identity_;
    uint32_t timeoutS_ = 0;
    int64_t lastFeedAt_ = -1;
    int64_t lastLookAt_ = -1;
    bool fed_ = false;
    std::string notFedBecause_;
    bool feedFailed_ = false;  // said once
};
