#include "supervise/launch.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "log/sleep.h"
#include "log/clock.h"
#include "log/log.h"
#include "table/paths.h"

constexpr int THROTTLE_MINUTES = 5;
constexpr unsigned THROTTLE_ALARM = 300; // seconds; rearm_throttled lifts it after that
constexpr int FORK_RETRY_SECONDS = 5;

static void refuse_launch(proc_entry *e, int32_t now) {
    log_event(LOG_CONSOLE | LOG_SYSLOG, "Id \"%s\" respawning too fast: disabled for %d minutes", e->id,
              THROTTLE_MINUTES);
    flag_clear(e, F_RUNNING);
    flag_set(e, F_THROTTLED);
    e->window_start = now;
    // Wake the loop in time to lift it, without delaying an alarm already due sooner.
    unsigned left = alarm(0);
    alarm(left >= 1 && left <= THROTTLE_ALARM ? left : THROTTLE_ALARM);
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
    return runlevel != '\0' && strchr("*#sS", runlevel) && has_flag(e, F_WAITING) && !console_taken_by_other(e);
}

int launch_entry(proc_entry *e, int32_t *pid_out) {
    *pid_out = -1;
    const char *text = command_text(e);
    flag_set(e, F_EXECUTED);

    if (e->action == ACT_RESPAWN || e->action == ACT_ONDEMAND) {
        int32_t now = static_cast<int32_t>(boot_clock_seconds());
        if (respawn_too_fast(e, now)) {
            refuse_launch(e, now);
            return -1;
        }
    }

    arg_vector v;
    build_arg_vector(&v, e, text, runlevel != 'S' && access(path_initscript, R_OK) == 0);

    sigset_t blocked, saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    for (;;) {
        // The reaper finds the entry by pid: it must not run before the pid is stored. The child
        // gets its own copy of memory, so nothing it does (a stop, a hung exec, a lock it dies
        // holding) can hold process 1.
        sigprocmask(SIG_BLOCK, &blocked, &saved);
        pid_t pid = fork();
        if (pid == 0) run_child(e, text, &v, &saved);
        *pid_out = pid;
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        if (pid > 0) return pid;
        log_event(LOG_CONSOLE | LOG_SYSLOG, "cannot fork, retry..");
        sleep_seconds(FORK_RETRY_SECONDS);
    }
}
