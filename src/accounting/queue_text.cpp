// Waiting records as one line of text each, for the state stream of a re-execution.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "accounting/record_queue.h"
#include "console/away_text.h"

static const char hex_digits[] = "0123456789abcdef";

AWAY_TEXT size_t queued_record_text(const queued_record &q, char *out, size_t size) {
    // Checked once up front, because the hex loop below has no bounds check of its own.
    if (size < QUEUED_RECORD_TEXT_SIZE) return 0;
    // A wtmp record with ticket 7 and line_of 3 starts "W 7 3 "; scan_number insists on the space
    // after each number.
    int n = snprintf(out, size, "%c %u %u ", q.file == accounting_file::utmp ? 'U' : 'W', q.ticket, q.line_of);
    if (n < 0) return 0;
    size_t at = static_cast<size_t>(n);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&q.rec);
    for (size_t i = 0; i < sizeof q.rec; i++) {
        out[at++] = hex_digits[bytes[i] >> 4];
        out[at++] = hex_digits[bytes[i] & 15];
    }
    out[at] = '\0';
    return at;
}

AWAY_TEXT static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

AWAY_TEXT static bool scan_number(const char **text, uint32_t *out) {
    char *end = nullptr;
    unsigned long v = strtoul(*text, &end, 10);
    // Refuses a missing number, one not followed by a space and one above 32 bits; *text moves on
    // only after success.
    if (end == *text || *end != ' ' || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    *text = end + 1;
    return true;
}

AWAY_TEXT bool requeue_record_text(const char *text) {
    queued_record q = {};
    if (text[0] == 'U')
        q.file = accounting_file::utmp;
    else if (text[0] == 'W')
        q.file = accounting_file::wtmp;
    else
        return false;
    if (text[1] != ' ') return false;
    text += 2;
    // Ticket 0 is refused because write_utmp_entry returns 0 for a settled record; line_of may be
    // 0, for a record that waits for no line.
    if (!scan_number(&text, &q.ticket) || q.ticket == 0 || !scan_number(&text, &q.line_of)) return false;
    // The exact length keeps the reads at 2 * i + 1 inside the text.
    if (strlen(text) != 2 * sizeof q.rec) return false;
    auto *bytes = reinterpret_cast<unsigned char *>(&q.rec);
    for (size_t i = 0; i < sizeof q.rec; i++) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // High digit first, as written: "2f" gives 2 << 4 | 15, which is 47.
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    // Reached only once the whole text has parsed, so malformed text queues nothing.
    return requeue_record(q);
}
