#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "console/paths.h"
#include "shutdown/commands_io.h"

// The lock, not the file, tells that a shutdown is pending: it goes with the process that holds
// it, so a killed shutdown leaves nothing stale behind.

static pid_t read_pid(int fd) {
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    return static_cast<pid_t>(strtol(buf, nullptr, 10));
}

static void pause_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

int claim_pending(pid_t *holder) {
    // A finishing shutdown removes the file while it holds the lock: a lock taken on a removed
    // file is worth nothing, so try again on the new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = open(path_shutdown_pid, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            fprintf(stderr, "%s: cannot open %s: %s\n", command_name, path_shutdown_pid, strerror(errno));
            *holder = -1;
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            *holder = read_pid(fd);
            close(fd);
            return -1;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path_shutdown_pid, &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            // No pid yet: the caller writes the one that will wait, and a cancel waits for it.
            (void)!ftruncate(fd, 0);
            return fd;
        }
        close(fd);
    }
    fprintf(stderr, "%s: %s keeps changing\n", command_name, path_shutdown_pid);
    *holder = -1;
    return -1;
}

// The state word on the line after the pid ("" while the shutdown waits).
static bool state_is(int fd, const char *state) {
    char buf[64] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return false;
    const char *line = strchr(buf, '\n');
    if (line == nullptr) return false;
    size_t len = strlen(state);
    return strncmp(line + 1, state, len) == 0 && line[1 + len] == '\n';
}

void note_pending(int fd, pid_t pid, const char *state) {
    char buf[64];
    int n = state[0] ? snprintf(buf, sizeof buf, "%d\n%s\n", static_cast<int>(pid), state)
                     : snprintf(buf, sizeof buf, "%d\n", static_cast<int>(pid));
    (void)!ftruncate(fd, 0);
    (void)!pwrite(fd, buf, static_cast<size_t>(n), 0);
}

// How long a cancel waits for the pending shutdown to tidy up and end.
constexpr long CANCEL_WAIT_MS = 5000;
constexpr long POLL_MS = 20;

bool cancel_pending() {
    int fd = open(path_shutdown_pid, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (fd >= 0) close(fd);
        fprintf(stderr, "%s: no shutdown is pending\n", command_name);
        return false;
    }
    // The pid is written just after the lock is taken: give the writer a moment.
    pid_t pid = read_pid(fd);
    for (long waited = 0; pid <= 0 && waited < 1000; waited += POLL_MS) {
        pause_ms(POLL_MS);
        pid = read_pid(fd);
    }
    // Past its point of no return the pending shutdown takes no cancel: say so, and tell nobody
    // that the end is off.
    if (state_is(fd, PENDING_ENDING)) {
        fprintf(stderr, "%s: too late to cancel: the shutdown (pid %d) is under way\n", command_name,
                static_cast<int>(pid));
        close(fd);
        return false;
    }
    if (pid <= 0 || kill(pid, SIGTERM) != 0) {
        fprintf(stderr, "%s: cannot reach the pending shutdown (pid %d)\n", command_name, static_cast<int>(pid));
        close(fd);
        return false;
    }
    for (long waited = 0; waited < CANCEL_WAIT_MS; waited += POLL_MS) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Only the pending shutdown's own word counts: the lock also comes free when it ends
            // by going ahead with the end (the signal came after its point of no return).
            bool took = state_is(fd, PENDING_CANCELLED);
            if (!took && state_is(fd, PENDING_ENDING))
                fprintf(stderr, "%s: too late to cancel: the shutdown (pid %d) is under way\n", command_name,
                        static_cast<int>(pid));
            else if (!took)
                fprintf(stderr, "%s: the pending shutdown (pid %d) ended without taking the cancel\n", command_name,
                        static_cast<int>(pid));
            close(fd);
            return took;
        }
        pause_ms(POLL_MS);
    }
    fprintf(stderr, "%s: the pending shutdown (pid %d) did not end\n", command_name, static_cast<int>(pid));
    close(fd);
    return false;
}
