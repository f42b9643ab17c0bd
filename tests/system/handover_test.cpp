// Re-execution of a running process 1 (request U): the same process goes on, in a fresh image,
// supervising the same children.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "control/ctl_request.h"
#include "sandbox.h"
#include "test_util.h"

namespace {

// Children of a process, by their pid inside the sandbox, with their host pid.
std::map<pid_t, pid_t> children_by_ns_pid(pid_t pid) {
    std::map<pid_t, pid_t> out;
    for (pid_t host : children_of(pid)) {
        // "NSpid:\thost\tinner": the last number is the pid inside the sandbox.
        std::string ns = status_field(host, "NSpid");
        size_t tab = ns.find_last_of("\t ");
        if (!ns.empty()) out[static_cast<pid_t>(atoi(ns.c_str() + (tab == std::string::npos ? 0 : tab + 1)))] = host;
    }
    return out;
}

// Children that are alive (zombies left aside) and run the given program.
std::map<pid_t, pid_t> live_children(pid_t pid, const std::string &comm = "sleep") {
    std::map<pid_t, pid_t> out;
    for (const auto &[ns, host] : children_by_ns_pid(pid)) {
        std::string state = status_field(host, "State");
        if (!state.empty() && state[0] != 'Z' && status_field(host, "Name") == comm) out[ns] = host;
    }
    return out;
}

struct record {
    int type;
    pid_t pid;
    std::string id;
};

std::vector<record> wtmp(const Sandbox &sb) {
    std::vector<record> out;
    std::string raw = sb.read_file("/var/log/wtmp");
    for (size_t at = 0; at + sizeof(utmp) <= raw.size(); at += sizeof(utmp)) {
        utmp u;
        memcpy(&u, raw.data() + at, sizeof u);
        out.push_back({u.ut_type, u.ut_pid, std::string(u.ut_id, strnlen(u.ut_id, sizeof u.ut_id))});
    }
    return out;
}

int count_records(const Sandbox &sb, int type, pid_t pid) {
    int n = 0;
    for (const record &r : wtmp(sb)) n += r.type == type && r.pid == pid;
    return n;
}

bool fd_open_in(pid_t pid, int fd) {
    struct stat st;
    return lstat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &st) == 0;
}

// Writes a level request into the sandbox's FIFO from outside, without starting a client.
bool send_level(const Sandbox &sb, char level) { return send_request(sb, make_request(CTL_SET_LEVEL, level, 5)); }

constexpr const char *reloading = "\rINIT: version 2.86 reloading\r";

// Sends U and waits until the new image has announced itself; false when it did not.
bool hand_over(Sandbox &sb) {
    int before = sb.console_count(reloading);
    if (sb.run({"/sbin/init", "u"}).status != 0) return false;
    return Sandbox::wait_until([&] { return sb.console_count(reloading) > before; });
}

} // namespace

TEST(HandOver, SameProcessSameChildrenAndTheNewImageSupervisesThem) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_script("/show", "echo \"show $1 foo=[$INIT_FOO]\"\nexec sleep 1000\n");
    sb.write_inittab("id:3:initdefault:\n"
                     "r1:3:respawn:/show r1\n"
                     "r2:23:respawn:/show r2\n"
                     "o1:3:once:sleep 1001\n"
                     "q1:3:respawn:+/show q1\n"
                     "l2:2:respawn:sleep 1002\n");
    ASSERT_TRUE(sb.boot());
    pid_t pid1 = sb.host_pid();
    ASSERT_TRUE(Sandbox::wait_until([&] { return live_children(pid1).size() == 4; })) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));
    ASSERT_EQ(sb.run({"/sbin/init", "-e", "INIT_FOO=bar"}).status, 0);
    std::map<pid_t, pid_t> before = live_children(pid1);
    std::vector<record> records_before = wtmp(sb);

    ASSERT_TRUE(hand_over(sb)) << sb.console();
    EXPECT_EQ(sb.console_count(reloading), 1);
    EXPECT_EQ(sb.console_count("booting"), 1) << "no second boot";
    EXPECT_TRUE(sb.running());
    EXPECT_EQ(sb.host_pid(), pid1);
    EXPECT_EQ(status_field(pid1, "NSpid").substr(status_field(pid1, "NSpid").find_last_of("\t ") + 1), "1");
    ASSERT_TRUE(Sandbox::wait_until([&] { return title_of(pid1) == "init [3]"; })) << title_of(pid1);
    // The new image runs with signals unblocked and without the pipe it was handed.
    EXPECT_EQ(status_field(pid1, "SigBlk"), "0000000000000000");
    EXPECT_FALSE(fd_open_in(pid1, 11));
    EXPECT_EQ(live_children(pid1), before) << "every child runs on with the same pid";
    // The writer of the stream was a child too; the new image collects it like any orphan.
    EXPECT_TRUE(Sandbox::wait_until([&] { return children_by_ns_pid(pid1).size() == before.size(); }));
    EXPECT_EQ(wtmp(sb).size(), records_before.size()) << "nothing was recorded by the hand-over itself";
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); })) << "the FIFO is served again";

    // The new image knows its children: a killed respawn child comes back, recorded.
    pid_t r1 = 0;
    for (const record &r : wtmp(sb))
        if (r.type == INIT_PROCESS && r.id == "r1") r1 = r.pid;
    ASSERT_NE(before.count(r1), 0u) << "no running r1 among the children";
    size_t from = sb.console_size();
    ASSERT_EQ(kill(before[r1], SIGKILL), 0);
    // INIT_ variables set before the hand-over reach the children of the new image.
    ASSERT_TRUE(sb.wait_console("show r1 foo=[bar]", 10000, from)) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return count_records(sb, DEAD_PROCESS, r1) == 1; }));
    pid_t respawned = 0;
    for (const record &r : wtmp(sb))
        if (r.type == INIT_PROCESS && r.id == "r1") respawned = r.pid;
    EXPECT_NE(respawned, r1);
    EXPECT_NE(respawned, 0);
}

// A kernel word whose effect lasts travels with the state: after a quiet boot the new image
// announces no level either.
TEST(HandOver, QuietBootStaysQuiet) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\nr3:35:respawn:sleep 1000\n");
    ASSERT_TRUE(sb.boot({"quiet"}));
    pid_t pid1 = sb.host_pid();
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));
    ASSERT_TRUE(hand_over(sb)) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));
    ASSERT_EQ(sb.run({"/sbin/init", "5"}).status, 0);
    ASSERT_TRUE(Sandbox::wait_until([&] { return title_of(pid1) == "init [5]"; })) << title_of(pid1);
    EXPECT_EQ(sb.console_count("Switching to runlevel"), 0) << sb.console();
    EXPECT_EQ(count_records(sb, RUN_LVL, '3' * 256 + '5'), 1) << "the change itself is recorded";
}

TEST(HandOver, ChildEndingAroundTheRequestIsRecordedOnceAndRespawned) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\n"
                     "k1:3:respawn:sleep 1000\n"
                     "w1:3:respawn:/bin/sleep 1001\n");
    ASSERT_TRUE(sb.boot());
    pid_t pid1 = sb.host_pid();
    ASSERT_TRUE(Sandbox::wait_until([&] { return live_children(pid1).size() == 2; })) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));

    // The end lands before, during or after the hand-over; each way it is recorded exactly once
    // and the entry is started again.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        pid_t k1 = 0;
        for (const record &r : wtmp(sb))
            if (r.type == INIT_PROCESS && r.id == "k1") k1 = r.pid;
        std::map<pid_t, pid_t> live = live_children(pid1);
        ASSERT_NE(live.count(k1), 0u);
        int before = sb.console_count(reloading);
        ASSERT_EQ(kill(live[k1], SIGKILL), 0);
        ASSERT_TRUE(send_level(sb, 'U'));
        ASSERT_TRUE(Sandbox::wait_until([&] { return sb.console_count(reloading) > before; })) << sb.console();
        ASSERT_TRUE(Sandbox::wait_until([&] { return count_records(sb, DEAD_PROCESS, k1) >= 1; }));
        ASSERT_TRUE(
            Sandbox::wait_until([&] { return live_children(pid1).size() == 2 && !live_children(pid1).count(k1); }));
        ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));
        EXPECT_EQ(count_records(sb, DEAD_PROCESS, k1), 1);
    }
}

class HandOverRefused : public ::testing::TestWithParam<char> {};

TEST_P(HandOverRefused, InLevelChangesNothing) {
    REQUIRE_SANDBOX();
    char level = GetParam();
    Sandbox sb;
    std::string levels(1, level);
    sb.write_inittab("s1:" + levels + ":respawn:sleep 1000\n");
    ASSERT_TRUE(sb.boot({levels}));
    pid_t pid1 = sb.host_pid();
    ASSERT_TRUE(Sandbox::wait_until([&] { return live_children(pid1).size() == 1; })) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));
    ino_t fifo = inode_of("/proc/" + std::to_string(pid1) + "/fd/10");
    std::map<pid_t, pid_t> before = live_children(pid1);
    std::string title = title_of(pid1);

    ASSERT_EQ(sb.run({"/sbin/init", "u"}).status, 0);
    // Requests are taken in order: once the one behind U is acted on, U has been too.
    ASSERT_EQ(sb.run({"/sbin/init", "q"}).status, 0);
    ASSERT_TRUE(sb.wait_syslog("Re-reading inittab")) << sb.console();
    EXPECT_TRUE(sb.wait_syslog("Trying to re-exec init"));
    EXPECT_EQ(sb.console_count("reloading"), 0) << sb.console();
    EXPECT_EQ(sb.console_count("re-exec failed"), 0) << sb.console();
    EXPECT_EQ(live_children(pid1), before);
    EXPECT_EQ(title_of(pid1), title);
    EXPECT_EQ(inode_of("/proc/" + std::to_string(pid1) + "/fd/10"), fifo) << "the FIFO was not closed";
}

INSTANTIATE_TEST_SUITE_P(Levels, HandOverRefused, ::testing::Values('0', '6', '7'),
                         [](const ::testing::TestParamInfo<char> &i) { return std::string(1, i.param); });

TEST(HandOver, FailedExecKeepsTheOldImageServing) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\n"
                     "s1:2:respawn:sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    pid_t pid1 = sb.host_pid();
    ASSERT_TRUE(Sandbox::wait_until([&] { return live_children(pid1).size() == 1; })) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));
    // The program file goes away; the client runs from another name.
    sb.write_file("/sbin/client", sb.read_file("/sbin/init"), 0755);
    sb.remove_file("/sbin/init");
    std::map<pid_t, pid_t> before = live_children(pid1);

    ASSERT_EQ(sb.run({"/sbin/client", "u"}).status, 0);
    ASSERT_TRUE(sb.wait_console("\rINIT: Attempt to re-exec failed\r")) << sb.console();
    EXPECT_EQ(sb.console_count("reloading"), 0);
    // The mask is back (once settled: the wait holds SIGCHLD back for a moment after an orphan's end).
    EXPECT_TRUE(Sandbox::wait_until([&] { return status_field(pid1, "SigBlk") == "0000000000000000"; }))
        << "the signal mask is back";
    EXPECT_FALSE(fd_open_in(pid1, 11));
    // The same children, once the state writer has ended on the closed pipe.
    EXPECT_TRUE(Sandbox::wait_until([&] { return live_children(pid1) == before; }));
    // The FIFO was closed for the hand-over and is opened afresh; requests work as before.
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));
    ASSERT_EQ(sb.run({"/sbin/client", "q"}).status, 0);
    EXPECT_TRUE(sb.wait_syslog("Re-reading inittab"));
    EXPECT_TRUE(sb.running());
    // The writer child ended on the closed pipe and was collected.
    EXPECT_TRUE(Sandbox::wait_until([&] { return children_by_ns_pid(pid1).size() == 1; }));
}

TEST(HandOver, ACopyBootedByAnotherPathReExecutesThatPath) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.boot_program("/sbin/other-init");
    // Whatever stands at the usual path must never be given the hand-over; this one tells.
    sb.write_script("/sbin/init", "echo ran > /tmp/wrong-program\nexec sleep 1000\n");
    sb.write_inittab("id:2:initdefault:\n"
                     "s1:2:respawn:sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    pid_t pid1 = sb.host_pid();
    ASSERT_TRUE(Sandbox::wait_until([&] { return live_children(pid1).size() == 1; })) << sb.console();
    std::map<pid_t, pid_t> before = live_children(pid1);
    char exe[512];
    std::string own_path = sb.path("/sbin/other-init");

    // Twice: the resumed image must go on re-executing the same path.
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); })) << sb.console();
        ASSERT_EQ(sb.run({"/sbin/other-init", "u"}).status, 0);
        ASSERT_TRUE(Sandbox::wait_until([&] {
            return sb.console_count(reloading) == round || sb.exists("/tmp/wrong-program");
        })) << sb.console();
        EXPECT_FALSE(sb.exists("/tmp/wrong-program"));
        EXPECT_EQ(sb.console_count(reloading), round);
        ssize_t n = readlink(("/proc/" + std::to_string(pid1) + "/exe").c_str(), exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(exe, static_cast<size_t>(n)), own_path);
        EXPECT_EQ(live_children(pid1), before);
    }
}

TEST(HandOver, FiveHundredEntriesAreAllHandedOver) {
    REQUIRE_SANDBOX();
    constexpr int entries = 500;
    Sandbox sb;
    std::string inittab = "id:3:initdefault:\n";
    for (int i = 0; i < entries; i++) inittab += "e" + std::to_string(i) + ":3:respawn:sleep 1000\n";
    sb.write_inittab(inittab);
    ASSERT_TRUE(sb.boot());
    pid_t pid1 = sb.host_pid();
    ASSERT_TRUE(Sandbox::wait_until([&] { return live_children(pid1).size() == entries; }, 60000))
        << live_children(pid1).size();
    std::map<pid_t, pid_t> before = live_children(pid1);

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(hand_over(sb)) << sb.console();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    printf("hand-over of %d entries, request to \"reloading\": %.1f ms\n", entries, ms);
    RecordProperty("hand_over_ms", std::to_string(ms));
    EXPECT_EQ(live_children(pid1), before);

    // The new image knows every one of them: leaving the level stops them all, with a record each.
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));
    ASSERT_EQ(sb.run({"/sbin/init", "2"}).status, 0);
    ASSERT_TRUE(Sandbox::wait_until([&] { return live_children(pid1).empty(); }, 30000))
        << live_children(pid1).size() << " still running";
    ASSERT_TRUE(Sandbox::wait_until([&] {
        int dead = 0;
        for (const record &r : wtmp(sb)) dead += r.type == DEAD_PROCESS && before.count(r.pid);
        return dead == entries;
    }));
}

namespace {} // namespace

// A stream from another build, or a damaged one, may note a signal that this image does not act
// on: it must not keep the loop from waiting.
TEST(HandOver, StrayBitInTheStreamNeitherSpinsNorStopsRequests) {
    REQUIRE_SANDBOX();
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    // 4096 is SIGUSR2's bit; the other also carries every bit this image knows but those of the
    // engines' stop signals (TERM, SIGRTMIN+3 to +5), which ask a container, as the sandbox is,
    // for its end.
    for (const char *signals : {"4096", "4294934303"}) {
        SCOPED_TRACE(signals);
        Sandbox sb;
        sb.write_inittab("s1:34:respawn:sleep 1000\n"
                         "l4:4:once:/bin/touch /tmp/level4\n");
        ASSERT_EQ(rename(sb.path("/sbin/init").c_str(), sb.path("/sbin/init.real").c_str()), 0);
        sb.write_file("/tmp/stream", std::string("VERother-build\n-RL3\n-TL3\n-PLN\n-SI") + signals +
                                         "\n-WR1\n-WU1\n-ST5\n-DB1\n"
                                         "RECs1\nLEV34\nPID0\nEXS0\nAC respawn\nCMDsleep 1000\nEOR\nEND\n");
        // Stands in for the old image: hands the stream over as a re-execution does.
        sb.write_file("/sbin/init",
                      "#!/usr/bin/python3\n"
                      "import os, signal, sys\n"
                      "if os.getpid() != 1:\n"
                      "    os.execv('/sbin/init.real', ['/sbin/init'] + sys.argv[1:])\n"
                      "signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())\n"
                      "r, w = os.pipe()\n"
                      "os.write(w, b'20860311' + open('/tmp/stream', 'rb').read())\n"
                      "os.close(w)\n"
                      "os.dup2(r, 11)\n"
                      "os.execv('/sbin/init.real', ['/sbin/init', '--init'])\n",
                      0755);
        ASSERT_TRUE(sb.boot());
        pid_t pid1 = sb.host_pid();
        ASSERT_TRUE(sb.wait_console(reloading)) << sb.console();
        ASSERT_TRUE(Sandbox::wait_until([&] { return live_children(pid1).size() == 1; })) << sb.console();

        long before = process_cpu_ticks(pid1);
        ASSERT_GE(before, 0);
        usleep(2000 * 1000);
        long used = process_cpu_ticks(pid1) - before;
        // A loop that never waits burns the whole two seconds.
        EXPECT_LT(used, ticks_per_second / 2) << "process 1 used " << used << " ticks in 2 seconds";

        ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); })) << "the FIFO is never served";
        ASSERT_TRUE(send_level(sb, '4'));
        EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/level4"); })) << sb.console();
    }
}
