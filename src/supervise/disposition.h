// Setting a signal's disposition, as process 1 does at a fresh start and a child before its exec.
#pragma once

#include <csignal>

// Signals 1 to MAX_SIGNAL are every number the kernel knows.
constexpr int MAX_SIGNAL = 64;

// handler (SIG_IGN, SIG_DFL or a function) with SA_RESTART and an empty mask. A signal the system
// refuses (SIGKILL, SIGSTOP, those the C library keeps for itself) keeps its own.
inline void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(sig, &sa, nullptr);
}
