// The clocks of process 1's own pacing (respawn throttling, the pause between single-user rounds,
// the deadlines of its waits and of a console write) and of the init scripts' runner. On the
// lowest floor, so that the console's own deadline reads the same clock as every wait above it.
#pragma once

#include <cstdint>

// Whole seconds since boot, counted from 1 (0 stays free to mean "never"). It only goes forward,
// counts time spent suspended, and ignores every step of the wall clock.
int64_t boot_clock_seconds();

// Nanoseconds on the monotonic clock, for deadlines within one wait or retry: steps of the wall
// clock never move them.
int64_t monotonic_ns();
// The same clock in seconds, for the commands beside process 1 that count in fractions.
inline double monotonic_seconds() { return static_cast<double>(monotonic_ns()) / 1e9; }
