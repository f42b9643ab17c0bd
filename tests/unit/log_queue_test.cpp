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
        path_syslog = "/nonexistent/log";
        path_kmsg = "/nonexistent/kmsg";
        flush_syslog_queue();
        close_kmsg();
        path_syslog = old_syslog;
        path_kmsg = old_kmsg;
        if (reader >= 0) close(reader);
    }
    // A reader with the kernel's default queue of 10 datagrams, which reads nothing until told.
    void start_reader() {
        reader = bind_log_socket(socket_path, 10);
        if (reader < 0) GTEST_SKIP() << "no network namespace for the log socket (needs root)";
    }
    scratch_dir dir;
    std::string socket_path, kmsg_path;
    const char *old_syslog = path_syslog, *old_kmsg = path_kmsg;
    int reader = -1;
};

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
// character device: a file at the path is left alone.
TEST_F(LogQueue, NoSystemLogGoesToTheKernelLog) {
    kmsg_standin kmsg;
    ASSERT_FALSE(kmsg.path.empty());
    path_kmsg = kmsg.path.c_str();
    log_event(LOG_SYSLOG, "before the logger, 100%%");
    EXPECT_EQ(kmsg.records(), std::vector<std::string>{"<30>init: before the logger, 100%"});
    EXPECT_EQ(syslog_queue_length(), 0);
    // A logger appears: the kernel log is not written any more, and its descriptor is closed.
    start_reader();
    if (reader < 0) return;
    log_event(LOG_SYSLOG, "to the logger");
    EXPECT_EQ(take_all(reader), std::vector<std::string>{"to the logger"});
    EXPECT_TRUE(kmsg.records().empty());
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
    kmsg_path = dir.file("kmsg-file");
    close(open(kmsg_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    path_kmsg = kmsg_path.c_str();
    log_event(LOG_SYSLOG, "nowhere");
    EXPECT_EQ(slurp(kmsg_path), "");
}

// Messages still waiting go to the kernel's log, in order, when the logger goes away and when the
// image is about to be replaced (after one more try).
TEST_F(LogQueue, WaitingMessagesGoToTheKernelLog) {
    struct step {
        const char *name;
        std::function<void(LogQueue *)> act;
    };
    const step steps[] = {
        {"logger gone",
         [](LogQueue *t) {
             close(t->reader);
             t->reader = -1;
             (void)unlink(t->socket_path.c_str());
             flush_syslog_queue();
         }},
        {"hand-over", [](LogQueue *) { hand_syslog_queue_over(); }},
    };
    for (const step &s : steps) {
        kmsg_standin kmsg;
        ASSERT_FALSE(kmsg.path.empty());
        path_kmsg = kmsg.path.c_str();
        start_reader();
        if (reader < 0) return;
        for (int i = 0; i < 20; i++) log_event(LOG_SYSLOG, "m%d", i);
        int delivered = static_cast<int>(take_all(reader).size());
        ASSERT_GT(syslog_queue_length(), 0) << s.name;
        s.act(this);
        EXPECT_EQ(syslog_queue_length(), 0) << s.name;
        EXPECT_EQ(syslog_wait_fd(), -1) << s.name;
        std::vector<std::string> in_syslog = reader >= 0 ? take_all(reader) : std::vector<std::string>{};
        std::vector<std::string> want;
        for (int i = delivered + static_cast<int>(in_syslog.size()); i < 20; i++)
            want.push_back("<30>init: m" + std::to_string(i));
        EXPECT_EQ(kmsg.records(), want) << s.name;
        EXPECT_EQ(in_syslog, numbered("m", delivered, delivered + static_cast<int>(in_syslog.size()))) << s.name;
        close_kmsg();
        if (reader >= 0) close(reader);
        reader = -1;
    }
}

} // namespace
