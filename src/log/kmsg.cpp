// The kernel's log as the stand-in for the system log while that cannot be reached: the early boot
// before a logger has made /dev/log, and any time the logger is gone. dmesg shows the records with
// the kernel's time, and a logger that reads the kernel log takes them from there when it starts.
//
// The kernel lets one open /dev/kmsg take 10 records per 5 seconds (printk.devkmsg=ratelimit, the
// default) and drops the rest without an error; closing the descriptor then logs how many it
// dropped. So the descriptor stays open for the length of an outage instead of being opened for each
// record, which would slip past that limit.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/paths.h"
#include "log/log.h"

static int kmsg_fd = -1;

// Only a character device is the kernel's log: a file or a FIFO left at the path is no log, and a
// file written to would only grow.
static bool open_kmsg() {
    if (kmsg_fd >= 0) return true;
    struct stat st {};
    if (stat(path_kmsg, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    int fd = open(path_kmsg, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        close(fd);
        return false;
    }
    kmsg_fd = fd;
    return true;
}

bool send_to_kmsg(const char *text, size_t len) {
    if (!open_kmsg()) return false;
    char record[LOG_TEXT_MAX + 16];
    size_t n = kmsg_record(record, sizeof record, text, len);
    ssize_t r;
    do r = write(kmsg_fd, record, n);
    while (r < 0 && errno == EINTR);
    return true;
}

void close_kmsg() {
    if (kmsg_fd < 0) return;
    close(kmsg_fd);
    kmsg_fd = -1;
}
