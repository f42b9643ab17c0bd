#include "supervise/launch.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "supervise/child_env.h"

#include "log/alloc.h"
#include "log/clock.h"
#include "log/log.h"
#include "table/paths.h"

constexpr int THROTTLE_MINUTES = 5;
constexpr unsigned THROTTLE_ALARM = 300; // seconds; rearm_throttled lifts it after that
constexpr int FORK_RETRY_SECONDS = 5;

static void refuse_launch(proc_entry *e, int32_t now) {
    log_event(LOG_CONSOLE | LOG_SYSLOG, "Id \"%s\" respawning too fast: disabled for %d minutes", e->id,
              THROTTLE_MINUTES);
    flag_clear(e, F_RUNNING);
    flag_set(e, F_THROTTLED);
    e->window_start = now;
    // Wake the loop in time to lift it, without delaying an alarm already due sooner.
    unsigned left = alarm(0);
    alarm(left >= 1 && left <= THROTTLE_ALARM ? left : THROTTLE_ALARM);
}

bool is_foreground_launch(const proc_entry *e) {
    return runlevel != '\0' && strchr("*#sS", runlevel) && has_flag(e, F_WAITING);
}

// A background child borrows process 1's memory instead of copying it: process 1 is held until the
// child has executed its command (or exited), which costs far less than copying its page tables.
// The child runs on a stack of its own below a guard page, mapped once. Its ordinary path stays
// within the top pages; anything deeper (a failure reported to the log) is given back after each
// launch, so that a rare path cannot leave process 1 larger for good.
constexpr size_t CHILD_STACK_SIZE = 256 * 1024;
constexpr size_t CHILD_STACK_KEPT = 16 * 1024;

static char *child_stack_top() {
    static char *top;
    if (top) return top;
    long page = sysconf(_SC_PAGESIZE);
    size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    void *base = mmap(nullptr, guard + CHILD_STACK_SIZE, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    (void)mprotect(base, guard, PROT_NONE);
    top = static_cast<char *>(base) + guard + CHILD_STACK_SIZE;
    return top;
}

// The address sanitizer tracks one stack per thread and cannot follow a child onto another one:
// sanitized builds fork every child.
#if defined(__SANITIZE_ADDRESS__)
#define INIT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define INIT_ASAN 1
#endif
#endif
#ifdef INIT_ASAN
constexpr bool SHARED_MEMORY_LAUNCH = false;
#else
constexpr bool SHARED_MEMORY_LAUNCH = true;
#endif

// Room for the child's environment list, kept on process 1's stack.
constexpr size_t ENV_LIST_MAX = 256;

// Signals must stay blocked (the caller's sigprocmask holds them) until the child has reset every
// disposition: a handler of process 1 running in the child would write into process 1's state.
// Result -2: no shared-memory launch is possible here (no stack, or an environment too large for
// the list); the caller forks instead.
static pid_t spawn_background(const char *text, arg_vector *v) {
    char *top = child_stack_top();
    if (!top || child_env_room() > ENV_LIST_MAX) return -2;
    // The child executes before process 1 runs again: it can use process 1's texts as they are.
    char *envp[ENV_LIST_MAX];
    child_env_texts texts;
    list_child_env(envp, &texts, true);
    background_child c{text, v, envp};
    pid_t pid = clone(run_background_child, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
    int saved_errno = errno;
    (void)madvise(top - CHILD_STACK_SIZE, CHILD_STACK_SIZE - CHILD_STACK_KEPT, MADV_DONTNEED);
    errno = saved_errno;
    return pid;
}

int launch_entry(proc_entry *e, int32_t *pid_out) {
    *pid_out = -1;
    const char *text = command_text(e);
    flag_set(e, F_EXECUTED);

    if (e->action == ACT_RESPAWN || e->action == ACT_ONDEMAND) {
        int32_t now = static_cast<int32_t>(boot_clock_seconds());
        if (respawn_too_fast(e, now)) {
            refuse_launch(e, now);
            return -1;
        }
    }

    arg_vector v;
    build_arg_vector(&v, e, text, runlevel != 'S' && access(path_initscript, R_OK) == 0);

    bool shared = SHARED_MEMORY_LAUNCH && !is_foreground_launch(e);
    sigset_t blocked, saved;
    sigemptyset(&blocked);
    if (shared)
        sigfillset(&blocked);
    else
        sigaddset(&blocked, SIGCHLD);
    for (;;) {
        // The reaper finds the entry by pid: it must not run before the pid is stored.
        sigprocmask(SIG_BLOCK, &blocked, &saved);
        pid_t pid = shared ? spawn_background(text, &v) : -2;
        if (pid == -2) pid = fork();
        if (pid == 0) run_child(e, text, &v, &saved);
        *pid_out = pid;
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        if (pid > 0) return pid;
        log_event(LOG_CONSOLE | LOG_SYSLOG, "cannot fork, retry..");
        sleep_seconds(FORK_RETRY_SECONDS);
    }
}
