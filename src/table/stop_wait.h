// The grace periods of a switch-over (and of a container's end): waits that end as soon as the
// stopped processes are reaped.
#pragma once

#include <cstdint>

// Waits until done() is true or limit_ms milliseconds have passed; true when done() held at the
// end. done() is asked with SIGCHLD blocked and the wait lets SIGCHLD through, so an end that the
// reaper marks between the look and the wait still ends the wait at once. The output that waits
// for room goes out meanwhile, as in every wait of process 1 (log/wait.h).
bool wait_until_done(bool (*done)(), int64_t limit_ms);
