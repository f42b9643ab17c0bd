#include "log/wait.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/select.h>

#include "log/clock.h"
#include "log/log.h"

select_call wait_select = pselect;
std::atomic<int32_t> reap_unfinished{0};

static held_output records_above{nullptr, nullptr};

void hand_down_output(held_output records) { records_above = records; }

void flush_waiting_output() {
    flush_syslog_queue();
    if (records_above.flush != nullptr) records_above.flush();
}

namespace {

// The shortest wait before waiting output is tried again.
constexpr int64_t MIN_RETRY_NS = 1000000;

// What the next wait watches for the output still waiting: the system log's socket for room, and
// the time at which either kind is to be tried again (-1: none).
struct output_watch {
    int write_fd;
    int64_t retry_ns;
};

output_watch watch_output() {
    int64_t records = records_above.retry_ns != nullptr ? records_above.retry_ns() : -1;
    int64_t messages = syslog_retry_ns();
    int64_t soonest = records < 0 || (messages >= 0 && messages < records) ? messages : records;
    // Never a wait of no time: the output was tried a moment ago, at the top.
    if (soonest >= 0 && soonest < MIN_RETRY_NS) soonest = MIN_RETRY_NS;
    return {syslog_wait_fd(), soonest};
}

// The masks of one wait_for. After an interruption that ended nothing (an orphan's end), the next
// waits run with SIGCHLD blocked (holding) and last at most ORPHAN_BATCH_NS; when such a short wait
// times out, the ends held back come in at the next one.
struct wait_masks {
    sigset_t saved;   // the caller's, put back at the end
    sigset_t open;    // during a wait: the caller's with the wake signals let through
    sigset_t holding; // the same with SIGCHLD blocked
};

void block_wake(wait_masks *m, const sigset_t *wake) {
    sigprocmask(SIG_BLOCK, wake, &m->saved);
    m->open = m->saved;
    if (wake != nullptr)
        for (int sig = 1; sig < NSIG; sig++)
            if (sigismember(wake, sig) == 1) sigdelset(&m->open, sig);
    m->holding = m->open;
    sigaddset(&m->holding, SIGCHLD);
}

// One wait's span in nanoseconds (-1: no limit), with `left` of the whole to go (-1: no limit).
int64_t span_of(int64_t left, bool holding, int64_t retry_ns, bool *retry_sooner) {
    int64_t span = left;
    if (holding && (span < 0 || span > ORPHAN_BATCH_NS)) span = ORPHAN_BATCH_NS;
    *retry_sooner = retry_ns >= 0 && (span < 0 || retry_ns < span);
    return *retry_sooner ? retry_ns : span;
}

// The descriptors of one wait: fd for reading while watched, the output's for room. Their count.
int fill_sets(int fd, int write_fd, fd_set *readable, fd_set *writable) {
    FD_ZERO(readable);
    FD_ZERO(writable);
    int nfds = 0;
    if (fd >= 0) {
        FD_SET(fd, readable);
        nfds = fd + 1;
    }
    if (write_fd >= 0) {
        FD_SET(write_fd, writable);
        if (write_fd >= nfds) nfds = write_fd + 1;
    }
    return nfds;
}

} // namespace

wait_end wait_for(const wait_plan &plan) {
    wait_masks m;
    block_wake(&m, plan.wake);
    const int64_t deadline = plan.limit_ns < 0 ? -1 : monotonic_ns() + plan.limit_ns;
    bool watching = plan.fd >= 0;
    bool output_usable = true;
    bool holding = false;
    bool raised = false; // a SIGCHLD was raised for the reaper: the next wait lets it in
    wait_end end;
    int err = 0;
    for (;;) {
        flush_waiting_output();
        if (plan.done != nullptr && plan.done()) {
            end = wait_end::done;
            break;
        }
        // Ends the reaper left behind come in after a batch's pause: no SIGCHLD need announce them.
        if (reap_unfinished.load() != 0 && !raised) holding = true;
        raised = false;
        int64_t left = deadline < 0 ? -1 : deadline - monotonic_ns();
        if (deadline >= 0 && left < 0) left = 0;
        output_watch out = watch_output();
        bool retry_sooner;
        int64_t span = span_of(left, holding, out.retry_ns, &retry_sooner);
        bool watching_output = output_usable && out.write_fd >= 0 && out.write_fd < FD_SETSIZE;
        fd_set readable, writable;
        int nfds = fill_sets(watching ? plan.fd : -1, watching_output ? out.write_fd : -1, &readable, &writable);
        timespec limit{static_cast<time_t>(span / 1000000000), static_cast<long>(span % 1000000000)};
        int r = wait_select(nfds, watching ? &readable : nullptr, watching_output ? &writable : nullptr, nullptr,
                            span < 0 ? nullptr : &limit, holding ? &m.holding : &m.open);
        if (r < 0 && errno == EINTR) {
            holding = true;
            continue;
        }
        if (r > 0) {
            if (watching && FD_ISSET(plan.fd, &readable)) {
                end = wait_end::readable;
                break;
            }
            continue; // room for the waiting output: sent at the top
        }
        if (r == 0) {
            if (retry_sooner) continue;
            // A batch's short wait is over: let the ends held back in, and have the reaper come
            // back to those it left: the SIGCHLD raised now reaches it in the next wait.
            if (span != left) {
                holding = false;
                if (reap_unfinished.load() != 0) {
                    (void)raise(SIGCHLD);
                    raised = true;
                }
                continue;
            }
            end = wait_end::time_out;
            break;
        }
        // Should the output's descriptor be the bad one, the wait goes on without it.
        if (errno == EBADF && watching_output) {
            output_usable = false;
            continue;
        }
        if (errno != EBADF && deadline >= 0) {
            // Tried again at once, a wait that failed (no memory for it) would fail again and the
            // loop would spin: the rest of the time passes in a wait on no descriptor, which
            // signals still end; should that fail too, the time counts as up.
            if (watching) {
                watching = false;
                continue;
            }
            end = plan.done != nullptr && plan.done() ? wait_end::done : wait_end::time_out;
            break;
        }
        end = wait_end::failed;
        err = errno;
        break;
    }
    sigprocmask(SIG_SETMASK, &m.saved, nullptr);
    if (end == wait_end::failed) errno = err;
    return end;
}
