// Process 1 started as a container engine starts it: without a terminal (no console device, the
// engine's log pipe on its standard output), or with one as its controlling terminal.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sandbox.h"
#include "test_files.h"
#include "test_util.h"

// Boots the sandbox in engine-output mode and checks where text from process 1 and its inittab
// children ends up. The first test follows it into the log pipe, by its text and by the
// descriptors behind it, then through a re-execution and a level change. The second names a file
// in CONSOLE and expects the output there, with the pipe left empty.
TEST(EngineOutput, ProcessOneAndItsChildrenWriteToTheLogPipe) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.engine_output();
    sb.write_inittab("id:3:initdefault:\n"
                     "fg::sysinit:/bin/echo foreground-says-hello\n"
                     "bg:3:respawn:/bin/sh -c 'echo out-$RUNLEVEL; echo err-$CONSOLE >&2; exec sleep 1000'\n");
    ASSERT_TRUE(sb.boot());
    // Lines as a log shows them: no terminal carriage returns.
    EXPECT_TRUE(sb.wait_console("INIT: version 2.86 booting\n")) << sb.console();
    EXPECT_TRUE(sb.wait_console("foreground-says-hello\n")) << sb.console();
    EXPECT_TRUE(sb.wait_console("INIT: Entering runlevel: 3\n")) << sb.console();
    EXPECT_TRUE(sb.wait_console("out-3\n")) << sb.console();
    EXPECT_TRUE(sb.wait_console("err-/dev/stdout\n")) << sb.console();
    EXPECT_EQ(sb.console().find('\r'), std::string::npos) << sb.console();

    std::vector<sandbox_process> child;
    // The shell execs sleep after both echoes, so a process named sleep already has the
    // descriptors its entry was given.
    ASSERT_TRUE(Sandbox::wait_until([&] { return !(child = find_processes(sb, match::name, "sleep")).empty(); }));
    EXPECT_EQ(fd_target(child[0].host, 0), sb.path("/dev/null"));
    std::string pipe = fd_target(child[0].host, 1);
    EXPECT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
    // A pipe's link target carries its inode number, as in pipe:[1234], so equal strings mean
    // standard output and error share one pipe.
    EXPECT_EQ(fd_target(child[0].host, 2), pipe);
    // Process 1 keeps the pipe, nothing on 0 to 2.
    pid_t one = sb.host_pid();
    EXPECT_TRUE(Sandbox::wait_until([&] { return holds_no_standard_descriptor(one); }, 3000));

    // A re-executed image keeps the same log.
    size_t before = sb.console_size();
    ASSERT_EQ(sb.run({"/sbin/init", "u"}).status, 0);
    EXPECT_TRUE(sb.wait_console("INIT: version 2.86 reloading\n", 10000, before)) << sb.console();
    // The offset moves forward again so that only text printed after this request can match.
    before = sb.console_size();
    ASSERT_EQ(sb.run({"/sbin/init", "1"}).status, 0);
    EXPECT_TRUE(sb.wait_console("INIT: Switching to runlevel: 1\n", 10000, before)) << sb.console();
}

TEST(EngineOutput, AConsoleNamedInTheEnvironmentStillWins) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.engine_output();
    sb.write_file("/var/log/console", "");
    sb.write_inittab("id:3:initdefault:\nbg:3:respawn:/bin/sh -c 'echo child-output; exec sleep 1000'\n");
    ASSERT_TRUE(sb.boot({}, {"HOME=/", "CONSOLE=/var/log/console"}));
    EXPECT_TRUE(Sandbox::wait_until([&] {
        return sb.read_file("/var/log/console").find("child-output") != std::string::npos;
    })) << sb.read_file("/var/log/console");
    // Read once without waiting: this relies on the runlevel message reaching the file before the
    // child's line does.
    EXPECT_NE(sb.read_file("/var/log/console").find("Entering runlevel: 3"), std::string::npos);
    EXPECT_EQ(sb.console(), "");
}

// Without a terminal a child's own message about its command still reaches the engine's log.
TEST(EngineOutput, ACommandThatCannotRunIsReportedInTheLog) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.engine_output();
    sb.write_inittab("id:3:initdefault:\nnx:3:once:/usr/bin/does-not-exist\n");
    ASSERT_TRUE(sb.boot());
    EXPECT_TRUE(sb.wait_console("INIT: cannot execute \"/usr/bin/does-not-exist\"\n")) << sb.console();
}

// A container's entries get the PATH its engine gave process 1; without one, process 1's own.
TEST(EngineOutput, EntriesGetTheEnginesPathOrTheFixedOne) {
    REQUIRE_SANDBOX();
    struct row {
        const char *given; // nullptr: none
        const char *seen;
    };
    for (row r : {row{"PATH=/opt/venv/bin:/usr/bin:/bin", "path=/opt/venv/bin:/usr/bin:/bin\n"},
                  row{nullptr, "path=/bin:/usr/bin:/sbin:/usr/sbin\n"}}) {
        SCOPED_TRACE(r.seen);
        Sandbox sb;
        sb.engine_output();
        sb.write_inittab("id:3:initdefault:\npa:3:once:/bin/sh -c 'echo path=$PATH'\n");
        std::vector<std::string> env = {"HOME=/", "TERM=linux"};
        if (r.given) env.push_back(r.given);
        ASSERT_TRUE(sb.boot({}, env));
        EXPECT_TRUE(sb.wait_console(r.seen)) << sb.console();
    }
}

// A container with nothing to run and no terminal for the stand-in shell ends at once, saying why,
// instead of idling in level S until its engine kills it.
TEST(EngineOutput, NoTableAndNoTerminalEndTheContainer) {
    REQUIRE_SANDBOX();
    struct row {
        const char *name;
        const char *inittab; // nullptr: none
        bool engine_log;     // else the console is the null device
    };
    for (row r :
         {row{"no table, the engine's log", nullptr, true}, row{"comments only, no console", "# none\n", false}}) {
        SCOPED_TRACE(r.name);
        Sandbox sb;
        if (r.engine_log) sb.engine_output();
        if (r.inittab) sb.write_inittab(r.inittab);
        std::vector<std::string> env = {"HOME=/", "TERM=linux"};
        if (!r.engine_log) env.push_back("CONSOLE=/dev/null");
        ASSERT_TRUE(sb.boot({}, env));
        ASSERT_TRUE(Sandbox::wait_until([&] { return !sb.running(); })) << sb.console();
        EXPECT_TRUE(WIFEXITED(sb.exit_status()) && WEXITSTATUS(sb.exit_status()) == 1) << sb.exit_status();
        const std::string said = "/etc/inittab has no entries and the console is no terminal: the container ends";
        EXPECT_TRUE(sb.wait_syslog(said)) << sb.console();
        if (r.engine_log) {
            EXPECT_TRUE(sb.wait_console(said)) << sb.console();
        }
    }
}

// A step that the boot or a level waits for and that fails is named on the console.
TEST(EngineOutput, AFailedStepIsReportedWithItsStatus) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.engine_output();
    sb.write_inittab("id:3:initdefault:\nsi::sysinit:/bin/sh -c 'exit 3'\nbw::bootwait:/bin/sh -c 'kill -9 $$'\n"
                     "ok:3:wait:/bin/true\nw3:3:wait:/bin/false\nonce:3:once:/bin/false\n");
    ASSERT_TRUE(sb.boot());
    EXPECT_TRUE(sb.wait_console("INIT: sysinit entry si failed: exit status 3\n")) << sb.console();
    EXPECT_TRUE(sb.wait_console("INIT: bootwait entry bw failed: signal 9\n")) << sb.console();
    EXPECT_TRUE(sb.wait_console("INIT: wait entry w3 failed: exit status 1\n")) << sb.console();
    EXPECT_EQ(sb.console().find("entry ok"), std::string::npos) << sb.console();
    EXPECT_EQ(sb.console().find("entry once"), std::string::npos) << sb.console();
}

// The terminal of docker run -t comes as process 1's controlling terminal: given up at start, so
// that Ctrl-C typed there is no Ctrl-Alt-Del for process 1 (nor the give-up's hang-up a re-read),
// and a foreground entry can make it its own.
TEST(EngineTerminal, ProcessOneGivesItUpAndCtrlCNeverReachesIt) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.console_as_controlling_terminal();
    sb.write_inittab("id:3:initdefault:\nca::ctrlaltdel:/bin/touch /tmp/ctrl-alt-del\n"
                     "sh:4:respawn:/bin/sh -c 'exec setsid -c /bin/sh -c \"tty >/tmp/tty; exec sleep 1000\"'\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("Entering runlevel: 3")) << sb.console();
    // Field 7 of /proc/PID/stat: the controlling terminal's device, 0 for none.
    auto tty_of = [](pid_t pid) {
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        size_t at = stat.rfind(')');
        std::istringstream rest(at == std::string::npos ? "" : stat.substr(at + 2));
        std::string state, ppid, pgrp, session, tty;
        rest >> state >> ppid >> pgrp >> session >> tty;
        return tty;
    };
    EXPECT_EQ(tty_of(sb.host_pid()), "0");
    sb.type("\x03");
    usleep(300 * 1000);
    EXPECT_FALSE(sb.exists("/tmp/ctrl-alt-del")) << sb.console();
    // An entry takes the terminal for itself.
    ASSERT_EQ(sb.run({"/sbin/init", "4"}).status, 0);
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.read_file("/tmp/tty").rfind("/dev/", 0) == 0; }))
        << sb.read_file("/tmp/tty") << sb.console();
    EXPECT_TRUE(sb.running());
}

// docker run --init: the engine's small init is process 1 and starts this program with no words.
TEST(EngineInit, AChildOfAnotherInitSaysItIsNotProcessOne) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    ASSERT_EQ(rename(sb.path("/sbin/init").c_str(), sb.path("/sbin/init.real").c_str()), 0);
    sb.write_file("/sbin/init",
                  "#!/usr/bin/python3\n"
                  "import subprocess\n"
                  "r = subprocess.run(['/sbin/init.real'], stderr=subprocess.PIPE)\n"
                  "open('/tmp/said', 'wb').write(r.stderr + b'status=%d' % r.returncode)\n",
                  0755);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return !sb.running(); }));
    std::string said = sb.read_file("/tmp/said");
    EXPECT_NE(said.find("init.real: this program is not process 1 here (pid 2)"), std::string::npos) << said;
    EXPECT_NE(said.find("status=1"), std::string::npos) << said;
}
