#include "supervise/launch.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "console/clock.h"
#include "console/paths.h"
#include "log/log.h"
#include "log/wait.h"
#include "supervise/throttle.h"
#include "table/levels.h"

constexpr int FORK_RETRY_SECONDS = 5;

static void refuse_launch(proc_entry *e, int32_t now) {
    log_event(LOG_CONSOLE | LOG_SYSLOG, "Id \"%s\" respawning too fast: disabled for %d minutes", e->id,
              static_cast<int>(THROTTLE_SECONDS / 60));
    flag_clear(e, F_RUNNING);
    throttle_entry(e, now);
}

// A waited-for entry that still runs (single-user mode's shell, a boot script) owns the console.
static bool console_taken_by_other(const proc_entry *e) {
    for (const proc_entry *o = active_entries; o; o = o->next)
        if (o != e && o->pid > 0 && has_flag(o, F_WAITING) && has_flag(o, F_RUNNING) && !has_flag(o, F_EXITED))
            return true;
    return false;
}

// One entry at a time owns the console. A power or Ctrl-Alt-Del entry that starts while another
// does would take the console from that entry's session, which then gets no hang-up when it is
// stopped and outlives it: it runs in the background instead.
bool is_foreground_launch(const proc_entry *e) {
    return runlevel != '\0' && strchr(BOOT_AND_SINGLE_USER_LEVELS, runlevel) && has_flag(e, F_WAITING) &&
           !console_taken_by_other(e);
}

// Whether the site script is readable, looked at once per table read and per level (a launch in
// another level than the last look looks again), not once per launch.
static int site_script_state = -1; // -1: look at the next launch
static char site_script_level = '\0';

void recheck_site_script() { site_script_state = -1; }

static bool site_script_usable() {
    if (runlevel == 'S') return false;
    if (site_script_state < 0 || site_script_level != runlevel) {
        site_script_state = access(path_initscript, R_OK) == 0 ? 1 : 0;
        site_script_level = runlevel;
    }
    return site_script_state == 1;
}

int launch_entry(proc_entry *e, int32_t *pid_out) {
    *pid_out = -1;
    flag_set(e, F_EXECUTED);

    if (e->action == ACT_RESPAWN || e->action == ACT_ONDEMAND) {
        int32_t now = static_cast<int32_t>(boot_clock_seconds());
        if (respawn_too_fast(e, now)) {
            refuse_launch(e, now);
            return -1;
        }
    }

    // The table's pages are not copied into the child (a cost that grew with the table): what
    // the child reads, the command and the words that point into it, is a copy on this stack.
    proc_entry own = *e;
    own.next = own.replacement = nullptr;
    const char *text = command_text(&own);
    arg_vector v;
    build_arg_vector(&v, &own, text, site_script_usable());

    sigset_t blocked, saved;
    sigfillset(&blocked);
    for (;;) {
        // The reaper finds the entry by pid: it must not run before the pid is stored. Every
        // signal waits, not SIGCHLD alone: the child must not run a copy of process 1's handlers,
        // which would only note a TERM meant for it, before it has put them back to default. The
        // child gets its own copy of memory, so nothing it does (a stop, a hung exec, a lock it
        // dies holding) can hold process 1.
        sigprocmask(SIG_BLOCK, &blocked, &saved);
        // Decided on the table as the child would have seen it at the fork.
        bool foreground = is_foreground_launch(e);
        pid_t pid = fork();
        if (pid == 0) run_child(foreground, text, &v, &saved);
        *pid_out = pid;
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        if (pid > 0) return pid;
        log_event(LOG_CONSOLE | LOG_SYSLOG, "cannot fork, retry..");
        wait_plan pause;
        pause.limit_ns = FORK_RETRY_SECONDS * 1000000000LL;
        (void)wait_for(pause);
    }
}
