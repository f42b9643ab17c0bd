/*
 * Reads two kernel clocks afresh on each call and keeps no state between calls.
 */
#include "console/clock.h"

#include <ctime>

int64_t boot_clock_seconds() {
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<int64_t>(t.tv_sec) + 1;
}

int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
