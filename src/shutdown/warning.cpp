/*
 * Builds the one-line warning, and the full broadcast around it, in the caller's buffer, cutting
 * what does not fit. Both return the length stored without the NUL, which warn_users passes on to
 * write.
 */
#include <cstdio>

#include "shutdown/commands.h"

// snprintf's result as the length in buf, whatever was cut off.
static size_t written(int n, size_t size) {
    if (n < 0 || size == 0) return 0;
    // snprintf returns the uncut length: 1500 for a 1024-byte buffer becomes 1023 here.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

size_t warning_line(char *buf, size_t size, end_kind kind, long remaining, bool cancelled) {
    if (cancelled) return written(snprintf(buf, size, "The system shutdown has been cancelled."), size);
    if (remaining <= 0)
        return written(snprintf(buf, size, "The system is going down for %s NOW!", end_word(kind)), size);
    // Whole minutes, rounded up: a warning 90 seconds before says 2 minutes.
    long minutes = (remaining + 59) / 60;
    return written(snprintf(buf, size, "The system is going down for %s in %ld minute%s!", end_word(kind), minutes,
                            minutes == 1 ? "" : "s"),
                   size);
}

size_t broadcast_text(char *buf, size_t size, const char *from, const char *tty, const char *date, const char *line,
                      const char *message) {
    // The last line break comes only with a message, so an empty one adds no blank line.
    int n = snprintf(buf, size, "\r\n\007Broadcast message from %s (%s) (%s):\r\n\r\n%s\r\n%s%s", from, tty, date, line,
                     message, message[0] ? "\r\n" : "");
    return written(n, size);
}
