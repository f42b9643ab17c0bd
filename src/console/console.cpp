#include "console/console.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

const char *console_path = "";
char *console_override = nullptr;
const char *path_console = "/dev/console";
const char *path_tty0 = "/dev/tty0";
const char *path_null = "/dev/null";

// O_NOCTTY keeps process 1, a session leader, from picking up a terminal as a side effect of the
// probe: on a terminal other than /dev/console a Ctrl-C or hangup would then signal process 1.
static bool probe(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void select_console() {
    const char *first = console_override ? console_override : getenv("CONSOLE");
    if (first && probe(first)) {
        console_path = first;
    } else if (probe(path_console)) {
        console_path = path_console;
    } else if (probe(path_tty0)) {
        console_path = path_tty0;
    } else {
        console_path = path_null;
    }
}

int open_console(int mode) {
    for (int attempt = 0; attempt < 5; attempt++) {
        int fd = open(console_path, mode | O_NONBLOCK);
        if (fd >= 0) {
            if (!(mode & O_NONBLOCK)) fcntl(fd, F_SETFL, mode);
            return fd;
        }
        usleep(100);
    }
    return -1;
}

constexpr int CONSOLE_WRITE_ATTEMPTS = 20;
constexpr useconds_t CONSOLE_RETRY_PAUSE_US = 1000;

void console_write(const char *text) {
    // O_APPEND: a console redirected to a plain file must not overwrite itself.
    int fd = open_console(O_WRONLY | O_NOCTTY | O_NONBLOCK | O_APPEND);
    if (fd < 0) return;
    // A terminal refuses a non-blocking writer with EAGAIN while another process (a child)
    // is writing: try again a few times, briefly, rather than drop the message.
    size_t len = strlen(text);
    for (int attempt = 0; attempt < CONSOLE_WRITE_ATTEMPTS; attempt++) {
        if (write(fd, text, len) >= 0 || errno != EAGAIN) break;
        usleep(CONSOLE_RETRY_PAUSE_US);
    }
    close(fd);
}

void sane_termios(termios *t) {
    t->c_iflag = IGNPAR | ICRNL | IXON | IXANY;
    t->c_oflag = OPOST | ONLCR;
    t->c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
    t->c_cflag |= CREAD | HUPCL | CLOCAL;
    t->c_lflag = ISIG | ICANON | ECHO | ECHOCTL | ECHOPRT | ECHOKE;
    t->c_cc[VINTR] = 3;
    t->c_cc[VQUIT] = 28;
    t->c_cc[VERASE] = 127;
    t->c_cc[VKILL] = 24;
    t->c_cc[VEOF] = 4;
    t->c_cc[VTIME] = 0;
    t->c_cc[VMIN] = 1;
    t->c_cc[VSTART] = 17;
    t->c_cc[VSTOP] = 19;
    t->c_cc[VSUSP] = 26;
}

static int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool console_write_within(int fd, const char *text, size_t len, int limit_ms) {
    const int64_t deadline = monotonic_ms() + limit_ms;
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n > 0) {
            text += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
    return true;
}

bool reset_console() {
    // Non-blocking, and TCSANOW rather than a mode that drains: a line stopped by flow control
    // or a hung terminal must not hold process 1 here.
    int fd = open_console(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios t{};
    // A console that is not a terminal has no modes to make sane.
    if (tcgetattr(fd, &t) == 0) {
        sane_termios(&t);
        (void)tcsetattr(fd, TCSANOW, &t);
        // Stale input goes; output still queued is our own messages ("Going single user" and the
        // like, written a moment ago), which must reach the console rather than be thrown away.
        (void)tcflush(fd, TCIFLUSH);
    }
    close(fd);
    return true;
}
