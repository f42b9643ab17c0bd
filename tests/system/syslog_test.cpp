// Process 1's messages and the system log: a reader with the kernel's default queue of 10 datagrams
// that reads slowly, no logger yet, a logger that goes away, and the kernel's log as the stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

    ASSERT_TRUE(sb.start_syslog());
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    EXPECT_TRUE(sb.wait_syslog("Switching to runlevel: 3")) << sb.console();
    EXPECT_EQ(count_lines_containing(sb.kmsg(), "runlevel: 3"), 0);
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

// Messages still waiting for the log's reader when process 1 executes itself anew go to the kernel's
// log, after one more try; they are not sent twice.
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
    EXPECT_TRUE(sb.kmsg().empty()) << "the messages wait for the reader";
    ASSERT_EQ(sb.run({"/sbin/init", "u"}).status, 0);
    ASSERT_TRUE(sb.wait_console("reloading")) << sb.console();
    EXPECT_TRUE(sb.wait_kmsg("<30>init: Switching to runlevel: 3\n")) << sb.console();
    std::vector<std::string> records = sb.kmsg();
    EXPECT_EQ(count_lines_containing(records, "Switching to runlevel: 3"), 1);
    sb.hold_syslog(false);
    ASSERT_EQ(sb.run({"/sbin/init", "2"}).status, 0);
    EXPECT_TRUE(sb.wait_syslog("Switching to runlevel: 2"));
    EXPECT_TRUE(logged(sb, "Switching to runlevel: 3").empty()) << "sent twice";
}
