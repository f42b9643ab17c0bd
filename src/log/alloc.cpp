/*
 * Callers need no null check: a failed calloc keeps process 1 in a log-and-sleep loop here instead
 * of returning.
 */
#include "log/alloc.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "log/sleep.h"

void *alloc_zeroed(size_t size) {
    void *block;
    while ((block = calloc(1, size)) == nullptr) {
        log_event(LOG_CONSOLE | LOG_SYSLOG, "out of memory");
        sleep_seconds(5);
    }
    return block;
}

char *dup_string(const char *text) {
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(alloc_zeroed(n));
    memcpy(copy, text, n);
    return copy;
}
