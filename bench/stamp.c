/* The child that every benchmark entry runs: as its first act it appends one 16-byte record
 * (entry number, its own pid, CLOCK_MONOTONIC in ns) to /stamps, then sleeps until killed.
 * Built without the C library so that its exec and its memory cost as little as possible and the
 * same for every supervisor. */
#include <asm/unistd.h>
#include <fcntl.h>
#include <stdint.h>
#include <time.h>

static long sys3(long n, long a, long b, long c) {
    long r;
    __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return r;
}

struct stamp_record {
    int32_t entry;
    int32_t pid;
    int64_t ns;
};

__attribute__((used, noreturn)) void run(long argc, char **argv);
__attribute__((used, noreturn)) void run(long argc, char **argv) {
    struct timespec now;
    sys3(__NR_clock_gettime, CLOCK_MONOTONIC, (long)&now, 0);
    struct stamp_record rec = {0, 0, (int64_t)now.tv_sec * 1000000000 + now.tv_nsec};
    /* The entry number is the first argument, or else the digits that end the working directory
     * (supervisors that run ./run in a service directory named svc17 pass no number). */
    char cwd[256];
    const char *digits = argc > 1 && argv[1][0] >= '0' && argv[1][0] <= '9' ? argv[1] : 0;
    if (digits == 0 && sys3(__NR_getcwd, (long)cwd, sizeof cwd, 0) > 0) {
        const char *end = cwd;
        while (*end) end++;
        digits = end;
        while (digits > cwd && digits[-1] >= '0' && digits[-1] <= '9') digits--;
    }
    for (const char *p = digits; p && *p >= '0' && *p <= '9'; p++) rec.entry = rec.entry * 10 + (*p - '0');
    rec.pid = (int32_t)sys3(__NR_getpid, 0, 0, 0);
    long fd = sys3(__NR_open, (long)"/stamps", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        sys3(__NR_write, fd, (long)&rec, sizeof rec);
        sys3(__NR_close, fd, 0, 0);
    }
    for (;;) sys3(__NR_pause, 0, 0, 0);
}

// The entry point the linker looks for by name.
void _start(void);
__attribute__((naked, noreturn)) void _start(void) {
    __asm__ volatile("mov (%rsp), %rdi\n\t"
                     "lea 8(%rsp), %rsi\n\t"
                     "and $-16, %rsp\n\t"
                     "call run\n\t"
                     "hlt");
}
