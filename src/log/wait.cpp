#include "log/wait.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/select.h>

#include "console/clock.h"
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

// Where one wait_for stands between its selects.
struct wait_state {
    const wait_plan *plan;
    wait_masks masks;
    int64_t deadline;   // monotonic_ns, or -1 for none
    bool watching;      // plan->fd is still watched
    bool output_usable; // the output's descriptor is still watched
    bool holding;       // ends held back: SIGCHLD blocked in the next wait
    bool raised;        // a SIGCHLD was raised for the reaper: the next wait lets it in
};

// One select of a wait_for: what it waited for, and its result.
struct pass {
    int64_t left;      // of the whole wait (-1: no limit)
    int64_t span;      // of this select (-1: no limit)
    bool retry_sooner; // the span ends when the output is to be tried again
    bool watching_output;
    fd_set readable, writable;
    int result;
};

// The span of the pass, shortened by a batch's pause and by the output's next try.
void choose_span(const wait_state *w, pass *p, int64_t retry_ns) {
    int64_t span = p->left;
    if (w->holding && (span < 0 || span > ORPHAN_BATCH_NS)) span = ORPHAN_BATCH_NS;
    p->retry_sooner = retry_ns >= 0 && (span < 0 || retry_ns < span);
    p->span = p->retry_sooner ? retry_ns : span;
}

// The descriptors of one pass: fd for reading while watched, the output's for room. Their count.
int fill_sets(pass *p, int fd, int write_fd) {
    FD_ZERO(&p->readable);
    FD_ZERO(&p->writable);
    int nfds = 0;
    if (fd >= 0) {
        FD_SET(fd, &p->readable);
        nfds = fd + 1;
    }
    if (write_fd >= 0) {
        FD_SET(write_fd, &p->writable);
        if (write_fd >= nfds) nfds = write_fd + 1;
    }
    return nfds;
}

// Makes one select: for the watched descriptors, as long as the pass may last.
void make_pass(wait_state *w, pass *p) {
    // Ends the reaper left behind come in after a batch's pause: no SIGCHLD need announce them.
    if (reap_unfinished.load() != 0 && !w->raised) w->holding = true;
    w->raised = false;
    p->left = w->deadline < 0 ? -1 : w->deadline - monotonic_ns();
    if (w->deadline >= 0 && p->left < 0) p->left = 0;
    output_watch out = watch_output();
    choose_span(w, p, out.retry_ns);
    p->watching_output = w->output_usable && out.write_fd >= 0 && out.write_fd < FD_SETSIZE;
    int nfds = fill_sets(p, w->watching ? w->plan->fd : -1, p->watching_output ? out.write_fd : -1);
    timespec limit{static_cast<time_t>(p->span / 1000000000), static_cast<long>(p->span % 1000000000)};
    p->result = wait_select(nfds, w->watching ? &p->readable : nullptr, p->watching_output ? &p->writable : nullptr,
                            nullptr, p->span < 0 ? nullptr : &limit, w->holding ? &w->masks.holding : &w->masks.open);
}

// A select that timed out: the wait's end, or only the end of a pause. False to go on.
bool judge_time_out(wait_state *w, const pass &p) {
    if (p.retry_sooner) return false;
    // A batch's short wait is over: let the ends held back in, and have the reaper come back to
    // those it left: the SIGCHLD raised now reaches it in the next wait.
    if (p.span != p.left) {
        w->holding = false;
        if (reap_unfinished.load() != 0) {
            (void)raise(SIGCHLD);
            w->raised = true;
        }
        return false;
    }
    return true;
}

// A select that failed (errno as it left it): false to go on, else the end in *end.
bool judge_failure(wait_state *w, const pass &p, wait_end *end) {
    // Should the output's descriptor be the bad one, the wait goes on without it.
    if (errno == EBADF && p.watching_output) {
        w->output_usable = false;
        return false;
    }
    if (errno != EBADF && w->deadline >= 0) {
        // Tried again at once, a wait that failed (no memory for it) would fail again and the
        // loop would spin: the rest of the time passes in a wait on no descriptor, which signals
        // still end; should that fail too, the time counts as up.
        if (w->watching) {
            w->watching = false;
            return false;
        }
        *end = w->plan->done != nullptr && w->plan->done() ? wait_end::done : wait_end::time_out;
        return true;
    }
    *end = wait_end::failed;
    return true;
}

// What a pass's select came to: false to go on, else the end in *end.
bool judge(wait_state *w, const pass &p, wait_end *end) {
    if (p.result < 0 && errno == EINTR) {
        // An interruption that ended nothing (an orphan's end): the next ends are held back.
        w->holding = true;
        return false;
    }
    if (p.result > 0) {
        // Room for the waiting output is sent at the top.
        if (!w->watching || !FD_ISSET(w->plan->fd, &p.readable)) return false;
        *end = wait_end::readable;
        return true;
    }
    if (p.result == 0) {
        if (!judge_time_out(w, p)) return false;
        *end = wait_end::time_out;
        return true;
    }
    return judge_failure(w, p, end);
}

} // namespace

wait_end wait_for(const wait_plan &plan) {
    wait_state w{&plan, {}, -1, plan.fd >= 0, true, false, false};
    block_wake(&w.masks, plan.wake);
    if (plan.limit_ns >= 0) w.deadline = monotonic_ns() + plan.limit_ns;
    wait_end end;
    for (;;) {
        flush_waiting_output();
        if (plan.done != nullptr && plan.done()) {
            end = wait_end::done;
            break;
        }
        pass p;
        make_pass(&w, &p);
        if (judge(&w, p, &end)) break;
    }
    int err = errno;
    sigprocmask(SIG_SETMASK, &w.masks.saved, nullptr);
    if (end == wait_end::failed) errno = err;
    return end;
}
