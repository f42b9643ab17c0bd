// Messages for the system log, sent without waiting and not lost to a slow reader. The kernel keeps
// only net.unix.max_dgram_qlen datagrams (10 unless the system raises it) at a datagram /dev/log:
// what finds no room waits here, in order, and goes out as the reader makes room, the main loop's
// waits watching the socket for writing meanwhile. A message that comes while others wait goes
// behind them. The queue is static and bounded; a message that finds it full is counted, and the
// count goes out in the first place that frees up, right behind the messages kept before the loss.
//
// A system log that cannot be reached at all (no /dev/log yet, nobody reading behind it, the
// logger gone) gets nothing: those messages and the ones waiting go to the kernel's log instead.
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "log/log.h"

namespace {

constexpr int QUEUE_SLOTS = 48;
constexpr size_t FRAME_MAX = LOG_TEXT_MAX + 64;

struct queued_frame {
    size_t len;     // the frame's length, without the NUL that follows it
    size_t text_at; // where the message's text begins in it, for the kernel's log
    char frame[FRAME_MAX];
};

queued_frame slots[QUEUE_SLOTS];
int head = 0;
int count = 0;
size_t head_sent = 0; // bytes of the head already taken by a stream reader
unsigned lost = 0;    // messages the full queue had no room for, not yet reported
log_time lost_at{};   // when the last of them came
int log_fd = -1;      // connected to the system log while messages wait
bool log_stream = false;
pid_t owner = getpid();   // the process whose queue this is: a child between fork and exec has a copy
bool forked_copy = false; // this process is such a child

enum class sent { done, wait, broken };

void put_frame(queued_frame *f, const log_time *at, const char *text) {
    char prefix[FRAME_MAX];
    f->len = syslog_frame_at(f->frame, sizeof f->frame, at, text);
    f->text_at = syslog_frame_at(prefix, sizeof prefix, at, "");
    if (f->text_at > f->len) f->text_at = f->len;
}

void close_log() {
    if (log_fd >= 0) close(log_fd);
    log_fd = -1;
    head_sent = 0;
}

void pop() {
    head = (head + 1) % QUEUE_SLOTS;
    count--;
    head_sent = 0;
}

void push(const log_time *at, const char *text) {
    put_frame(&slots[(head + count) % QUEUE_SLOTS], at, text);
    count++;
}

// The report of a loss takes the first place that frees up.
void report_losses() {
    if (lost == 0 || count == QUEUE_SLOTS) return;
    char text[LOG_TEXT_MAX + 1];
    snprintf(text, sizeof text, "%u messages to the system log were lost", lost);
    lost = 0;
    push(&lost_at, text);
}

sent send_head() {
    const queued_frame &f = slots[head];
    // A stream reader takes the NUL as the end of the message, as the C library sends it.
    size_t total = log_stream ? f.len + 1 : f.len;
    for (;;) {
        ssize_t n = send(log_fd, f.frame + head_sent, total - head_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? sent::wait : sent::broken;
        head_sent += static_cast<size_t>(n);
        return head_sent < total ? sent::wait : sent::done;
    }
}

void head_to_kmsg() {
    const queued_frame &f = slots[head];
    (void)send_to_kmsg(f.frame + f.text_at, f.len - f.text_at);
    pop();
}

// The system log cannot be reached: everything waiting goes to the kernel's log, in order.
void divert_to_kmsg() {
    close_log();
    while (count > 0) {
        head_to_kmsg();
        report_losses();
    }
}

// A copy of the queue in a child that has not executed yet is not the child's to send.
void claim() {
    pid_t self = getpid();
    if (owner == self) return;
    forked_copy = true;
    owner = self;
    count = 0;
    lost = 0;
    close_log();
}

} // namespace

void flush_syslog_queue() {
    if (count == 0) return;
    claim();
    bool fresh = false; // log_fd was connected by this call
    while (count > 0) {
        if (log_fd < 0) {
            log_fd = connect_syslog(&log_stream);
            if (log_fd < 0) {
                divert_to_kmsg();
                return;
            }
            fresh = true;
        }
        sent result = send_head();
        if (result == sent::wait) return;
        if (result == sent::done) {
            // The system log is back: the kernel log's descriptor is not needed any more.
            close_kmsg();
            pop();
            report_losses();
            continue;
        }
        // The reader went away (its socket closed, or a new logger bound a new one): once more on
        // a new connection. A frame that fails there too goes to the kernel's log alone.
        close_log();
        if (fresh) {
            head_to_kmsg();
            report_losses();
        }
        fresh = false;
    }
    // Nothing waits: no connection is kept between messages.
    close_log();
}

void submit_to_syslog(const log_time *at, const char *text) {
    claim();
    flush_syslog_queue();
    if (count == QUEUE_SLOTS) {
        lost++;
        lost_at = *at;
        return;
    }
    push(at, text);
    flush_syslog_queue();
    // A child reports and ends (or executes) at once: no loop of its own would send it later.
    if (forked_copy && count > 0) divert_to_kmsg();
}

int syslog_wait_fd() { return count > 0 ? log_fd : -1; }

void hand_syslog_queue_over() {
    flush_syslog_queue();
    if (count > 0) divert_to_kmsg();
}

int syslog_queue_length() { return count; }
