#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ends/ends_io.h"

// Process 1 always holds the FIFO open for reading; when it does not, the open would wait for
// ever. The alarm cuts it short.
constexpr unsigned SEND_TIMEOUT_SECONDS = 3;

static volatile sig_atomic_t timed_out = 0;
static void on_alarm(int) { timed_out = 1; }

int request_end(end_kind kind, int32_t kill_delay) {
    ctl_request records[2];
    end_requests(kind, kill_delay, &records[0], &records[1]);

    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    timed_out = 0;
    alarm(SEND_TIMEOUT_SECONDS);
    int fd = open(ends_initctl, O_WRONLY | O_CLOEXEC);
    // One write of both: the FIFO keeps them together, and process 1 acts on the variable before
    // the level in one pass.
    ssize_t n = fd >= 0 ? write(fd, records, sizeof records) : -1;
    int err = errno;
    alarm(0);
    if (fd >= 0) close(fd);
    if (n == static_cast<ssize_t>(sizeof records)) return 0;
    if (timed_out) {
        fprintf(stderr, "%s: no process 1 answers on %s (timeout)\n", ends_name, ends_initctl);
    } else if (n >= 0) {
        fprintf(stderr, "%s: short write to %s\n", ends_name, ends_initctl);
    } else {
        fprintf(stderr, "%s: cannot ask process 1 through %s: %s\n", ends_name, ends_initctl, strerror(err));
    }
    return 1;
}
