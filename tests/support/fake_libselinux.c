/* Stands in for libselinux: built once per way a policy load can go (FAKE_LOADS, FAKE_REFUSES,
   FAKE_ENFORCING, FAKE_KILLED, FAKE_NOFUNCTION). */
#include <selinux/selinux.h>
#include <signal.h>

#ifdef FAKE_NOFUNCTION
/* A library with some other function, no policy load. */
int selinux_getenforce(void);
int selinux_getenforce(void) { return 0; }
#else
int selinux_init_load_policy(int *enforce) {
#if defined(FAKE_LOADS)
    *enforce = 0;
    return 0;
#elif defined(FAKE_REFUSES)
    *enforce = 0;
    return -1;
#elif defined(FAKE_ENFORCING)
    *enforce = 1;
    return -1;
#elif defined(FAKE_KILLED)
    (void)enforce;
    raise(SIGKILL);
    return 0;
#else
#error "no FAKE_ kind chosen"
#endif
}
#endif
