#include "control/initctl_send.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "console/away_text.h"

static volatile sig_atomic_t timed_out = 0;
AWAY_TEXT static void note_timeout(int) { timed_out = 1; }

// The process-wide SIGALRM timer, in milliseconds (0 disarms it), so that a caller may wait less
// than a second.
AWAY_TEXT static void set_timer(unsigned ms) {
    itimerval t{};
    t.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    t.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    (void)setitimer(ITIMER_REAL, &t, nullptr);
}

AWAY_TEXT initctl_send send_to_initctl(const char *path, const ctl_request *records, size_t count, unsigned timeout_ms,
                                       int *err) {
    // Looked at before the open: opening a device can be an act of its own (a watchdog arms).
    struct stat st;
    if (stat(path, &st) != 0) {
        *err = errno;
        return initctl_send::failed;
    }
    if (!S_ISFIFO(st.st_mode)) return initctl_send::not_fifo;

    // Without SA_RESTART the alarm cuts a blocked open or write short. The open blocks until the
    // FIFO has a reader, and a full FIFO blocks the write: both give the time-out.
    struct sigaction sa {};
    sa.sa_handler = note_timeout;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    timed_out = 0;
    set_timer(timeout_ms);

    initctl_send result = initctl_send::ok;
    int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    int e = errno;
    if (fd < 0) {
        result = initctl_send::failed;
    } else if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        // Replaced between the look and the open.
        result = initctl_send::not_fifo;
    } else {
        size_t size = count * sizeof *records;
        ssize_t n = write(fd, records, size);
        e = n < 0 ? errno : EIO;
        if (n != static_cast<ssize_t>(size)) result = initctl_send::failed;
    }
    set_timer(0);
    if (fd >= 0) close(fd);
    if (result == initctl_send::failed) {
        if (timed_out) return initctl_send::timed_out;
        *err = e;
    }
    return result;
}
