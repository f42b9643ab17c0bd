#include "control/signal_wait.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/select.h>

#include "console/clock.h"
#include "control/pending_output.h"
#include "events/signals.h"
#include "supervise/reap.h"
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

// After an orphan's end, further ends are held back ORPHAN_BATCH_NS: each collection ends with a
// walk over every live child in the kernel, and one walk per orphan would cost more than the
// orphans themselves. An entry's end is at most this much later (during a storm that the reaper
// leaves unfinished, one such pause per pass); the FIFO and the other signals are served meanwhile.

// The shortest wait before queued records are tried again.
constexpr int64_t MIN_RETRY_NS = 1000000;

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

// The one wait of the main loop: for fd to become readable (none when fd < 0), a noted signal or
// the time-out, whichever comes first. Output that waits for room (the system log's socket, a
// utmp or wtmp writer's lock) goes out during the wait as soon as it can.
static int wait_event(int fd, int seconds) {
    sigset_t saved, during_wait;
    block_noted(&saved, &during_wait);
    orphan_batch batch;
    start_orphan_batch(&batch, &during_wait);
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(seconds) * 1000000000;
    bool watching = fd >= 0;
    bool output_usable = true;
    int result;
    int err = 0;
    for (;;) {
        flush_pending_output();
        if (pending_signals.load() != 0) {
            result = -1;
            err = EINTR;
            break;
        }
        // Ends the reaper left behind come in after a batch's pause: no SIGCHLD need announce them.
        if (reap_unfinished.load() != 0) batch.holding = true;
        int64_t left = deadline - monotonic_ns();
        if (left < 0) left = 0;
        int64_t span = orphan_batch_span(&batch, left);
        output_wait out = pending_output_wait();
        // Never a wait of no time: the records were tried a moment ago, at the top.
        int64_t retry = out.retry_ns >= 0 && out.retry_ns < MIN_RETRY_NS ? MIN_RETRY_NS : out.retry_ns;
        bool retry_sooner = retry >= 0 && retry < span;
        if (retry_sooner) span = retry;
        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int nfds = 0;
        if (watching) {
            FD_SET(fd, &readable);
            nfds = fd + 1;
        }
        bool watching_output = output_usable && out.write_fd >= 0 && out.write_fd < FD_SETSIZE;
        if (watching_output) {
            FD_SET(out.write_fd, &writable);
            if (out.write_fd >= nfds) nfds = out.write_fd + 1;
        }
        timespec limit{static_cast<time_t>(span / 1000000000), static_cast<long>(span % 1000000000)};
        result = wait_select(nfds, nfds > 0 && watching ? &readable : nullptr, watching_output ? &writable : nullptr,
                             nullptr, &limit, orphan_batch_mask(&batch));
        // An interruption that noted nothing (the end of an orphan) is no work for the main loop:
        // go on waiting for what is left of the time, holding the next ends back.
        if (result < 0 && errno == EINTR) {
            batch.holding = true;
            continue;
        }
        // Room for waiting output, or its time to be tried again: sent at the top, then back to the
        // wait.
        if (result > 0 && !(watching && FD_ISSET(fd, &readable))) continue;
        if (result == 0 && retry_sooner) continue;
        // A batch's short wait is over: let the ends held back in, and collect those the reaper
        // left (SIGCHLD is blocked here, as in its handler).
        if (result == 0 && span < left) {
            batch.holding = false;
            if (reap_unfinished.load() != 0) reap_children(SIGCHLD);
            continue;
        }
        // Should the output's descriptor be the bad one, the wait goes on without it.
        if (result < 0 && errno == EBADF && watching_output) {
            output_usable = false;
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
        if (result > 0) result = 1;
        if (result < 0) err = errno;
        break;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (result < 0) errno = err;
    return result;
}

int wait_readable(int fd, int seconds) { return wait_event(fd, seconds); }

void wait_for_signal(int seconds) {
    // The time-out counts as the end of the wait too.
    (void)wait_event(-1, seconds);
}
