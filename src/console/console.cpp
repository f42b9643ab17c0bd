#include "console/console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/away_text.h"
#include "console/clock.h"

const char *console_path = "";
char *console_override = nullptr;
int console_stream = -1;
// Process 1's own writer on the stream, never blocking: a fresh open of the pipe or device (its own
// non-blocking state, which the children's blocking descriptor does not share), or the stream
// itself for a socket (sent with MSG_DONTWAIT) and for a plain file (never full).
static int stream_writer = -1;
static bool stream_is_socket = false;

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
    } else if (console_stream >= 0) {
        console_path = path_stream;
    } else {
        console_path = path_null;
    }
}

bool console_is_stream() { return console_path == path_stream && console_stream >= 0; }

bool console_is_terminal() {
    if (console_is_stream()) return false;
    int fd = open_console(O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool tty = isatty(fd) != 0;
    close(fd);
    return tty;
}

static void open_stream_writer() {
    struct stat st {};
    if (fstat(console_stream, &st) != 0) return;
    stream_is_socket = S_ISSOCK(st.st_mode);
    if (stream_is_socket || S_ISREG(st.st_mode)) {
        stream_writer = console_stream;
        return;
    }
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", console_stream);
    // Without it (no /proc) process 1's own messages are dropped; the children's output still goes.
    stream_writer = open(self, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_APPEND | O_CLOEXEC);
}

static bool usable_stream(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    struct stat null_dev {};
    // The engine's way of saying "no output": nothing to gain from it.
    if (S_ISCHR(st.st_mode) && stat(path_null, &null_dev) == 0 && st.st_rdev == null_dev.st_rdev) return false;
    return (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
}

void keep_stream_console(bool resumed) {
    if (resumed) {
        if (fcntl(CONSOLE_STREAM_FD, F_SETFD, FD_CLOEXEC) != 0) return;
        console_stream = CONSOLE_STREAM_FD;
    } else {
        if (console_path != path_null || !usable_stream(1)) return;
        // A fixed number, so that a re-executed image finds it; never one of the descriptors
        // process 1 uses by number.
        if (dup3(1, CONSOLE_STREAM_FD, O_CLOEXEC) != CONSOLE_STREAM_FD) return;
        console_stream = CONSOLE_STREAM_FD;
    }
    open_stream_writer();
    select_console();
}

void drop_stream_console() {
    if (stream_writer >= 0 && stream_writer != console_stream) close(stream_writer);
    if (console_stream >= 0) close(console_stream);
    stream_writer = console_stream = -1;
}

AWAY_TEXT void stream_console_moved_to(int fd) {
    if (console_stream < 0) return;
    console_stream = fd;
    stream_writer = fd;
}

AWAY_TEXT void pass_stream_console(bool across_exec) {
    if (console_stream >= 0) (void)fcntl(console_stream, F_SETFD, across_exec ? 0 : FD_CLOEXEC);
}

// One non-blocking attempt: a reader that does not keep up loses process 1's messages, it never
// holds process 1. The terminal's carriage returns have no place in a log.
static void stream_write(const char *text) {
    if (stream_writer < 0) return;
    if (*text == '\r') text++;
    char line[512];
    size_t len = strlen(text);
    if (len >= 2 && len < sizeof line && text[len - 2] == '\r' && text[len - 1] == '\n') {
        memcpy(line, text, len - 2);
        line[len - 2] = '\n';
        text = line;
        len--;
    }
    if (stream_is_socket)
        (void)send(stream_writer, text, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    else
        (void)!write(stream_writer, text, len);
}

static void pause_us(long us) {
    timespec t{0, us * 1000};
    (void)nanosleep(&t, nullptr);
}

int open_console(int mode) {
    if (console_is_stream()) {
        // Output only: the stream has no input and no terminal modes.
        if ((mode & O_ACCMODE) != O_WRONLY) return -1;
        return fcntl(console_stream, F_DUPFD_CLOEXEC, 0);
    }
    for (int attempt = 0; attempt < 5; attempt++) {
        int fd = open(console_path, mode | O_NONBLOCK);
        if (fd >= 0) {
            if (!(mode & O_NONBLOCK)) fcntl(fd, F_SETFL, mode);
            return fd;
        }
        pause_us(100);
    }
    return -1;
}

constexpr int CONSOLE_WRITE_ATTEMPTS = 20;
constexpr long CONSOLE_RETRY_PAUSE_US = 1000;

void console_write(const char *text) {
    if (console_is_stream()) {
        stream_write(text);
        return;
    }
    // O_APPEND: a console redirected to a plain file must not overwrite itself.
    int fd = open_console(O_WRONLY | O_NOCTTY | O_NONBLOCK | O_APPEND);
    if (fd < 0) return;
    // A terminal refuses a non-blocking writer with EAGAIN while another process (a child)
    // is writing: try again a few times, briefly, rather than drop the message.
    size_t len = strlen(text);
    for (int attempt = 0; attempt < CONSOLE_WRITE_ATTEMPTS; attempt++) {
        if (write(fd, text, len) >= 0 || errno != EAGAIN) break;
        pause_us(CONSOLE_RETRY_PAUSE_US);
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

bool console_write_within(int fd, const char *text, size_t len, int limit_ms) {
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(limit_ms) * 1000000;
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n > 0) {
            text += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        int64_t left = (deadline - monotonic_ns()) / 1000000; // milliseconds
        if (left <= 0) return false;
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
    return true;
}

bool reset_console() {
    if (console_is_stream()) return true;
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
