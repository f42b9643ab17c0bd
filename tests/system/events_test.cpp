// The boot phases, the default runlevel, signals, power events and runlevel requests, seen from
// outside a real process 1. Entries append their names to /log, so its lines show what ran, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "control/ctl_request.h"
#include "sandbox.h"
#include "test_text.h"
#include "test_util.h"

namespace {

// An inittab line whose process appends name to /log.
std::string logs(const std::string &id, const std::string &levels, const std::string &action, const std::string &name) {
    return id + ":" + levels + ":" + action + ":echo " + name + " >> /log\n";
}

std::string log_of(const Sandbox &sb) { return sb.read_file("/log"); }

bool wait_log(const Sandbox &sb, const std::string &expected) {
    return Sandbox::wait_until([&] { return log_of(sb) == expected; });
}

// The lines of text, sorted: for entries that start together and may finish in any order.
std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool wait_log_has(const Sandbox &sb, const std::string &needle, int times = 1) {
    return Sandbox::wait_until([&] { return count_non_overlapping(log_of(sb), needle) >= times; });
}

struct row {
    int type;
    int pid;
    std::string user;
};

// The records of an accounting file, as utmpdump shows them: "[type] [pid] [id] [user] ...".
std::vector<row> records(const Sandbox &sb, const std::string &file) {
    std::vector<row> rows;
    std::istringstream in(sb.run({"utmpdump", file}).out);
    std::string line;
    while (std::getline(in, line)) {
        row r;
        char id[16], user[64];
        if (sscanf(line.c_str(), "[%d] [%d] [%15[^]]] [%63[^]]]", &r.type, &r.pid, id, user) != 4) continue;
        r.user = user;
        while (!r.user.empty() && r.user.back() == ' ') r.user.pop_back();
        rows.push_back(r);
    }
    return rows;
}

std::vector<int> run_level_pids(const Sandbox &sb) {
    std::vector<int> pids;
    for (const row &r : records(sb, "/var/log/wtmp"))
        if (r.type == 1) pids.push_back(r.pid);
    return pids;
}

int boot_records(const Sandbox &sb) {
    int n = 0;
    for (const row &r : records(sb, "/var/log/wtmp")) n += r.type == 2;
    return n;
}

bool send_level(const Sandbox &sb, int32_t level) {
    // The FIFO opens for writing only once process 1 holds it open for reading.
    return Sandbox::wait_until([&] { return send_request(sb, make_request(CTL_SET_LEVEL, level, 1)); });
}

// Process 1 sits in its SIGTSTP handler: the signal is blocked while the handler waits.
bool frozen(const Sandbox &sb) {
    std::string status = proc_file(sb.host_pid(), "status");
    size_t at = status.find("SigBlk:");
    if (at == std::string::npos) return false;
    unsigned long long mask = strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask & (1ull << (SIGTSTP - 1))) != 0;
}

bool has_syslog(const Sandbox &sb, const std::string &text) {
    for (const syslog_message &m : sb.syslog())
        if (m.text == text) return true;
    return false;
}

} // namespace

TEST(BootPhases, SysinitThenBootThenTheDefaultLevel) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // The boot entry that keeps running must not hold the phases; the bootwait entry does.
    sb.write_inittab("id:3:initdefault:\n" + logs("l3", "3", "wait", "level3") +
                     logs("bw", "", "bootwait", "bootwait") + "bt::boot:/bin/sleep 1000\n" +
                     logs("si", "", "sysinit", "sysinit"));
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("Entering runlevel: 3")) << sb.console();
    ASSERT_TRUE(wait_log(sb, "sysinit\nbootwait\nlevel3\n")) << log_of(sb);
    ASSERT_TRUE(sb.wait_console("no more processes left in this runlevel")) << sb.console();
    EXPECT_TRUE(Sandbox::wait_until([&] { return title_of(sb) == "init [3]"; })) << title_of(sb);
    EXPECT_EQ(boot_records(sb), 1);
    EXPECT_EQ(run_level_pids(sb), std::vector<int>{78 * 256 + 51});
    EXPECT_TRUE(has_syslog(sb, "Entering runlevel: 3"));
    run_result who = sb.run({"who", "-r"});
    EXPECT_NE(who.out.find("run-level 3"), std::string::npos) << who.out;

    // SIGHUP in level 3: a newly added entry starts, and no runlevel record is written.
    sb.write_inittab("id:3:initdefault:\n" + logs("l3", "3", "wait", "level3") + logs("n3", "3", "once", "added") +
                     "bt::boot:/bin/sleep 1000\n");
    sb.signal(SIGHUP);
    ASSERT_TRUE(wait_log_has(sb, "added")) << log_of(sb);
    // The SIGHUP's passes of the main loop, and those after "added" ended, stay silent.
    sb.signal(SIGALRM);
    EXPECT_TRUE(Sandbox::wait_until([&] { return title_of(sb) == "init [3]"; }));
    EXPECT_EQ(log_of(sb), "sysinit\nbootwait\nlevel3\nadded\n");
    EXPECT_EQ(run_level_pids(sb), std::vector<int>{78 * 256 + 51});
    EXPECT_EQ(sb.console_count("no more processes left in this runlevel"), 1) << sb.console();
}

struct words_case {
    std::vector<std::string> words;
    std::string log;     // what ran, in order
    std::string entered; // the level announced at the end
};

class KernelWords : public ::testing::TestWithParam<words_case> {};

TEST_P(KernelWords, ChooseTheFirstLevel) {
    REQUIRE_SANDBOX();
    const words_case &c = GetParam();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\n" + logs("si", "", "sysinit", "sysinit") +
                     logs("bw", "", "bootwait", "bootwait") + logs("su", "S", "wait", "single") +
                     logs("l3", "3", "wait", "level3") + logs("l5", "5", "wait", "level5"));
    ASSERT_TRUE(sb.boot(c.words));
    ASSERT_TRUE(sb.wait_console("Entering runlevel: " + c.entered)) << sb.console();
    ASSERT_TRUE(wait_log(sb, c.log)) << log_of(sb);
    // After single-user mode the boot phase still runs, and the level is entered from 'N'.
    EXPECT_EQ(run_level_pids(sb), std::vector<int>{78 * 256 + c.entered[0]});
    EXPECT_EQ(sb.console_count("Entering runlevel"), 1) << sb.console();
}

INSTANTIATE_TEST_SUITE_P(Table, KernelWords,
                         ::testing::Values(words_case{{}, "sysinit\nbootwait\nlevel3\n", "3"},
                                           words_case{{"single"}, "sysinit\nsingle\nbootwait\nlevel3\n", "3"},
                                           words_case{{"-s"}, "sysinit\nsingle\nbootwait\nlevel3\n", "3"},
                                           words_case{{"s"}, "sysinit\nsingle\nbootwait\nlevel3\n", "3"},
                                           words_case{{"5"}, "sysinit\nbootwait\nlevel5\n", "5"},
                                           words_case{{"-z", "5"}, "sysinit\nbootwait\nlevel3\n", "3"}));

TEST(BootPhases, SingleUserFromTheCommandLineIsNotAnnounced) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\nsu:S:wait:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot({"single"}));
    ASSERT_TRUE(Sandbox::wait_until([&] { return title_of(sb) == "init [S]"; })) << title_of(sb);
    EXPECT_TRUE(Sandbox::wait_until([&] { return !find_processes(sb, match::name, "sleep").empty(); }));
    EXPECT_EQ(boot_records(sb), 1);
    EXPECT_TRUE(run_level_pids(sb).empty());
    EXPECT_EQ(sb.console_count("Entering runlevel"), 0) << sb.console();
}

TEST(DefaultLevel, OperatorAnswersThePromptOnTheConsole) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:a:initdefault:\n" + logs("l4", "4", "wait", "level4"));
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_syslog("Initdefault level 'A' is invalid"));
    ASSERT_TRUE(sb.wait_console("\nEnter runlevel: ")) << sb.console();
    // Two characters, then a letter outside the levels: each is asked again.
    sb.type("33\n");
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.console_count("Enter runlevel: ") >= 2; })) << sb.console();
    sb.type("x\n");
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.console_count("Enter runlevel: ") >= 3; })) << sb.console();
    sb.type("4\n");
    ASSERT_TRUE(sb.wait_console("Entering runlevel: 4")) << sb.console();
    EXPECT_TRUE(wait_log(sb, "level4\n")) << log_of(sb);
    EXPECT_EQ(sb.console_count("Enter runlevel: "), 3) << sb.console();
    EXPECT_EQ(run_level_pids(sb), std::vector<int>{78 * 256 + '4'});
}

TEST(DefaultLevel, ConsoleWithoutInputEndsInSingleUser) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // No initdefault, and a console that reads end of input at once.
    sb.write_inittab(logs("su", "S", "wait", "single"));
    ASSERT_TRUE(sb.boot({}, {"HOME=/", "TERM=linux", "CONSOLE=/dev/null"}));
    ASSERT_TRUE(wait_log_has(sb, "single")) << log_of(sb);
    ASSERT_TRUE(sb.wait_syslog("console gives no input: going single user"));
    // Once single-user mode has nothing left to run the console is asked again: still dead, so
    // single-user mode runs again, after a pause and without saying so a second time.
    ASSERT_TRUE(wait_log_has(sb, "single", 2)) << log_of(sb);
    EXPECT_EQ(syslog_messages_equal_to(sb, "console gives no input: going single user"), 1);
    EXPECT_TRUE(sb.running());
    EXPECT_TRUE(run_level_pids(sb).empty());
}

TEST(Events, CtrlAltDelOnceForTwoSignalsAndKeyboardRequest) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\n" + logs("ca", "", "ctrlaltdel", "cad") + logs("kb", "3", "kbrequest", "kb") +
                     "r3:3:respawn:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("Entering runlevel: 3"));
    // Event entries do not run by themselves.
    EXPECT_EQ(log_of(sb), "");
    // Frozen, process 1 notes both signals before its loop can act on the first.
    sb.signal(SIGTSTP);
    ASSERT_TRUE(Sandbox::wait_until([&] { return frozen(sb); }));
    sb.signal(SIGINT);
    sb.signal(SIGINT);
    sb.signal(SIGCONT);
    ASSERT_TRUE(wait_log(sb, "cad\n")) << log_of(sb);
    sb.signal(SIGWINCH);
    ASSERT_TRUE(wait_log(sb, "cad\nkb\n")) << log_of(sb);
    // And again: each event runs its entries once more.
    sb.signal(SIGINT);
    ASSERT_TRUE(wait_log(sb, "cad\nkb\ncad\n")) << log_of(sb);
}

TEST(Events, StoppedSupervisorDoesNotRespawnUntilContinued) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\nr3:3:respawn:/bin/sh -c 'echo $$ >> /log; exec sleep 1000'\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(wait_log_has(sb, "\n")) << log_of(sb);
    pid_t first = sb.host_pid_of(atoi(log_of(sb).c_str()));
    ASSERT_GT(first, 0);
    sb.signal(SIGTSTP);
    ASSERT_TRUE(Sandbox::wait_until([&] { return frozen(sb); }));
    kill(first, SIGKILL);
    // The end is collected while frozen (no zombie stays), but nothing is started again.
    ASSERT_TRUE(Sandbox::wait_until([&] { return proc_file(first, "stat").empty(); }));
    usleep(300 * 1000);
    EXPECT_EQ(count_non_overlapping(log_of(sb), "\n"), 1) << log_of(sb);
    EXPECT_TRUE(frozen(sb));
    sb.signal(SIGCONT);
    ASSERT_TRUE(wait_log_has(sb, "\n", 2)) << log_of(sb);
    EXPECT_TRUE(Sandbox::wait_until([&] { return !frozen(sb); }));
}

struct power_case {
    const char *status; // contents of /etc/powerstatus, nullptr for no file
    std::string ran;
};

class PowerEvents : public ::testing::TestWithParam<power_case> {};

TEST_P(PowerEvents, RunTheEntriesOfTheStatusAndRemoveTheFile) {
    REQUIRE_SANDBOX();
    const power_case &c = GetParam();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\n" + logs("pf", "", "powerfail", "powerfail") +
                     logs("pw", "", "powerwait", "powerwait") + logs("po", "", "powerokwait", "powerokwait") +
                     logs("pn", "", "powerfailnow", "powerfailnow") + logs("kb", "3", "kbrequest", "kb") +
                     "r3:3:respawn:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("Entering runlevel: 3"));
    if (c.status) sb.write_file("/etc/powerstatus", c.status);
    sb.signal(SIGPWR);
    ASSERT_TRUE(Sandbox::wait_until([&] { return sorted_lines(log_of(sb)) == sorted_lines(c.ran); })) << log_of(sb);
    // The keyboard request marks the end: nothing else of the power event ran before it.
    sb.signal(SIGWINCH);
    ASSERT_TRUE(wait_log_has(sb, "kb")) << log_of(sb);
    EXPECT_EQ(sorted_lines(log_of(sb)), sorted_lines(c.ran + "kb\n"));
    EXPECT_FALSE(sb.exists("/etc/powerstatus"));
}

INSTANTIATE_TEST_SUITE_P(Table, PowerEvents,
                         ::testing::Values(power_case{"O", "powerokwait\n"}, power_case{"L", "powerfailnow\n"},
                                           power_case{"F", "powerfail\npowerwait\n"},
                                           power_case{"", "powerfail\npowerwait\n"},
                                           power_case{nullptr, "powerfail\npowerwait\n"}));

TEST(Requests, LevelChangesAnnouncedRecordedAndStopWhatTheLevelLacks) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // The single-user entry stays, so that single-user mode does not end and go on to level 3.
    sb.write_inittab("id:3:initdefault:\nr3:3:respawn:/bin/sleep 1000\n" + logs("l5", "5", "wait", "level5") +
                     "su:S:wait:/bin/sh -c 'echo single >> /log; exec sleep 1000'\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("Entering runlevel: 3"));
    ASSERT_TRUE(Sandbox::wait_until([&] { return !find_processes(sb, match::name, "sleep").empty(); }));

    // The current level first: nothing at all; the request behind it shows it was read.
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    ASSERT_EQ(sb.run({"/sbin/init", "5"}).status, 0);
    ASSERT_TRUE(sb.wait_console("Switching to runlevel: 5")) << sb.console();
    ASSERT_TRUE(wait_log(sb, "level5\n")) << log_of(sb);
    EXPECT_EQ(sb.console_count("Switching to runlevel: 3"), 0);
    EXPECT_TRUE(sb.wait_console("Sending processes the TERM signal")) << sb.console();
    EXPECT_TRUE(Sandbox::wait_until([&] { return find_processes(sb, match::name, "sleep").empty(); }));
    EXPECT_TRUE(has_syslog(sb, "Switching to runlevel: 5"));
    EXPECT_TRUE(Sandbox::wait_until([&] { return title_of(sb) == "init [5]"; })) << title_of(sb);

    ASSERT_EQ(sb.run({"/sbin/init", "s"}).status, 0);
    // Entering S resets the console, which discards console output not yet read: the system
    // log is where the announcement is sure to be seen.
    ASSERT_TRUE(sb.wait_syslog("Going single user"));
    ASSERT_TRUE(wait_log(sb, "level5\nsingle\n")) << log_of(sb);
    EXPECT_EQ(run_level_pids(sb), (std::vector<int>{78 * 256 + '3', '3' * 256 + '5', '5' * 256 + 'S'}));

    run_result who = sb.run({"who", "-r"});
    EXPECT_NE(who.out.find("run-level S"), std::string::npos) << who.out;
    EXPECT_NE(who.out.find("last=5"), std::string::npos) << who.out;
    run_result last = sb.run({"last", "-x", "-f", "/var/log/wtmp"});
    EXPECT_EQ(count_non_overlapping(last.out, "(to lvl 3)"), 1) << last.out;
    EXPECT_EQ(count_non_overlapping(last.out, "(to lvl 5)"), 1) << last.out;
    EXPECT_EQ(count_non_overlapping(last.out, "(to lvl S)"), 1) << last.out;
    EXPECT_EQ(count_non_overlapping(last.out, "system boot"), 1) << last.out;
}

TEST(Requests, QuietBootDoesNotAnnounceTheSwitch) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\nr3:35:respawn:/bin/sleep 1000\n" + logs("l5", "5", "wait", "level5"));
    ASSERT_TRUE(sb.boot({"quiet"}));
    ASSERT_TRUE(sb.wait_console("Entering runlevel: 3"));
    // The announcement comes before process 1 first opens the FIFO.
    ASSERT_TRUE(Sandbox::wait_until([&] { return serving(sb); }));
    ASSERT_EQ(sb.run({"/sbin/init", "5"}).status, 0);
    ASSERT_TRUE(wait_log(sb, "level5\n")) << log_of(sb);
    EXPECT_EQ(sb.console_count("Switching to runlevel"), 0) << sb.console();
    for (const syslog_message &m : sb.syslog()) EXPECT_EQ(m.text.find("Switching to runlevel"), std::string::npos);
    EXPECT_EQ(run_level_pids(sb), (std::vector<int>{78 * 256 + '3', '3' * 256 + '5'}));
    // The entry of both levels keeps its process.
    EXPECT_EQ(sb.console_count("Sending processes"), 0) << sb.console();
}

TEST(Requests, RefusedCharactersStillRereadTheTable) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\nr3:3:respawn:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("Entering runlevel: 3"));
    sb.write_inittab("id:3:initdefault:\nr3:3:respawn:/bin/sleep 1000\n" + logs("n1", "3", "once", "first"));
    ASSERT_TRUE(send_level(sb, 'd'));
    ASSERT_TRUE(sb.wait_console("bad runlevel: D")) << sb.console();
    ASSERT_TRUE(wait_log(sb, "first\n")) << log_of(sb);
    EXPECT_TRUE(has_syslog(sb, "bad runlevel: D"));
    sb.write_inittab("id:3:initdefault:\nr3:3:respawn:/bin/sleep 1000\n" + logs("n1", "3", "once", "first") +
                     logs("n2", "3", "once", "second"));
    ASSERT_TRUE(send_level(sb, 0));
    ASSERT_TRUE(sb.wait_console("bad runlevel: X")) << sb.console();
    ASSERT_TRUE(wait_log(sb, "first\nsecond\n")) << log_of(sb);
    EXPECT_EQ(run_level_pids(sb), std::vector<int>{78 * 256 + '3'});
}

TEST(Requests, DemandLetterRunsEvenAOnceEntryAgain) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\nr3:3:respawn:/bin/sleep 1000\n" + logs("o1", "3a", "once", "once") +
                     "od:A:ondemand:/bin/sh -c 'echo demand >> /log; exec sleep 1000'\n" +
                     logs("ob", "b", "ondemand", "other"));
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(wait_log(sb, "once\n")) << log_of(sb);
    ASSERT_EQ(sb.run({"/sbin/init", "a"}).status, 0);
    ASSERT_TRUE(sb.wait_syslog("Activating demand-procedures for 'A'"));
    ASSERT_TRUE(wait_log_has(sb, "once", 2)) << log_of(sb);
    ASSERT_TRUE(wait_log_has(sb, "demand")) << log_of(sb);
    EXPECT_EQ(log_of(sb).find("other"), std::string::npos) << log_of(sb);
    EXPECT_EQ(sb.console_count("demand-procedures"), 0) << sb.console();
    EXPECT_EQ(run_level_pids(sb), std::vector<int>{78 * 256 + '3'});
    EXPECT_TRUE(Sandbox::wait_until([&] { return title_of(sb) == "init [3]"; })) << title_of(sb);
}
