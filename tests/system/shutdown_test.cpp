// halt, poweroff, reboot and shutdown inside the sandbox: the end of the PID namespace that a
// container's stop is, the records `last -x` reads, the refusals, and shutdown's warnings,
// /etc/nologin and cancellation on a logged-in terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "sandbox.h"
#include "test_files.h"
#include "test_text.h"
#include "test_util.h"

namespace {

// The program at /sbin/shutdown and its other names beside it, as the package lays them out.
void install_end_commands(Sandbox &sb) {
    sb.write_file("/sbin/shutdown", slurp(SHUTDOWN_BINARY), 0755);
    for (const char *name : {"halt", "poweroff", "reboot"})
        ASSERT_EQ(symlink("shutdown", sb.path(std::string("/sbin/") + name).c_str()), 0) << name;
}

// What the host's util-linux tools read in a file of the sandbox (also after its end).
std::string host_command(const std::string &command) { return command_output(command); }
std::string last_x(const Sandbox &sb) { return host_command("last -x -f '" + sb.path("/var/log/wtmp") + "'"); }

// The namespace ended within the bound, with the exit status a container's process 1 gives its
// engine: 0 after a halt or power-off, 129 after a reboot (the sandbox is a container).
::testing::AssertionResult ended_with(Sandbox &sb, int code, int timeout_ms = 20000) {
    if (!Sandbox::wait_until([&] { return !sb.running(); }, timeout_ms))
        return ::testing::AssertionFailure() << "process 1 still runs";
    int status = sb.exit_status();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != code)
        return ::testing::AssertionFailure() << "wait status " << status << ", wanted the exit status " << code;
    return ::testing::AssertionSuccess();
}

// Levels 0 and 6 as a container or a system ends them: a script that notes what INIT_HALT asked
// for and then makes that end.
const char *end_script = "echo \"level=$RUNLEVEL halt=${INIT_HALT-unset}\" >/end-seen\n"
                         "case $RUNLEVEL.${INIT_HALT-} in\n"
                         "  0.HALT) exec /sbin/halt -f ;;\n"
                         "  0.*) exec /sbin/poweroff -f ;;\n"
                         "  *) exec /sbin/reboot -f ;;\n"
                         "esac\n";
const char *end_table = "id:3:initdefault:\n"
                        "sv:3:respawn:/bin/sleep 1000\n"
                        "l0:0:wait:/end\n"
                        "l6:6:wait:/end\n";

// Boots the end commands and the table above, and waits until level 3 is entered.
bool boot_end_table(Sandbox &sb) {
    install_end_commands(sb);
    sb.write_script("/end", end_script);
    sb.write_inittab(end_table);
    return sb.boot() && Sandbox::wait_until([&] {
               return sb.run({"who", "-r"}).out.find("run-level 3") != std::string::npos;
           });
}

TEST(EndCommands, AskProcessOneAndTheLevelScriptEndsTheNamespace) {
    REQUIRE_SANDBOX();
    struct row {
        std::vector<std::string> command; // empty: the signal instead, as an engine sends it
        const char *seen;
        int code; // 0 for a halt or power-off, 129 for a restart
        int sig = 0;
    };
    const row rows[] = {
        {{"/sbin/poweroff"}, "level=0 halt=POWEROFF", 0},
        {{"/sbin/halt"}, "level=0 halt=HALT", 0},
        {{"/sbin/halt", "-p"}, "level=0 halt=POWEROFF", 0},
        {{"/sbin/reboot"}, "level=6 halt=unset", 129},
        {{"/sbin/shutdown", "-H", "now"}, "level=0 halt=HALT", 0},
        {{"/sbin/shutdown", "-r", "now"}, "level=6 halt=unset", 129},
        {{}, "level=0 halt=unset", 0, SIGTERM},
        {{}, "level=0 halt=HALT", 0, SIGRTMIN + 3},
        {{}, "level=0 halt=POWEROFF", 0, SIGRTMIN + 4},
        {{}, "level=6 halt=unset", 129, SIGRTMIN + 5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.command.empty() ? "signal " + std::to_string(r.sig) : r.command.back());
        Sandbox sb;
        ASSERT_TRUE(boot_end_table(sb));
        if (r.command.empty()) {
            sb.signal(r.sig);
        } else {
            run_result asked = sb.run(r.command);
            // The namespace may end before the command does: only a refusal counts.
            EXPECT_NE(asked.status, 1) << asked.err;
        }
        ASSERT_TRUE(ended_with(sb, r.code)) << sb.console();
        EXPECT_EQ(sb.read_file("/end-seen"), std::string(r.seen) + "\n");
        std::string last = last_x(sb);
        EXPECT_EQ(count_overlapping(last, "shutdown system down"), 1) << last;
        // The service was stopped by the level change, with its end record.
        std::string dump = host_command("utmpdump '" + sb.path("/var/log/wtmp") + "' 2>/dev/null");
        EXPECT_NE(dump.find("[8] ["), std::string::npos) << dump;
    }
}

TEST(EndCommands, RefusedWithoutRootOrWithoutTheBootCapability) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    install_end_commands(sb);
    sb.write_inittab("id:3:initdefault:\nsv:3:respawn:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] {
        return sb.run({"who", "-r"}).out.find("run-level 3") != std::string::npos;
    }));
    struct row {
        std::vector<std::string> command;
        const char *says;
    };
    const std::vector<std::string> nobody = {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
    const std::vector<std::string> no_boot = {"setpriv", "--bounding-set", "-sys_boot"};
    const row rows[] = {
        {{"/sbin/poweroff", "-f"}, "only root"},
        {{"/sbin/reboot"}, "only root"},
        {{"/sbin/shutdown", "-r", "now"}, "only root"},
        {{"/sbin/shutdown", "-c"}, "only root"},
    };
    for (const row &r : rows) {
        std::vector<std::string> command = nobody;
        command.insert(command.end(), r.command.begin(), r.command.end());
        run_result res = sb.run(command);
        EXPECT_EQ(res.status, 1) << r.command[0] << res.err;
        EXPECT_NE(res.err.find(r.says), std::string::npos) << res.err;
    }
    for (const char *program : {"/sbin/poweroff", "/sbin/halt", "/sbin/reboot"}) {
        std::vector<std::string> command = no_boot;
        command.push_back(program);
        command.push_back("-f");
        run_result res = sb.run(command);
        EXPECT_EQ(res.status, 1) << program << res.err;
        EXPECT_NE(res.err.find("CAP_SYS_BOOT"), std::string::npos) << res.err;
    }
    // Usage errors say how, and change nothing.
    run_result bad = sb.run({"/sbin/halt", "now"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Usage: halt"), std::string::npos) << bad.err;
    // Each name's help shows its own options and level: -p only for halt, level 6 for reboot.
    struct help_row {
        const char *program, *usage, *level;
    };
    for (const help_row &h : {help_row{"/sbin/halt", "Usage: halt [-f] [-w] [-d] [-n] [-p]\n", "level 0\n"},
                              help_row{"/sbin/poweroff", "Usage: poweroff [-f] [-w] [-d] [-n]\n", "level 0\n"},
                              help_row{"/sbin/reboot", "Usage: reboot [-f] [-w] [-d] [-n]\n", "level 6\n"}}) {
        run_result help = sb.run({h.program, "--help"});
        EXPECT_EQ(help.status, 0) << h.program;
        EXPECT_TRUE(help.out.starts_with(h.usage)) << help.out;
        EXPECT_NE(help.out.find(h.level), std::string::npos) << help.out;
    }
    bad = sb.run({"/sbin/shutdown", "+5", "-r"}); // an option after TIME: not a message word
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Usage: shutdown"), std::string::npos) << bad.err;
    bad = sb.run({"/sbin/shutdown", "-r", "25:00"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("cannot read the time \"25:00\""), std::string::npos) << bad.err;

    EXPECT_TRUE(sb.running());
    EXPECT_NE(sb.run({"who", "-r"}).out.find("run-level 3"), std::string::npos);
    // Each refused -f wrote its record before the kernel said no; -w writes only that.
    EXPECT_EQ(sb.run({"/sbin/halt", "-w"}).status, 0);
    EXPECT_EQ(count_overlapping(last_x(sb), "shutdown system down"), 4) << last_x(sb);
    EXPECT_TRUE(sb.running());
}

// Booted into level 3 with the end commands installed and a second terminal at /dev/ttyalt (the
// test makes what else it needs in the root first).
bool boot_in_level_3(Sandbox &sb, second_pty &tty, const char *inittab) {
    if (!tty.open_at(sb, "/dev/ttyalt")) return false;
    install_end_commands(sb);
    sb.write_inittab(inittab);
    return sb.boot() && Sandbox::wait_until([&] {
               return sb.run({"who", "-r"}).out.find("run-level 3") != std::string::npos;
           });
}

// A login on a terminal of the sandbox, as login(1) records it.
void log_in(const Sandbox &sb, const char *line, pid_t pid) {
    std::string path = sb.path("/var/run/utmp");
    ASSERT_EQ(utmpname(path.c_str()), 0);
    setutent();
    utmp ut{};
    ut.ut_type = USER_PROCESS;
    ut.ut_pid = pid;
    strncpy(ut.ut_line, line, sizeof ut.ut_line);
    strncpy(ut.ut_id, line + strlen(line) - 2, sizeof ut.ut_id);
    strncpy(ut.ut_user, "alice", sizeof ut.ut_user);
    ut.ut_tv.tv_sec = static_cast<int32_t>(time(nullptr));
    ASSERT_NE(pututline(&ut), nullptr);
    endutent();
    utmpname(_PATH_UTMP);
}

TEST(Shutdown, WarnsLoggedInUsersKeepsLoginsOutAndIsCancelled) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    second_pty tty; // destroyed before the sandbox: the mount goes first
    ASSERT_TRUE(
        boot_in_level_3(sb, tty, "id:3:initdefault:\nsv:3:respawn:/bin/sleep 1000\nl6:6:wait:/bin/echo LEVEL-SIX\n"));
    log_in(sb, "ttyalt", 1);

    run_result planned = sb.run({"/sbin/shutdown", "-r", "+3", "new", "kernel"});
    ASSERT_EQ(planned.status, 0) << planned.err;
    EXPECT_NE(planned.out.find("Scheduled: reboot at"), std::string::npos) << planned.out;
    ASSERT_TRUE(tty.wait_for("new kernel")) << tty.seen;
    EXPECT_NE(plain(tty.seen).find("The system is going down for reboot in 3 minutes!\r\nnew kernel\r\n"),
              std::string::npos)
        << tty.seen;
    EXPECT_NE(tty.seen.find("Broadcast message from root@"), std::string::npos) << tty.seen;
    // Within five minutes of the time nobody new logs in.
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists("/etc/nologin"); }));
    EXPECT_NE(sb.read_file("/etc/nologin").find("going down for reboot in 3 minutes"), std::string::npos);

    // One at a time: a second one is refused and names the first.
    run_result second = sb.run({"/sbin/shutdown", "-h", "+10"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("a shutdown is already pending (pid "), std::string::npos) << second.err;

    tty.seen.clear();
    run_result cancel = sb.run({"/sbin/shutdown", "-c", "not", "today"});
    ASSERT_EQ(cancel.status, 0) << cancel.err;
    ASSERT_TRUE(tty.wait_for("not today")) << tty.seen;
    EXPECT_NE(plain(tty.seen).find("The system shutdown has been cancelled.\r\nnot today\r\n"), std::string::npos)
        << tty.seen;
    EXPECT_FALSE(sb.exists("/etc/nologin"));
    EXPECT_TRUE(Sandbox::wait_until([&] { return find_processes(sb, match::name, "shutdown").empty(); }))
        << "the pending shutdown did not end";
    run_result again = sb.run({"/sbin/shutdown", "-c"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no shutdown is pending"), std::string::npos) << again.err;

    // -k only warns: no nologin, and cancelling it is as quiet for the system.
    tty.seen.clear();
    ASSERT_EQ(sb.run({"/sbin/shutdown", "-k", "-r", "+2"}).status, 0);
    ASSERT_TRUE(tty.wait_for("going down for reboot in 2 minutes!")) << tty.seen;
    EXPECT_FALSE(sb.exists("/etc/nologin"));
    EXPECT_EQ(sb.run({"/sbin/shutdown", "-c"}).status, 0);

    // The system log keeps what was planned and what was called off.
    std::vector<std::string> logged;
    ASSERT_TRUE(Sandbox::wait_until([&] {
        logged.clear();
        for (const syslog_message &m : sb.syslog())
            if (m.ident.rfind("shutdown", 0) == 0) logged.push_back(m.text.substr(0, m.text.find(" at ")));
        return logged.size() >= 4;
    })) << logged.size();
    EXPECT_EQ(logged, (std::vector<std::string>{"Scheduled: reboot", "Cancelled: the reboot", "Warning of a reboot",
                                                "Cancelled: the warning of a reboot"}));
    for (const syslog_message &m : sb.syslog())
        if (m.text.rfind("Scheduled: reboot at ", 0) == 0) {
            EXPECT_NE(m.text.find(": new kernel"), std::string::npos) << m.text;
            EXPECT_EQ(m.priority, LOG_AUTH | LOG_NOTICE);
        }

    // Nothing was asked of process 1.
    EXPECT_TRUE(sb.running());
    EXPECT_EQ(sb.console().find("LEVEL-SIX"), std::string::npos);
    EXPECT_NE(sb.run({"who", "-r"}).out.find("run-level 3"), std::string::npos);
}

// A machine whose process 1 does not listen: the commands run in a mount namespace of their own in
// which a FIFO nobody reads lies over /dev/initctl, while process 1 goes on serving the real one
// (it would find a FIFO put in place of its own within seconds).
bool boot_without_listener(Sandbox &sb, second_pty &tty) {
    if (!boot_in_level_3(sb, tty, "id:3:initdefault:\nsv:3:respawn:/bin/sleep 1000\nl6:6:wait:/bin/echo LEVEL-SIX\n"))
        return false;
    log_in(sb, "ttyalt", 1);
    return mkfifo(sb.path("/tmp/deaf-initctl").c_str(), 0600) == 0;
}

// The shell command run where /dev/initctl has no reader. The sandbox's mounts are private, so the
// bind stays in the command's own namespace.
run_result run_unheard(const Sandbox &sb, const std::string &command) {
    return sb.run({"unshare", "-m", "--propagation", "unchanged", "/bin/sh", "-c",
                   "mount --bind /tmp/deaf-initctl /dev/initctl && " + command});
}

TEST(Shutdown, AFailedRequestTakesItsNologinBackAndACancelAfterTheTimeFails) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    second_pty tty;
    ASSERT_TRUE(boot_without_listener(sb, tty)) << sb.console();

    run_result now = run_unheard(sb, "/sbin/shutdown -r now");
    EXPECT_EQ(now.status, 1);
    EXPECT_NE(now.err.find("no process 1 answers on /dev/initctl"), std::string::npos) << now.out << now.err;
    EXPECT_FALSE(sb.exists("/etc/nologin")) << "users stay locked out of a running machine";

    // A cancel while the end is being asked for (the open waits for a reader): too late, and it
    // says so rather than telling the users that nothing happens.
    ASSERT_TRUE(tty.wait_for("going down for reboot NOW!")) << tty.seen;
    tty.seen.clear();
    run_result race =
        run_unheard(sb, "/sbin/shutdown -r now 2>/dev/null & sleep 1; /sbin/shutdown -c; echo cancel=$?; wait");
    EXPECT_NE(race.out.find("cancel=1"), std::string::npos) << race.out << race.err;
    EXPECT_NE(race.err.find("too late to cancel: the shutdown (pid "), std::string::npos) << race.err;
    tty.drain();
    EXPECT_EQ(tty.seen.find("cancelled"), std::string::npos) << tty.seen;
    EXPECT_FALSE(sb.exists("/etc/nologin"));
    EXPECT_TRUE(sb.running());
}

// Process 1 reads only a FIFO: a file at the path takes the records and nobody acts on them.
TEST(EndCommands, RefuseAFileAtTheFifosPath) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    install_end_commands(sb);
    sb.write_file("/dev/initctl", "", 0600);
    sb.write_inittab(end_table);
    sb.write_script("/end", end_script);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("is not a fifo")) << sb.console();
    for (const char *program : {"/sbin/reboot", "/sbin/halt", "/sbin/poweroff", "/sbin/shutdown"}) {
        std::vector<std::string> command = {program};
        if (strcmp(program, "/sbin/shutdown") == 0) command.push_back("now");
        run_result r = sb.run(command);
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_NE(r.err.find("/dev/initctl is not a fifo"), std::string::npos) << program << ": " << r.err;
    }
    EXPECT_EQ(sb.read_file("/dev/initctl").size(), 0u) << "written into";
    EXPECT_FALSE(sb.exists("/etc/nologin"));
    EXPECT_TRUE(sb.running());
}

// /etc/nologin that an administrator wrote is theirs: neither a shutdown nor its cancel touches it.
TEST(Shutdown, LeavesAnAdministratorsNologinAlone) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    second_pty tty;
    ASSERT_TRUE(boot_in_level_3(sb, tty, "id:3:initdefault:\nsv:3:respawn:/bin/sleep 1000\n"));
    log_in(sb, "ttyalt", 1);
    const std::string mine = "Maintenance until 18:00\n";
    sb.write_file("/etc/nologin", mine);

    ASSERT_EQ(sb.run({"/sbin/shutdown", "-r", "+3"}).status, 0);
    // The file is made, if at all, before the first warning.
    ASSERT_TRUE(tty.wait_for("going down for reboot in 3 minutes!")) << tty.seen;
    EXPECT_EQ(sb.read_file("/etc/nologin"), mine);
    run_result cancel = sb.run({"/sbin/shutdown", "-c"});
    EXPECT_EQ(cancel.status, 0) << cancel.err;
    EXPECT_TRUE(Sandbox::wait_until([&] { return find_processes(sb, match::name, "shutdown").empty(); }));
    EXPECT_EQ(sb.read_file("/etc/nologin"), mine);
}

// The warnings look at what a utmp line names before they open it: only a terminal is opened.
TEST(Shutdown, WarningsOpenNothingButTerminals) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    second_pty tty;
    // A device whose open alone does something (as a watchdog's does), a link to it, a file.
    ASSERT_EQ(mknod(sb.path("/dev/fakewatch").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
    ASSERT_EQ(symlink("fakewatch", sb.path("/dev/ttylink").c_str()), 0);
    sb.write_file("/dev/regular", "");
    ASSERT_TRUE(boot_in_level_3(sb, tty, "id:3:initdefault:\nsv:3:respawn:/bin/sleep 1000\n"));
    for (const char *line : {"fakewatch", "ttylink", "regular", "ttyalt"}) log_in(sb, line, 1);

    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const char *node : {"/dev/fakewatch", "/dev/regular"})
        ASSERT_GE(inotify_add_watch(watch, sb.path(node).c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0) << node;
    ASSERT_EQ(sb.run({"/sbin/shutdown", "-k", "now", "forged"}).status, 0);
    ASSERT_TRUE(tty.wait_for("forged")) << tty.seen;
    char events[4096];
    ssize_t n = read(watch, events, sizeof events);
    close(watch);
    EXPECT_LT(n, 0) << "a line that is no terminal was opened for writing";
}

// "+2" is two minutes however the wall clock is set meanwhile.
TEST(Shutdown, ADelayIsNotMovedBySettingTheClock) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    second_pty tty;
    sb.write_file("/fake_clock.so", slurp(FAKE_CLOCK), 0755);
    ASSERT_TRUE(boot_in_level_3(sb, tty, "id:3:initdefault:\nsv:3:respawn:/bin/sleep 1000\n"));
    log_in(sb, "ttyalt", 1);
    run_result planned = sb.run({"/bin/sh", "-c",
                                 "LD_PRELOAD=/fake_clock.so ASAN_OPTIONS=verify_asan_link_order=0 "
                                 "exec /sbin/shutdown -k -r +2"});
    ASSERT_EQ(planned.status, 0) << planned.err;
    ASSERT_TRUE(tty.wait_for("going down for reboot")) << tty.seen;
    tty.drain();
    EXPECT_NE(tty.seen.find("going down for reboot in 2 minutes!"), std::string::npos) << tty.seen;
    EXPECT_EQ(tty.seen.find("NOW!"), std::string::npos) << tty.seen;
    EXPECT_EQ(sb.run({"/sbin/shutdown", "-c"}).status, 0);
}

// The whole way of a delayed shutdown: warned at one minute, then at the time, then the end.
TEST(Shutdown, AtTheTimeAsksForTheEnd) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    second_pty tty;
    ASSERT_TRUE(tty.open_at(sb, "/dev/ttyalt"));
    ASSERT_TRUE(boot_end_table(sb));
    log_in(sb, "ttyalt", 1);

    ASSERT_EQ(sb.run({"/sbin/shutdown", "-P", "+1"}).status, 0);
    ASSERT_TRUE(tty.wait_for("going down for power-off in 1 minute!")) << tty.seen;
    ASSERT_TRUE(tty.wait_for("going down for power-off NOW!", 75000)) << tty.seen;
    ASSERT_TRUE(ended_with(sb, 0)) << sb.console();
    EXPECT_EQ(sb.read_file("/end-seen"), "level=0 halt=POWEROFF\n");
    EXPECT_EQ(count_overlapping(last_x(sb), "shutdown system down"), 1) << last_x(sb);
}

} // namespace

namespace {

// The records of wtmp as utmpdump shows them, counted by type and id ("[5] [pid] [lg  ]").
int records_of(const std::string &dump, int type, const std::string &id) {
    int n = 0;
    std::istringstream in(dump);
    std::string line;
    const std::string head = "[" + std::to_string(type) + "] [";
    while (std::getline(in, line)) {
        if (line.rfind(head, 0) != 0) continue;
        size_t id_at = line.find("] [", head.size());
        if (id_at != std::string::npos && line.compare(id_at + 3, id.size(), id) == 0) ++n;
    }
    return n;
}

// The recipe of examples/container.inittab: each engine's stop signal asks for level 0 (the
// reboot request for level 6), which stops every service with its record; then process 1 ends
// the namespace itself, with the shutdown record and the exit status of the end asked for.
TEST(ContainerStop, EachEngineSignalStopsEveryServiceWithItsRecordAndEndsTheNamespace) {
    REQUIRE_SANDBOX();
    struct row {
        const char *name;
        int sig;
        int code;
    };
    const row rows[] = {
        {"TERM", SIGTERM, 0},           {"INT", SIGINT, 0}, {"RTMIN+3", SIGRTMIN + 3, 0}, {"RTMIN+4", SIGRTMIN + 4, 0},
        {"RTMIN+5", SIGRTMIN + 5, 129},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        Sandbox sb;
        install_end_commands(sb);
        sb.write_inittab(slurp(std::string(EXAMPLES_DIR) + "/container.inittab"));
        ASSERT_TRUE(sb.boot());
        ASSERT_TRUE(sb.wait_console("container: level 3 reached")) << sb.console();
        std::vector<pid_t> services;
        ASSERT_TRUE(Sandbox::wait_until([&] {
            services = children_of(sb.host_pid());
            return services.size() >= 2;
        })) << sb.run({"ps", "-ef"}).out;

        sb.signal(r.sig);
        // Within the ten seconds an engine grants by default before its KILL.
        ASSERT_TRUE(ended_with(sb, r.code, 10000)) << sb.console();
        for (pid_t pid : services) EXPECT_NE(kill(pid, 0), 0) << "pid " << pid << " outlived the container";

        std::string dump = host_command("utmpdump '" + sb.path("/var/log/wtmp") + "' 2>/dev/null");
        // Every service ended with its record; the ctrlaltdel entry ran only for SIGINT.
        for (const char *id : {"lg", "wk"}) {
            EXPECT_EQ(records_of(dump, 5, id), 1) << id << "\n" << dump;
            EXPECT_EQ(records_of(dump, 8, id), 1) << id << "\n" << dump;
        }
        EXPECT_EQ(records_of(dump, 5, "ca"), r.sig == SIGINT ? 1 : 0) << dump;
        EXPECT_NE(dump.find("[1] [00000] [~~  ] [shutdown] [~~"), std::string::npos) << dump;
        EXPECT_EQ(count_overlapping(last_x(sb), "shutdown system down"), 1) << last_x(sb);
        EXPECT_TRUE(sb.wait_console("the container ends (exit status " + std::to_string(r.code) + ")")) << sb.console();
    }
}

// Another program holds wtmp's lock as the container stops: the records of the stop wait for it,
// and the end writes them once it is let go instead of leaving with them.
TEST(ContainerStop, RecordsThatWaitForAWritersLockAreWrittenBeforeTheEnd) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\nwk:3:respawn:/bin/sleep infinity\n");
    ASSERT_TRUE(sb.boot());
    std::string wtmp_path = sb.path("/var/log/wtmp");
    ASSERT_TRUE(Sandbox::wait_until(
        [&] { return records_of(host_command("utmpdump '" + wtmp_path + "' 2>/dev/null"), 5, "wk") == 1; }));
    pid_t holder = hold_write_locks({wtmp_path});
    ASSERT_GT(holder, 0);
    sb.signal(SIGTERM);
    ASSERT_TRUE(sb.wait_console("Switching to runlevel: 0")) << sb.console();
    // Far longer than the stop takes without the lock.
    usleep(300 * 1000);
    EXPECT_TRUE(sb.running()) << "process 1 ended with its records waiting";
    release_locks(holder);
    ASSERT_TRUE(ended_with(sb, 0, 10000)) << sb.console();
    std::string dump = host_command("utmpdump '" + wtmp_path + "' 2>/dev/null");
    EXPECT_EQ(records_of(dump, 8, "wk"), 1) << dump;
    EXPECT_NE(dump.find("[1] [00000] [~~  ] [shutdown] [~~"), std::string::npos) << dump;
    EXPECT_EQ(count_overlapping(last_x(sb), "shutdown system down"), 1) << last_x(sb);
}

} // namespace
