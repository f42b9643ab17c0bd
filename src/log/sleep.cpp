#include "log/sleep.h"

#include <cerrno>
#include <sys/select.h>

// Kept at the front of the program's code (cold text comes first), so that together with main,
// which sits behind all other code, it bounds the range a crash report calls "code".
__attribute__((cold)) void sleep_seconds(int n) {
    // Linux lowers the time-out to what is left, so an interrupted wait resumes for the rest only.
    timeval tv{n, 0};
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {}
}
