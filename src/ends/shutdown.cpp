#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

#include "ends/ends_io.h"

static void shutdown_usage(FILE *to) {
    fprintf(to,
            "Usage: %s [-h|-H|-P|-r] [-k] [-t SECONDS] TIME [MESSAGE]\n"
            "       %s -c [MESSAGE]\n"
            "  TIME: now, +MINUTES or HH:MM   -h/-P power off, -H halt, -r reboot\n"
            "  -k  only warn   -c  cancel the pending shutdown   -t  seconds from TERM to KILL\n",
            ends_name, ends_name);
}

static volatile sig_atomic_t cancelled = 0;
static void on_cancel(int) { cancelled = 1; }

static void warn(const shutdown_options &o, long remaining) {
    char line[128];
    warning_line(line, sizeof line, o.kind, remaining, false);
    warn_users(line, o.message);
}

static void write_nologin(const shutdown_options &o, long remaining) {
    char line[128];
    warning_line(line, sizeof line, o.kind, remaining, false);
    int fd = open(ends_nologin, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!dprintf(fd, "%s\n%s%s", line, o.message, o.message[0] ? "\n" : "");
    close(fd);
}

static long seconds_to(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long ms = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    // Rounded to the nearest second: a wake-up a little after a mark counts as the mark.
    return ms <= 0 ? 0 : (ms + 500) / 1000;
}

// Warns at the marks, keeps logins out for the last minutes and, at the time, asks process 1 for
// the end. Returns 0 when cancelled, only warning, or the end was asked for.
static int wait_for_time(const shutdown_options &o, const timespec &deadline) {
    static const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : stop_signals) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &old);
    struct sigaction sa {};
    sa.sa_handler = on_cancel;
    sigemptyset(&sa.sa_mask);
    for (int sig : stop_signals) sigaction(sig, &sa, nullptr);
    bool made_nologin = false;

    for (;;) {
        long remaining = seconds_to(deadline);
        if (!o.warn_only && !made_nologin && remaining <= NOLOGIN_LEAD) {
            write_nologin(o, remaining);
            made_nologin = true;
        }
        warn(o, remaining);
        if (remaining <= 0) break;
        long mark = next_warning(remaining);
        // Signals stay blocked except inside the wait, so a cancel is never missed.
        while (!cancelled) {
            long left = seconds_to(deadline) - mark;
            if (left <= 0) break;
            timespec t{left, 0};
            (void)pselect(0, nullptr, nullptr, nullptr, &t, &old);
        }
        if (cancelled) {
            if (made_nologin) (void)unlink(ends_nologin);
            return 0;
        }
    }
    if (o.warn_only) return 0;
    // No longer pending: the end is under way.
    (void)unlink(ends_pending);
    return request_end(o.kind, o.kill_delay);
}

// Leaves the caller's terminal and session, so the caller (a tool, a login shell) goes on.
static bool detach(int lock) {
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "%s: cannot fork: %s\n", ends_name, strerror(errno));
        return false;
    }
    if (child > 0) {
        note_pending(lock, child);
        _exit(0);
    }
    (void)setsid();
    // Holds no file system busy that the end will unmount.
    (void)!chdir("/");
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
        if (null_fd > 2) close(null_fd);
    }
    return true;
}

int shutdown_main(int argc, char **argv) {
    shutdown_options o;
    switch (parse_shutdown_args(argc, argv, &o)) {
    case args_result::ok:
        break;
    case args_result::help:
        shutdown_usage(stdout);
        return 0;
    case args_result::usage:
        shutdown_usage(stderr);
        return 1;
    }
    if (!ends_allowed()) return 1;
    note_sender_tty();

    if (o.cancel) {
        if (cancel_pending() != 0) return 1;
        char line[128];
        warning_line(line, sizeof line, o.kind, 0, true);
        warn_users(line, o.message);
        return 0;
    }

    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    long delay;
    if (!parse_when(o.when, local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec, &delay)) {
        fprintf(stderr, "%s: cannot read the time \"%s\": give now, +MINUTES or HH:MM\n", ends_name, o.when);
        return 1;
    }
    pid_t holder;
    int lock = claim_pending(&holder);
    if (lock < 0) {
        if (holder >= 0)
            fprintf(stderr, "%s: a shutdown is already pending (pid %d); cancel it first with \"%s -c\"\n", ends_name,
                    static_cast<int>(holder), ends_name);
        return 1;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += delay;

    if (delay > 0) {
        char at[32];
        time_t when = now + delay;
        tm then{};
        localtime_r(&when, &then);
        strftime(at, sizeof at, "%a %Y-%m-%d %H:%M:%S %Z", &then);
        printf("%s %s at %s; cancel with \"%s -c\"\n", o.warn_only ? "Warning of a" : "Scheduled:", end_word(o.kind),
               at, ends_name);
        fflush(stdout);
        if (!detach(lock)) return 1;
    }
    int status = wait_for_time(o, deadline);
    if (status != 0 && delay > 0) {
        // Detached: the terminal is gone, the system log is the one witness left.
        openlog("shutdown", LOG_PID, LOG_AUTH);
        syslog(LOG_ERR, "could not ask process 1 for the %s through %s", end_word(o.kind), ends_initctl);
        closelog();
    }
    return status;
}
