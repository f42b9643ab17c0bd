// The system log's queue: a reader with the kernel's default queue of 10 datagrams, a burst of
// messages, a logger that is not there or goes away, and the kernel's log as the stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "console/paths.h"
#include "log/log.h"
#include "log_socket.h"
#include "pty_pair.h"
#include "test_files.h"

namespace {

// A pty whose slave stands for /dev/kmsg: a character device whose records the test reads.
struct kmsg_standin {
    int master = -1, slave = -1;
    std::string path;
    kmsg_standin() {
        std::string name;
        if (open_pty_pair(&master, &slave, &name, true)) path = name;
    }
    ~kmsg_standin() {
        for (int fd : {master, slave})
            if (fd >= 0) close(fd);
    }
    // Every record written so far, one per line.
    std::vector<std::string> records() {
        std::string text;
        char buf[4096];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        std::vector<std::string> out;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
        return out;
    }
};

// The texts of the datagrams waiting at fd, after "init: ".
std::vector<std::string> take_all(int fd) {
    std::vector<std::string> out;
    char buf[1024];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        std::string raw(buf, static_cast<size_t>(n));
        size_t at = raw.find(" init: ");
        out.push_back(at == std::string::npos ? raw : raw.substr(at + 7));
    }
    return out;
}

bool writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

// Reads and flushes until nothing waits in the queue; the texts in the order they arrived.
std::vector<std::string> drain(int fd) {
    std::vector<std::string> got;
    for (int round = 0; round < 1000 && (syslog_queue_length() > 0 || round == 0); round++) {
        for (const std::string &t : take_all(fd)) got.push_back(t);
        flush_syslog_queue();
    }
    for (const std::string &t : take_all(fd)) got.push_back(t);
    return got;
}

std::vector<std::string> numbered(const char *stem, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; i++) out.push_back(stem + std::to_string(i));
    return out;
}

class LogQueue : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        socket_path = dir.file("log");
        path_syslog = socket_path.c_str();
        kmsg_path = dir.file("no-kmsg");
        path_kmsg = kmsg_path.c_str();
    }
    void TearDown() override {
        // Whatever still waits goes nowhere, so that the next test starts with an empty queue.
        clear_syslog_queue();
        log_queue_clock = old_clock;
        path_syslog = old_syslog;
        path_kmsg = old_kmsg;
        if (reader >= 0) close(reader);
    }
    // A reader with the kernel's default queue of 10 datagrams, which reads nothing until told.
    void start_reader() {
        reader = bind_log_socket(socket_path, 10);
        if (reader < 0) GTEST_SKIP() << "no network namespace for the log socket (needs root)";
    }
    // The queue's clock stands still until the test moves it.
    void fake_clock() {
        fake_now = 1000000000;
        log_queue_clock = [] { return fake_now; };
    }
    static void advance_ms(int64_t ms) { fake_now += ms * 1000000; }
    scratch_dir dir;
    std::string socket_path, kmsg_path;
    const char *old_syslog = path_syslog, *old_kmsg = path_kmsg;
    int64_t (*old_clock)() = log_queue_clock;
    int reader = -1;
    static int64_t fake_now;
};

int64_t LogQueue::fake_now = 0;

// A burst larger than the reader's queue waits for room and arrives whole and in order; a message
// that comes while others wait goes behind them, even when the socket has room at that moment.
TEST_F(LogQueue, BurstWaitsForRoomAndArrivesInOrder) {
    start_reader();
    if (reader < 0) return;
    for (int i = 0; i < 30; i++) log_event(LOG_SYSLOG, "m%d", i);
    ASSERT_GT(syslog_queue_length(), 0);
    int wait_fd = syslog_wait_fd();
    ASSERT_GE(wait_fd, 0);
    EXPECT_FALSE(writable(wait_fd)) << "the reader's queue is full";
    std::vector<std::string> got = take_all(reader);
    EXPECT_EQ(got, numbered("m", 0, static_cast<int>(got.size())));
    // Room now: the socket the loop watches says so.
    EXPECT_TRUE(writable(wait_fd));
    log_event(LOG_SYSLOG, "late");
    for (const std::string &t : drain(reader)) got.push_back(t);
    std::vector<std::string> want = numbered("m", 0, 30);
    want.push_back("late");
    EXPECT_EQ(got, want);
    EXPECT_EQ(syslog_queue_length(), 0);
    EXPECT_EQ(syslog_wait_fd(), -1) << "no connection kept once nothing waits";
}

// A full queue loses messages; the next place says how many, right behind those kept before.
TEST_F(LogQueue, OverflowIsCountedAndReportedInOrder) {
    start_reader();
    if (reader < 0) return;
    const int sent = 100;
    for (int i = 0; i < sent; i++) log_event(LOG_SYSLOG, "m%d", i);
    std::vector<std::string> got = drain(reader);
    log_event(LOG_SYSLOG, "after");
    for (const std::string &t : drain(reader)) got.push_back(t);
    ASSERT_GE(got.size(), 3u);
    int kept = static_cast<int>(got.size()) - 2;
    std::vector<std::string> want = numbered("m", 0, kept);
    want.push_back(std::to_string(sent - kept) + " messages to the system log were lost");
    want.push_back("after");
    EXPECT_EQ(got, want);
    EXPECT_LT(kept, sent);
}

// A child between fork and exec has a copy of the queue: the parent's waiting messages arrive once,
// from the parent, and the child's own message, which nothing of the child would send later, goes
// to the kernel's log when the system log has no room for it.
TEST_F(LogQueue, AChildSendsOnlyItsOwnMessage) {
    kmsg_standin kmsg;
    ASSERT_FALSE(kmsg.path.empty());
    path_kmsg = kmsg.path.c_str();
    start_reader();
    if (reader < 0) return;
    for (int i = 0; i < 20; i++) log_event(LOG_SYSLOG, "m%d", i);
    ASSERT_GT(syslog_queue_length(), 0);
    pid_t child = fork();
    if (child == 0) {
        log_event(LOG_SYSLOG, "from the child");
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(drain(reader), numbered("m", 0, 20));
    EXPECT_EQ(kmsg.records(), std::vector<std::string>{"<30>init: from the child"});
}

// Without a system log, the kernel's log gets the message as "<30>init: text", and only from a
// character device: a file at the path is left alone. The message stays for the system log, which
// gets it, with the time it was logged at, before the next one once a logger listens.
TEST_F(LogQueue, NoSystemLogGoesToTheKernelLogAndLaterToTheSystemLog) {
    kmsg_standin kmsg;
    ASSERT_FALSE(kmsg.path.empty());
    path_kmsg = kmsg.path.c_str();
    const log_time early{2, 3, 4, 5, 6};
    submit_to_syslog(&early, "before the logger, 100%");
    EXPECT_EQ(kmsg.records(), std::vector<std::string>{"<30>init: before the logger, 100%"});
    EXPECT_EQ(syslog_queue_length(), 1);
    EXPECT_GT(syslog_retry_ns(), 0) << "looked at again later";
    // A logger appears: the kernel log is not written any more, and its descriptor is closed.
    start_reader();
    if (reader < 0) return;
    log_event(LOG_SYSLOG, "to the logger");
    std::vector<std::string> raw;
    char buf[1024];
    for (ssize_t n; (n = recv(reader, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        raw.emplace_back(buf, static_cast<size_t>(n));
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], "<30>Feb  3 04:05:06 init: before the logger, 100%");
    EXPECT_NE(raw[1].find(" init: to the logger"), std::string::npos) << raw[1];
    EXPECT_TRUE(kmsg.records().empty());
    EXPECT_EQ(syslog_queue_length(), 0);
    struct stat slave {};
    ASSERT_EQ(stat(kmsg.path.c_str(), &slave), 0);
    for (int fd = 0; fd < 1024; fd++) {
        struct stat st {};
        if (fd != kmsg.slave && fstat(fd, &st) == 0) {
            EXPECT_FALSE(st.st_rdev == slave.st_rdev && S_ISCHR(st.st_mode)) << "descriptor " << fd << " kept";
        }
    }

    close(reader);
    reader = -1;
    (void)unlink(socket_path.c_str());
    kmsg_path = dir.file("kmsg-file");
    close(open(kmsg_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    path_kmsg = kmsg_path.c_str();
    log_event(LOG_SYSLOG, "nowhere");
    EXPECT_EQ(slurp(kmsg_path), "");
}

// One descriptor of the kernel's log takes 10 records per 5 seconds and drops the rest: a burst
// with no system log goes there 10 at a time, each group once the kernel's 5 seconds are over, and
// waits meanwhile. A logger that appears later gets all of them, in order, the kernel log nothing
// twice. A full queue makes room by giving up the oldest that the kernel's log has.
TEST_F(LogQueue, TheKernelLogGetsNoMoreThanItTakesAndTheSystemLogGetsAll) {
    kmsg_standin kmsg;
    ASSERT_FALSE(kmsg.path.empty());
    path_kmsg = kmsg.path.c_str();
    fake_clock();
    for (int i = 0; i < 60; i++) log_event(LOG_SYSLOG, "m%d", i);
    std::vector<std::string> want;
    for (int i = 0; i < 10; i++) want.push_back("<30>init: m" + std::to_string(i));
    EXPECT_EQ(kmsg.records(), want);
    // m0 to m9 made room for m48 to m57; m58 and m59 found none.
    EXPECT_EQ(syslog_queue_length(), 48);
    int64_t retry = syslog_retry_ns();
    EXPECT_GT(retry, 0);
    EXPECT_LE(retry, 5200000000LL);
    advance_ms(4000);
    flush_syslog_queue();
    EXPECT_TRUE(kmsg.records().empty()) << "before the kernel's 5 seconds are over";
    advance_ms(1200);
    flush_syslog_queue();
    want.clear();
    for (int i = 10; i < 20; i++) want.push_back("<30>init: m" + std::to_string(i));
    EXPECT_EQ(kmsg.records(), want);

    // The logger is looked for again within a minute, sooner after a short absence.
    start_reader();
    if (reader < 0) return;
    advance_ms(60000);
    std::vector<std::string> got = drain(reader);
    want = numbered("m", 10, 58);
    want.push_back("12 messages to the system log were lost");
    EXPECT_EQ(got, want);
    EXPECT_TRUE(kmsg.records().empty());
    EXPECT_EQ(syslog_retry_ns(), -1);
}

// A stream logger whose accept backlog is full answers the connect with EAGAIN: it is there and
// busy, so the messages wait for it, none to the kernel's log, and reach it once it accepts.
TEST_F(LogQueue, AStreamLoggerWithAFullBacklogIsWaitedFor) {
    kmsg_standin kmsg;
    ASSERT_FALSE(kmsg.path.empty());
    path_kmsg = kmsg.path.c_str();
    fake_clock();
    std::vector<int> fillers;
    int listener = listen_with_full_backlog(socket_path, &fillers);
    ASSERT_GE(listener, 0);
    for (int i = 0; i < 10; i++) log_event(LOG_SYSLOG, "m%d", i);
    EXPECT_EQ(syslog_queue_length(), 10);
    EXPECT_TRUE(kmsg.records().empty());
    int64_t retry = syslog_retry_ns();
    EXPECT_GT(retry, 0);
    EXPECT_LE(retry, 1000000000LL);

    // The logger takes the waiting connections; process 1's is accepted in turn.
    for (int c : fillers) {
        int taken = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(taken, 0);
        close(taken);
        close(c);
    }
    std::string stream;
    for (int round = 0; round < 50 && syslog_queue_length() > 0; round++) {
        advance_ms(1000);
        flush_syslog_queue();
    }
    EXPECT_EQ(syslog_queue_length(), 0);
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(conn, 0);
    char buf[8192];
    for (ssize_t n; (n = recv(conn, buf, sizeof buf, 0)) > 0;) stream.append(buf, static_cast<size_t>(n));
    std::vector<std::string> got;
    for (size_t at = 0, end; (end = stream.find('\0', at)) != std::string::npos; at = end + 1) {
        std::string m = stream.substr(at, end - at);
        size_t t = m.find(" init: ");
        got.push_back(t == std::string::npos ? m : m.substr(t + 7));
    }
    EXPECT_EQ(got, numbered("m", 0, 10));
    EXPECT_TRUE(kmsg.records().empty());
    close(conn);
    close(listener);
}

// A logger replaced while its old socket stays open and unread: the waiting messages move to the
// socket that the path names now.
TEST_F(LogQueue, WaitingMessagesMoveToANewLoggersSocket) {
    start_reader();
    if (reader < 0) return;
    for (int i = 0; i < 20; i++) log_event(LOG_SYSLOG, "m%d", i);
    int waiting = syslog_queue_length();
    ASSERT_GT(waiting, 0);
    int old_reader = reader;
    (void)unlink(socket_path.c_str());
    reader = bind_log_socket(socket_path, 10);
    ASSERT_GE(reader, 0);
    flush_syslog_queue();
    EXPECT_EQ(take_all(reader), numbered("m", 20 - waiting, 20));
    EXPECT_EQ(syslog_queue_length(), 0);
    EXPECT_EQ(take_all(old_reader), numbered("m", 0, 20 - waiting));
    close(old_reader);
}

} // namespace
