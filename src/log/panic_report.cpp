// Reporting from the fault handler. The fault may have struck anywhere in the C library: inside the
// allocator, the system log or the time-zone code, with their locks taken and their data half
// written. So nothing here allocates, takes a lock or waits on another process: the text is built
// by hand on the stack, the console gets a plain non-blocking write and the system log one
// datagram sent without waiting.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "console/console.h"
#include "log/log.h"
#include "table/paths.h"

namespace {

// Appends to a bounded buffer; the text stays NUL-terminated and is cut where it does not fit.
struct text_buffer {
    char *out;
    size_t size, len = 0;

    void put(const char *s) {
        while (*s && len + 1 < size) out[len++] = *s++;
        out[len] = '\0';
    }
    void put_number(unsigned value, int width, char pad) {
        char digits[12];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        for (int i = n; i < width; i++) put_char(pad);
        while (n) put_char(digits[--n]);
    }
    void put_char(char c) {
        char s[2] = {c, '\0'};
        put(s);
    }
};

// The C library's %p: "0x" and lower-case hexadecimal digits, "(nil)" for an empty pointer.
void put_pointer(text_buffer *b, const void *p) {
    auto value = reinterpret_cast<uintptr_t>(p);
    if (value == 0) {
        b->put("(nil)");
        return;
    }
    char digits[2 * sizeof value + 1];
    int n = 0;
    for (; value; value >>= 4) digits[n++] = "0123456789abcdef"[value & 0xf];
    b->put("0x");
    while (n) b->put_char(digits[--n]);
}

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

size_t format_panic(char *out, size_t size, const void *pc) {
    text_buffer b{out, size};
    if (size == 0) return 0;
    b.put("PANIC: segmentation violation at ");
    put_pointer(&b, pc);
    b.put(crash_suffix(pc));
    b.put("! sleeping for 30 seconds.");
    return b.len;
}

size_t syslog_frame(char *out, size_t size, int64_t now, const char *text) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    text_buffer b{out, size};
    if (size == 0) return 0;
    // The time is given in UTC: turning it into local time takes the C library's time-zone lock.
    int64_t days = (now >= 0 ? now : now - 86399) / 86400;
    int64_t seconds = now - days * 86400;
    int month, day;
    civil_from_days(days, &month, &day);
    b.put("<");
    b.put_number(LOG_DAEMON | LOG_INFO, 0, ' ');
    b.put(">");
    char name[4] = {months[3 * (month - 1)], months[3 * (month - 1) + 1], months[3 * (month - 1) + 2], '\0'};
    b.put(name);
    b.put(" ");
    b.put_number(static_cast<unsigned>(day), 2, ' ');
    b.put(" ");
    b.put_number(static_cast<unsigned>(seconds / 3600), 2, '0');
    b.put(":");
    b.put_number(static_cast<unsigned>(seconds / 60 % 60), 2, '0');
    b.put(":");
    b.put_number(static_cast<unsigned>(seconds % 60), 2, '0');
    b.put(" init: ");
    b.put(text);
    return b.len;
}

static void send_to_syslog(const char *frame, size_t len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t path_len = strlen(path_syslog);
    if (path_len >= sizeof addr.sun_path) return;
    memcpy(addr.sun_path, path_syslog, path_len + 1);
    const int types[] = {SOCK_DGRAM, SOCK_STREAM};
    for (int type : types) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            // A stream reader takes the NUL as the end of the message, as the C library sends it.
            (void)send(fd, frame, type == SOCK_STREAM ? len + 1 : len, MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            return;
        }
        bool other_type = errno == EPROTOTYPE;
        close(fd);
        if (!other_type) return;
    }
}

void log_unlocked(const char *text) {
    char frame[LOG_TEXT_MAX + 64];
    size_t len = syslog_frame(frame, sizeof frame, static_cast<int64_t>(time(nullptr)), text);
    send_to_syslog(frame, len);
    console_write("\rINIT: ");
    console_write(text);
    console_write("\r\n");
}
