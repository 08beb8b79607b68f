// What every client test needs: a private run directory that the library
// and the test daemon use, and a capture of the library's diagnostic lines.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osd/cm/cmdll.h"
#include "tests/support/testdaemon.h"

namespace vt {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class RunDir {
public:
    RunDir();
    ~RunDir();
    const std::string &path() const { return path_; }
    std::vector<std::string> Entries() const;   // names in the directory, sorted

private:
    std::string path_;
};

// Receives the library's diagnostic lines through the host's Trace slot.
// Each Trace call is kept as it came: its format and its formatted text.
class TraceLog {
public:
    struct Call {
        std::string format;
        std::string text;
    };
    static ULONG Trace(OSDCALLBACKCTX ctx, const char *format, ...);
    std::vector<Call> Calls();
    // The lines: text calls joined with the "\n" calls that end them.
    std::vector<std::string> Lines();
    OSDCALLBACKS Table() const;

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// The library's address text for p: what "%#x" prints for a 32-bit address,
// the whole address where it is wider.
std::string HexAddr(const volatile void *p);

// Descriptors open in this process.
int OpenDescriptors();

// Runs body in a child process as the unprivileged user "nobody"; the
// child's exit status is body's result, -1 when there is no such user or
// the child ends abnormally. Needs the superuser.
int AsNobody(const std::function<int()> &body);

// Base fixture: a run directory the library uses, and a daemon on it.
class ClientTest : public ::testing::Test {
protected:
    ClientTest();
    ~ClientTest() override;
    void StartDaemon(DaemonConfig config = {});
    void StopDaemon() { daemon.reset(); }
    // Starts the library against the daemon and routes its lines into trace.
    void StartLibrary();
    void InstallTrace();

    RunDir dir;
    std::unique_ptr<TestDaemon> daemon;
    TraceLog trace;
};

}  // namespace vt
