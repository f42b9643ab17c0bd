#include "table/switch_over.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "accounting/accounting.h"
#include "log/alloc.h"
#include "log/log.h"
#include "table/entry_store.h"
#include "table/stop_wait.h"
#include "table/table.h"

namespace {

enum pass_kind { PASS_TERM, PASS_KILL };

struct pass_state {
    pass_kind kind;
    bool signalled; // this pass has sent a signal already (one message per pass)
    bool term_sent; // the TERM pass sent at least one signal
};

// The reaper marks an entry and its replacement at any moment; keeping SIGCHLD out while one
// entry is decided and copied means no mark falls between the read and the write.
struct sigchld_blocked {
    sigset_t old;
    sigchld_blocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~sigchld_blocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    sigchld_blocked(const sigchld_blocked &) = delete;
    sigchld_blocked &operator=(const sigchld_blocked &) = delete;
};

bool must_stop(const proc_entry *e) {
    if (e->replacement == nullptr || e->replacement->action != e->action) return true;
    // Boot entries never go because of the level; ondemand-activated ones survive every level but S.
    if (e->action != ACT_BOOT && !levels_contain(e->levels, runlevel) && (runlevel == 'S' || !has_flag(e, F_DEMAND)))
        return true;
    return false;
}

// Decides one old entry, with SIGCHLD blocked by the caller. Returns true when its process is to
// be signalled; *group is then its process group, or 0 when the stored pid cannot name one.
bool decide(proc_entry *e, pid_t *group) {
    flag_clear(e, F_STOP);
    if (must_stop(e)) flag_set(e, F_STOP);

    if (has_flag(e, F_STOP)) {
        if (has_flag(e, F_RUNNING)) {
            // kill(-pid) with a pid of 0, -1 or 1 would hit our own group, process 1 or everything.
            *group = e->pid > 1 ? e->pid : 0;
            return true;
        }
        // Nothing to stop; the replacement starts as the loader made it.
        flag_clear(e, F_STOP);
        return false;
    }
    proc_entry *r = e->replacement;
    r->flags = __atomic_load_n(&e->flags, __ATOMIC_SEQ_CST);
    r->pid = e->pid;
    r->exit_status = e->exit_status;
    return false;
}

void run_pass(pass_state *p) {
    p->signalled = false;
    // Held across the pass: no process can be reaped, and its pid handed to another, between the
    // look at F_EXITED and the kill. Once for the whole pass rather than per entry: two system
    // calls for each of 10,000 entries were most of a reload's time. The reaper collects what
    // ended meanwhile as soon as the pass is over, before any wait.
    sigchld_blocked guard;
    for (proc_entry *e = active_entries; e; e = e->next) {
        pid_t group = 0;
        if (!decide(e, &group) || group == 0) continue;
        if (!p->signalled) {
            log_event(LOG_CONSOLE,
                      p->kind == PASS_TERM ? "Sending processes the TERM signal" : "Sending processes the KILL signal");
            p->signalled = true;
        }
        int sig = p->kind == PASS_TERM ? SIGTERM : SIGKILL;
        // A child forked a moment ago may not have made its own group yet: signal it alone. Once
        // reaped its pid may name an unrelated process by now; only the group is ours to signal.
        if (kill(-group, sig) != 0 && errno == ESRCH && !has_flag(e, F_EXITED)) (void)kill(group, sig);
        if (p->kind == PASS_TERM) p->term_sent = true;
    }
}

bool stopped_all_reaped() {
    for (const proc_entry *e = active_entries; e; e = e->next) {
        uint32_t f = __atomic_load_n(&e->flags, __ATOMIC_SEQ_CST);
        if ((f & F_STOP) && (f & F_RUNNING) && !(f & F_EXITED)) return false;
    }
    return true;
}

void report_stopped() {
    for (proc_entry *e = active_entries; e; e = e->next) {
        if (!has_flag(e, F_STOP)) continue;
        if (has_flag(e, F_EXITED)) {
            flag_clear(e, F_RUNNING);
            if (!is_unrecorded(e)) record_event("", e->id, e->pid, DEAD_PROCESS, nullptr);
        } else {
            log_event(LOG_CONSOLE, "Pid %d [id %s] seems to hang", e->pid, e->id);
        }
    }
}

void install() {
    sigchld_blocked guard;
    for (proc_entry *e = active_entries; e; e = e->next) {
        // The reaper marked the replacement of a stopped entry too, but the replacement did not
        // take the process over: that end must not be processed a second time in the new table.
        if (has_flag(e, F_STOP) && e->replacement != nullptr) {
            flag_clear(e->replacement, F_EXITED);
            e->replacement->exit_status = 0;
        }
    }
    free_entries(active_entries);
    active_entries = incoming_entries;
    for (proc_entry *n = active_entries; n; n = n->next) n->replacement = nullptr;
    incoming_entries = nullptr;
}

} // namespace

// Once SIGKILL has gone out, this long for its ends to be reaped before what is left is reported
// as hanging.
constexpr int KILL_GRACE_MS = 1000;

void switch_over() {
    pass_state p{PASS_TERM, false, false};
    run_pass(&p);

    // The grace period ends with the last stopped process's end, not on a whole second.
    bool settled =
        p.term_sent && kill_delay > 0 && wait_until_done(stopped_all_reaped, static_cast<int64_t>(kill_delay) * 1000);
    if (!settled) {
        p.kind = PASS_KILL;
        run_pass(&p);
        // Only a KILL that went out has ends to wait for.
        if (p.signalled) (void)wait_until_done(stopped_all_reaped, KILL_GRACE_MS);
    }
    report_stopped();
    install();
    // The new table was built while the old one still existed, below it in the heap: give the
    // old one's pages back, or process 1 keeps two tables' worth for good.
    (void)malloc_trim(0);
}
