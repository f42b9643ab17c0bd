// The example tables boot as they are shipped, the checker says what process 1 says, and the
// relay behind tools/try gives the terminal to a sandboxed process 1 and cleans up after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sandbox.h"
#include "test_files.h"
#include "test_util.h"

namespace {

std::string example(const char *name) { return slurp(std::string(EXAMPLES_DIR) + "/" + name); }

// The end commands where the package puts them.
void install_end_commands(Sandbox &sb) {
    sb.write_file("/sbin/shutdown", slurp(SHUTDOWN_BINARY), 0755);
    for (const char *name : {"halt", "poweroff", "reboot"})
        ASSERT_EQ(symlink("shutdown", sb.path(std::string("/sbin/") + name).c_str()), 0) << name;
}

// The texts of the framed console messages "\rINIT: text\r\n" that satisfy keep, in order.
std::vector<std::string> console_messages(const std::string &console, bool (*keep)(const std::string &)) {
    std::vector<std::string> texts;
    const std::string head = "\rINIT: ";
    std::string text = plain(console);
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        size_t start = at + head.size();
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        std::string message = text.substr(start, end - start);
        if (keep(message)) texts.push_back(message);
    }
    return texts;
}

bool is_table_diagnostic(const std::string &m) {
    return m.rfind("/etc/inittab[", 0) == 0 || m.rfind("Initdefault level", 0) == 0 || m == "No inittab file found";
}

// The lines the checker prints before its table.
std::vector<std::string> checker_diagnostics(const std::string &file, int *status) {
    std::vector<std::string> lines;
    FILE *p = popen((std::string(INITTAB_CHECK_BINARY) + " '" + file + "' 2>/dev/null").c_str(), "r");
    if (p == nullptr) return lines;
    char buf[1024];
    while (fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.rfind("phase/level", 0) == 0) break;
        lines.push_back(line);
    }
    while (fgets(buf, sizeof buf, p)) {}
    int raw = pclose(p);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return lines;
}

} // namespace

TEST(Examples, ContainerTableReachesLevelThreeWithItsServices) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab(example("container.inittab"));
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("container: level 3 reached")) << sb.console();
    EXPECT_TRUE(sb.exists("/var/log/app")) << "the sysinit step did not run";

    run_result who = sb.run({"who", "-r"});
    EXPECT_NE(who.out.find("run-level 3"), std::string::npos) << who.out << who.err;
    // Both services run; the heartbeat writes its log.
    EXPECT_TRUE(Sandbox::wait_until([&] {
        return !find_processes(sb, match::command_part, "sleep infinity").empty() &&
               !find_processes(sb, match::command_part, "heartbeat.log").empty();
    })) << sb.run({"ps", "-ef"}).out;
    EXPECT_TRUE(Sandbox::wait_until([&] { return !sb.read_file("/var/log/app/heartbeat.log").empty(); }));

    // The ondemand job runs on request, without a change of level.
    run_result a = sb.run({"/sbin/init", "A"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(sb.wait_console("container: housekeeping done")) << sb.console();
    EXPECT_NE(sb.run({"who", "-r"}).out.find("run-level 3"), std::string::npos);
    EXPECT_EQ(sb.console().find("\rINIT: /etc/inittab["), std::string::npos) << "the example has bad lines";
    // Once per request: not again by itself, nor at a change of level.
    ASSERT_EQ(sb.run({"/sbin/init", "1"}).status, 0);
    ASSERT_TRUE(sb.wait_console("services stopped for maintenance")) << sb.console();
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    ASSERT_TRUE(sb.wait_console("level 3 reached", 10000, sb.console().find("maintenance"))) << sb.console();
    EXPECT_EQ(sb.console_count("housekeeping done"), 1) << sb.console();
    ASSERT_EQ(sb.run({"/sbin/init", "A"}).status, 0);
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.console_count("housekeeping done") == 2; })) << sb.console();
}

// The engine's stop signal: every service and every daemon they left behind get TERM, then the
// namespace ends; "reboot" inside ends it the same way, with a reboot's exit status.
TEST(Examples, ContainerTableEndsTheNamespaceWithEveryProcessTermed) {
    REQUIRE_SANDBOX();
    struct end_case {
        const char *how;
        int code; // process 1's exit status
    };
    for (end_case c : {end_case{"stop", 0}, end_case{"reboot", 129}}) {
        SCOPED_TRACE(c.how);
        Sandbox sb;
        sb.write_inittab(example("container.inittab"));
        install_end_commands(sb);
        ASSERT_TRUE(sb.boot());
        ASSERT_TRUE(sb.wait_console("container: level 3 reached")) << sb.console();
        run_result daemon = sb.run({"/bin/sh", "-c",
                                    "setsid /bin/sh -c 'trap \"echo got-term >/tmp/daemon; exit 0\" TERM; "
                                    "touch /tmp/daemon-up; while :; do sleep 0.1; done' >/dev/null 2>&1 </dev/null &"});
        ASSERT_EQ(daemon.status, 0) << daemon.err;
        // The end comes at once now: the daemon must have its trap first.
        ASSERT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/daemon-up"); }));
        if (c.code == 0)
            sb.signal(SIGTERM);
        else
            (void)sb.run({"/sbin/reboot"}); // may itself be among the processes that get TERM
        ASSERT_TRUE(Sandbox::wait_until([&] { return !sb.running(); })) << sb.console();
        EXPECT_TRUE(WIFEXITED(sb.exit_status()) && WEXITSTATUS(sb.exit_status()) == c.code) << sb.exit_status();
        EXPECT_EQ(sb.read_file("/tmp/daemon"), "got-term\n") << sb.console();
    }
}

// What the checker prints for a table is what process 1 prints on its console for it: the same
// texts, the same line numbers, in the same order.
TEST(Examples, CheckerGivesProcessOnesDiagnostics) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("# a table with a fault of each kind\n"
                     "\n"
                     "id:2:initdefault:\n"
                     "x:2:respawn\n"
                     "abcde:2\n"
                     "  t1:2:RESPAWNS:/bin/true\n"
                     "t2:2:once:/bin/echo ready-\n"
                     "t2:2:once:/bin/echo twice\n"
                     "ab:012345678901:once:/bin/true\n"
                     ":2:once:/bin/true\n"
                     "t3:2:wait:/bin/echo level-two-reached\n");
    int status = -1;
    std::vector<std::string> expected = checker_diagnostics(sb.path("/etc/inittab"), &status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(expected.size(), 6u) << ::testing::PrintToString(expected);

    // (An invalid initdefault is left to the unit tests: the prompt that follows it resets the
    // console, which discards output the pty has not delivered yet.)
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("level-two-reached")) << sb.console();
    // Every read of the table reports again; the first read's messages come first.
    std::vector<std::string> seen = console_messages(sb.console(), is_table_diagnostic);
    ASSERT_GE(seen.size(), expected.size()) << ::testing::PrintToString(seen) << sb.console();
    seen.resize(expected.size());
    EXPECT_EQ(seen, expected);
}

namespace {

// Reads the relay's output until needle shows (or the time is up).
bool read_until(int fd, std::string &seen, const std::string &needle, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return seen.find(needle) != std::string::npos;
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// tools/try's relay on a new pty (its master in master) with the try table.
pid_t start_try(int &master) {
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::string table = std::string(EXAMPLES_DIR) + "/inittab";
        execl(SANDBOX_RUN_BINARY, SANDBOX_RUN_BINARY, table.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits for tools/try to say it has ended (killed after a stall) and collects its status.
bool end_try(pid_t pid, int master, std::string &seen, int *status) {
    bool ended = read_until(master, seen, "everything it started has ended]", 20000);
    if (!ended) kill(pid, SIGKILL);
    *status = 0;
    waitpid(pid, status, 0);
    close(master);
    return ended;
}

// Processes of the machine whose root directory is inside dir.
int processes_rooted_in(const std::string &dir) {
    int count = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char link[512];
        ssize_t n = readlink((std::string("/proc/") + e->d_name + "/root").c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (std::string(link).rfind(dir, 0) == 0) ++count;
    }
    closedir(d);
    return count;
}

} // namespace

// tools/try: the try table boots with the terminal as its console and one shell on it that owns
// the console and runs jobs in their own groups; what a new user types first (who -r, a change
// of level) shows its output; Ctrl-] ends it all, and nothing of the sandbox is left.
TEST(Examples, TryRelayGivesTheTerminalAndEndsCleanlyOnCtrlBracket) {
    REQUIRE_SANDBOX();
    int master = -1;
    pid_t pid = start_try(master);
    ASSERT_GE(pid, 0);
    std::string seen;
    bool booted = read_until(master, seen, "sysinit: preparing the system", 20000);
    size_t at = seen.find(" in /tmp/");
    std::string root = at == std::string::npos ? "" : seen.substr(at + 4, seen.find(';', at) - at - 4);
    bool prompt = booted && read_until(master, seen, "# ", 20000);
    if (prompt) {
        auto type = [&](const std::string &line) { (void)!write(master, line.data(), line.size()); };
        type("who -r\r");
        EXPECT_TRUE(read_until(master, seen, "run-level 2", 20000)) << seen;
        type("/sbin/init 3\r");
        EXPECT_TRUE(read_until(master, seen, "level 3: entered", 20000)) << seen;
        type("who -r\r");
        EXPECT_TRUE(read_until(master, seen, "run-level 3", 20000)) << seen;
        // The echo of this line holds none of the words it prints.
        type("sleep 30 & echo \"ctty=$(ps -o tty= -p $$) shells=$(pgrep -c -f '^/bin/sh -i')"
             " own-group=$(( $(ps -o pgid= -p $!) == $! ))\"\r");
        EXPECT_TRUE(read_until(master, seen, "ctty=console shells=1 own-group=1", 20000)) << seen;
    }
    (void)!write(master, "\x1d", 1);
    int status = 0;
    bool ended = end_try(pid, master, seen, &status);

    EXPECT_TRUE(booted) << seen;
    EXPECT_TRUE(prompt) << seen;
    EXPECT_TRUE(ended) << seen;
    EXPECT_NE(seen.find("\rINIT: version 2.86 booting"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Ctrl-] pressed"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("respawning too fast"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Cannot set tty process group"), std::string::npos) << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_FALSE(root.empty()) << seen;
    struct stat st;
    EXPECT_NE(stat(root.c_str(), &st), 0) << root << " is left behind";
    EXPECT_EQ(processes_rooted_in(root), 0);
    EXPECT_EQ(slurp("/proc/self/mountinfo").find(root), std::string::npos);
}

// tools/try: the names a newcomer types run the programs that come with init, not the machine's
// commands of those names: runlevel follows a change of level, and shutdown asks this process 1
// for level 0, which ends the sandbox as it ends a container.
TEST(Examples, TryRunsTheCommandsThatComeWithInit) {
    REQUIRE_SANDBOX();
    int master = -1;
    pid_t pid = start_try(master);
    ASSERT_GE(pid, 0);
    std::string seen;
    // Types a line and reads until its output holds needle and the shell's next prompt follows.
    auto step = [&](const std::string &line, const std::string &needle) {
        (void)!write(master, (line + "\r").data(), line.size() + 1);
        if (!read_until(master, seen, needle, 20000)) return false;
        size_t at = seen.rfind(needle) + needle.size();
        std::string rest = seen.substr(at);
        bool prompt = read_until(master, rest, "# ", 20000);
        seen = seen.substr(0, at) + rest;
        return prompt;
    };
    bool prompt = read_until(master, seen, "# ", 20000);
    if (prompt) {
        EXPECT_TRUE(step("runlevel", "\nN 2\r")) << seen;
        // The echo of this line holds none of the words it prints.
        EXPECT_TRUE(step("/sbin/init 5 && echo asked-$((4 + 1))", "asked-5\r")) << seen;
        EXPECT_TRUE(read_until(master, seen, "Switching to runlevel: 5", 20000)) << seen;
        EXPECT_TRUE(step("runlevel", "\n2 5\r")) << seen;
        std::string names = "shutdown halt poweroff reboot runlevel telinit inittab-check tarnwick-analyze";
        std::string paths;
        for (size_t at = 0; at < names.size();) {
            size_t end = std::min(names.find(' ', at), names.size());
            paths += "\r\n/sbin/" + names.substr(at, end - at);
            at = end + 1;
        }
        EXPECT_TRUE(step("for c in " + names + "; do command -v $c; done", paths + "\r\n")) << seen;
        (void)!write(master, "shutdown -h now\r", 16);
        EXPECT_TRUE(read_until(master, seen, "level 0: a real system would power off now", 20000)) << seen;
        EXPECT_TRUE(read_until(master, seen, "[sandbox: process 1 ended;", 20000)) << seen;
    }
    int status = 0;
    bool ended = end_try(pid, master, seen, &status);
    EXPECT_TRUE(prompt) << seen;
    EXPECT_TRUE(ended) << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
