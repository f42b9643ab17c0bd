// Process 1's messages and the system log: a reader with the kernel's default queue of 10 datagrams
// that reads slowly, no logger yet, a logger that goes away, and the kernel's log as the stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log_socket.h"
#include "sandbox.h"
#include "test_text.h"
#include "test_util.h"

namespace {

// The texts of the system log's messages from init that begin with prefix.
std::vector<std::string> logged(const Sandbox &sb, const std::string &prefix) {
    std::vector<std::string> out;
    for (const syslog_message &m : sb.syslog())
        if (m.ident == "init" && m.text.rfind(prefix, 0) == 0) out.push_back(m.text);
    return out;
}

} // namespace

// Thirteen bad lines are a burst larger than the reader's queue: every diagnostic still reaches
// the log, in order, while the reader takes one datagram every 20 ms.
TEST(Syslog, ABurstReachesASlowReaderWholeAndInOrder) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    std::string table = "id:2:initdefault:\nsi::sysinit:/bin/true\nup:2:respawn:/bin/sleep 1000\n\n\n";
    std::vector<std::string> expected;
    for (int line = 6; line <= 18; line++) {
        table += "b" + std::to_string(line) + ":2:sometimes:/bin/true\n";
        expected.push_back("/etc/inittab[" + std::to_string(line) + "]: sometimes: unknown action field");
    }
    sb.write_inittab(table);
    sb.slow_syslog(20);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("\rINIT: " + expected.back() + "\r")) << sb.console();
    EXPECT_TRUE(sb.wait_syslog("Entering runlevel: 2")) << sb.syslog().size() << " messages";
    EXPECT_EQ(logged(sb, "/etc/inittab["), expected);
}

// Before there is a /dev/log the kernel's log has process 1's messages, framed as a daemon's info
// message; once a logger listens they go to it, and process 1 lets go of the kernel log.
TEST(Syslog, TheKernelLogStandsInUntilALoggerListens) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nx1:2:sometimes:/bin/true\nup:2:respawn:/bin/sleep 1000\n");
    sb.without_syslog();
    sb.kmsg_standin();
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_kmsg("<30>init: Entering runlevel: 2\n")) << sb.console();
    std::vector<std::string> records = sb.kmsg();
    EXPECT_EQ(count_lines_containing(records, "<30>init: /etc/inittab[2]: sometimes: unknown action field"), 1);
    // Only what the system log would have had: the banner is the console's.
    EXPECT_EQ(count_lines_containing(records, "booting"), 0);

    // The logger that starts later gets the boot's messages all the same, in order, with the time
    // they were logged at, though nothing new is logged.
    ASSERT_TRUE(sb.start_syslog());
    ASSERT_TRUE(sb.wait_syslog("Entering runlevel: 2")) << sb.console();
    std::vector<syslog_message> early = sb.syslog();
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[0].text, "/etc/inittab[2]: sometimes: unknown action field");
    EXPECT_EQ(early[1].text, "Entering runlevel: 2");
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    EXPECT_TRUE(sb.wait_syslog("Switching to runlevel: 3")) << sb.console();
    EXPECT_EQ(count_lines_containing(sb.kmsg(), "runlevel: 3"), 0);
    EXPECT_EQ(logged(sb, "Entering runlevel: 2").size(), 1u) << "sent twice";
    EXPECT_TRUE(Sandbox::wait_until([&] { return !holds_open(sb.host_pid(), sb.path("/dev/kmsg")); }))
        << "process 1 keeps the kernel log open";
}

// With a logger the kernel log is not written; when the logger goes away the kernel log takes
// over; a file at /dev/kmsg is no kernel log.
TEST(Syslog, ALoggerThatGoesAwayLeavesTheKernelLog) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nup:2:respawn:/bin/sleep 1000\n");
    sb.kmsg_standin();
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_syslog("Entering runlevel: 2")) << sb.console();
    EXPECT_TRUE(sb.kmsg().empty());
    sb.remove_file("/dev/log");
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    EXPECT_TRUE(sb.wait_kmsg("<30>init: Switching to runlevel: 3\n")) << sb.console();
}

TEST(Syslog, AFileAtTheKernelLogsPathIsLeftAlone) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nup:2:respawn:/bin/sleep 1000\n");
    sb.without_syslog();
    sb.write_file("/dev/kmsg", "");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("Entering runlevel: 2")) << sb.console();
    EXPECT_EQ(sb.read_file("/dev/kmsg"), "");
}

// Messages still waiting for the log's reader when process 1 executes itself anew travel to the
// new image and reach the reader once it reads again: once each, none to the kernel's log.
TEST(Syslog, WaitingMessagesSurviveAReExecution) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nup:23:respawn:/bin/sleep 1000\n");
    sb.kmsg_standin();
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_syslog("Entering runlevel: 2")) << sb.console();
    sb.hold_syslog(true);
    sb.fill_syslog();
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    ASSERT_TRUE(sb.wait_console("Switching to runlevel: 3")) << sb.console();
    ASSERT_EQ(sb.run({"/sbin/init", "u"}).status, 0);
    ASSERT_TRUE(sb.wait_console("reloading")) << sb.console();
    sb.hold_syslog(false);
    EXPECT_TRUE(sb.wait_syslog("Switching to runlevel: 3")) << sb.console();
    ASSERT_EQ(sb.run({"/sbin/init", "2"}).status, 0);
    EXPECT_TRUE(sb.wait_syslog("Switching to runlevel: 2"));
    EXPECT_EQ(logged(sb, "Switching to runlevel: 3").size(), 1u) << "sent twice";
    EXPECT_EQ(count_lines_containing(sb.kmsg(), "Switching to runlevel"), 0);
}

// One descriptor of the kernel's log takes 10 records per 5 seconds: 14 messages of a boot without
// a logger go there 10 first, the other 4 once the 5 seconds are over, none dropped.
TEST(Syslog, TheKernelLogGetsABurstAtItsOwnPace) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    std::string table = "id:2:initdefault:\nup:2:respawn:/bin/sleep 1000\n";
    std::vector<std::string> expected;
    for (int line = 3; line <= 15; line++) {
        table += "b" + std::to_string(line) + ":2:sometimes:/bin/true\n";
        expected.push_back("<30>init: /etc/inittab[" + std::to_string(line) + "]: sometimes: unknown action field");
    }
    expected.push_back("<30>init: Entering runlevel: 2");
    sb.write_inittab(table);
    sb.without_syslog();
    sb.kmsg_standin();
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("Entering runlevel: 2")) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.kmsg().size() >= 10; })) << sb.kmsg().size();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(sb.kmsg().size(), 10u) << "faster than the kernel takes them";
    ASSERT_TRUE(sb.wait_kmsg("Entering runlevel: 2")) << sb.kmsg().size();
    EXPECT_EQ(sb.kmsg(), expected);
}

// A stream logger whose accept backlog is full is busy, not gone: the boot's messages wait for it,
// none to the kernel's log, and all reach it, in order, once it accepts.
TEST(Syslog, AStreamLoggerWithAFullBacklogGetsEveryMessage) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    std::string table = "id:2:initdefault:\nup:2:respawn:/bin/sleep 1000\n";
    std::vector<std::string> expected;
    for (int line = 3; line <= 11; line++) {
        table += "b" + std::to_string(line) + ":2:sometimes:/bin/true\n";
        expected.push_back("/etc/inittab[" + std::to_string(line) + "]: sometimes: unknown action field");
    }
    expected.push_back("Entering runlevel: 2");
    sb.write_inittab(table);
    sb.without_syslog();
    sb.kmsg_standin();
    std::vector<int> fillers;
    int listener = listen_with_full_backlog(sb.path("/dev/log"), &fillers);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("Entering runlevel: 2")) << sb.console();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sb.kmsg().empty()) << sb.kmsg().size() << " went to the kernel log";

    for (int c : fillers) {
        int taken = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0) close(taken);
        close(c);
    }
    // The logger reads every connection that comes, until the last message has come.
    std::string stream;
    bool done = Sandbox::wait_until([&] {
        pollfd p{listener, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) break;
            char buf[8192];
            pollfd r{conn, POLLIN, 0};
            for (ssize_t n; poll(&r, 1, 1000) == 1 && (n = read(conn, buf, sizeof buf)) > 0;)
                stream.append(buf, static_cast<size_t>(n));
            close(conn);
        }
        return stream.find("Entering runlevel: 2") != std::string::npos;
    });
    close(listener);
    ASSERT_TRUE(done) << stream;
    std::vector<std::string> got;
    for (size_t at = 0, end; (end = stream.find('\0', at)) != std::string::npos; at = end + 1)
        got.push_back(parse_syslog(stream.substr(at, end - at)).text);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(sb.kmsg().empty());
}

// A logger replaced while the old one's socket stays open and unread: the waiting messages go to
// the new socket at the path.
TEST(Syslog, ANewLoggersSocketTakesOverTheWaitingMessages) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nup:23:respawn:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_syslog("Entering runlevel: 2")) << sb.console();
    sb.hold_syslog(true);
    sb.fill_syslog();
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    ASSERT_TRUE(sb.wait_console("Switching to runlevel: 3")) << sb.console();
    sb.remove_file("/dev/log");
    int fresh = bind_log_socket(sb.path("/dev/log"), 10);
    ASSERT_GE(fresh, 0);
    std::vector<std::string> got;
    bool arrived = Sandbox::wait_until([&] {
        char buf[1024];
        for (ssize_t n; (n = recv(fresh, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got.push_back(parse_syslog(std::string(buf, static_cast<size_t>(n))).text);
        return !got.empty();
    });
    close(fresh);
    ASSERT_TRUE(arrived) << "the new logger got nothing";
    EXPECT_EQ(got, std::vector<std::string>{"Switching to runlevel: 3"});
}
