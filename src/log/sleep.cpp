#include "log/sleep.h"

#include <cerrno>
#include <ctime>

// Kept at the front of the program's code (cold text comes first), so that together with main,
// which sits behind all other code, it bounds the range a crash report calls "code".
__attribute__((cold)) void sleep_seconds(int n) {
    // An interrupted sleep resumes for what is left only.
    timespec left{n, 0};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {}
}
