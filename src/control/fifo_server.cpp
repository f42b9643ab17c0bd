#include "control/fifo_server.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"
#include "console/paths.h"
#include "control/ctl_request.h"
#include "control/loop_wait.h"
#include "events/runlevel_request.h"
#include "events/signals.h"
#include "handover/re_exec.h"
#include "log/alloc.h"
#include "log/log.h"
#include "supervise/child_env.h"
#include "table/control_fd.h"
#include "table/table.h"

namespace {

constexpr int CONTROL_FD_NUMBER = 10;
constexpr int REQUEST_WAIT_SECONDS = 5;

// The file control_fd has open, learnt once per descriptor: the loop looks at the path on every
// pass, and one stat of it is then all that pass costs.
struct open_fifo {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};
open_fifo known_fifo;

bool same_file_as_control_fd(const struct stat &path_st) {
    if (known_fifo.fd != control_fd) {
        // Opened elsewhere (kept over a re-execution): learn what it is.
        struct stat fd_st;
        if (fstat(control_fd, &fd_st) != 0) return false;
        known_fifo = {control_fd, fd_st.st_dev, fd_st.st_ino};
    }
    return path_st.st_dev == known_fifo.dev && path_st.st_ino == known_fifo.ino;
}

// The FIFO open on control_fd as descriptor 10, or false when it cannot be used this time.
bool open_control_fifo() {
    struct stat path_st;
    bool present = stat(path_initctl, &path_st) == 0;
    if (!present && errno == ENOENT && mkfifo(path_initctl, 0600) == 0) present = stat(path_initctl, &path_st) == 0;

    if (control_fd >= 0) {
        // A FIFO removed (and perhaps made anew) since the last call no longer reaches writers.
        if (present && same_file_as_control_fd(path_st)) return true;
        close_control_fd();
    }

    // O_NOCTTY: should the path name a terminal, process 1, a session leader, must not take it
    // as its controlling terminal before the check below turns it away.
    int fd = open(path_initctl, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat fd_st {};
    if (fstat(fd, &fd_st) < 0 || !S_ISFIFO(fd_st.st_mode)) {
        // Said once for each file found there: the loop comes back here every few seconds.
        static dev_t reported_dev;
        static ino_t reported_ino;
        static bool reported = false;
        if (!reported || fd_st.st_dev != reported_dev || fd_st.st_ino != reported_ino)
            log_event(LOG_CONSOLE | LOG_SYSLOG, "%s is not a fifo", path_initctl);
        reported = true;
        reported_dev = fd_st.st_dev;
        reported_ino = fd_st.st_ino;
        close(fd);
        return false;
    }
    if (fd != CONTROL_FD_NUMBER) {
        // Should 10 be unusable, the first number serves as well.
        if (dup3(fd, CONTROL_FD_NUMBER, O_CLOEXEC) == CONTROL_FD_NUMBER) {
            close(fd);
            fd = CONTROL_FD_NUMBER;
        }
    }
    control_fd = fd;
    known_fifo = {fd, fd_st.st_dev, fd_st.st_ino};
    return true;
}

// The new override is in place before the old text goes, so console_path never points at freed
// storage, not even for a handler that logs in between.
void replace_console_override(const ctl_request *req) {
    char path[CTL_CONSOLE_PATH_MAX + 1];
    console_request_path(req, path);
    char *old = console_override;
    console_override = path[0] != '\0' ? dup_string(path) : nullptr;
    select_console();
    free(old);
}

enum class outcome { keep_waiting, acted };

// The requests whose sleep time becomes kill_delay, the switch-over's grace period.
bool carries_kill_delay(int32_t cmd) {
    return cmd == CTL_SET_LEVEL || cmd == CTL_POWER_FAIL || cmd == CTL_POWER_FAIL_NOW || cmd == CTL_POWER_OK;
}

outcome act_on(const ctl_request *req) {
    if (carries_kill_delay(req->cmd)) kill_delay = req->sleep_time;
    switch (req->cmd) {
    case CTL_SET_LEVEL:
        if (change_runlevel(req->level)) re_exec();
        return outcome::acted;
    case CTL_POWER_FAIL:
        trigger_power_entries('F');
        return outcome::acted;
    case CTL_POWER_FAIL_NOW:
        trigger_power_entries('L');
        return outcome::acted;
    case CTL_POWER_OK:
        trigger_power_entries('O');
        return outcome::acted;
    case CTL_SET_ENV:
        set_extra_env(req->payload, CTL_PAYLOAD_SIZE);
        return outcome::keep_waiting;
    case CTL_SET_CONSOLE:
        replace_console_override(req);
        return outcome::acted;
    default:
        log_event(LOG_CONSOLE | LOG_SYSLOG, "got unimplemented initrequest.");
        return outcome::keep_waiting;
    }
}

} // namespace

void serve_control_fifo() {
    // Without a usable FIFO the wait is as long as the FIFO's: a single-user round that waits
    // here must come round again, and nothing else may be waiting for a signal that never comes.
    if (!open_control_fifo()) {
        wait_for_signal(REQUEST_WAIT_SECONDS);
        return;
    }

    for (;;) {
        // A time-out, an interruption, or a wait that could not be made: the main loop goes on.
        int ready = wait_for_request(control_fd, REQUEST_WAIT_SECONDS);
        if (ready <= 0) {
            // A descriptor closed behind our back would fail every wait: open afresh next time.
            if (ready < 0 && errno == EBADF) control_fd = -1;
            return;
        }

        alignas(ctl_request) char buf[sizeof(ctl_request)];
        ssize_t n = read(control_fd, buf, sizeof buf);
        if (n == 0) {
            close_control_fd();
            return;
        }
        if (n < 0) {
            if (errno == EINTR) return;
            log_event(LOG_CONSOLE | LOG_SYSLOG, "error reading initrequest");
            continue;
        }

        select_console();
        ctl_request req;
        if (!decode_ctl_request(buf, n, &req)) {
            log_event(LOG_CONSOLE | LOG_SYSLOG, "got bogus initrequest");
            continue;
        }
        if (act_on(&req) == outcome::keep_waiting) continue;

        // A failed re-execution closes the FIFO; waiting here keeps the loop from spinning.
        if (control_fd < 0) wait_for_signal(REQUEST_WAIT_SECONDS);
        return;
    }
}
