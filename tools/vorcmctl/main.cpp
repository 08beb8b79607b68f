// vorcmctl: the cluster manager from a shell. A host of the library of its
// own, it works through the node-monitor entry points as a database server
// does (session.h says what it reads beyond them), and through the daemon's
// own status request (status.h). Its output and exit statuses are described
// in vorcmctl(1).

#include <new>
#include <string>

#include "osd/cm/cmdll.h"
#include "tools/vorcmctl/cli.h"
#include "tools/vorcmctl/deadline.h"
#include "tools/vorcmctl/failure.h"
#include "tools/vorcmctl/output.h"
#include "tools/vorcmctl/session.h"

namespace {

int Main(int argc, char **argv)
{
    const Command *command = nullptr;
    Args args;
    std::string runDirectory;
    int status = 0;
    if (!ParseCommandLine(argc, argv, &command, &args, &runDirectory, &status))
        return status;

    if (!runDirectory.empty())
        CMRunDirectory = runDirectory.c_str();
    InstallHandlers();
    BoundTheWait(g.timeoutMs, "", g.timeoutText);

    Session s;
    if (!s.Open()) {
        if (int ending = Ending())
            return ending;
        if (s.ose.depinfo_slos == SKGXN_ENOTSTARTED)
            return FailUnreachable();
        return Fail(s.ose, "connect", args);
    }
    status = command->run(s, args);
    Arm(0);  // done: what is left to do waits for no answer
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    int status;
    try {
        status = Main(argc, argv);
    } catch (const std::bad_alloc &) {
        return OutOfMemory();
    }
    return Finish(status);
}
