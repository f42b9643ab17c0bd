// log_event, the one way process 1 reports anything (the console, the system log, or both), and
// what lies under it: the frames of each destination, the system log's bounded queue with the
// kernel's log standing in while no logger listens, and the fault handler's output that takes no
// lock.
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

// Set once a core image has been asked for (by the fault handler of log/crash.cpp, its only
// user): a process dumps core at most once. Exported so that reset_runtime_state reaches it.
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
// A socket connected to the system log, non-blocking and close-on-exec: a datagram socket, or a
// stream one (*stream set) when the reader listens on a stream; -1 when the log cannot be reached,
// errno EAGAIN when a stream reader's accept backlog is full (the logger is there, but busy).
int connect_syslog(bool *stream);
// Sends one frame to the system log without waiting: a full queue or a missing reader loses it.
// The fault handler's way; log_event queues instead (submit_to_syslog).
void send_to_syslog(const char *frame, size_t len);
// The kernel log's record of a message: "<30>init: " + the first len bytes of text + "\n", the
// same facility and level as the system log's frame (the kernel adds its own time); its length.
size_t kmsg_record(char *out, size_t size, const char *text, size_t len);
// Writes the message's record into the kernel's log, without waiting, and no faster than the
// kernel takes records from one descriptor (now: the queue's clock): `later` when this one's share
// of the kernel's 5 seconds is used up (kmsg_ready_at says when the next may go, 0 at once), `none`
// when there is no kernel log to write to. The descriptor stays open until close_kmsg; a forked
// child forgets its copy with forget_kmsg and opens its own.
enum class kmsg_sent { sent, later, none };
kmsg_sent send_to_kmsg(const char *text, size_t len, int64_t now);
int64_t kmsg_ready_at();
void close_kmsg();
void forget_kmsg();
// text framed and sent to the destinations in dest, the time at in the system log's frame, the
// system log's copy without a queue: the fault handler's output, and log_event's console line.
void send_message(int dest, const log_time *at, const char *text);

// SIGSEGV handler (installed with SA_SIGINFO): reports the fault, has a core image written once,
// pauses 30 seconds and returns to the faulting instruction.
void on_crash(int sig, siginfo_t *info, void *context);
void dump_core();

// The suffix of the PANIC line for a fault at pc: " (code)" inside [sleep_seconds, main).
const char *crash_suffix(const void *pc);

// Messages the system log's socket had no room for wait in a bounded queue. submit_to_syslog
// frames the text with the time at and sends it behind those that wait; flush_syslog_queue sends
// what the socket takes now, without waiting; syslog_wait_fd is the descriptor to watch for
// writing while messages wait, or -1; syslog_retry_ns how soon the queue must be looked at again
// (a busy or missing logger, the kernel log's pace), or -1. While the system log cannot be
// reached the messages go to the kernel's log too, and stay for the system log.
void submit_to_syslog(const log_time *at, const char *text);
void flush_syslog_queue();
int syslog_wait_fd();
int64_t syslog_retry_ns();
// One more try whatever the pauses say: the last chance before a re-execution.
void retry_syslog_now();
// How many messages wait now.
int syslog_queue_length();
// The queue's clock (monotonic nanoseconds); tests put their own here.
extern int64_t (*log_queue_clock)();

// The waiting messages, for the state stream of a re-execution: the oldest first.
struct queued_message {
    log_time at;
    const char *text;
    bool in_kmsg; // the kernel's log has it already
};
size_t queued_message_count();
queued_message queued_message_at(size_t i); // i < queued_message_count(); text valid until the next change
// Messages lost to the full queue and not reported yet, and the time of the last of them.
unsigned lost_message_count(log_time *at);
// What the image before a re-execution handed over goes behind what waits. False when it finds no
// room.
bool requeue_message(const queued_message &m);
void requeue_lost_messages(unsigned n, const log_time *at);
// A waiting message as one line of text ("K|S month day hour minute second text", line feeds of
// the text as blanks), a loss as "count month day hour minute second", and the ways back; false
// for a text that is no such line. QUEUED_MESSAGE_TEXT_SIZE is room for either.
constexpr size_t QUEUED_MESSAGE_TEXT_SIZE = 2 + 5 * 3 + LOG_TEXT_MAX + 1;
size_t queued_message_text(const queued_message &m, char *out, size_t size);
bool requeue_message_text(const char *text);
size_t lost_messages_text(unsigned n, const log_time *at, char *out, size_t size);
bool requeue_lost_text(const char *text);
// Forgets every waiting message and loss and closes the descriptors, for tests.
void clear_syslog_queue();
