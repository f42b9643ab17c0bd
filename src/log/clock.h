// The clock of process 1's own pacing: respawn throttling and the pause between single-user rounds.
#pragma once

#include <cstdint>

// Whole seconds since boot, counted from 1 (0 stays free to mean "never"). It only goes forward,
// counts time spent suspended, and ignores every step of the wall clock.
int64_t boot_clock_seconds();
