// The test daemon as a program of its own, for tests whose host process must
// not link the library itself: serves the run directory given until SIGTERM
// or SIGINT, and says "ready" once it listens.

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "tests/support/testdaemon.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s RUNDIR\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the serving thread inherits the mask
    vt::TestDaemon daemon(argv[1]);
    printf("ready\n");
    fflush(stdout);
    int sig;
    sigwait(&stop, &sig);
    return 0;
}
