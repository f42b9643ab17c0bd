// The one way process 1 reports anything: the console, the system log, or both.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <syslog.h>

// syslog.h names a facility LOG_SYSLOG; here the name is a destination bit.
#undef LOG_SYSLOG
constexpr int LOG_CONSOLE = 1;
constexpr int LOG_SYSLOG = 2;

constexpr int LOG_TEXT_MAX = 255;

void log_event(int dest, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Both destinations from a fault handler: no allocation, no lock of the C library, no wait on the
// log's reader (a full log queue loses the message). The console framing is log_event's.
void log_unlocked(const char *text);
// The PANIC text for a fault at pc, cut to fit size (NUL included); its length.
size_t format_panic(char *out, size_t size, const void *pc);
// The datagram the C library's syslog sends for text as "init" at daemon.info, with the time of
// now (seconds since 1970) in UTC: "<30>Mmm dd hh:mm:ss init: text". Cut to fit size; its length.
size_t syslog_frame(char *out, size_t size, int64_t now, const char *text);

// SIGSEGV handler (installed with SA_SIGINFO): reports the fault, has a core image written once,
// pauses 30 seconds and returns to the faulting instruction.
void on_crash(int sig, siginfo_t *info, void *context);
void dump_core();

// The suffix of the PANIC line for a fault at pc: " (code)" inside [sleep_seconds, main).
const char *crash_suffix(const void *pc);
