#include "control/loop_wait.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "events/signals.h"
#include "log/wait.h"
#include "table/table.h"

static bool signal_noted() { return pending_signals.load() != 0; }

// The main loop's own wait_for: the noted signals (SIGCHLD among them) end it.
static wait_end wait_event(int fd, int seconds) {
    sigset_t noted;
    noted_signal_set(&noted);
    wait_plan plan;
    plan.fd = fd;
    plan.limit_ns = static_cast<int64_t>(seconds) * 1000000000;
    plan.done = signal_noted;
    plan.wake = &noted;
    return wait_for(plan);
}

int wait_for_request(int fd, int seconds) {
    switch (wait_event(fd, seconds)) {
    case wait_end::readable:
        return 1;
    case wait_end::time_out:
        return 0;
    case wait_end::done:
        errno = EINTR;
        return -1;
    case wait_end::failed:
        break;
    }
    return -1;
}

void wait_for_signal(int seconds) {
    // The time-out counts as the end of the wait too.
    (void)wait_event(-1, seconds);
}
