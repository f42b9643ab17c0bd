// Launching, the child's state, start decisions, respawn throttling and reaping, seen from outside
// a real process 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sandbox.h"
#include "test_requests.h"
#include "test_util.h"

namespace {

// Host pid of the one process in the sandbox whose command line is exactly `command`, waiting for it
// to appear; -1 when none does.
pid_t wait_process(const Sandbox &sb, const std::string &command, pid_t other_than = -1) {
    pid_t found = -1;
    Sandbox::wait_until([&] {
        std::vector<sandbox_process> running = find_processes(sb, match::command, command);
        if (running.size() != 1) return false; // more than one: wait for the end
        found = running[0].host;
        return found != other_than;
    });
    return found == other_than ? -1 : found;
}

// Records of one id and type in a utmp-format file, as utmpdump lists them.
int record_count(const Sandbox &sb, const std::string &file, int type, const std::string &id) {
    run_result r = sb.run({"utmpdump", file});
    std::string head = "[" + std::to_string(type) + "] [";
    int n = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) != 0) continue;
        // "[5] [00042] [r1  ] ...": the id is the third field, padded to 4.
        size_t third = line.find("] [", head.size());
        if (third == std::string::npos) continue;
        std::string id_text = line.substr(third + 3, 4);
        while (!id_text.empty() && id_text.back() == ' ') id_text.pop_back();
        if (id_text == id) n++;
    }
    return n;
}

// Writes its arguments, $0 first, as "[arg]" into /tmp/args.<first argument>.
constexpr const char *args_script =
    "out=/tmp/args.$1\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > $out.tmp\n"
    "mv $out.tmp $out\n";

} // namespace

TEST(Supervise, BackgroundChildGetsAFreshSessionTheConsoleAndDefaults) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nbg:2:respawn:/bin/sleep 1001\n");
    ASSERT_TRUE(sb.boot({}, {"HOME=/", "TERM=linux", "CONSOLE=/dev/console"}));
    pid_t pid = wait_process(sb, "/bin/sleep 1001");
    ASSERT_GT(pid, 0) << sb.console();

    EXPECT_EQ(settled_fds(pid), (std::vector<int>{0, 1, 2}));
    EXPECT_NE(fd_target(pid, 0), "/dev/null");
    EXPECT_EQ(fd_target(pid, 1), fd_target(pid, 0));
    EXPECT_EQ(fd_target(pid, 2), fd_target(pid, 0));
    stat_fields st = parse_stat(proc_file(pid, "stat"));
    EXPECT_EQ(st.ppid, sb.host_pid());
    EXPECT_EQ(st.session, pid);
    EXPECT_EQ(st.pgrp, pid);
    EXPECT_EQ(st.tty_nr, 0) << "the console must not be its controlling terminal";
    EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000");

    // Inherited variables first (two CONSOLE texts then), the four state variables last.
    std::vector<std::string> env = split_nul(proc_file(pid, "environ"));
    ASSERT_GE(env.size(), 7u);
    std::vector<std::string> tail(env.end() - 4, env.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"RUNLEVEL=2", "PREVLEVEL=N", "CONSOLE=/dev/console",
                                              "INIT_VERSION=tarnwick-2.86"}));
    std::vector<std::string> head(env.begin(), env.end() - 4);
    for (const char *inherited : {"HOME=/", "TERM=linux", "CONSOLE=/dev/console", "PATH=/bin:/usr/bin:/sbin:/usr/sbin"})
        EXPECT_NE(std::find(head.begin(), head.end(), inherited), head.end()) << inherited;

    // A variable set by request reaches the next child, between the inherited and state texts. By
    // now process 1 holds its control FIFO open; the child must not get it.
    ASSERT_EQ(sb.run({"/sbin/init", "-e", "INIT_FOO=bar baz"}).status, 0);
    ASSERT_TRUE(Sandbox::wait_until([&] { return !fd_target(sb.host_pid(), 10).empty(); }));
    // An environment request has no reply: make sure it was read before the next launch.
    ASSERT_EQ(sb.run({"/sbin/init", "-e", "INIT_SYNC=1"}).status, 0);
    kill(pid, SIGKILL);
    pid_t again = wait_process(sb, "/bin/sleep 1001", pid);
    ASSERT_GT(again, 0);
    env = split_nul(proc_file(again, "environ"));
    ASSERT_GE(env.size(), 6u);
    EXPECT_EQ(env[env.size() - 6], "INIT_FOO=bar baz");
    EXPECT_EQ(env[env.size() - 5], "INIT_SYNC=1");
    EXPECT_EQ(env[env.size() - 4], "RUNLEVEL=2");
    EXPECT_EQ(settled_fds(again), (std::vector<int>{0, 1, 2}));
}

// Process 1 ignores TERM, as at a real boot; a TERM sent to a new child before its exec still ends
// it. Two records in one write, level 3 then 2: the respawn entry of 3 is launched and at once
// stopped again, its TERM arriving while the child is still between the fork and the exec. Every
// round must end on that TERM, without the KILL pass the sleep time of 3 seconds would bring.
TEST(Supervise, ATermRightAfterTheLaunchEndsTheNewChild) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nt3:3:respawn:/bin/sleep 1003\nl2:2:wait:/bin/echo entered two\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("entered two")) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return !fd_target(sb.host_pid(), 10).empty(); })) << sb.console();
    const ctl_request pair[2] = {make_request(CTL_SET_LEVEL, '3', 3), make_request(CTL_SET_LEVEL, '2', 3)};
    for (int round = 1; round <= 5; round++) {
        ASSERT_TRUE(send_raw(sb, pair, sizeof pair)) << round;
        ASSERT_TRUE(Sandbox::wait_until([&] { return sb.console_count("entered two") == round + 1; })) << round << "\n"
                                                                                                       << sb.console();
        EXPECT_EQ(sb.console_count("Sending processes the KILL signal"), 0) << round << "\n" << sb.console();
    }
    // Once per round at least (the wait entry of 2 may still be ending when 3 comes).
    EXPECT_GE(sb.console_count("Sending processes the TERM signal"), 5) << sb.console();
    EXPECT_TRUE(find_processes(sb, match::command, "/bin/sleep 1003").empty());
}

TEST(Supervise, ConsoleVariableIsCutTo23CharactersOfPath) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    const std::string path = "/dev/console-with-a-long-name"; // 29 characters; a plain file here
    sb.write_file(path, "", 0600);
    sb.write_inittab("id:2:initdefault:\nbg:2:respawn:/bin/sleep 1003\n");
    ASSERT_TRUE(sb.boot({}, {"HOME=/", "CONSOLE=" + path}));
    pid_t pid = wait_process(sb, "/bin/sleep 1003");
    ASSERT_GT(pid, 0) << sb.console();
    std::vector<std::string> env = split_nul(proc_file(pid, "environ"));
    ASSERT_GE(env.size(), 4u);
    EXPECT_EQ(env[env.size() - 2], "CONSOLE=" + path.substr(0, 23));
    EXPECT_EQ(env.front(), "HOME=/");
    EXPECT_EQ(env[1], "CONSOLE=" + path);
    // The child's standard descriptors are on that console, not on /dev/console.
    EXPECT_EQ(fd_target(pid, 0), sb.path(path));
}

TEST(Supervise, WaitedForBootEntriesRunInTheForegroundOfTheConsole) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\n"
                     "s1::sysinit:/bin/sleep 1005\n"
                     "s2::sysinit:/bin/sleep 1006\n"
                     "b1:2:once:/bin/sleep 1007\n");
    ASSERT_TRUE(sb.boot());
    // Each sysinit command in turn: killed once looked at, so that the next one starts.
    for (const char *command : {"/bin/sleep 1005", "/bin/sleep 1006"}) {
        pid_t pid = wait_process(sb, command);
        ASSERT_GT(pid, 0) << command << "\n" << sb.console();
        stat_fields self = parse_stat(proc_file(pid, "stat"));
        stat_fields leader = parse_stat(proc_file(static_cast<pid_t>(self.ppid), "stat"));
        EXPECT_NE(self.tty_nr, 0) << command << ": the console is its controlling terminal";
        EXPECT_EQ(self.session, self.ppid) << command << ": runs in its parent's session";
        EXPECT_EQ(self.pgrp, self.session) << command;
        EXPECT_EQ(self.tpgid, self.pgrp) << command << ": in the foreground";
        EXPECT_EQ(leader.ppid, sb.host_pid()) << command << ": the session leader is process 1's child";
        EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000") << command;
        EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000") << command;
        EXPECT_EQ(settled_fds(pid), (std::vector<int>{0, 1, 2})) << command;
        EXPECT_EQ(settled_fds(static_cast<pid_t>(self.ppid)), (std::vector<int>{0, 1, 2})) << command;
        // The leader outlives its command: it ignores what is sent to a whole group to end or stop
        // it, and nothing else (none of process 1's own choices).
        unsigned long ignored = strtoul(status_field(static_cast<pid_t>(self.ppid), "SigIgn").c_str(), nullptr, 16);
        unsigned long group_signals = 0;
        for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) group_signals |= 1ul << (sig - 1);
        EXPECT_EQ(ignored, group_signals) << command;
        kill(pid, SIGKILL);
    }
    // An entry of an ordinary runlevel runs in the background.
    pid_t bg = wait_process(sb, "/bin/sleep 1007");
    ASSERT_GT(bg, 0) << sb.console();
    stat_fields st = parse_stat(proc_file(bg, "stat"));
    EXPECT_EQ(st.tty_nr, 0);
    EXPECT_EQ(st.ppid, sb.host_pid());
    EXPECT_EQ(st.session, bg);
}

TEST(Supervise, CommandsBecomeArgumentVectorsOrShellCommands) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_script("/args.sh", args_script);
    // A script without an interpreter line: its direct exec fails with ENOEXEC.
    sb.write_file("/noexec", "printf '[%s]' \"$0\" \"$@\" > /tmp/noexec.out\n", 0755);
    std::string twenty = "/args.sh many";
    for (int i = 3; i <= 20; i++) twenty += " w" + std::to_string(i);
    sb.write_inittab("id:2:initdefault:\n"
                     "a1:2:once:/args.sh plain tty1\tlinux\n"
                     "a2:2:once:/args.sh note x # a comment\n"
                     "a3:2:once:/args.sh hash x#b c\n"
                     "a4:2:once:" +
                     twenty +
                     "\n"
                     "a5:2:once:+/args.sh plus\n"
                     "a6:2:once:/args.sh shell \"$RUNLEVEL\" 'a  b'\n"
                     "a7:2:once:echo hi > /tmp/redirected\n"
                     "a8:2:once:/noexec a b\n"
                     // Wait entries, so that the two failures do not report at the same moment.
                     "a9:2:wait:/nonexistent/program x\n"
                     "aa:2:wait:+\n"
                     "of:2:off:/args.sh off\n"
                     "in:2:initdefault:/args.sh initdefault\n");
    ASSERT_TRUE(sb.boot());
    struct {
        const char *file;
        const char *content;
    } expected[] = {
        {"/tmp/args.plain", "[/args.sh][plain][tty1][linux]"},
        {"/tmp/args.note", "[/args.sh][note][x]"},
        {"/tmp/args.hash", "[/args.sh][hash][x]"},
        {"/tmp/args.many", "[/args.sh][many][w3][w4][w5][w6][w7][w8][w9][w10][w11][w12][w13][w14]"},
        {"/tmp/args.plus", "[/args.sh][plus]"},
        {"/tmp/args.shell", "[/args.sh][shell][2][a  b]"},
        {"/tmp/redirected", "hi\n"},
        {"/tmp/noexec.out", "[/noexec][a][b]"},
    };
    for (const auto &e : expected) {
        EXPECT_TRUE(Sandbox::wait_until([&] { return sb.read_file(e.file) == e.content; }))
            << e.file << ": " << sb.read_file(e.file) << "\n"
            << sb.console();
    }
    for (const char *message : {"cannot execute \"/nonexistent/program\"", "cannot execute \"\""}) {
        EXPECT_TRUE(sb.wait_syslog(message)) << message;
        EXPECT_TRUE(sb.wait_console(std::string("\rINIT: ") + message + "\r")) << sb.console();
    }
    EXPECT_TRUE(sb.wait_console("no more processes left in this runlevel")) << sb.console();
    EXPECT_FALSE(sb.exists("/tmp/args.off"));
    EXPECT_FALSE(sb.exists("/tmp/args.initdefault"));
    // Starts are recorded except for "+" commands.
    EXPECT_EQ(record_count(sb, "/var/log/wtmp", 5, "a1"), 1);
    EXPECT_EQ(record_count(sb, "/var/log/wtmp", 8, "a1"), 1);
    EXPECT_EQ(record_count(sb, "/var/log/wtmp", 5, "a5"), 0);
    EXPECT_EQ(record_count(sb, "/var/log/wtmp", 8, "a5"), 0);
    EXPECT_EQ(record_count(sb, "/var/run/utmp", 5, "a5") + record_count(sb, "/var/run/utmp", 8, "a5"), 0);
}

TEST(Supervise, SiteScriptRunsCommandsExceptInSingleUserMode) {
    REQUIRE_SANDBOX();
    for (const char *level : {"2", "S"}) {
        Sandbox sb;
        sb.write_script("/args.sh", args_script);
        sb.write_file("/etc/initscript", "printf '[%s]' \"$0\" \"$@\" > /tmp/is.$1\nmv /tmp/is.$1 /tmp/initscript.$1\n",
                      0644);
        sb.write_inittab("id:2:initdefault:\n"
                         "i1:2S:once:/args.sh direct tty1\n"
                         "i2:2S:once:echo metachar > /tmp/metachar\n"
                         // Keeps single-user mode from ending (and level 2 from starting) under the test.
                         "h1:S:respawn:/bin/sleep 1000\n");
        ASSERT_TRUE(sb.boot({level}));
        if (level[0] == '2') {
            ASSERT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/initscript.i2"); })) << sb.console();
            ASSERT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/initscript.i1"); })) << sb.console();
            EXPECT_EQ(sb.read_file("/tmp/initscript.i1"), "[/etc/initscript][i1][2S][once][/args.sh direct tty1]");
            EXPECT_EQ(sb.read_file("/tmp/initscript.i2"),
                      "[/etc/initscript][i2][2S][once][echo metachar > /tmp/metachar]");
            EXPECT_FALSE(sb.exists("/tmp/args.direct"));
            EXPECT_FALSE(sb.exists("/tmp/metachar"));
        } else {
            ASSERT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/args.direct"); })) << sb.console();
            EXPECT_EQ(sb.read_file("/tmp/args.direct"), "[/args.sh][direct][tty1]");
            EXPECT_TRUE(Sandbox::wait_until([&] { return sb.read_file("/tmp/metachar") == "metachar\n"; }));
            EXPECT_FALSE(sb.exists("/tmp/initscript.i1"));
        }
    }
}

TEST(Supervise, WaitEntryHoldsBackLaterOnesAndRespawnComesBack) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_script("/wait.sh", "echo wait >> /tmp/order\nwhile [ ! -e /tmp/go ]; do sleep 0.01; done\n");
    sb.write_script("/once.sh", "echo once >> /tmp/order\n");
    sb.write_inittab("id:2:initdefault:\n"
                     "w1:2:wait:/wait.sh\n"
                     "r1:2:respawn:/bin/sleep 1002\n"
                     "o1:2:once:/once.sh\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.read_file("/tmp/order") == "wait\n"; })) << sb.console();
    // Give the entries behind the wait entry every chance to start wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sb.read_file("/tmp/order"), "wait\n");
    EXPECT_TRUE(find_processes(sb, match::command, "/bin/sleep 1002").empty()) << "respawn entry started too early";

    sb.write_file("/tmp/go", "");
    pid_t pid = wait_process(sb, "/bin/sleep 1002");
    ASSERT_GT(pid, 0) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.read_file("/tmp/order") == "wait\nonce\n"; }))
        << sb.read_file("/tmp/order");

    for (int round = 0; round < 2; round++) {
        kill(pid, round == 0 ? SIGKILL : SIGTERM);
        pid_t next = wait_process(sb, "/bin/sleep 1002", pid);
        ASSERT_GT(next, 0) << "round " << round << "\n" << sb.console();
        pid = next;
    }
    // Each start and each end left its records; the wait and once entries ran once.
    EXPECT_TRUE(Sandbox::wait_until([&] { return record_count(sb, "/var/log/wtmp", 8, "r1") == 2; }));
    EXPECT_EQ(record_count(sb, "/var/log/wtmp", 5, "r1"), 3);
    EXPECT_EQ(record_count(sb, "/var/log/wtmp", 5, "w1"), 1);
    EXPECT_EQ(record_count(sb, "/var/log/wtmp", 8, "w1"), 1);
    EXPECT_EQ(record_count(sb, "/var/log/wtmp", 5, "o1"), 1);
    EXPECT_EQ(sb.read_file("/tmp/order"), "wait\nonce\n");

    // A level in which they are not due re-arms them: back in 2 they run again, in order.
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    ASSERT_TRUE(sb.wait_console("Switching to runlevel: 3")) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return find_processes(sb, match::command, "/bin/sleep 1002").empty(); }));
    ASSERT_EQ(sb.run({"/sbin/init", "2"}).status, 0);
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.read_file("/tmp/order") == "wait\nonce\nwait\nonce\n"; }))
        << sb.read_file("/tmp/order") << sb.console();
    EXPECT_GT(wait_process(sb, "/bin/sleep 1002"), 0);
}

TEST(Supervise, FastRespawnIsThrottledUntilTheTableIsReadAgain) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_script("/tick.sh", "echo x >> /tmp/count\n");
    sb.write_inittab("id:2:initdefault:\nx:2:respawn:/tick.sh\nk:2:respawn:/bin/sleep 1004\n");
    ASSERT_TRUE(sb.boot());
    const std::string message = "Id \"x\" respawning too fast: disabled for 5 minutes";
    ASSERT_TRUE(sb.wait_console("\rINIT: " + message + "\r")) << sb.console();
    EXPECT_TRUE(sb.wait_syslog(message));
    auto launches = [&] {
        std::string count = sb.read_file("/tmp/count");
        return static_cast<int>(std::count(count.begin(), count.end(), '\n'));
    };
    // Ten launches ran (the last one may still be writing); the eleventh was refused.
    EXPECT_TRUE(Sandbox::wait_until([&] { return launches() == 10; })) << launches();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(launches(), 10);
    EXPECT_EQ(sb.console_count(message), 1);
    EXPECT_EQ(record_count(sb, "/var/log/wtmp", 5, "x"), 10);

    // Reading the table again lifts the throttling at once.
    sb.signal(SIGHUP);
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.console_count(message) == 2; })) << sb.console();
    EXPECT_TRUE(Sandbox::wait_until([&] { return launches() == 20; })) << launches();
    EXPECT_TRUE(sb.running());
}

TEST(Supervise, ThousandsOfOrphansEndingAtOnceAreReapedWithoutMissingAnEntry) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    constexpr int orphans = 2000;
    constexpr int entries = 8;
    // The gate is a FIFO held open for writing by one process; every reader ends on its EOF, so
    // killing the holder ends all of them at the same moment.
    sb.write_file("/spawn.py", "import os, signal\n"
                               "holder = os.fork()\n"
                               "if holder == 0:\n"
                               "    fd = os.open('/tmp/gate', os.O_RDWR)\n"
                               "    open('/tmp/holder.new', 'w').write(str(os.getpid()))\n"
                               "    os.rename('/tmp/holder.new', '/tmp/holder')\n"
                               "    while True: signal.pause()\n"
                               "while not os.path.exists('/tmp/holder'): os.sched_yield()\n"
                               "fd = os.open('/tmp/gate', os.O_RDONLY)\n"
                               "for i in range(" +
                                   std::to_string(orphans) +
                                   "):\n"
                                   "    if os.fork() == 0:\n"
                                   "        os.read(fd, 1)\n"
                                   "        os._exit(0)\n"
                                   "open('/tmp/spawned', 'w').close()\n");
    std::string tab = "id:2:initdefault:\nsp:2:once:/usr/bin/python3 /spawn.py\n";
    for (int i = 0; i < entries; i++) tab += "e" + std::to_string(i) + ":2:respawn:/bin/cat /tmp/gate\n";
    sb.write_inittab(tab);
    // The entries open the gate from their first launch on.
    ASSERT_EQ(mkfifo(sb.path("/tmp/gate").c_str(), 0600), 0);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/spawned"); }, 60000)) << sb.console();
    // Every entry's cat has the gate open before it closes.
    auto cats_ready = [&] {
        int ready = 0;
        for (const sandbox_process &p : find_processes(sb, match::name, "cat"))
            if (fd_target(p.host, 3) == sb.path("/tmp/gate")) ready++;
        return ready;
    };
    ASSERT_TRUE(Sandbox::wait_until([&] { return cats_ready() == entries; }, 20000)) << cats_ready() << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return record_count(sb, "/var/log/wtmp", 8, "sp") == 1; }));
    pid_t holder = sb.host_pid_of(atoi(sb.read_file("/tmp/holder").c_str()));
    ASSERT_GT(holder, 0);

    auto leftovers = [&] {
        // Processes of the sandbox that are zombies, or orphans not yet ended.
        int n = 0;
        for (const sandbox_process &p : sb.processes())
            if (p.state == 'Z' || p.name.find("python") != std::string::npos) n++;
        return n;
    };
    auto start = std::chrono::steady_clock::now();
    kill(holder, SIGKILL);
    EXPECT_TRUE(Sandbox::wait_until([&] { return leftovers() == 0; }, 20000)) << leftovers();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    fprintf(stderr, "[ measure  ] %d orphans and %d entries ended at once: none left after %lld ms\n", orphans, entries,
            static_cast<long long>(took.count()));
    RecordProperty("reap_ms", static_cast<int>(took.count()));
    // Every entry's end was seen: one DEAD_PROCESS each and a new start.
    for (int i = 0; i < entries; i++) {
        std::string id = "e" + std::to_string(i);
        EXPECT_TRUE(Sandbox::wait_until([&] { return record_count(sb, "/var/log/wtmp", 8, id) == 1; })) << id;
        EXPECT_TRUE(Sandbox::wait_until([&] { return record_count(sb, "/var/log/wtmp", 5, id) == 2; })) << id;
    }
    EXPECT_TRUE(sb.running());
}

namespace {

// The line of a wait entry that leaves orphans in process 1's list of children: `front` that end,
// then `stayers` that keep running, then `enders` that end, all ending on the end of one process
// holding the gate FIFO open. The first collections of a pass are then cheap and the later ones walk
// past the stayers. The entries after it in the table start once it is over, behind the orphans.
struct orphans_behind {
    int front;
    int stayers;
    int enders;
};

std::string orphans_behind_entry(Sandbox &sb, const orphans_behind &o) {
    auto loop = [](int n, const char *command) {
        return "i=0; while [ $i -lt " + std::to_string(n) + " ]; do " + command + " & i=$((i+1)); done\n";
    };
    sb.write_file("/spawn.sh", "sh -c 'echo $$ > /tmp/holder.new; mv /tmp/holder.new /tmp/holder; exec sleep 1000' "
                               "3<>/tmp/gate &\n" +
                                   loop(o.front, "cat /tmp/gate") + loop(o.stayers, "sleep 1000") +
                                   loop(o.enders, "cat /tmp/gate"));
    return "sp:2:wait:/bin/sh /spawn.sh\n";
}

// Entries id0.. of level 2 that read the gate (`ignoring` TERM, or ending on it).
std::string gate_entries(const std::string &id, int n, bool ignoring = false) {
    std::string tab;
    for (int i = 0; i < n; i++)
        tab += id + std::to_string(i) + ":2:respawn:" +
               (ignoring ? "/bin/sh -c 'trap \"\" TERM; exec cat /tmp/gate'\n" : "/bin/cat /tmp/gate\n");
    return tab;
}

// Host pid of the gate's holder once every cat, orphan and entry, has the gate open; -1 if not.
pid_t gate_holder_when_ready(Sandbox &sb, int cats) {
    auto ready = [&] {
        int n = 0;
        for (const sandbox_process &p : find_processes(sb, match::name, "cat"))
            if (fd_target(p.host, 3) == sb.path("/tmp/gate")) n++;
        return n;
    };
    if (!Sandbox::wait_until([&] { return ready() == cats; }, 60000)) {
        ADD_FAILURE() << ready() << " of " << cats << " cats ready\n" << sb.console();
        return -1;
    }
    return sb.host_pid_of(atoi(sb.read_file("/tmp/holder").c_str()));
}

} // namespace

TEST(Supervise, EndsBehindThousandsOfRunningOrphansAreAllReapedAndEntriesRespawn) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    const orphans_behind o{100, 1500, 300};
    const int entries = 8;
    sb.write_inittab("id:2:initdefault:\n" + orphans_behind_entry(sb, o) + gate_entries("e", entries));
    ASSERT_EQ(mkfifo(sb.path("/tmp/gate").c_str(), 0600), 0);
    ASSERT_TRUE(sb.boot());
    const int enders = o.front + o.enders + entries;
    pid_t holder = gate_holder_when_ready(sb, enders);
    ASSERT_GT(holder, 0);
    auto zombies = [&] {
        int n = 0;
        for (const sandbox_process &p : sb.processes())
            if (p.state == 'Z') n++;
        return n;
    };
    // Everything ends while process 1 is stopped, so that one SIGCHLD announces all the ends: its
    // pass collects the front ones cheaply, then slows down behind the stayers and leaves the
    // rest, which no further end announces.
    ASSERT_EQ(kill(sb.host_pid(), SIGSTOP), 0);
    kill(holder, SIGKILL);
    EXPECT_TRUE(Sandbox::wait_until([&] { return zombies() == enders + 1; }, 30000)) << zombies();
    ASSERT_EQ(kill(sb.host_pid(), SIGCONT), 0);
    EXPECT_TRUE(Sandbox::wait_until([&] { return zombies() == 0; }, 30000)) << zombies();
    for (int i = 0; i < entries; i++) {
        std::string id = "e" + std::to_string(i);
        EXPECT_TRUE(Sandbox::wait_until([&] { return record_count(sb, "/var/log/wtmp", 8, id) == 1; })) << id;
        EXPECT_TRUE(Sandbox::wait_until([&] { return record_count(sb, "/var/log/wtmp", 5, id) == 2; })) << id;
    }
    EXPECT_EQ(static_cast<int>(find_processes(sb, match::name, "sleep").size()), o.stayers);
    EXPECT_TRUE(sb.running());
}

TEST(Supervise, LevelChangeSeesItsEntriesEndBehindThousandsOfRunningOrphans) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // Entries in front of the orphans and behind them; they end not on TERM but on the gate's end,
    // all while process 1 is stopped in the grace period, so that one SIGCHLD announces them all.
    const int entries = 20;
    sb.write_inittab("id:2:initdefault:\n" + gate_entries("a", entries, true) + orphans_behind_entry(sb, {0, 1500, 0}) +
                     gate_entries("b", entries, true));
    ASSERT_EQ(mkfifo(sb.path("/tmp/gate").c_str(), 0600), 0);
    ASSERT_TRUE(sb.boot());
    pid_t holder = gate_holder_when_ready(sb, 2 * entries);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    ASSERT_TRUE(sb.wait_console("Sending processes the TERM signal")) << sb.console();
    ASSERT_EQ(kill(sb.host_pid(), SIGSTOP), 0);
    kill(holder, SIGKILL);
    auto zombies = [&] {
        int n = 0;
        for (const sandbox_process &p : sb.processes())
            if (p.state == 'Z') n++;
        return n;
    };
    EXPECT_TRUE(Sandbox::wait_until([&] { return zombies() == 2 * entries + 1; }, 3000)) << zombies();
    ASSERT_EQ(kill(sb.host_pid(), SIGCONT), 0);
    ASSERT_TRUE(Sandbox::wait_until([&] { return title_of(sb) == "init [3]"; }, 20000)) << title_of(sb);
    // Every end was collected within the grace period: no KILL, nothing reported as hanging.
    EXPECT_EQ(sb.console_count("KILL signal"), 0) << sb.console();
    EXPECT_EQ(sb.console_count("seems to hang"), 0) << sb.console();
    for (const char *id : {"a", "b"})
        for (int i = 0; i < entries; i++)
            EXPECT_EQ(record_count(sb, "/var/log/wtmp", 8, id + std::to_string(i)), 1) << id << i;
    EXPECT_EQ(zombies(), 0);
}

TEST(Supervise, EmergencyShellEndsBeforeTheTableIsRead) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_script("/sbin/sulogin", "sleep 0.2\necho \"$RUNLEVEL\" > /tmp/s\nmv /tmp/s /tmp/sulogin\n");
    sb.write_script("/check.sh",
                    "if [ -e /tmp/sulogin ]; then echo after; else echo before; fi > /tmp/c\nmv /tmp/c /tmp/check\n");
    sb.write_inittab("id:2:initdefault:\nsi::sysinit:/check.sh\n");
    ASSERT_TRUE(sb.boot({"-b"}));
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/check"); })) << sb.console();
    EXPECT_EQ(sb.read_file("/tmp/check"), "after\n");
    EXPECT_EQ(sb.read_file("/tmp/sulogin"), "S\n");
    // Its end is no entry's: no record is written for it.
    EXPECT_EQ(record_count(sb, "/var/log/wtmp", 8, "~~"), 0);
}

namespace {

// A pids cgroup (v1) that process 1 can be moved into, so that its forks fail until the limit rises.
class pids_cgroup {
public:
    pids_cgroup() {
        char name[64];
        snprintf(name, sizeof name, "/sys/fs/cgroup/pids/init-supervise-%d", getpid());
        dir_ = name;
        ok_ = mkdir(dir_.c_str(), 0755) == 0;
    }
    ~pids_cgroup() {
        if (!ok_) return;
        // Everything still inside goes back to the root group, then the group can go.
        for (int attempt = 0; attempt < 100; attempt++) {
            std::istringstream in(read("cgroup.procs"));
            bool any = false;
            for (std::string pid; std::getline(in, pid);) {
                any = true;
                write_to("/sys/fs/cgroup/pids/cgroup.procs", pid);
            }
            if (!any && rmdir(dir_.c_str()) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool ok() const { return ok_; }
    bool set(const std::string &file, const std::string &value) const { return write_to(dir_ + "/" + file, value); }
    std::string read(const std::string &file) const {
        std::string out;
        FILE *f = fopen((dir_ + "/" + file).c_str(), "re");
        if (!f) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
        return out;
    }

private:
    static bool write_to(const std::string &path, const std::string &value) {
        FILE *f = fopen(path.c_str(), "we");
        if (!f) return false;
        bool ok = fputs(value.c_str(), f) >= 0;
        return fclose(f) == 0 && ok;
    }
    std::string dir_;
    bool ok_ = false;
};

} // namespace

TEST(Supervise, FailedForkIsRetriedEveryFiveSeconds) {
    REQUIRE_SANDBOX();
    pids_cgroup group;
    if (!group.ok()) GTEST_SKIP() << "no pids cgroup here";
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nr1:2:respawn:/bin/sleep 1008\n");
    ASSERT_TRUE(sb.boot());
    pid_t first = wait_process(sb, "/bin/sleep 1008");
    ASSERT_GT(first, 0) << sb.console();
    // Process 1 alone in a group that holds one process: its next fork fails.
    ASSERT_TRUE(group.set("pids.max", "1"));
    ASSERT_TRUE(group.set("cgroup.procs", std::to_string(sb.host_pid())));
    size_t from = sb.console_size();
    kill(first, SIGKILL);
    ASSERT_TRUE(sb.wait_console("\rINIT: cannot fork, retry..\r", 10000, from)) << sb.console();
    EXPECT_TRUE(sb.wait_syslog("cannot fork, retry.."));
    // Still refused five seconds on: the message again, and nothing started meanwhile.
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.console_count("cannot fork, retry..") >= 2; }, 15000));
    EXPECT_TRUE(find_processes(sb, match::command, "/bin/sleep 1008").empty());
    ASSERT_TRUE(group.set("pids.max", "max"));
    EXPECT_GT(wait_process(sb, "/bin/sleep 1008", first), 0) << sb.console();
    // The respawned entry is recorded once: the failed attempts wrote nothing.
    EXPECT_TRUE(Sandbox::wait_until([&] { return record_count(sb, "/var/log/wtmp", 5, "r1") == 2; }));
    EXPECT_EQ(record_count(sb, "/var/log/wtmp", 8, "r1"), 1);
}

// Process 1's table is not copied into its children: every path from the fork to the exec must
// read only what the launch copied for the child. A large table (its entries spread over many
// pages, those that run among the last), with each way a child can go: the console as its
// terminal in the foreground, the word form, the shell form, the ENOEXEC retry, and an exec that
// fails and is reported from the child. A child that touched the table would fault before its
// exec: its output or its report would be missing.
TEST(Supervise, ChildrenOfALargeTableReadOnlyTheirOwnCopy) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_script("/mark.sh", "touch /tmp/ran.$1\n");
    sb.write_file("/noexec", "touch /tmp/ran.$1\n", 0755); // no interpreter line: ENOEXEC
    const int padding = 3000;                              // never started: level 3 is not entered
    const int each = 40;
    std::string tab = "id:2:initdefault:\n";
    for (int i = 0; i < padding; i++) tab += "p" + std::to_string(i) + ":3:once:/bin/true\n";
    tab += "f1::sysinit:/mark.sh fg1\n"     // foreground: console as controlling terminal
           "f2::sysinit:/nonexistent/fg\n"; // foreground, exec fails
    std::vector<std::string> marks{"fg1"};
    for (int i = 0; i < each; i++) {
        std::string n = std::to_string(i);
        tab += "w" + n + ":2:once:/mark.sh w" + n + " # a comment\n";
        tab += "s" + n + ":2:once:/mark.sh s" + n + " > /dev/null\n";
        tab += "e" + n + ":2:once:/noexec e" + n + "\n";
        tab += "x" + n + ":2:once:/nonexistent/x" + n + "\n";
        marks.insert(marks.end(), {"w" + n, "s" + n, "e" + n});
    }
    sb.write_inittab(tab);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("no more processes left in this runlevel", 20000)) << sb.console();
    for (const std::string &m : marks) EXPECT_TRUE(sb.exists("/tmp/ran." + m)) << m;
    EXPECT_TRUE(sb.wait_console("cannot execute \"/nonexistent/fg\"")) << sb.console();
    for (int i = 0; i < each; i++) {
        std::string message = "cannot execute \"/nonexistent/x" + std::to_string(i) + "\"";
        EXPECT_EQ(sb.console_count(message), 1) << message;
    }
    EXPECT_TRUE(sb.running());
}
