// The monotonic clock, read one way for the daemon, the tool and the tests:
// it never goes back, and every network namespace of a machine shares it.
#pragma once

#include <stdint.h>
#include <time.h>

inline int64_t MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

inline int64_t MonotonicMs()
{
    return MonotonicNs() / 1000000;
}
