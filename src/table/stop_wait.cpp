#include "table/stop_wait.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/select.h>

#include "log/clock.h"

bool wait_until_done(bool (*done)(), int64_t limit_ms) {
    sigset_t chld, saved;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &saved);
    // The reaper runs only inside the wait: the caller's mask, with SIGCHLD let through.
    sigset_t during_wait = saved;
    sigdelset(&during_wait, SIGCHLD);
    const int64_t deadline = monotonic_ns() + limit_ms * 1000000;
    bool finished;
    for (;;) {
        finished = done();
        if (finished) break;
        int64_t left = deadline - monotonic_ns();
        if (left <= 0) break;
        timespec limit{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        // Any signal (an orphan's end, a request noted for the main loop) only brings the look
        // again; the time left is counted from the fixed deadline.
        if (pselect(0, nullptr, nullptr, nullptr, &limit, &during_wait) < 0 && errno != EINTR) {
            // A wait that cannot be made (no memory for it) would spin: the deadline is then as
            // good as reached.
            finished = done();
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return finished;
}
