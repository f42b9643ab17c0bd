// The frames of a message for the console, the system log and the kernel's log, and the plain send
// to the system log. The C library's syslog writer waits in send while the log's reader is slow,
// and it allocates and takes locks; this one builds the datagram by hand and never waits.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "console/away_text.h"
#include "console/console.h"
#include "log/log.h"
#include "log/text_buffer.h"

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civil_from_days(int64_t days, int *month, int *day) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

} // namespace

size_t syslog_frame_at(char *out, size_t size, const log_time *at, const char *text) {
    // A literal, not an array: arrays among the constants are aligned, and the padding costs a page
    // of constants that process 1 maps for its life.
    const char *months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    text_buffer b{out, size};
    if (size == 0) return 0;
    int month = at->month >= 1 && at->month <= 12 ? at->month : 1;
    b.put("<");
    b.put_number(LOG_DAEMON | LOG_INFO, 0, ' ');
    b.put(">");
    char name[4] = {months[3 * (month - 1)], months[3 * (month - 1) + 1], months[3 * (month - 1) + 2], '\0'};
    b.put(name);
    b.put(" ");
    b.put_number(static_cast<unsigned>(at->day), 2, ' ');
    b.put(" ");
    b.put_number(static_cast<unsigned>(at->hour), 2, '0');
    b.put(":");
    b.put_number(static_cast<unsigned>(at->minute), 2, '0');
    b.put(":");
    b.put_number(static_cast<unsigned>(at->second), 2, '0');
    b.put(" init: ");
    b.put(text);
    return b.len;
}

// Only the fault report uses it now.
AWAY_TEXT log_time utc_log_time(int64_t now) {
    int64_t days = (now >= 0 ? now : now - 86399) / 86400;
    int64_t seconds = now - days * 86400;
    log_time at{};
    civil_from_days(days, &at.month, &at.day);
    at.hour = static_cast<int>(seconds / 3600);
    at.minute = static_cast<int>(seconds / 60 % 60);
    at.second = static_cast<int>(seconds % 60);
    return at;
}

size_t syslog_frame(char *out, size_t size, int64_t now, const char *text) {
    log_time at = utc_log_time(now);
    return syslog_frame_at(out, size, &at, text);
}

void send_message(int dest, const log_time *at, const char *text) {
    if (dest & LOG_SYSLOG) {
        char frame[LOG_TEXT_MAX + 64];
        size_t len = syslog_frame_at(frame, sizeof frame, at, text);
        send_to_syslog(frame, len);
    }
    if (dest & LOG_CONSOLE) {
        // One write, so that a child's output cannot land inside the frame.
        char line[LOG_TEXT_MAX + 16];
        console_frame(line, sizeof line, text);
        console_write(line);
    }
}

size_t kmsg_record(char *out, size_t size, const char *text, size_t len) {
    text_buffer b{out, size};
    if (size == 0) return 0;
    b.put("<");
    b.put_number(LOG_DAEMON | LOG_INFO, 0, ' ');
    b.put(">init: ");
    for (size_t i = 0; i < len && text[i]; i++) b.put_char(text[i]);
    // The newline ends the kernel's record; cut, the record still gets one.
    if (b.len + 1 >= size && b.len > 0) b.len--;
    b.put("\n");
    return b.len;
}

size_t console_frame(char *out, size_t size, const char *text) {
    text_buffer b{out, size};
    if (size == 0) return 0;
    b.put("\rINIT: ");
    b.put(text);
    b.put("\r\n");
    return b.len;
}

int connect_syslog(bool *stream) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t path_len = strlen(path_syslog);
    if (path_len >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path_syslog, path_len + 1);
    const int types[] = {SOCK_DGRAM, SOCK_STREAM};
    for (int type : types) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            *stream = type == SOCK_STREAM;
            return fd;
        }
        int err = errno;
        close(fd);
        errno = err;
        if (err != EPROTOTYPE) return -1;
    }
    return -1;
}

void send_to_syslog(const char *frame, size_t len) {
    bool stream = false;
    int fd = connect_syslog(&stream);
    if (fd < 0) return;
    // A stream reader takes the NUL as the end of the message, as the C library sends it.
    (void)send(fd, frame, stream ? len + 1 : len, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}
