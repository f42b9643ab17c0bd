// The one way process 1 reports anything: the console, the system log, or both.
#pragma once

#include <csignal>
#include <syslog.h>

// syslog.h names a facility LOG_SYSLOG; here the name is a destination bit.
#undef LOG_SYSLOG
constexpr int LOG_CONSOLE = 1;
constexpr int LOG_SYSLOG = 2;

constexpr int LOG_TEXT_MAX = 255;

void log_event(int dest, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// SIGSEGV handler (installed with SA_SIGINFO): reports the fault, has a core image written once,
// pauses 30 seconds and returns to the faulting instruction.
void on_crash(int sig, siginfo_t *info, void *context);
void dump_core();

// The suffix of the PANIC line for a fault at pc: " (code)" inside [sleep_seconds, main).
const char *crash_suffix(const void *pc);
