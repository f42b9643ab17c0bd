// Single-user mode with nothing that lasts: process 1 must wait between attempts, serve the control
// FIFO meanwhile, and keep its console, system log and wtmp from filling up.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "sandbox.h"
#include "test_util.h"

namespace {

size_t wtmp_records(const Sandbox &sb) { return sb.read_file("/var/log/wtmp").size() / sizeof(struct utmp); }

struct idle_case {
    const char *name;
    const char *inittab; // nullptr: none
    bool dead_console;   // the console is the null device: every read ends at once
};

void PrintTo(const idle_case &c, std::ostream *os) { *os << c.name; }

class SingleUserWaits : public ::testing::TestWithParam<idle_case> {};

TEST_P(SingleUserWaits, BetweenAttemptsAndStillAnswersRequests) {
    REQUIRE_SANDBOX();
    const idle_case &c = GetParam();
    Sandbox sb;
    if (c.inittab) sb.write_inittab(c.inittab);
    std::vector<std::string> env;
    if (c.dead_console) env = {"HOME=/", "TERM=linux", "CONSOLE=/dev/null"};
    ASSERT_TRUE(sb.boot({}, env));
    ASSERT_TRUE(Sandbox::wait_until([&] { return title_of(sb) == "init [S]"; })) << title_of(sb);
    // The first rounds (and a first throttle) come at once; what follows must wait.
    sleep(1);

    const long ticks = process_cpu_ticks(sb.host_pid());
    const size_t records = wtmp_records(sb);
    const size_t messages = sb.syslog().size();
    const size_t console = sb.console_size();
    ASSERT_GE(ticks, 0);
    const int seconds = 4;
    sleep(seconds);

    // A tenth of one CPU at most: a loop that never waits uses all of it.
    EXPECT_LE(process_cpu_ticks(sb.host_pid()) - ticks, seconds * sysconf(_SC_CLK_TCK) / 10);
    EXPECT_LE(wtmp_records(sb) - records, 4u);
    EXPECT_LE(sb.syslog().size() - messages, 4u);
    EXPECT_LE(sb.console_size() - console, 512u);
    EXPECT_LE(syslog_messages_containing(sb, "respawning too fast"), 1);
    EXPECT_LE(sb.console_count("respawning too fast"), 1);
    // Each round reads a missing table again only once it is back.
    EXPECT_LE(syslog_messages_containing(sb, "No inittab file found"), 1);

    // The FIFO is served: a request for level 3 gets through and is acted on.
    run_result client = sb.run({"/sbin/init", "3"});
    EXPECT_EQ(client.status, 0) << client.err;
    EXPECT_TRUE(Sandbox::wait_until(
        [&] {
            return sb.run({"who", "-r"}).out.find("run-level 3") != std::string::npos;
        },
        20000))
        << sb.run({"who", "-r"}).out;
    EXPECT_TRUE(sb.running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SingleUserWaits,
    ::testing::Values(idle_case{"OnlyInitdefault", "id:S:initdefault:\n", false},
                      idle_case{"RespawnThatFails", "id:S:initdefault:\nsh:S:respawn:/bin/false\n", false},
                      // Without a table and a terminal a container ends instead (the sandbox is one).
                      idle_case{"WaitThatFailsOnADeadConsole", "id:S:initdefault:\nsu:S:wait:/bin/false\n", true}),
    [](const ::testing::TestParamInfo<idle_case> &i) { return std::string(i.param.name); });

// The rest between quick single-user rounds, where no FIFO can be served: a plain file at its path.
// Each round appends a line; the rounds must go on (they stopped after two, the rest waiting for a
// signal that never came).
TEST(SingleUser, RoundsGoOnWhenTheFifoCannotBeUsed) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_file("/dev/initctl", "", 0600);
    sb.write_inittab("id:S:initdefault:\nsu:S:wait:/bin/sh -c 'echo round >>/tmp/rounds'\n");
    ASSERT_TRUE(sb.boot());
    auto rounds = [&] {
        std::string text = sb.read_file("/tmp/rounds");
        int n = 0;
        for (size_t at = text.find("round"); at != std::string::npos; at = text.find("round", at + 1)) n++;
        return n;
    };
    EXPECT_TRUE(Sandbox::wait_until([&] { return rounds() >= 4; }, 40000)) << rounds() << " rounds";
    EXPECT_EQ(sb.console_count("is not a fifo"), 1) << sb.console();
    EXPECT_TRUE(sb.running());
}

// Booted without a table, single-user mode runs the fallback shell; a table put back from it is
// the one the boot goes on with when the shell ends: its initdefault, its boot phase and the
// entries of its level. Without an initdefault the operator is asked again.
TEST(SingleUser, TablePutBackFromTheFallbackShellIsReadOnTheWayUp) {
    REQUIRE_SANDBOX();
    for (bool initdefault : {false, true}) {
        SCOPED_TRACE(initdefault ? "with an initdefault" : "without an initdefault");
        Sandbox sb;
        ASSERT_TRUE(sb.boot());
        ASSERT_TRUE(sb.wait_console("Enter runlevel: ")) << sb.console();
        sb.type("S\n");
        // The shell's own prompt: typed before the shell runs, "exit" would be flushed away.
        ASSERT_TRUE(sb.wait_console("# ", 10000, sb.console().find("Enter runlevel: "))) << sb.console();
        sb.write_inittab(std::string(initdefault ? "id:2:initdefault:\n" : "") + "bw::bootwait:/bin/touch /tmp/boot\n"
                                                                                 "l2:2:wait:/bin/touch /tmp/level2\n");
        const size_t before = sb.console_size();
        sb.type("exit\n");
        if (!initdefault) {
            ASSERT_TRUE(sb.wait_console("Enter runlevel: ", 10000, before)) << sb.console().substr(before);
            sb.type("2\n");
        }
        EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/level2"); })) << sb.console().substr(before);
        EXPECT_TRUE(sb.exists("/tmp/boot"));
        EXPECT_EQ(title_of(sb), "init [2]");
        EXPECT_EQ(sb.console_count("No inittab file found"), 1) << sb.console();
        EXPECT_EQ(sb.console_count("Enter runlevel: "), initdefault ? 1 : 2) << sb.console();
    }
}

} // namespace
