/* Loaded with LD_PRELOAD: the wall clock of the process jumps an hour ahead after its first reading
   through clock_gettime, as when an administrator or NTP sets the clock; the other clocks run on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

static int readings;

int clock_gettime(clockid_t clock, struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (real == NULL) real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    int result = real(clock, ts);
    if (result == 0 && clock == CLOCK_REALTIME && readings++ > 0) ts->tv_sec += 3600;
    return result;
}
