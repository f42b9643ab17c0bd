// Reporting from the fault handler. The fault may have struck anywhere in the C library: inside the
// allocator, the system log or the time-zone code, with their locks taken and their data half
// written. So nothing here allocates or takes a lock: the text is built by hand on the stack and
// goes out through the frames and the non-blocking sends that log_event uses too.
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "console/away_text.h"
#include "log/log.h"
#include "log/text_buffer.h"

namespace {

// The C library's %p: "0x" and lower-case hexadecimal digits, "(nil)" for an empty pointer.
AWAY_TEXT void put_pointer(text_buffer *b, const void *p) {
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

} // namespace

AWAY_TEXT size_t format_panic(char *out, size_t size, const void *pc) {
    text_buffer b{out, size};
    if (size == 0) return 0;
    b.put("PANIC: segmentation violation at ");
    put_pointer(&b, pc);
    b.put(crash_suffix(pc));
    b.put("! sleeping for 30 seconds.");
    return b.len;
}

AWAY_TEXT void log_unlocked(const char *text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    log_time at = utc_log_time(static_cast<int64_t>(now.tv_sec));
    send_message(LOG_CONSOLE | LOG_SYSLOG, &at, text);
}
