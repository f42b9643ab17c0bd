// The control channel of a running process 1: the /dev/initctl FIFO it serves and the client mode
// of the same executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "control/ctl_request.h"
#include "sandbox.h"
#include "table/version.h"
#include "test_util.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string fd10_of(const Sandbox &sb) { return "/proc/" + std::to_string(sb.host_pid()) + "/fd/10"; }

// A respawn entry that says who it is on the console and then stays. Tests that stop it wait for
// its line first: a process group signalled before the new child has made it would miss the TERM.
const char *ticker = "echo tick $$\nexec sleep 1000\n";

// Ends the running sleep of the ticker so that it is respawned.
// The "tick" line comes just before the exec, so the sleep may need a moment to appear.
void kill_sleepers(const Sandbox &sb) {
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.run({"pkill", "-x", "sleep"}).status == 0; }));
}

ctl_request console_request(const std::string &path) {
    ctl_request r = make_request(CTL_SET_CONSOLE);
    memcpy(reinterpret_cast<char *>(&r) + 256, path.c_str(), path.size() + 1);
    return r;
}

} // namespace

TEST(ControlFifo, CreatedWithMode0600AndHeldOnDescriptor10) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_script("/tick", ticker);
    sb.write_inittab("id:3:initdefault:\nr1:3:respawn:/tick\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); })) << sb.console();
    struct stat st;
    ASSERT_EQ(stat(sb.path("/dev/initctl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Close-on-exec: "flags:" in fdinfo is octal, O_CLOEXEC is 02000000.
    std::string info = proc_file(sb.host_pid(), "fdinfo/10");
    size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos) << info;
    long flags = strtol(info.c_str() + at + 6, nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0) << info;
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR) << info;
    // The children never see it: none holds the FIFO once it has executed its command (a child
    // caught between its start and its exec may still hold process 1's descriptors for a moment;
    // an inherited one would stay).
    std::vector<pid_t> kids;
    bool clean = Sandbox::wait_until(
        [&] {
            kids = children_of(sb.host_pid());
            for (pid_t kid : kids)
                if (holds_open(kid, sb.path("/dev/initctl"))) return false;
            return !kids.empty();
        },
        3000);
    ASSERT_FALSE(kids.empty());
    EXPECT_TRUE(clean) << "a child holds the control FIFO";
}

TEST(ControlFifo, LevelRequestFromTheClientSwitchesEndToEnd) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_script("/tick", ticker);
    sb.write_inittab("id:3:initdefault:\n"
                     "r3:3:respawn:/tick\n"
                     "l5:5:wait:/bin/echo entered five\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("tick")) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); })) << sb.console();
    run_result r = sb.run({"/sbin/init", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_TRUE(sb.wait_console("entered five")) << sb.console();
    EXPECT_NE(plain(sb.console()).find("\rINIT: Switching to runlevel: 5\r\n"), std::string::npos) << sb.console();
    EXPECT_TRUE(sb.wait_syslog("Switching to runlevel: 5"));

    run_result who = sb.run({"who", "-r"});
    EXPECT_NE(who.out.find("run-level 5"), std::string::npos) << who.out;
    EXPECT_NE(who.out.find("last=3"), std::string::npos) << who.out;
    run_result last = sb.run({"last", "-x", "-f", "/var/log/wtmp"});
    EXPECT_NE(last.out.find("runlevel (to lvl 5)"), std::string::npos) << last.out;
}

TEST(ControlFifo, EnvironmentRequestsReachLaterChildren) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_script("/show", "echo \"show foo=[$INIT_FOO]\"\nexec sleep 1000\n");
    sb.write_inittab("id:3:initdefault:\n"
                     "r1:3:respawn:/show\n"
                     "l5:5:wait:/bin/sh -c 'echo \"five baz=[$INIT_BAZ]\"'\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("show foo=[]")) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));

    struct {
        std::vector<std::string> client;
        std::string shown;
    } steps[] = {
        {{"/sbin/init", "-e", "INIT_FOO=bar"}, "show foo=[bar]"},
        {{"/sbin/init", "-e", "INIT_FOO=other"}, "show foo=[other]"},
        {{"/sbin/init", "-e", "INIT_FOO"}, "show foo=[]"},
    };
    for (const auto &step : steps) {
        run_result r = sb.run(step.client);
        ASSERT_EQ(r.status, 0) << step.client.back() << ": " << r.err;
        // Taken in once the FIFO is empty again; the next child shows it.
        ASSERT_TRUE(Sandbox::wait_until([&] { return fifo_drained(sb); }));
        size_t from = sb.console_size();
        kill_sleepers(sb);
        EXPECT_TRUE(sb.wait_console(step.shown, 10000, from)) << step.client.back() << "\n" << sb.console();
    }

    // An environment request and a level request behind it are both acted on.
    ASSERT_EQ(sb.run({"/sbin/init", "-e", "INIT_BAZ=1"}).status, 0);
    ASSERT_EQ(sb.run({"/sbin/init", "5"}).status, 0);
    EXPECT_TRUE(sb.wait_console("five baz=[1]")) << sb.console();
}

TEST(ControlFifo, RejectsBadRecordsAndGoesOnServing) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_script("/tick", ticker);
    sb.write_inittab("id:3:initdefault:\nr1:3:respawn:/tick\nl5:5:wait:/bin/echo entered five\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("tick")) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); })) << sb.console();

    ctl_request level = make_request(CTL_SET_LEVEL, '5', 5);
    ctl_request wrong_magic = level;
    wrong_magic.magic = 0x69190903;
    ctl_request code5 = make_request(5, '5', 5);
    ctl_request code99 = make_request(99);
    struct {
        const char *what;
        const ctl_request *rec;
        size_t len;
        const char *message;
    } cases[] = {
        {"200 bytes of a level request", &level, 200, "got bogus initrequest"},
        {"wrong magic", &wrong_magic, 384, "got bogus initrequest"},
        {"code 5", &code5, 384, "got unimplemented initrequest."},
        {"code 99", &code99, 384, "got unimplemented initrequest."},
    };
    for (const auto &c : cases) {
        size_t from = sb.console_size();
        ASSERT_TRUE(send_raw(sb, c.rec, c.len)) << c.what;
        EXPECT_TRUE(sb.wait_console("\rINIT: " + std::string(c.message) + "\r", 10000, from)) << c.what;
    }
    int bogus = 0, unimplemented = 0;
    ASSERT_TRUE(Sandbox::wait_until([&] {
        bogus = unimplemented = 0;
        for (const syslog_message &m : sb.syslog()) {
            bogus += m.text == "got bogus initrequest";
            unimplemented += m.text == "got unimplemented initrequest.";
        }
        return bogus == 2 && unimplemented == 2;
    })) << bogus
        << " bogus, " << unimplemented << " unimplemented in the system log";
    EXPECT_EQ(sb.console_count("entered five"), 0) << "a rejected record was acted on";

    // The same server still takes a good record.
    ASSERT_TRUE(send_request(sb, level));
    EXPECT_TRUE(sb.wait_console("entered five")) << sb.console();
}

TEST(ControlFifo, RegularFileAtThePathIsRefusedAndSignalsStillServed) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_file("/dev/initctl", "not a pipe\n", 0600);
    sb.write_script("/tick", ticker);
    sb.write_inittab("id:3:initdefault:\nr1:3:respawn:/tick\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("\rINIT: /dev/initctl is not a fifo\r")) << sb.console();
    EXPECT_TRUE(sb.wait_syslog("/dev/initctl is not a fifo"));
    EXPECT_FALSE(holds_open(sb.host_pid(), sb.path("/dev/initctl"))) << "the file must not stay open";

    // Waiting for a signal, not spinning: a killed child is still restarted, and each signal
    // costs one more attempt, not a flood of them.
    size_t from = sb.console_size();
    kill_sleepers(sb);
    EXPECT_TRUE(sb.wait_console("tick", 10000, from)) << sb.console();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(sb.console_count("is not a fifo"), 4) << sb.console();
    EXPECT_EQ(sb.read_file("/dev/initctl"), "not a pipe\n");
}

namespace {

// The tty field of /proc/PID/stat: 0 when the process has no controlling terminal.
long tty_of(pid_t pid) {
    std::string stat = proc_file(pid, "stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    long ppid, pgrp, session, tty;
    char state;
    if (sscanf(stat.c_str() + at + 1, " %c %ld %ld %ld %ld", &state, &ppid, &pgrp, &session, &tty) != 5) return -1;
    return tty;
}

} // namespace

TEST(ControlFifo, TerminalAtThePathDoesNotBecomeTheControllingTerminal) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    second_pty tty; // destroyed before the sandbox: the mount goes first
    ASSERT_TRUE(tty.open_at(sb, "/dev/initctl")) << strerror(errno);
    sb.write_inittab("id:3:initdefault:\nr1:3:respawn:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("\rINIT: /dev/initctl is not a fifo\r")) << sb.console();
    EXPECT_EQ(tty_of(sb.host_pid()), 0) << "process 1 took the terminal at the FIFO's path";
}

TEST(ControlFifo, FifoPutInPlaceOfAPlainFileIsPickedUpWithoutASignal) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // Without a usable FIFO the server's wait is bounded like its wait for requests: it comes back
    // to the path by itself. (The client's time-out without a reader is a unit test's.)
    sb.write_file("/dev/initctl", "", 0600);
    sb.write_inittab("id:3:initdefault:\nr1:3:respawn:/bin/sleep 1000\nl5:5:wait:/bin/echo entered five\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("is not a fifo")) << sb.console();
    sb.remove_file("/dev/initctl");
    ASSERT_EQ(mkfifo(sb.path("/dev/initctl").c_str(), 0600), 0);

    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }, 20000)) << "the server never came back";
    EXPECT_EQ(sb.run({"/sbin/init", "5"}).status, 0);
    EXPECT_TRUE(sb.wait_console("entered five")) << sb.console();
    EXPECT_EQ(sb.console_count("is not a fifo"), 1) << sb.console();
}

TEST(ControlFifo, FifoMadeAnewOrRemovedIsPickedUp) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\n"
                     "r1:345:respawn:/bin/sleep 1000\n"
                     "l4:4:wait:/bin/echo entered four\n"
                     "l5:5:wait:/bin/echo entered five\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); })) << sb.console();
    const std::string fifo = sb.path("/dev/initctl");

    struct {
        const char *what;
        bool make_new;
        const char *level;
        const char *entered;
    } cases[] = {
        {"removed and made anew", true, "4", "entered four"},
        {"only removed", false, "5", "entered five"},
    };
    for (const auto &c : cases) {
        ino_t old_inode = inode_of(fd10_of(sb));
        ASSERT_EQ(unlink(fifo.c_str()), 0);
        if (c.make_new) {
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        }
        // Any signal ends the current wait; the next call looks at the path again.
        sb.signal(SIGALRM);
        ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); })) << c.what;
        EXPECT_NE(inode_of(fd10_of(sb)), old_inode) << c.what;
        struct stat st;
        ASSERT_EQ(stat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode) && (st.st_mode & 07777) == 0600) << c.what;
        EXPECT_EQ(sb.run({"/sbin/init", c.level}).status, 0) << c.what;
        EXPECT_TRUE(sb.wait_console(c.entered)) << c.what << "\n" << sb.console();
    }
}

TEST(ControlFifo, PowerRequestsRunTheirEntries) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\n"
                     "r1:3:respawn:/bin/sleep 1000\n"
                     "pf:3:powerfail:/bin/echo [fail]\n"
                     "pw:3:powerwait:/bin/echo [wait]\n"
                     "pn:3:powerfailnow:/bin/echo [now]\n"
                     "po:3:powerokwait:/bin/echo [ok]\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); })) << sb.console();
    EXPECT_EQ(sb.console_count("[fail]") + sb.console_count("[ok]"), 0) << "event entries ran by themselves";

    struct {
        int32_t cmd;
        std::vector<std::string> runs;
    } cases[] = {
        {CTL_POWER_FAIL, {"[fail]", "[wait]"}},
        {CTL_POWER_FAIL_NOW, {"[now]"}},
        {CTL_POWER_OK, {"[ok]"}},
        {CTL_POWER_FAIL, {"[fail]", "[wait]"}},
    };
    std::map<std::string, int> expected;
    for (const auto &c : cases) {
        size_t from = sb.console_size();
        ASSERT_TRUE(send_request(sb, make_request(c.cmd, 0, 5))) << c.cmd;
        for (const std::string &text : c.runs) {
            EXPECT_TRUE(sb.wait_console(text, 10000, from)) << "command " << c.cmd << ": " << text;
            expected[text]++;
        }
    }
    // Each request ran only its own entries.
    for (const char *text : {"[fail]", "[wait]", "[now]", "[ok]"})
        EXPECT_EQ(sb.console_count(text), expected[text]) << text << "\n" << sb.console();
}

TEST(ControlFifo, ConsoleRequestMovesConsoleOutput) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    second_pty alt; // destroyed before the sandbox: the mount goes first
    ASSERT_TRUE(alt.open_at(sb, "/dev/ttyalt")) << strerror(errno);
    sb.write_script("/tick", ticker);
    sb.write_inittab("id:3:initdefault:\nr1:3:respawn:/tick\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("tick"));
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));

    // Payload bytes before the path are not part of it.
    ctl_request moved = console_request("/dev/ttyalt");
    memset(moved.payload, 'x', CTL_CONSOLE_OFFSET);
    ASSERT_TRUE(send_request(sb, moved));
    ctl_request bogus = make_request(CTL_SET_LEVEL, '3', 5);
    bogus.magic = 0;
    // Messages of process 1 and the output of children started afterwards go to the new terminal.
    // Records are read one at a time in order, so the override is in place before the next one.
    ASSERT_TRUE(send_request(sb, bogus));
    EXPECT_TRUE(alt.wait_for("INIT: got bogus initrequest")) << alt.seen;
    kill_sleepers(sb);
    EXPECT_TRUE(alt.wait_for("tick")) << alt.seen;
    EXPECT_EQ(sb.console_count("bogus"), 0) << sb.console();

    // An empty path removes the override: back to /dev/console.
    size_t from = sb.console_size();
    ASSERT_TRUE(send_request(sb, console_request("")));
    ASSERT_TRUE(send_request(sb, bogus));
    EXPECT_TRUE(sb.wait_console("INIT: got bogus initrequest", 10000, from)) << sb.console();
    alt.drain();
    EXPECT_EQ(alt.seen.find("bogus", alt.seen.find("bogus") + 1), std::string::npos) << alt.seen;
}

TEST(ClientMode, UsageErrorsOfTheRealExecutable) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\nr1:3:respawn:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));
    const std::string usage = "Usage: init 0123456SsQqAaBbCcUu\n";
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"33"}, usage},
        {{"x"}, usage},
        {{}, usage},
        {{"-e", "INIT_A=1", "3"}, usage},
        {{"-e", std::string(367, 'v')}, "init: -e option data too large\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {"/sbin/init"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = sb.run(argv);
        EXPECT_EQ(r.status, 1) << argv.size();
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(sb.console_count("Switching"), 0) << "a refused command line sent something";
}

// What the package's postinst asks of a new program before process 1 re-executes it: it prints
// and sends nothing. Only alone does the word mean that.
TEST(ClientMode, VersionIsPrintedAndNothingSent) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\nr1:3:respawn:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));
    run_result r = sb.run({"/sbin/init", "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tarnwick-init " TARNWICK_VERSION "\n");
    EXPECT_EQ(r.err, "");
    r = sb.run({"/sbin/init", "--version", "u"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fifo_drained(sb));
    EXPECT_EQ(sb.console_count("reloading"), 0);
    EXPECT_EQ(sb.console_count("bogus"), 0);
}

namespace {

// Every "up ENTRY PID" line the respawn entries print, with the moment it reached the console.
struct up_lines {
    struct line {
        int entry;
        int ns_pid;
        clock_type::time_point at;
    };
    std::mutex lock;
    std::vector<line> lines;
    std::string partial;

    void feed(const char *data, size_t len) {
        auto now = clock_type::now();
        std::lock_guard<std::mutex> hold(lock);
        partial.append(data, len);
        for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
            int entry, pid;
            if (sscanf(partial.c_str(), "up %d %d", &entry, &pid) == 2) lines.push_back({entry, pid, now});
        }
    }
    // The latest process of each entry that has printed since `since`, by entry.
    std::map<int, line> latest(clock_type::time_point since) {
        std::lock_guard<std::mutex> hold(lock);
        std::map<int, line> out;
        for (const line &l : lines)
            if (l.at >= since) out[l.entry] = l;
        return out;
    }
};

// Host pid of each child of process 1, by its pid inside the namespace.
std::map<int, pid_t> children_by_ns_pid(pid_t pid1) {
    std::map<int, pid_t> out;
    for (pid_t kid : children_of(pid1)) {
        std::string status = proc_file(kid, "status");
        size_t at = status.find("NSpid:");
        if (at == std::string::npos) continue;
        size_t end = status.find('\n', at);
        size_t tab = status.rfind('\t', end);
        if (tab != std::string::npos && tab > at) out[atoi(status.c_str() + tab + 1)] = kid;
    }
    return out;
}

} // namespace

// Makes /dev/initctl a chain of links, each a long run of "./" steps, ending at a FIFO: every
// look-up of the path then takes milliseconds, which stretches the moment between the main loop's
// look at the pending signals and the start of the server's wait from microseconds to milliseconds.
static void make_slow_fifo_path(Sandbox &sb) {
    std::string steps;
    while (steps.size() < 4000) steps += "./";
    ASSERT_EQ(mkfifo(sb.path("/dev/initctl.fifo").c_str(), 0600), 0);
    std::string previous = "initctl.fifo";
    for (int i = 0; i < 39; i++) {
        std::string name = i == 38 ? "initctl" : "initctl.link" + std::to_string(i);
        ASSERT_EQ(symlink((steps + previous).c_str(), sb.path("/dev/" + name).c_str()), 0) << strerror(errno);
        previous = name;
    }
}

// Killed respawn entries must come back at once however the kill falls against the supervisor's
// waits: a SIGCHLD that lands between its look at the pending signals and the start of its wait
// must not leave an entry dead until the wait times out. Kills: 40 entries, 5 each (6 launches
// stay below respawn throttling), in random order with random gaps.
TEST(ControlLatency, KilledRespawnEntriesComeBackPromptly) {
    REQUIRE_SANDBOX();
    constexpr int entries = 40, rounds = 5;
    for (bool slow_path : {false, true}) {
        const char *setup = slow_path ? "FIFO behind a slow path" : "plain FIFO";
        SCOPED_TRACE(setup);
        Sandbox sb;
        if (slow_path) make_slow_fifo_path(sb);
        sb.write_script("/up", "echo up $1 $$\nexec sleep 1000\n");
        std::string inittab = "id:3:initdefault:\n";
        for (int i = 0; i < entries; i++)
            inittab += "u" + std::to_string(i) + ":3:respawn:/up " + std::to_string(i) + "\n";
        sb.write_inittab(inittab);
        up_lines ups;
        sb.on_console([&](const char *data, size_t len) { ups.feed(data, len); });
        auto epoch = clock_type::now();
        ASSERT_TRUE(sb.boot());
        ASSERT_TRUE(Sandbox::wait_until([&] { return ups.latest(epoch).size() == entries; }, 20000));
        ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));

        std::mt19937 random(20261223);
        std::uniform_int_distribution<int> gap_us(0, 4000);
        std::vector<double> latencies_ms;
        for (int round = 0; round < rounds; round++) {
            std::map<int, up_lines::line> current = ups.latest(epoch);
            std::map<int, pid_t> host = children_by_ns_pid(sb.host_pid());
            std::vector<int> order;
            for (int i = 0; i < entries; i++) order.push_back(i);
            std::shuffle(order.begin(), order.end(), random);

            std::map<int, clock_type::time_point> killed_at;
            for (int i : order) {
                auto it = host.find(current[i].ns_pid);
                ASSERT_NE(it, host.end()) << "entry " << i << " has no process";
                killed_at[i] = clock_type::now();
                ASSERT_EQ(kill(it->second, SIGKILL), 0);
                // Random gaps put the next kill anywhere in the supervisor's handling of this one.
                std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
            }
            std::map<int, up_lines::line> back;
            bool all_back = Sandbox::wait_until(
                [&] {
                    back.clear();
                    for (const auto &[i, at] : killed_at) {
                        std::map<int, up_lines::line> since = ups.latest(at);
                        if (since.count(i)) back[i] = since[i];
                    }
                    return back.size() == entries;
                },
                20000);
            ASSERT_TRUE(all_back) << "round " << round << ": " << back.size() << " of " << entries << " came back";
            for (const auto &[i, l] : back)
                latencies_ms.push_back(std::chrono::duration<double, std::milli>(l.at - killed_at[i]).count());
        }

        std::sort(latencies_ms.begin(), latencies_ms.end());
        double median = latencies_ms[latencies_ms.size() / 2], worst = latencies_ms.back();
        printf("respawn after kill, %s, %zu kills: median %.2f ms, worst %.2f ms\n", setup, latencies_ms.size(), median,
               worst);
        RecordProperty(slow_path ? "slow_path_median_ms" : "median_ms", std::to_string(median));
        RecordProperty(slow_path ? "slow_path_worst_ms" : "worst_ms", std::to_string(worst));
        EXPECT_LT(worst, 2000.0) << "an entry stayed dead until a wait ran out";
    }
}
