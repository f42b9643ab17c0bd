// Messages for the system log, sent without waiting and not lost to a slow reader. The kernel keeps
// only net.unix.max_dgram_qlen datagrams (10 unless the system raises it) at a datagram /dev/log:
// what finds no room waits here, in order, and goes out as the reader makes room, the main loop's
// waits watching the socket for writing meanwhile. A message that comes while others wait goes
// behind them. The queue is static and bounded; a message that finds it full is counted, and the
// count goes out in the first place that frees up, right behind the messages kept before the loss.
//
// Waiting is not being unreachable. A stream /dev/log whose accept backlog is full answers the
// connect with EAGAIN: the logger is there and busy, so the messages wait and the connect is tried
// again soon. A logger replaced while its old socket stays open and unread would hold the queue on
// that socket for ever: while messages wait, the path is looked at, and when it names another
// socket than the one connected to, the queue moves to it.
//
// A system log that cannot be reached at all (no /dev/log yet, nobody reading behind it, the
// logger gone) has the messages go to the kernel's log meanwhile, no faster than it takes them. They
// stay in the queue, marked as in the kernel's log, and go to the system log, in order and with
// their own time, once it can be reached: a logger that keeps only the kernel's own records out of
// the kernel log (Debian's) would never show process 1's boot otherwise. When the queue is full, the
// oldest of those that the kernel's log has makes room for the new message.
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/away_text.h"
#include "console/clock.h"
#include "console/paths.h"
#include "log/log.h"

int64_t (*log_queue_clock)() = monotonic_ns;

namespace {

constexpr int QUEUE_SLOTS = 48;
constexpr size_t FRAME_MAX = LOG_TEXT_MAX + 64;
// A busy logger (no room in its socket, a full accept backlog) is looked at again this soon, then
// twice as late each time, up to a second. A missing one from a second on, up to a minute: a
// logger that starts with the boot's first levels gets the boot's messages within seconds, and a
// machine or container that never has one is not woken for it more than once a minute. A new
// message tries at once and starts again from the shortest step.
constexpr int64_t BUSY_FIRST_NS = 20000000;
constexpr int64_t BUSY_MAX_NS = 1000000000;
constexpr int64_t UNREACHABLE_FIRST_NS = 1000000000;
constexpr int64_t UNREACHABLE_MAX_NS = 60000000000LL;

struct queued_frame {
    size_t len;     // the frame's length, without the NUL that follows it
    size_t text_at; // where the message's text begins in it, for the kernel's log
    log_time at;
    char frame[FRAME_MAX];
};

BULK_ZEROED queued_frame slots[QUEUE_SLOTS];
int head = 0;
int count = 0;
int in_kmsg = 0;      // how many of the waiting messages, from the head, the kernel's log has
size_t head_sent = 0; // bytes of the head already taken by a stream reader
unsigned lost = 0;    // messages the full queue had no room for, not yet reported
log_time lost_at{};   // when the last of them came
int log_fd = -1;      // connected to the system log while messages wait
bool log_stream = false;
dev_t log_dev = 0; // the socket file that log_fd was connected to
ino_t log_ino = 0;
bool unreachable = false; // the last connect found no logger
int64_t retry_at = 0;     // when to look again (the clock's value); 0: no pause
int64_t busy_step = BUSY_FIRST_NS;
int64_t unreachable_step = UNREACHABLE_FIRST_NS;
pid_t owner = getpid();   // the process whose queue this is: a child between fork and exec has a copy
bool forked_copy = false; // this process is such a child

enum class sent { done, wait, broken };

queued_frame &slot(int i) { return slots[(head + i) % QUEUE_SLOTS]; }

void put_frame(queued_frame *f, const log_time *at, const char *text) {
    char prefix[FRAME_MAX];
    f->at = *at;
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
    if (in_kmsg > 0) in_kmsg--;
    head_sent = 0;
}

void push(const log_time *at, const char *text) {
    put_frame(&slot(count), at, text);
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

// A new message finds the queue full: the oldest one the kernel's log has gives up its place (it is
// lost to the system log only), or, when none has, the new one is lost.
bool make_room(const log_time *at) {
    if (count < QUEUE_SLOTS) return true;
    lost++;
    lost_at = *at;
    // A head that a stream reader has taken part of stays, or the reader would get half a message.
    if (in_kmsg == 0 || head_sent > 0) return false;
    pop();
    return true;
}

sent send_head() {
    const queued_frame &f = slot(0);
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

// The socket file that the path names now (0, 0 when none).
void log_path_identity(dev_t *dev, ino_t *ino) {
    struct stat st {};
    bool socket_file = stat(path_syslog, &st) == 0 && S_ISSOCK(st.st_mode);
    *dev = socket_file ? st.st_dev : 0;
    *ino = socket_file ? st.st_ino : 0;
}

// Another logger has bound the path since the connect: the old socket may never be read again.
bool log_path_moved() {
    dev_t dev;
    ino_t ino;
    log_path_identity(&dev, &ino);
    return ino != 0 && (dev != log_dev || ino != log_ino);
}

void pause_busy(int64_t now) {
    unreachable = false;
    retry_at = now + busy_step;
    busy_step = busy_step * 2 > BUSY_MAX_NS ? BUSY_MAX_NS : busy_step * 2;
}

void pause_unreachable(int64_t now) {
    close_log();
    unreachable = true;
    retry_at = now + unreachable_step;
    unreachable_step = unreachable_step * 2 > UNREACHABLE_MAX_NS ? UNREACHABLE_MAX_NS : unreachable_step * 2;
}

void restart_steps() {
    busy_step = BUSY_FIRST_NS;
    unreachable_step = UNREACHABLE_FIRST_NS;
}

void went_out() {
    unreachable = false;
    retry_at = 0;
    restart_steps();
    // The system log is back: the kernel log's descriptor is not needed any more.
    close_kmsg();
}

// While the system log cannot be reached, the messages the kernel's log has not got yet go there,
// in order, as fast as it takes them.
void feed_kmsg(int64_t now) {
    while (in_kmsg < count) {
        const queued_frame &f = slot(in_kmsg);
        kmsg_sent r = send_to_kmsg(f.frame + f.text_at, f.len - f.text_at, now);
        if (r == kmsg_sent::later) return;
        // Without a kernel log they have gone as far as they can until the system log is back.
        in_kmsg = r == kmsg_sent::sent ? in_kmsg + 1 : count;
    }
}

// Connects to the system log; false when it is busy or cannot be reached (paused then).
bool connect_log(int64_t now) {
    dev_t dev;
    ino_t ino;
    // Looked at before the connect: a logger that replaces the socket in between is found at the
    // next look, never taken for the old one.
    log_path_identity(&dev, &ino);
    log_fd = connect_syslog(&log_stream);
    if (log_fd >= 0) {
        log_dev = dev;
        log_ino = ino;
        return true;
    }
    if (errno == EAGAIN)
        pause_busy(now);
    else
        pause_unreachable(now);
    return false;
}

// A copy of the queue in a child that has not executed yet is not the child's to send. Its
// descriptors are the parent's numbers: the child has closed or reused them, so they are forgotten,
// not closed.
void claim() {
    pid_t self = getpid();
    if (owner == self) return;
    forked_copy = true;
    owner = self;
    count = 0;
    in_kmsg = 0;
    lost = 0;
    log_fd = -1;
    head_sent = 0;
    retry_at = 0;
    forget_kmsg();
}

// What waits goes out as far as it can now; `now_or_never`: try a connect even inside a pause.
void flush(bool now_or_never) {
    if (count == 0) return;
    claim();
    int64_t now = log_queue_clock();
    bool fresh = false; // log_fd was connected by this call
    while (count > 0) {
        if (log_fd < 0) {
            if (!now_or_never && retry_at != 0 && now < retry_at) break;
            if (!connect_log(now)) break;
            fresh = true;
        }
        sent result = send_head();
        if (result == sent::done) {
            went_out();
            pop();
            report_losses();
            continue;
        }
        if (result == sent::wait) {
            if (!fresh && log_path_moved()) {
                close_log();
                retry_at = 0;
                continue;
            }
            pause_busy(now);
            break;
        }
        // The reader went away (its socket closed, or a new logger bound a new one): once more on
        // a new connection; a frame that fails there too finds no logger.
        close_log();
        if (fresh) {
            pause_unreachable(now);
            break;
        }
    }
    if (count == 0) {
        // Nothing waits: no connection is kept between messages.
        close_log();
        retry_at = 0;
        return;
    }
    if (unreachable) feed_kmsg(now);
}

// Everything that still waits goes to the kernel's log, at once: a child has no loop of its own
// that would send it later.
void divert_to_kmsg() {
    close_log();
    feed_kmsg(log_queue_clock());
    count = 0;
    in_kmsg = 0;
}

} // namespace

void flush_syslog_queue() { flush(false); }

void submit_to_syslog(const log_time *at, const char *text) {
    claim();
    flush(false);
    if (!make_room(at)) return;
    push(at, text);
    restart_steps();
    // A new message tries a logger that was not there a moment ago at once.
    flush(true);
    if (forked_copy && count > 0) divert_to_kmsg();
}

int syslog_wait_fd() { return count > 0 ? log_fd : -1; }

int64_t syslog_retry_ns() {
    if (count == 0) return -1;
    int64_t now = log_queue_clock();
    int64_t at = retry_at;
    // The kernel's log takes the next one then.
    if (unreachable && in_kmsg < count) {
        int64_t kmsg_at = kmsg_ready_at();
        if (kmsg_at != 0 && (at == 0 || kmsg_at < at)) at = kmsg_at;
    }
    if (at == 0) return -1;
    return at > now ? at - now : 0;
}

void retry_syslog_now() { flush(true); }

int syslog_queue_length() { return count; }

size_t queued_message_count() { return static_cast<size_t>(count); }

AWAY_TEXT queued_message queued_message_at(size_t i) {
    const queued_frame &f = slot(static_cast<int>(i));
    return {f.at, f.frame + f.text_at, static_cast<int>(i) < in_kmsg};
}

unsigned lost_message_count(log_time *at) {
    *at = lost_at;
    return lost;
}

AWAY_TEXT bool requeue_message(const queued_message &m) {
    claim();
    if (!make_room(&m.at)) return false;
    push(&m.at, m.text);
    // The kernel's log has the first ones only: a later one marked so is sent there again rather
    // than skipped.
    if (m.in_kmsg && in_kmsg == count - 1) in_kmsg++;
    return true;
}

AWAY_TEXT void requeue_lost_messages(unsigned n, const log_time *at) {
    claim();
    lost += n;
    lost_at = *at;
    report_losses();
}

void clear_syslog_queue() {
    close_log();
    close_kmsg();
    count = 0;
    in_kmsg = 0;
    lost = 0;
    retry_at = 0;
    unreachable = false;
    restart_steps();
}
