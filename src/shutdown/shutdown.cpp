#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

#include "console/paths.h"
#include "shutdown/commands_io.h"

static void shutdown_usage(FILE *to) {
    fprintf(to,
            "Usage: %s [-h|-H|-P|-r] [-k] [-t SECONDS] TIME [MESSAGE]\n"
            "       %s -c [MESSAGE]\n"
            "  TIME: now, +MINUTES or HH:MM   -h/-P power off, -H halt, -r reboot\n"
            "  -k  only warn   -c  cancel the pending shutdown   -t  seconds from TERM to KILL\n",
            command_name, command_name);
}

// What the system log keeps of a shutdown: when one was planned and when it was called off. The
// terminals hear of it too, but only the log stays.
static void log_shutdown(int priority, const char *what, const shutdown_options &o, const char *at) {
    openlog("shutdown", LOG_PID, LOG_AUTH);
    if (o.message[0] != '\0')
        syslog(priority, "%s %s at %s: %s", what, end_word(o.kind), at, o.message);
    else
        syslog(priority, "%s %s at %s", what, end_word(o.kind), at);
    closelog();
}

static volatile sig_atomic_t cancelled = 0;
static void on_cancel(int) { cancelled = 1; }

static const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

static void warn(const shutdown_options &o, long remaining) {
    char line[128];
    warning_line(line, sizeof line, o.kind, remaining, false);
    warn_users(line, o.message);
}

// The /etc/nologin this run made, by identity: only that file is ever removed again.
struct made_file {
    bool made = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

static made_file write_nologin(const shutdown_options &o, long remaining) {
    made_file m;
    char line[128];
    warning_line(line, sizeof line, o.kind, remaining, false);
    // An administrator's own file ("back at 18:00") says more than ours: it stays as it is.
    int fd = open(path_nologin, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return m;
    (void)!dprintf(fd, "%s\n%s%s", line, o.message, o.message[0] ? "\n" : "");
    struct stat st;
    if (fstat(fd, &st) == 0) {
        m.made = true;
        m.dev = st.st_dev;
        m.ino = st.st_ino;
    }
    close(fd);
    return m;
}

static void remove_nologin(const made_file &m) {
    struct stat st;
    if (m.made && lstat(path_nologin, &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino) (void)unlink(path_nologin);
}

// When the time is due. A delay counts on CLOCK_BOOTTIME, which no setting of the wall clock moves
// and which goes on through a suspend; HH:MM is a reading of the wall clock, CLOCK_REALTIME.
struct deadline {
    clockid_t clock = CLOCK_BOOTTIME;
    timespec at{};
};

static long seconds_to(const deadline &d) {
    timespec now{};
    clock_gettime(d.clock, &now);
    long ms = (d.at.tv_sec - now.tv_sec) * 1000 + (d.at.tv_nsec - now.tv_nsec) / 1000000;
    // Rounded to the nearest second: a wake-up a little after a mark counts as the mark.
    return ms <= 0 ? 0 : (ms + 500) / 1000;
}

// Sleeps until `mark` seconds before the time, or until a signal of `mask` comes. The timer runs on
// the deadline's own clock; on the wall clock it also wakes when the clock is set, so that a step
// is seen at once rather than at the next mark.
static void wait_for_mark(const deadline &d, long mark, int timer, const sigset_t *mask) {
    if (timer >= 0) {
        itimerspec when{};
        when.it_value = d.at;
        when.it_value.tv_sec -= mark;
        int flags = TFD_TIMER_ABSTIME | (d.clock == CLOCK_REALTIME ? TFD_TIMER_CANCEL_ON_SET : 0);
        if (timerfd_settime(timer, flags, &when, nullptr) == 0) {
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(timer, &ready);
            if (pselect(timer + 1, &ready, nullptr, nullptr, nullptr, mask) > 0) {
                uint64_t expired;
                (void)!read(timer, &expired, sizeof expired);
            }
            return;
        }
    }
    timespec t{seconds_to(d) - mark, 0};
    (void)pselect(0, nullptr, nullptr, nullptr, &t, mask);
}

// The one place where the end becomes certain. The stop signals are blocked here: a cancel sent
// before is pending and wins; one sent after finds PENDING_ENDING and fails.
static bool pass_point_of_no_return(int lock) {
    sigset_t pending;
    if (sigpending(&pending) == 0) {
        for (int sig : stop_signals)
            if (sigismember(&pending, sig) == 1) cancelled = 1;
    }
    if (cancelled) return false;
    note_pending(lock, getpid(), PENDING_ENDING);
    return true;
}

// The stop signals, caught and blocked before the pid is written (and so before the fork, whose
// child inherits both), open only inside the waits. *old gets the mask to wait with.
static void catch_stop_signals(sigset_t *old) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : stop_signals) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, old);
    struct sigaction sa {};
    sa.sa_handler = on_cancel;
    sigemptyset(&sa.sa_mask);
    for (int sig : stop_signals) sigaction(sig, &sa, nullptr);
}

// Warns at the marks, keeps logins out for the last minutes and, at the time, asks process 1 for
// the end. True when cancelled, only warning, or the end was asked for.
static bool wait_for_time(const shutdown_options &o, const deadline &d, int lock, const sigset_t *old, const char *at) {
    int timer = timerfd_create(d.clock, TFD_CLOEXEC | TFD_NONBLOCK);
    made_file nologin;
    bool tried_nologin = false;

    for (;;) {
        long remaining = seconds_to(d);
        if (remaining <= 0 && !pass_point_of_no_return(lock)) break;
        if (!o.warn_only && !tried_nologin && remaining <= NOLOGIN_LEAD) {
            nologin = write_nologin(o, remaining);
            tried_nologin = true;
        }
        warn(o, remaining);
        if (remaining <= 0) break;
        long mark = next_warning(remaining);
        // Signals stay blocked except inside the wait, so a cancel is never missed.
        while (!cancelled && seconds_to(d) - mark > 0) wait_for_mark(d, mark, timer, old);
        if (cancelled) break;
    }
    if (timer >= 0) close(timer);
    if (cancelled) {
        remove_nologin(nologin);
        note_pending(lock, getpid(), PENDING_CANCELLED);
        // Whoever called it off (shutdown -c, or a signal from elsewhere), this process knows what.
        log_shutdown(LOG_NOTICE, o.warn_only ? "Cancelled: the warning of a" : "Cancelled: the", o, at);
        return true;
    }
    if (o.warn_only) return true;
    bool asked = request_end(o.kind, o.kill_delay);
    // Nothing ends: users must not stay locked out of a running machine.
    if (!asked) remove_nologin(nologin);
    return asked;
}

// Leaves the caller's terminal and session, so the caller (a tool, a login shell) goes on.
static bool detach(int lock) {
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "%s: cannot fork: %s\n", command_name, strerror(errno));
        return false;
    }
    if (child > 0) {
        note_pending(lock, child, "");
        _exit(0);
    }
    (void)setsid();
    // Holds no file system busy that the end will unmount.
    (void)!chdir("/");
    int null_fd = open(path_null, O_RDWR | O_CLOEXEC);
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
    if (!require_root()) return 1;
    note_sender_tty();

    if (o.cancel) {
        if (!cancel_pending()) return 1;
        char line[128];
        warning_line(line, sizeof line, o.kind, 0, true);
        warn_users(line, o.message);
        return 0;
    }

    when_spec when;
    if (!parse_when(o.when, &when)) {
        fprintf(stderr, "%s: cannot read the time \"%s\": give now, +MINUTES or HH:MM\n", command_name, o.when);
        return 1;
    }
    sigset_t old_mask;
    catch_stop_signals(&old_mask);
    pid_t holder;
    int lock = claim_pending(&holder);
    if (lock < 0) {
        if (holder >= 0)
            fprintf(stderr, "%s: a shutdown is already pending (pid %d); cancel it first with \"%s -c\"\n",
                    command_name, static_cast<int>(holder), command_name);
        return 1;
    }
    time_t now = time(nullptr);
    deadline d;
    long delay = when.seconds;
    if (when.clock_time) {
        time_t at = next_clock_time(now, when.hour, when.minute);
        delay = at - now;
        d.clock = CLOCK_REALTIME;
        d.at.tv_sec = at;
    } else {
        clock_gettime(CLOCK_BOOTTIME, &d.at);
        d.at.tv_sec += delay;
    }

    char at[32] = "now";
    if (delay > 0) {
        time_t due = now + delay;
        tm then{};
        localtime_r(&due, &then);
        strftime(at, sizeof at, "%a %Y-%m-%d %H:%M:%S %Z", &then);
        printf("%s %s at %s; cancel with \"%s -c\"\n", o.warn_only ? "Warning of a" : "Scheduled:", end_word(o.kind),
               at, command_name);
        fflush(stdout);
        log_shutdown(LOG_NOTICE, o.warn_only ? "Warning of a" : "Scheduled:", o, at);
        if (!detach(lock)) return 1;
    } else {
        note_pending(lock, getpid(), "");
    }
    bool asked = wait_for_time(o, d, lock, &old_mask, at);
    if (!asked && delay > 0) {
        // Detached: the terminal is gone, the system log is the one witness left.
        openlog("shutdown", LOG_PID, LOG_AUTH);
        syslog(LOG_ERR, "could not ask process 1 for the %s through %s", end_word(o.kind), path_initctl);
        closelog();
    }
    return asked ? 0 : 1;
}
