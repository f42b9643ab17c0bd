// Waiting log messages as one line of text each, for the state stream of a re-execution.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "console/away_text.h"
#include "log/log.h"
#include "log/text_buffer.h"

namespace {

// Each number gets a blank in front, so 7 March 09:05:00 becomes " 3 7 9 5 0". A negative value is
// written as 0 instead of wrapping to a huge unsigned one.
AWAY_TEXT void put_time(text_buffer *b, const log_time *at) {
    for (int v : {at->month, at->day, at->hour, at->minute, at->second}) {
        b->put(" ");
        b->put_number(static_cast<unsigned>(v < 0 ? 0 : v), 0, ' ');
    }
}

// The first character must be a digit because strtoul would also accept blanks and a sign. On
// failure neither *text nor *out changes.
AWAY_TEXT bool scan_number(const char **text, unsigned long max, unsigned long *out) {
    const char *s = *text;
    if (*s < '0' || *s > '9') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    // Where unsigned long has 32 bits, an overflow yields 0xffffffff, which a max of that size
    // would let through; ERANGE catches it.
    if (errno == ERANGE || v > max) return false;
    *out = v;
    *text = end;
    return true;
}

// " month day hour minute second", each in its range.
AWAY_TEXT bool scan_time(const char **text, log_time *at) {
    // Second 60 is allowed for a leap second.
    const unsigned long max[] = {12, 31, 23, 59, 60};
    int *fields[] = {&at->month, &at->day, &at->hour, &at->minute, &at->second};
    for (int i = 0; i < 5; i++) {
        unsigned long v = 0;
        if (**text != ' ') return false;
        (*text)++;
        if (!scan_number(text, max[i], &v)) return false;
        *fields[i] = static_cast<int>(v);
    }
    return at->month >= 1 && at->day >= 1;
}

} // namespace

AWAY_TEXT size_t queued_message_text(const queued_message &m, char *out, size_t size) {
    if (size < QUEUED_MESSAGE_TEXT_SIZE) return 0;
    text_buffer b{out, size};
    b.put(m.in_kmsg ? "K" : "S");
    put_time(&b, &m.at);
    b.put(" ");
    // One line each: a line feed inside a message (a path from a control request may hold one)
    // would end it early.
    for (const char *c = m.text; *c && b.len < 2 + 5 * 3 + LOG_TEXT_MAX; c++) b.put_char(*c == '\n' ? ' ' : *c);
    return b.len;
}

AWAY_TEXT bool requeue_message_text(const char *text) {
    if ((text[0] != 'K' && text[0] != 'S')) return false;
    queued_message m{};
    m.in_kmsg = text[0] == 'K';
    const char *rest = text + 1;
    // Only one blank is skipped, so blanks that begin the message itself survive: "K 3 7 9 5 0
    // hello" leaves "hello".
    if (!scan_time(&rest, &m.at) || *rest != ' ') return false;
    char body[LOG_TEXT_MAX + 1];
    snprintf(body, sizeof body, "%s", rest + 1);
    // A pointer to this stack buffer is enough, since requeue_message copies the text into its
    // slot.
    m.text = body;
    return requeue_message(m);
}

AWAY_TEXT size_t lost_messages_text(unsigned n, const log_time *at, char *out, size_t size) {
    if (size < QUEUED_MESSAGE_TEXT_SIZE) return 0;
    text_buffer b{out, size};
    b.put_number(n, 0, ' ');
    put_time(&b, at);
    return b.len;
}

AWAY_TEXT bool requeue_lost_text(const char *text) {
    unsigned long n = 0;
    log_time at{};
    // scan_number leaves text at the blank that scan_time expects, so the order matters. The limit
    // keeps the cast to unsigned from cutting the count.
    if (!scan_number(&text, 0xffffffffUL, &n) || !scan_time(&text, &at) || *text != '\0' || n == 0) return false;
    requeue_lost_messages(static_cast<unsigned>(n), &at);
    return true;
}
