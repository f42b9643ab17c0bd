#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utmp.h>

#include "console/paths.h"
#include "console/text_copy.h"
#include "shutdown/commands_io.h"

// Lines already written to in this round: one user with several records gets one copy.
constexpr int MAX_LINES = 64;

static char sender_tty[64] = "somewhere";

void note_sender_tty() {
    const char *tty = ttyname(0);
    if (tty == nullptr) return;
    if (strncmp(tty, "/dev/", 5) == 0) tty += 5;
    copy_text(sender_tty, sizeof sender_tty, tty);
}

// The kernel's list of tty drivers; the common ones when /proc is not there.
static void read_tty_drivers(char *buf, size_t size) {
    static const char common[] = "/dev/console /dev/console 5 1 system:console\n"
                                 "console /dev/tty 4 1-63 console\n"
                                 "serial /dev/ttyS 4 64-255 serial\n"
                                 "pty_slave /dev/pts 136 0-1048575 pty:slave\n";
    int fd = open("/proc/tty/drivers", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, buf, size - 1) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0) {
        copy_text(buf, size, common);
        return;
    }
    buf[n] = '\0';
}

// Opens name under /dev, never leaving it and following no link on the way.
static int open_under_dev(int dev, const char *name, int flags) {
    open_how how{};
    how.flags = static_cast<decltype(how.flags)>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, dev, name, &how, sizeof how));
    // Kernels before 5.6: the name was checked, and O_NOFOLLOW guards the last step.
    if (fd < 0 && errno == ENOSYS) fd = openat(dev, name, flags | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

// A descriptor for writing to the terminal at /dev/name, or -1. What the name points at is looked
// at without opening it: opening some devices is an act of its own (a watchdog arms, a tape
// rewinds), so only a character device that the kernel lists as a terminal is opened for writing.
// Non-blocking: a terminal that does not take output must not hold the shutdown up.
static int open_terminal(int dev, const char *name, const char *drivers) {
    int path_fd = open_under_dev(dev, name, O_PATH);
    if (path_fd < 0) return -1;
    struct stat seen;
    bool ok = fstat(path_fd, &seen) == 0 && S_ISCHR(seen.st_mode) &&
              terminal_device(major(seen.st_rdev), minor(seen.st_rdev), drivers);
    close(path_fd);
    if (!ok) return -1;
    int fd = open_under_dev(dev, name, O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat now;
    // The same device as looked at, and a terminal indeed.
    if (fstat(fd, &now) != 0 || now.st_rdev != seen.st_rdev || now.st_ino != seen.st_ino || !isatty(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

void warn_users(const char *line, const char *message) {
    char host[64] = "localhost";
    (void)gethostname(host, sizeof host - 1);
    char from[96];
    snprintf(from, sizeof from, "root@%s", host);
    const char *tty = sender_tty;
    char date[64];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &local);
    char text[1024];
    size_t len = broadcast_text(text, sizeof text, from, tty, date, line, message);

    char drivers[4096];
    read_tty_drivers(drivers, sizeof drivers);
    int dev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dev < 0) return;
    char seen[MAX_LINES][UT_LINESIZE + 1];
    int seen_count = 0;
    if (utmpname(path_utmp) != 0) {
        close(dev);
        return;
    }
    setutent();
    while (utmp *ut = getutent()) {
        if (ut->ut_type != USER_PROCESS || ut->ut_line[0] == '\0') continue;
        char name[UT_LINESIZE + 1];
        memcpy(name, ut->ut_line, UT_LINESIZE);
        name[UT_LINESIZE] = '\0';
        if (!safe_line_name(name)) continue;
        bool done = false;
        for (int i = 0; i < seen_count && !done; ++i) done = strcmp(seen[i], name) == 0;
        if (done) continue;
        if (seen_count < MAX_LINES) memcpy(seen[seen_count++], name, sizeof name);
        int fd = open_terminal(dev, name, drivers);
        if (fd < 0) continue;
        (void)!write(fd, text, len);
        close(fd);
    }
    endutent();
    close(dev);
}
