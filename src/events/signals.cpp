#include "events/signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

#include "accounting/accounting.h"
#include "events/runlevel_request.h"
#include "table/paths.h"
#include "table/table.h"

void note_signal(int sig) { signal_bit_set(sig); }

// Event entries sit with F_EXECUTED from the moment they are loaded; taking it away lets the next
// pass of the main loop run them once.
static void rearm_action(int32_t action) {
    for (proc_entry *e = active_entries; e; e = e->next)
        if (e->action == action) flag_clear(e, F_EXECUTED);
}

void trigger_power_entries(int status) {
    if (status == 'O') {
        rearm_action(ACT_POWEROKWAIT);
    } else if (status == 'L') {
        rearm_action(ACT_POWERFAILNOW);
    } else {
        rearm_action(ACT_POWERFAIL);
        rearm_action(ACT_POWERWAIT);
    }
}

// The power monitor leaves its verdict in the first byte; no file or no byte means a failure.
static int read_power_status() {
    char status = 0;
    int fd = open(path_powerstatus, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    if (read(fd, &status, 1) != 1) status = 0;
    close(fd);
    (void)unlink(path_powerstatus);
    return status;
}

static void process_ended_children() {
    for (proc_entry *e = active_entries; e; e = e->next) {
        if (!has_flag(e, F_EXITED)) continue;
        flag_clear(e, F_RUNNING | F_WAITING | F_EXITED);
        if (!is_unrecorded(e)) record_event("", e->id, e->pid, DEAD_PROCESS, nullptr);
    }
}

void handle_signals() {
    if (signal_bit_test(SIGPWR)) {
        trigger_power_entries(read_power_status());
        signal_bit_clear(SIGPWR);
    }
    if (signal_bit_test(SIGINT)) {
        rearm_action(ACT_CTRLALTDEL);
        signal_bit_clear(SIGINT);
    }
    if (signal_bit_test(SIGWINCH)) {
        rearm_action(ACT_KBREQUEST);
        signal_bit_clear(SIGWINCH);
    }
    if (signal_bit_test(SIGALRM)) signal_bit_clear(SIGALRM);
    if (signal_bit_test(SIGCHLD)) {
        // Cleared before the walk: a child that ends during it is processed in the next pass.
        signal_bit_clear(SIGCHLD);
        process_ended_children();
    }
    if (signal_bit_test(SIGHUP)) {
        // Cleared before the reload, which can take seconds: a SIGHUP sent for an edit made
        // meanwhile must cause another reload, not vanish with this one.
        signal_bit_clear(SIGHUP);
        reload_table();
    }
    if (signal_bit_test(SIGUSR1)) {
        (void)close(control_fd);
        signal_bit_clear(SIGUSR1);
        control_fd = -1;
    }
}

void on_stop(int) {
    int saved_errno = errno;
    // SIGCONT stays blocked except inside sigsuspend, so one that arrives between the test and the
    // wait is not lost (a plain pause could sleep through it for ever).
    sigset_t cont, old;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    sigprocmask(SIG_BLOCK, &cont, &old);
    got_continue.store(0);
    sigset_t wait_mask = old;
    sigdelset(&wait_mask, SIGCONT);
    while (got_continue.load() == 0) sigsuspend(&wait_mask);
    got_continue.store(0);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved_errno;
}

void on_continue(int) { got_continue.store(1); }
