#include "entry/main_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/console.h"
#include "console/container.h"
#include "console/paths.h"
#include "control/fifo_server.h"
#include "entry/container_checks.h"
#include "entry/container_end.h"
#include "entry/mode.h"
#include "events/boot_state.h"
#include "events/signals.h"
#include "log/log.h"
#include "supervise/disposition.h"
#include "supervise/launch.h"
#include "supervise/start.h"
#include "supervise/throttle.h"
#include "table/inittab.h"
#include "table/table.h"
#include "table/version.h"

static void install_handler(const handled_signal &s) {
    if (s.container_only && !in_container()) return;
    struct sigaction sa {};
    if (s.flags & SA_SIGINFO)
        sa.sa_sigaction = s.info_handler;
    else
        sa.sa_handler = s.handler;
    sa.sa_flags = s.flags;
    sigemptyset(&sa.sa_mask);
    if (s.blocked != 0) sigaddset(&sa.sa_mask, s.blocked);
    (void)sigaction(s.sig, &sa, nullptr);
}

void install_handlers() {
    for (const handled_signal &s : handled_signals) install_handler(s);
}

// Ctrl-Alt-Del becomes SIGINT, the keyboard request SIGWINCH; everything else is ignored.
static void prepare_fresh_signals() {
    (void)reboot(RB_DISABLE_CAD);
    int tty = open(path_tty0, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        (void)ioctl(tty, KDSIGACCEPT, SIGWINCH);
        close(tty);
    } else {
        (void)ioctl(0, KDSIGACCEPT, SIGWINCH);
    }
    for (int sig = 1; sig <= MAX_SIGNAL; sig++) set_disposition(sig, SIG_IGN);
    // An engine's terminal (docker run -t) comes as process 1's controlling terminal: Ctrl-C would
    // signal process 1, and no entry could take the terminal for job control. Given up while
    // every signal is still ignored: the SIGHUP (a re-read) and SIGCONT that the kernel sends to
    // the terminal's foreground group, process 1's own, go nowhere.
    if (in_container()) {
        int own = open(path_tty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0) {
            (void)ioctl(own, TIOCNOTTY);
            close(own);
        }
    }
}

// The single-user shell of an emergency boot, run before the table is read: only this file has it.
static proc_entry emergency_entry = {0, 0, 0, 0, 0, "~~", "S", ACT_ONCE, "/sbin/sulogin", nullptr, nullptr};

static void run_emergency_shell() {
    // The shell's end must not reach the reaper: wait for it here instead.
    set_disposition(SIGCHLD, SIG_DFL);
    int32_t pid = 0;
    if (launch_entry(&emergency_entry, &pid) > 0) {
        for (;;) {
            pid_t ended = waitpid(-1, nullptr, 0);
            if (ended == pid) break;
            if (ended < 0 && errno == ECHILD) break;
        }
    }
    for (const handled_signal &s : handled_signals)
        if (s.sig == SIGCHLD) install_handler(s);
}

void run_supervisor() {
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
    // allocation.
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
