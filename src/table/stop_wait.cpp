#include "table/stop_wait.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/select.h>

#include "console/clock.h"
#include "table/table.h"

bool wait_until_done(bool (*done)(), int64_t limit_ms) {
    sigset_t chld, saved;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &saved);
    // The reaper runs only inside the wait: the caller's mask, with SIGCHLD let through.
    sigset_t during_wait = saved;
    sigdelset(&during_wait, SIGCHLD);
    sigset_t pausing = saved;
    sigaddset(&pausing, SIGCHLD);
    const int64_t deadline = monotonic_ns() + limit_ms * 1000000;
    bool raised = false;
    bool finished;
    for (;;) {
        finished = done();
        if (finished) break;
        int64_t left = deadline - monotonic_ns();
        if (left <= 0) break;
        // The reaper stopped with ends possibly left and no SIGCHLD need come for them: a pause
        // with SIGCHLD held back, then one raised, which the next wait lets in.
        bool pause = !raised && reap_unfinished.load() != 0;
        raised = false;
        int64_t span = pause && left > ORPHAN_BATCH_NS ? ORPHAN_BATCH_NS : left;
        timespec limit{static_cast<time_t>(span / 1000000000), static_cast<long>(span % 1000000000)};
        // Any signal (an orphan's end, a request noted for the main loop) only brings the look
        // again; the time left is counted from the fixed deadline.
        int r = pselect(0, nullptr, nullptr, nullptr, &limit, pause ? &pausing : &during_wait);
        if (r < 0 && errno != EINTR) {
            // A wait that cannot be made (no memory for it) would spin: the deadline is then as
            // good as reached.
            finished = done();
            break;
        }
        if (pause) {
            (void)raise(SIGCHLD);
            raised = true;
        }
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return finished;
}
