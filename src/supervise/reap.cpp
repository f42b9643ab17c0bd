#include "supervise/reap.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/wait.h>

#include "accounting/accounting.h"
#include "log/log.h"
#include "log/wait.h"
#include "table/table.h"

// Each wait walks the children in the kernel's order up to the first one that has ended. When
// thousands end at once in random order, the last ends of a pass lie behind thousands that still
// run, and collecting each as it comes costs a walk over nearly all children (most of process 1's
// time in a storm of orphans). A pass therefore keeps its walking to at most this much per child
// it collects, on average over the pass, beyond the cheapest collection it made (the cost of
// collecting one at all); past that it stops, and the waits come back after their pause, when more
// have ended and lie nearer the front. Counted in process 1's own CPU time, so that being
// preempted under load does not look like a long walk.
constexpr int64_t WALK_PER_CHILD_NS = 3000;
// The clock is read once per this many collections (it costs a system call), from the second on:
// a lone end costs no reading, a few cost one pass.
constexpr int64_t CLOCK_EVERY = 8;

static int64_t cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Runs as the SIGCHLD handler: only marks. The main loop clears the flags and records the end.
void reap_children(int) {
    int saved_errno = errno;
    reap_unfinished.store(0);
    int64_t start = 0;
    int64_t before = 0;
    int64_t cheapest = INT64_MAX; // of the collections so far, per child
    for (int64_t collected = 1;; collected++) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        for (proc_entry *e = active_entries; e; e = e->next) {
            if (e->pid != pid || !has_flag(e, F_RUNNING)) continue;
            e->exit_status = static_cast<uint32_t>(status);
            flag_set(e, F_EXITED);
            if (proc_entry *r = e->replacement) {
                r->exit_status = static_cast<uint32_t>(status);
                flag_set(r, F_EXITED);
            }
            signal_bit_set(SIGCHLD);
            break;
        }
        // No entry: an inherited orphan, collected and forgotten.
        if (collected == 2) start = before = cpu_ns();
        int64_t counted = collected - 2;
        if (counted <= 0 || counted % CLOCK_EVERY != 0) continue;
        int64_t now = cpu_ns();
        int64_t each = (now - before) / CLOCK_EVERY;
        before = now;
        if (each < cheapest) cheapest = each;
        if (now - start - counted * cheapest > counted * WALK_PER_CHILD_NS) {
            reap_unfinished.store(1);
            break;
        }
    }
    errno = saved_errno;
}

// A step the boot or a level waits for that fails leaves the system short of what it set up;
// said where the administrator looks, since nothing else would tell.
static void report_failed_step(const proc_entry *e) {
    if (e->action != ACT_SYSINIT && e->action != ACT_BOOT && e->action != ACT_BOOTWAIT && e->action != ACT_WAIT) return;
    int status = static_cast<int>(e->exit_status);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        log_event(LOG_CONSOLE | LOG_SYSLOG, "%s entry %s failed: %s %d", action_keyword(e->action), e->id,
                  "exit status", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        log_event(LOG_CONSOLE | LOG_SYSLOG, "%s entry %s failed: %s %d", action_keyword(e->action), e->id, "signal",
                  WTERMSIG(status));
}

void settle_reaped_entries() {
    for (proc_entry *e = active_entries; e; e = e->next) {
        if (!has_flag(e, F_EXITED)) continue;
        report_failed_step(e);
        flag_clear(e, F_RUNNING | F_WAITING | F_EXITED);
        if (!is_unrecorded(e)) record_event("", e->id, e->pid, DEAD_PROCESS, nullptr);
    }
}
