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
// reset_console, and "can't open" on both destinations when the console does not open.
void reset_console_logged();

extern const char *path_syslog; // "/dev/log", the system log's socket
// Set once a core image has been asked for: a process dumps core at most once.
extern int32_t core_dumped;

// Both destinations from a fault handler: no allocation, no lock of the C library, no wait on the
// log's reader (a full log queue loses the message). The console framing is log_event's.
void log_unlocked(const char *text);
// The PANIC text for a fault at pc, cut to fit size (NUL included); its length.
size_t format_panic(char *out, size_t size, const void *pc);
// A time of day as the system log shows it; month 1 to 12.
struct log_time {
    int month, day, hour, minute, second;
};
// The datagram the C library's syslog sends for text as "init" at daemon.info at the time given:
// "<30>Mmm dd hh:mm:ss init: text". Cut to fit size; its length.
size_t syslog_frame_at(char *out, size_t size, const log_time *at, const char *text);
// now (seconds since 1970) in UTC, for the fault handler: turning it into local time would take the
// C library's time-zone lock.
log_time utc_log_time(int64_t now);
// syslog_frame_at with the time of now in UTC.
size_t syslog_frame(char *out, size_t size, int64_t now, const char *text);
// The console's framing of a message: "\rINIT: " + text + "\r\n", cut to fit size; its length.
size_t console_frame(char *out, size_t size, const char *text);
// Sends one frame to the system log without waiting: a full queue or a missing reader loses it.
void send_to_syslog(const char *frame, size_t len);
// text framed and sent to the destinations in dest, the time at in the system log's frame: the
// output of log_event and of the fault handler alike.
void send_message(int dest, const log_time *at, const char *text);

// SIGSEGV handler (installed with SA_SIGINFO): reports the fault, has a core image written once,
// pauses 30 seconds and returns to the faulting instruction.
void on_crash(int sig, siginfo_t *info, void *context);
void dump_core();

// The suffix of the PANIC line for a fault at pc: " (code)" inside [sleep_seconds, main).
const char *crash_suffix(const void *pc);

// Messages the system log's socket had no room for wait in a bounded queue. flush_syslog_queue
// sends what the socket takes now, without waiting; syslog_wait_fd is the descriptor to watch for
// writing while messages wait, or -1.
void flush_syslog_queue();
int syslog_wait_fd();
