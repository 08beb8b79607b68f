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

// The wall clock in milliseconds since the epoch: for times people read.
inline int64_t WallMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}
