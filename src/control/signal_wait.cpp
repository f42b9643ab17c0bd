#include <csignal>
#include <cerrno>
#include <sys/select.h>
#include <cstdint>
#include <ctime>

#include "control/signal_wait.h"
#include "events/signals.h"
#include "table/table.h"

select_call wait_select = pselect;

// Blocks the noted signals so that the check of pending_signals and the start of the wait are one
// step for them; *during_wait is the caller's mask with them let through, handed to the wait.
static void block_noted(sigset_t *saved, sigset_t *during_wait) {
    sigset_t noted;
    noted_signal_set(&noted);
    sigprocmask(SIG_BLOCK, &noted, saved);
    *during_wait = *saved;
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&noted, sig) == 1) sigdelset(during_wait, sig);
}

static int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// After an orphan's end, further ends are held back this long, so that a storm of orphans is
// collected in batches: each collection ends with a walk over every live child in the kernel, and
// one walk per orphan would cost more than the orphans themselves. An entry's end is at most this
// much later; the FIFO and the other signals are served meanwhile.
constexpr int64_t ORPHAN_BATCH_NS = 1000000;

int wait_readable(int fd, int seconds) {
    sigset_t saved, during_wait;
    block_noted(&saved, &during_wait);
    sigset_t holding_children = during_wait;
    sigaddset(&holding_children, SIGCHLD);
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(seconds) * 1000000000;
    bool holding = false;
    bool watching = true;
    int result;
    int err = 0;
    for (;;) {
        if (pending_signals.load() != 0) {
            result = -1;
            err = EINTR;
            break;
        }
        int64_t left = deadline - monotonic_ns();
        if (left < 0) left = 0;
        int64_t span = holding && left > ORPHAN_BATCH_NS ? ORPHAN_BATCH_NS : left;
        fd_set readable;
        FD_ZERO(&readable);
        if (watching) FD_SET(fd, &readable);
        timespec limit{static_cast<time_t>(span / 1000000000), static_cast<long>(span % 1000000000)};
        result = wait_select(watching ? fd + 1 : 0, watching ? &readable : nullptr, nullptr, nullptr, &limit,
                             holding ? &holding_children : &during_wait);
        // An interruption that noted nothing (the end of an orphan) is no work for the main loop:
        // go on waiting for what is left of the time.
        if (result < 0 && errno == EINTR) {
            holding = true;
            continue;
        }
        if (result == 0 && span < left) {
            holding = false;
            continue;
        }
        if (result < 0 && errno != EBADF) {
            // Tried again at once, a wait that failed (no memory for it) would fail again and the
            // loop would spin: the rest of the time passes in a wait on no descriptor, which
            // signals still end, and counts as a time-out.
            result = 0;
            if (watching) {
                watching = false;
                continue;
            }
        }
        if (result < 0) err = errno;
        break;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (result < 0) errno = err;
    return result;
}

void wait_for_signal() {
    sigset_t saved, during_wait;
    block_noted(&saved, &during_wait);
    if (pending_signals.load() == 0) sigsuspend(&during_wait);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}
