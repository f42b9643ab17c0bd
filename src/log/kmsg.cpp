// The kernel's log as the stand-in for the system log while that cannot be reached: the early boot
// before a logger has made /dev/log, and any time the logger is gone. dmesg shows the records with
// the kernel's time, and a logger that reads the kernel log takes them from there when it starts.
//
// The kernel lets one open /dev/kmsg take 10 records per 5 seconds (printk.devkmsg=ratelimit, the
// default) and drops the rest without an error; closing the descriptor then logs how many it
// dropped. So the descriptor stays open for the length of an outage, and records go no faster than
// that limit: the kernel's count starts with the first record through a descriptor and starts
// again with the first one after the 5 seconds are over, and this count follows it.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/paths.h"
#include "log/log.h"

namespace {

constexpr int KMSG_BURST = 10;
// The kernel's 5 seconds, and a little more for its clock's ticks.
constexpr int64_t KMSG_INTERVAL_NS = 5000000000LL + 100000000LL;

int kmsg_fd = -1;
int64_t window_start = 0; // when the kernel's count began; 0: no record through this descriptor yet
int in_window = 0;

// Only a character device is the kernel's log: a file or a FIFO left at the path is no log, and a
// file written to would only grow.
bool open_kmsg() {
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
    window_start = 0;
    in_window = 0;
    return true;
}

bool takes_one_now(int64_t now) {
    return window_start == 0 || in_window < KMSG_BURST || now - window_start >= KMSG_INTERVAL_NS;
}

} // namespace

int64_t kmsg_ready_at() { return window_start == 0 || in_window < KMSG_BURST ? 0 : window_start + KMSG_INTERVAL_NS; }

kmsg_sent send_to_kmsg(const char *text, size_t len, int64_t now) {
    if (!open_kmsg()) return kmsg_sent::none;
    if (!takes_one_now(now)) return kmsg_sent::later;
    if (window_start == 0 || now - window_start >= KMSG_INTERVAL_NS) {
        window_start = now > 0 ? now : 1;
        in_window = 0;
    }
    in_window++;
    char record[LOG_TEXT_MAX + 16];
    size_t n = kmsg_record(record, sizeof record, text, len);
    ssize_t r;
    do r = write(kmsg_fd, record, n);
    while (r < 0 && errno == EINTR);
    return kmsg_sent::sent;
}

void close_kmsg() {
    if (kmsg_fd < 0) return;
    close(kmsg_fd);
    kmsg_fd = -1;
    window_start = 0;
    in_window = 0;
}

void forget_kmsg() {
    kmsg_fd = -1;
    window_start = 0;
    in_window = 0;
}
