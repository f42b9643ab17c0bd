/*
 * A fault is reported first and a core image is made second, by a forked child, so that the
 * process itself lives on. on_crash takes the faulting address from the signal's context, builds
 * the message on its own stack, sends it, then calls dump_core and pauses before it returns.
 * core_dumped keeps later faults from forking again.
 */
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include "console/away_text.h"
#include "log/log.h"
#include "log/sleep.h"

int main(int argc, char **argv);

// The range is half-open: with sleep_seconds at 0x1000 and main at 0x9000, 0x1000 gets the suffix
// and 0x9000 does not.
const char *crash_suffix(const void *pc) {
    auto address = reinterpret_cast<uintptr_t>(pc);
    auto low = reinterpret_cast<uintptr_t>(&sleep_seconds);
    auto high = reinterpret_cast<uintptr_t>(&main);
    return (address >= low && address < high) ? " (code)" : "";
}

AWAY_TEXT static const void *fault_address(void *context) {
    auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
    return reinterpret_cast<const void *>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return reinterpret_cast<const void *>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void *>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

int32_t core_dumped = 0;

AWAY_TEXT void dump_core() {
    if (core_dumped) return;
    core_dumped = 1; // a failed fork uses up the one attempt too
    // Not fork(): the C library's fork runs the at-fork handlers, which take the allocator's and
    // other locks that the fault may have struck inside of.
    if (_Fork() != 0) return;

    sigset_t mask;
    sigfillset(&mask);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    (void)!chdir("/");
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // The child inherits the handler, and only the default action writes a core.
    sigaction(SIGSEGV, &dfl, nullptr);
    (void)kill(getpid(), SIGSEGV);
    // The signal from kill is pending while blocked; unblocking it here delivers it.
    sigdelset(&mask, SIGSEGV);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sleep_seconds(5);
    _exit(0);
}

AWAY_TEXT void on_crash(int, siginfo_t *, void *context) {
    int saved = errno;
    const void *pc = fault_address(context);
    char text[LOG_TEXT_MAX + 1];
    format_panic(text, sizeof text, pc);
    log_unlocked(text);
    dump_core();
    sleep_seconds(30);
    errno = saved;
}
