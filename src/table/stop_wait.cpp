/*
 * Turns a millisecond limit into a wait_plan that SIGCHLD can wake.
 */
#include "table/stop_wait.h"

#include <csignal>
#include <cstdint>

#include "log/wait.h"

bool wait_until_done(bool (*done)(), int64_t limit_ms) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    wait_plan plan;
    // 5000 ms becomes 5000000000 ns; a negative limit counts as 0.
    plan.limit_ns = limit_ms > 0 ? limit_ms * 1000000 : 0;
    plan.done = done;
    plan.wake = &chld;
    return wait_for(plan) == wait_end::done;
}
