#include "entry/main_loop.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "accounting/accounting.h"
#include "console/console.h"
#include "console/container.h"
#include "console/paths.h"
#include "control/fifo_server.h"
#include "entry/container_checks.h"
#include "entry/container_end.h"
#include "entry/emergency_shell.h"
#include "entry/handlers.h"
#include "entry/mode.h"
#include "events/boot_state.h"
#include "events/signals.h"
#include "log/log.h"
#include "log/wait.h"
#include "supervise/start.h"
#include "supervise/throttle.h"
#include "table/inittab.h"
#include "table/table.h"
#include "table/version.h"

void run_supervisor() {
    // Every wait from here on also writes the records that another writer's lock held back.
    hand_down_output({retry_queued_records, record_retry_ns});
    if (!resumed) prepare_fresh_signals();
    install_handlers();
    select_console();
    // In a container without a terminal there is no console device; the engine's log is the one
    // place its user looks.
    keep_stream_console(resumed);

    if (resumed) {
        log_event(LOG_CONSOLE, "version " TARNWICK_VERSION " %s", "reloading");
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    } else {
        close(0);
        close(1);
        close(2);
        reset_console_logged();
        (void)setsid();
        // The kernel passes no PATH (one given as a kernel word is replaced); in a container the
        // engine's (the image's ENV PATH, docker run -e PATH=...) is the one its users mean.
        if (!in_container() || getenv("PATH") == nullptr)
            putenv(const_cast<char *>("PATH=/bin:/usr/bin:/sbin:/usr/sbin"));
        int utmp = open(path_utmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
        int utmp_err = errno;
        if (utmp >= 0) close(utmp);
        if (!quiet_boot) log_event(LOG_CONSOLE, "version " TARNWICK_VERSION " %s", "booting");
        if (utmp < 0) report_unwritable_accounting(utmp_err);
        if (emergency_shell) run_emergency_shell();
        runlevel = '#';
        load_inittab();
        end_container_without_table();
    }

    // The loop has no sleep of its own. Process 1 sleeps only in serve_control_fifo, at one of the
    // two places below, and never while a signal is pending: up to 5 seconds for a request on the
    // control FIFO (or, when the FIFO cannot be used, until the next signal). A request, a noted
    // signal (an entry's end, SIGHUP, SIGINT, SIGPWR, SIGWINCH, SIGUSR1, the throttling alarm) or the
    // time-out wakes it. The other waits are inside the steps: the runlevel prompt, the grace period
    // of a switch-over (up to kill_delay + 1 seconds), and the 5-second retries of a failed fork or
    // table allocation. All of them are log/wait.h's one wait.
    for (;;) {
        start_due_entries();
        // In a container nothing comes after level 0 or 6: once the level has done its work,
        // process 1 ends it.
        if (container_level_done()) end_container();
        // The boot phases move on once nothing that is waited for runs; with nothing left to run
        // in the runlevel, or between two quick rounds of single-user entries, the loop waits here.
        boot_wait wait = advance_boot_state();
        if (wait != boot_wait::none) {
            serve_control_fifo();
            if (wait == boot_wait::rest) end_single_user_rest();
        }
        // With processes running, the loop waits here instead, for a request or their end.
        if (pending_signals.load() == 0 && supervised_process_running()) {
            serve_control_fifo();
        }
        rearm_throttled();
        handle_signals();
    }
}
