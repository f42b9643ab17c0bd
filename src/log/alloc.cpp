#include "log/alloc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>

#include "log/log.h"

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

// Kept at the front of the program's code (cold text comes first), so that together with main,
// which sits behind all other code, it bounds the range a crash report calls "code".
__attribute__((cold)) void sleep_seconds(int n) {
    // Linux lowers the time-out to what is left, so an interrupted wait resumes for the rest only.
    timeval tv{n, 0};
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {}
}
