// Kills a process with SIGKILL and prints the CLOCK_MONOTONIC time read
// just before, so that a death is timed from one clock read and one call.
//   stamp_kill PID
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv)
{
    char *end = nullptr;
    const long pid = argc == 2 ? strtol(argv[1], &end, 10) : 0;
    if (argc != 2 || *end != '\0' || pid <= 0) {
        fprintf(stderr, "usage: stamp_kill PID\n");
        return 2;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
        perror("stamp_kill");
        return 1;
    }
    printf("%.6f\n", ts.tv_sec + ts.tv_nsec / 1e9);
    return 0;
}
