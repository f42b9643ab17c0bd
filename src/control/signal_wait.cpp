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

// The state of that batching across the waits of one wait_readable: after an end that noted
// nothing, the next waits run with SIGCHLD blocked (holding) and last at most ORPHAN_BATCH_NS;
// when such a short wait times out, the ends held back come in at the next one.
struct orphan_batch {
    sigset_t open;         // the wait's own mask: noted signals and SIGCHLD let through
    sigset_t holding_mask; // the same with SIGCHLD blocked
    bool holding;
};

static void start_orphan_batch(orphan_batch *b, const sigset_t *during_wait) {
    b->open = *during_wait;
    b->holding_mask = *during_wait;
    sigaddset(&b->holding_mask, SIGCHLD);
    b->holding = false;
}

// How long the next wait may last, with `left` nanoseconds of the whole wait to go.
static int64_t orphan_batch_span(const orphan_batch *b, int64_t left) {
    return b->holding && left > ORPHAN_BATCH_NS ? ORPHAN_BATCH_NS : left;
}

static const sigset_t *orphan_batch_mask(const orphan_batch *b) { return b->holding ? &b->holding_mask : &b->open; }

int wait_readable(int fd, int seconds) {
    sigset_t saved, during_wait;
    block_noted(&saved, &during_wait);
    orphan_batch batch;
    start_orphan_batch(&batch, &during_wait);
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(seconds) * 1000000000;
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
        int64_t span = orphan_batch_span(&batch, left);
        fd_set readable;
        FD_ZERO(&readable);
        if (watching) FD_SET(fd, &readable);
        timespec limit{static_cast<time_t>(span / 1000000000), static_cast<long>(span % 1000000000)};
        result = wait_select(watching ? fd + 1 : 0, watching ? &readable : nullptr, nullptr, nullptr, &limit,
                             orphan_batch_mask(&batch));
        // An interruption that noted nothing (the end of an orphan) is no work for the main loop:
        // go on waiting for what is left of the time, holding the next ends back.
        if (result < 0 && errno == EINTR) {
            batch.holding = true;
            continue;
        }
        // A batch's short wait is over: let the ends held back in.
        if (result == 0 && span < left) {
            batch.holding = false;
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
