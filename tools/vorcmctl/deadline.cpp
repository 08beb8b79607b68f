/*
 * Ends the command when a signal comes or the daemon stays silent too long. BoundTheWait stores
 * the words to print and arms the timer. The handlers set flags that CutShort and Ending read
 * after the failed call, and arm a second, short tick that ends the process if the normal path
 * does not get there first.
 */
#include "tools/vorcmctl/deadline.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "tools/vorcmctl/failure.h"
#include "tools/vorcmctl/output.h"

volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t timedOut = 0;
volatile sig_atomic_t watching = 0;

namespace {

constexpr int kUnwindMs = 500;

volatile sig_atomic_t unwinding = 0;  // ending: the timer's next tick ends the process
volatile sig_atomic_t unwindStatus = 0;
char lastWords[1024];                 // what the timer's end prints, and where
volatile sig_atomic_t lastWordsSize = 0;
int lastWordsFd = STDERR_FILENO;
timer_t timer{};
bool haveTimer = false;

void OnSignal(int sig)
{
    // A second signal ends at once with the first one's status: 130 for SIGINT, which is 2.
    if (interrupted)
        _exit(128 + interrupted);
    const int saved = errno;
    interrupted = sig;
    if (!watching) {
        // An end by signal prints nothing at the timer's tick.
        lastWordsSize = 0;
        unwindStatus = 128 + sig;
        unwinding = 1;
        Arm(kUnwindMs);
    }
    errno = saved;
}

void OnTimer(int)
{
    if (unwinding) {
        ssize_t written = write(lastWordsFd, lastWords, static_cast<size_t>(lastWordsSize));
        (void)written;  // nothing more can be done about it
        _exit(unwindStatus);
    }
    // First tick: the wait is cut short and the second tick is prepared. errno is restored for the
    // code that was interrupted.
    const int saved = errno;
    timedOut = 1;
    unwinding = 1;
    unwindStatus = kExitUnreachable;
    Arm(kUnwindMs);
    errno = saved;
}

}  // namespace

void Arm(int ms)
{
    if (!haveTimer)
        return;
    itimerspec when{};
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    timer_settime(timer, 0, &when, nullptr);  // async-signal-safe
}

void InstallHandlers()
{
    struct sigaction sa {};
    // Each handler blocks all three signals, so none interrupts another halfway through the shared
    // flags.
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGALRM);
    sa.sa_handler = OnSignal;  // no SA_RESTART: the signal ends the wait in progress
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnTimer;
    sigaction(SIGALRM, &sa, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    haveTimer = timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0;
}

void BoundTheWait(int ms, const std::string &what, const std::string &within)
{
    // Built before the signal is blocked, so only the copy, cut to 1024 bytes, runs with SIGALRM
    // held back. A tick then cannot print half-written words.
    const std::string words = NoAnswerReport(what, within);
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, &old);
    size_t n = std::min(words.size(), sizeof lastWords);
    memcpy(lastWords, words.data(), n);
    lastWordsSize = static_cast<sig_atomic_t>(n);
    lastWordsFd = g.json ? STDOUT_FILENO : STDERR_FILENO;
    Arm(ms);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

bool CutShort() { return (interrupted && !watching) || timedOut; }

int Ending()
{
    static bool told = false;
    if (interrupted && !watching)
        return 128 + interrupted;
    if (!timedOut)
        return 0;
    if (!told)
        Report(std::string(lastWords, static_cast<size_t>(lastWordsSize)));
    told = true;
    return kExitUnreachable;
}
