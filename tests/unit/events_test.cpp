// Runlevel requests, signal handling and the boot state machine, driven over the process table
// with the console, the accounting files, the inittab and the power status in a scratch directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "console/container.h"
#include "console/paths.h"
#include "control/fifo_server.h"
#include "entry/runtime_reset.h"
#include "events/boot_state.h"
#include "events/runlevel_request.h"
#include "events/signals.h"
#include "log/alloc.h"
#include "table/control_fd.h"
#include "table/table.h"
#include "table_fixture.h"
#include "test_files.h"
#include "test_requests.h"

namespace {

// Sets the boot and runlevel globals by hand, calls one entry point of the request, signal or
// boot-state code, and checks what that call left behind. Results are read from the globals and
// entry flags, from the scratch console and wtmp files, and from the process title buffer. No test
// here sends a signal: a bit is put into pending_signals and handle_signals is called directly.
// The state is shared by the whole process, so a test that makes several runs clears the table,
// title or flags between them. The last two tests stand apart and check stop signals and PID
// namespaces.
struct record {
    int type;
    int pid;
    std::string user;
    std::string id;
};

class Events : public TableFixture {
protected:
    // The code under test writes the process title through title_area, so it is pointed at a
    // zeroed buffer of 32 bytes. An empty string there later means that the title was not touched.
    void SetUp() override {
        TableFixture::SetUp();
        memset(title_, 0, sizeof title_);
        title_area = title_;
        title_len = sizeof title_;
    }

    std::string console() const { return slurp(console_); }
    // The text has to fill a whole console line, from the carriage return and prefix to the CR LF.
    // So "Entering runlevel: 3" does not match a line that goes on after the 3.
    bool said(const std::string &text) const { return console().find("\rINIT: " + text + "\r\n") != std::string::npos; }
    // Cuts the file into whole utmp records and ignores a shorter rest at the end. Each record is
    // copied out with memcpy because the string's bytes need not be aligned for a utmp. The user
    // and id fields have no terminator when they are full, hence the strnlen.
    std::vector<record> wtmp() const {
        std::vector<record> out;
        std::string raw = slurp(wtmp_);
        for (size_t at = 0; at + sizeof(utmp) <= raw.size(); at += sizeof(utmp)) {
            utmp u;
            memcpy(&u, raw.data() + at, sizeof u);
            out.push_back({u.ut_type, u.ut_pid, std::string(u.ut_user, strnlen(u.ut_user, sizeof u.ut_user)),
                           std::string(u.ut_id, strnlen(u.ut_id, sizeof u.ut_id))});
        }
        return out;
    }
    // A RUN_LVL record carries both levels in its pid: the previous level times 256 plus the new
    // one. A change from '2' to '3' gives 50 * 256 + 51 = 12851. Comparing the whole list also
    // catches a record written twice.
    std::vector<int> run_level_pids() const {
        std::vector<int> pids;
        for (const record &r : wtmp())
            if (r.type == RUN_LVL) pids.push_back(r.pid);
        return pids;
    }

    char title_[32];
};

// How often a file is opened from now on, as inotify reports it: a reading of the table is one
// open of it. The closes are watched too, since inotify merges an event into the same one unread
// before it.
class open_count {
public:
    // The descriptor is non-blocking so that opens() can drain the queue and return. Opens made
    // before the watch exists are not counted, so create the object after writing the file and
    // just before the call to be measured.
    explicit open_count(const std::string &path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) (void)inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE);
    }
    ~open_count() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would hold the same descriptor, and the two destructors would close it twice.
    open_count(const open_count &) = delete;
    open_count &operator=(const open_count &) = delete;
    bool watching() const { return fd_ >= 0; }
    // Returns the total since construction, not since the last call, because seen_ is kept. The
    // loop ends when read fails on an empty queue.
    int opens() {
        // The events are read in place through a cast, so the buffer needs the alignment of
        // inotify_event.
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            for (ssize_t at = 0; at < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
                if (ev->mask & IN_OPEN) seen_++;
                // Events differ in length: len bytes of name follow the fixed part. Stepping by
                // the fixed size alone would land inside a name whenever there is one.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        return seen_;
    }

private:
    int fd_;
    int seen_ = 0;
};

// ---- accept_level_request ----

struct request_case {
    char runlevel;
    // Wider than a character, so that a case can set bits above the low byte: 0x4100 + '5' must
    // act as '5'.
    int32_t level;
    bool quiet;
    int result;
    const char *message; // on the console, nullptr for none
    int record_pid;      // of the RUN_LVL record, 0 for none
    char this_level;     // afterwards (this_level starts as runlevel, prev_level as 'N')
    char prev_level;
};

class AcceptLevelRequest : public Events, public ::testing::WithParamInterface<request_case> {};

TEST_P(AcceptLevelRequest, MessageRecordAndResult) {
    const request_case &c = GetParam();
    ASSERT_TRUE(write_text(inittab_, ""));
    runlevel = c.runlevel;
    this_level = c.runlevel;
    quiet_boot = c.quiet;
    EXPECT_EQ(accept_level_request(c.level), c.result);
    if (c.message) {
        EXPECT_TRUE(said(c.message)) << console();
    }
    // Each message that the case does not expect must be absent. The match is on the beginning, so
    // a case expecting "bad runlevel: D" exempts "bad runlevel" and still forbids the other two,
    // while a case with nullptr forbids all three.
    for (const std::string m : {"Switching to runlevel", "Going single user", "bad runlevel"}) {
        if (!c.message || std::string(c.message).rfind(m, 0) != 0) {
            EXPECT_EQ(console().find(m), std::string::npos) << console();
        }
    }
    // Demand letters, Q and U go to the system log only.
    EXPECT_EQ(console().find("demand-procedures"), std::string::npos);
    EXPECT_EQ(console().find("Re-reading"), std::string::npos);
    EXPECT_EQ(console().find("re-exec"), std::string::npos);
    if (c.record_pid) {
        EXPECT_EQ(run_level_pids(), std::vector<int>{c.record_pid});
    } else {
        EXPECT_TRUE(run_level_pids().empty());
    }
    EXPECT_EQ(this_level, c.this_level);
    EXPECT_EQ(prev_level, c.prev_level);
    EXPECT_EQ(runlevel, c.runlevel) << "accept_level_request leaves runlevel to its caller";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptLevelRequest,
    ::testing::Values(request_case{'2', '3', false, '3', "Switching to runlevel: 3", 50 * 256 + 51, '3', '2'},
                      request_case{'2', '3', true, '3', nullptr, 50 * 256 + 51, '3', '2'},
                      request_case{'2', 'S', true, 'S', "Going single user", 50 * 256 + 83, 'S', '2'},
                      request_case{'S', 's', false, 'S', "Going single user", 83 * 256 + 83, 'S', 'S'},
                      // Only the low byte is the character.
                      request_case{'2', 0x4100 + '5', false, '5', "Switching to runlevel: 5", 50 * 256 + 53, '5', '2'},
                      request_case{'3', 'd', false, '3', "bad runlevel: D", 0, '3', 'N'},
                      request_case{'3', 0, false, '3', "bad runlevel: X", 0, '3', 'N'},
                      request_case{'3', 0xe9, false, '3', "bad runlevel: \xe9", 0, '3', 'N'},
                      request_case{'3', 'q', false, '3', nullptr, 0, '3', 'N'},
                      request_case{'3', 'u', false, 'U', nullptr, 0, '3', 'N'},
                      request_case{'S', 'b', false, 'S', nullptr, 0, 'S', 'N'},
                      request_case{'3', 'C', false, '3', nullptr, 0, '3', 'N'}));

// ---- change_runlevel ----

TEST_F(Events, RequestForTheCurrentLevelDoesNothingAtAll) {
    // The file names x1 and the table in memory holds "old", so any reload would replace the list.
    // The unchanged pointer further down shows that the file was not loaded.
    ASSERT_TRUE(write_text(inittab_, "x1:3:once:/bin/true\n"));
    runlevel = '3';
    proc_entry *before = add_entry("old", "3", ACT_ONCE);
    change_runlevel('3');
    EXPECT_EQ(active_entries, before);
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(wtmp().empty());
    EXPECT_STREQ(title_, "");
}

TEST_F(Events, RefusedAndRereadRequestsStillReloadTheTable) {
    ASSERT_TRUE(write_text(inittab_, "x1:3:respawn:/bin/true\n"));
    for (int32_t level : {'d', 'Q', 'q'}) {
        SCOPED_TRACE(level);
        free_entry_list(active_entries);
        runlevel = '3';
        // The throttle flag and the spawn count are marks of the old entry. A reload has to clear
        // both, even when the request itself is refused as 'd' is.
        proc_entry *old = add_entry("x1", "3", ACT_RESPAWN, {F_THROTTLED});
        old->spawn_count = 7;
        change_runlevel(level);
        EXPECT_EQ(runlevel, '3');
        proc_entry *now = find_entry("x1");
        ASSERT_NE(now, nullptr);
        // Another address shows that the entry was built anew and not patched in place.
        EXPECT_NE(now, old);
        EXPECT_EQ(now->flags & F_THROTTLED, 0u);
        EXPECT_EQ(now->spawn_count, 0);
        EXPECT_STREQ(title_, "init [3]");
        EXPECT_TRUE(run_level_pids().empty());
        // Without this the next round could pass on the title that the round before it left.
        title_[0] = '\0';
    }
}

TEST_F(Events, LevelChangeRecordsThenReloadsForTheNewLevel) {
    ASSERT_TRUE(write_text(inittab_, "a:2:once:/bin/true\nb:3:once:/bin/true\n"));
    runlevel = '2';
    change_runlevel('3');
    EXPECT_EQ(runlevel, '3');
    EXPECT_EQ(this_level, '3');
    EXPECT_EQ(prev_level, '2');
    EXPECT_EQ(run_level_pids(), std::vector<int>{50 * 256 + 51});
    // Loading does not filter by level: the entry for level 2 is still in the table after the move
    // to 3.
    EXPECT_NE(find_entry("a"), nullptr);
    EXPECT_NE(find_entry("b"), nullptr);
    EXPECT_STREQ(title_, "init [3]");
}

TEST_F(Events, DemandLetterRearmsItsEntriesInAnyLevelButS) {
    // d1 has run once already; d2 names the letter in lower case; other does not name it.
    ASSERT_TRUE(write_text(inittab_, "d1:A:ondemand:/bin/true\nd2:a3:once:/bin/true\not:B:ondemand:/bin/true\n"));
    runlevel = '3';
    add_entry("d1", "A", ACT_ONDEMAND, {F_EXECUTED});
    add_entry("d2", "a3", ACT_ONCE, {F_EXECUTED});
    add_entry("ot", "B", ACT_ONDEMAND, {F_EXECUTED});
    // Placed after the file is written and before the request, so that the one open it counts
    // belongs to the request.
    open_count readings(inittab_);
    ASSERT_TRUE(readings.watching());
    // The lower-case request matches "A" in d1 as well as "a" in d2, so case does not matter on
    // either side. To rearm an entry is to set F_DEMAND and clear F_EXECUTED.
    change_runlevel('a');
    EXPECT_EQ(readings.opens(), 1) << "one reading of the table, and so one switch-over";
    EXPECT_EQ(runlevel, '3');
    EXPECT_TRUE(run_level_pids().empty());
    for (const char *id : {"d1", "d2"}) {
        proc_entry *e = find_entry(id);
        ASSERT_NE(e, nullptr) << id;
        EXPECT_TRUE(has_flag(e, F_DEMAND)) << id;
        EXPECT_FALSE(has_flag(e, F_EXECUTED)) << id;
    }
    // Entries that do not name the letter come fresh from the loader, untouched by the request.
    EXPECT_FALSE(has_flag(find_entry("ot"), F_DEMAND));

    // In single-user mode the same request only reloads the table.
    free_entry_list(active_entries);
    // The reset also puts the console path and the title pointers back, so they must be set to the
    // scratch ones again before the next request.
    reset_runtime_state();
    console_path = console_.c_str();
    title_area = title_;
    title_len = sizeof title_;
    runlevel = 'S';
    open_count readings_in_s(inittab_);
    change_runlevel('a');
    EXPECT_EQ(readings_in_s.opens(), 1);
    EXPECT_EQ(runlevel, 'S');
    for (proc_entry *e = active_entries; e; e = e->next) EXPECT_FALSE(has_flag(e, F_DEMAND)) << e->id;
    EXPECT_STREQ(title_, "init [S]");
}

TEST_F(Events, ReExecutionRequestLeavesTheLevelAndTheTable) {
    ASSERT_TRUE(write_text(inittab_, "x1:6:once:/bin/true\n"));
    runlevel = '6';
    // This entry is not in the inittab, so finding the same pointer afterwards proves that the
    // table was not reloaded.
    proc_entry *before = add_entry("old", "6", ACT_ONCE);
    // A true result asks the caller to act. The request itself changes nothing, though level 6 is
    // not one from which re_exec would go ahead.
    EXPECT_TRUE(change_runlevel('U')) << "the caller runs the hand-over";
    EXPECT_EQ(runlevel, '6');
    EXPECT_EQ(active_entries, before);
    EXPECT_STREQ(title_, "");
    EXPECT_TRUE(wtmp().empty());
}

// Whether a runlevel request or a SIGHUP put the console into sane modes: the console is a pty
// left without canonical input, which only a reset turns on again.
struct reset_case {
    char from;
    // Zero is free to mean SIGHUP here because no case needs a request of value 0.
    int32_t request; // 0: SIGHUP instead of a request
    bool reset;
};

class ConsoleReset : public Events, public ::testing::WithParamInterface<reset_case> {};

TEST_P(ConsoleReset, OnlyWhenEnteringSFromElsewhereOrZeroOneSix) {
    const reset_case &c = GetParam();
    int master, slave;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    // console_path keeps a pointer into this string, so it has to outlive the calls below.
    std::string tty = name;
    console_path = tty.c_str();
    ASSERT_TRUE(write_text(inittab_, ""));
    runlevel = c.from;
    if (c.request) {
        change_runlevel(c.request);
    } else {
        signal_bit_set(SIGHUP);
        handle_signals();
    }
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    // Compares "canonical input is on" with the expectation, so a reset that was missed and a
    // reset that was not wanted both fail.
    EXPECT_EQ((t.c_lflag & ICANON) != 0, c.reset);
    close(master);
    close(slave);
}

// What counts is the level in force after the request, not whether it changed: 'q' and SIGHUP in
// level 6 reset the console again. Level S differs, since a request for S made in S does not reset
// it. The refused 'x' leaves level 3 and the console alone.
INSTANTIATE_TEST_SUITE_P(Table, ConsoleReset,
                         ::testing::Values(reset_case{'2', '1', true}, reset_case{'2', 'S', true},
                                           reset_case{'S', '1', true}, reset_case{'3', '6', true},
                                           reset_case{'3', '0', true}, reset_case{'2', '3', false},
                                           reset_case{'S', 's', false}, reset_case{'3', 'q', false},
                                           reset_case{'6', 'q', true}, reset_case{'3', 'x', false},
                                           reset_case{'6', 0, true}, reset_case{'3', 0, false}));

// ---- trigger_power_entries and handle_signals ----

struct power_case {
    const char *status; // contents of the status file, nullptr for no file
    std::vector<int32_t> rearmed;
};

class PowerEvent : public Events, public ::testing::WithParamInterface<power_case> {};

// Every entry starts as already executed, and rearming means clearing that flag. Having all six
// actions in the table shows both which entries a status wakes and which it must leave alone.
TEST_P(PowerEvent, RearmsTheMatchingEntriesAndRemovesTheFile) {
    const power_case &c = GetParam();
    for (int32_t action :
         {ACT_POWERFAIL, ACT_POWERWAIT, ACT_POWEROKWAIT, ACT_POWERFAILNOW, ACT_CTRLALTDEL, ACT_KBREQUEST})
        add_entry(("p" + std::to_string(action)).c_str(), "S0123456789", action, {F_EXECUTED});
    if (c.status) {
        ASSERT_TRUE(write_text(power_, c.status));
    }
    signal_bit_set(SIGPWR);
    handle_signals();
    EXPECT_EQ(pending_signals.load(), 0u);
    EXPECT_NE(access(power_.c_str(), F_OK), 0) << "status file left behind";
    for (proc_entry *e = active_entries; e; e = e->next) {
        // The flag must be clear exactly for the listed actions, so one entry too many fails like
        // one too few.
        bool rearmed = std::find(c.rearmed.begin(), c.rearmed.end(), e->action) != c.rearmed.end();
        EXPECT_EQ(has_flag(e, F_EXECUTED), !rearmed) << "action " << e->action;
    }
}

// The first character decides, in upper case: "OK\n" acts like "O". A small "o", an empty file and
// no file at all fall back to the same result as "F", a failing supply.
INSTANTIATE_TEST_SUITE_P(Table, PowerEvent,
                         ::testing::Values(power_case{"O", {ACT_POWEROKWAIT}}, power_case{"OK\n", {ACT_POWEROKWAIT}},
                                           power_case{"L", {ACT_POWERFAILNOW}},
                                           power_case{"F", {ACT_POWERFAIL, ACT_POWERWAIT}},
                                           power_case{"", {ACT_POWERFAIL, ACT_POWERWAIT}},
                                           power_case{"o", {ACT_POWERFAIL, ACT_POWERWAIT}},
                                           power_case{nullptr, {ACT_POWERFAIL, ACT_POWERWAIT}}));

// SIGINT stands for Ctrl-Alt-Del and SIGWINCH for the keyboard request. The power entry is there
// to show that neither of them touches it.
TEST_F(Events, KeyboardAndCtrlAltDelRearmOnlyTheirEntries) {
    proc_entry *cad = add_entry("ca", "S0123456789", ACT_CTRLALTDEL, {F_EXECUTED});
    proc_entry *kb = add_entry("kb", "3", ACT_KBREQUEST, {F_EXECUTED});
    proc_entry *pf = add_entry("pf", "S0123456789", ACT_POWERFAIL, {F_EXECUTED});
    signal_bit_set(SIGINT);
    handle_signals();
    EXPECT_FALSE(has_flag(cad, F_EXECUTED));
    EXPECT_TRUE(has_flag(kb, F_EXECUTED));
    // Marked as executed again so that the second half can show that SIGWINCH leaves this entry
    // alone.
    flag_set(cad, F_EXECUTED);
    signal_bit_set(SIGWINCH);
    handle_signals();
    EXPECT_TRUE(has_flag(cad, F_EXECUTED));
    EXPECT_FALSE(has_flag(kb, F_EXECUTED));
    EXPECT_TRUE(has_flag(pf, F_EXECUTED));
    EXPECT_EQ(pending_signals.load(), 0u);
}

TEST_F(Events, EndedChildrenAreSettledAndRecordedUnlessMarkedPlus) {
    runlevel = '3';
    // F_RUNNING together with F_EXITED describes a child that was reaped but not yet processed.
    // Settling it clears F_RUNNING, F_WAITING and F_EXITED and keeps F_EXECUTED, which stops a
    // finished entry from looking as if it had not run.
    proc_entry *ended = add_entry("e1", "3", ACT_WAIT, {F_RUNNING | F_WAITING | F_EXITED | F_EXECUTED});
    ended->pid = 4242;
    // The plus sign at the start of the command suppresses the accounting record. The flags are
    // settled all the same.
    proc_entry *quiet = add_entry("e2", "3", ACT_RESPAWN, {.flags = F_RUNNING | F_EXITED, .command = "+/bin/true"});
    quiet->pid = 4343;
    proc_entry *alive = add_entry("e3", "3", ACT_RESPAWN, {F_RUNNING});
    alive->pid = 4444;
    signal_bit_set(SIGCHLD);
    handle_signals();
    EXPECT_EQ(ended->flags, F_EXECUTED);
    EXPECT_EQ(ended->pid, 4242) << "the pid stays";
    EXPECT_EQ(quiet->flags, 0u);
    EXPECT_EQ(alive->flags, F_RUNNING);
    std::vector<record> rows = wtmp();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].type, DEAD_PROCESS);
    EXPECT_EQ(rows[0].id, "e1");
    EXPECT_EQ(rows[0].pid, 4242);
    EXPECT_EQ(pending_signals.load(), 0u);
}

TEST_F(Events, HangupRereadsWithoutRunlevelRecord) {
    ASSERT_TRUE(write_text(inittab_, "x1:3:respawn:/bin/true\nx2:3:once:/bin/true\n"));
    runlevel = '3';
    add_entry("x1", "3", ACT_RESPAWN, {F_THROTTLED});
    signal_bit_set(SIGHUP);
    // A second bit beside SIGHUP, to check that one call clears every bit it finds.
    signal_bit_set(SIGALRM);
    handle_signals();
    EXPECT_EQ(pending_signals.load(), 0u);
    EXPECT_EQ(runlevel, '3');
    ASSERT_NE(find_entry("x2"), nullptr);
    EXPECT_FALSE(has_flag(find_entry("x1"), F_THROTTLED));
    EXPECT_STREQ(title_, "init [3]");
    EXPECT_TRUE(wtmp().empty());
}

TEST_F(Events, UserSignalClosesTheControlFifoEvenWhenClosed) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    // The read end of a plain pipe plays the control FIFO; all that matters here is a descriptor
    // that can be closed.
    control_fd = fds[0];
    signal_bit_set(SIGUSR1);
    handle_signals();
    EXPECT_EQ(control_fd, -1);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "descriptor left open";
    // Now control_fd is already -1. A second signal has to get through without a descriptor to
    // close.
    signal_bit_set(SIGUSR1);
    handle_signals();
    EXPECT_EQ(control_fd, -1);
    EXPECT_EQ(pending_signals.load(), 0u);
}

// The mask has one bit per signal number, so the second SIGPWR merges with the first. Two of the
// same signal before the next handling count as one.
TEST_F(Events, NoteSignalSetsOnlyItsBit) {
    note_signal(SIGHUP);
    note_signal(SIGPWR);
    note_signal(SIGPWR);
    EXPECT_EQ(pending_signals.load(), (1u << SIGHUP) | (1u << SIGPWR));
}

// ---- advance_boot_state ----

TEST_F(Events, PhasesHoldWhileAnythingButBootRuns) {
    // '#' is the sysinit phase and '*' the boot phase after it. One call moves at most one phase
    // on here, which lets the test look between them.
    runlevel = '#';
    cmdline_level = '3';
    proc_entry *si = add_entry("si", "#", ACT_SYSINIT, {F_RUNNING});
    add_entry("bt", "*", ACT_BOOT, {F_RUNNING});
    advance_boot_state();
    EXPECT_EQ(runlevel, '#');
    EXPECT_TRUE(wtmp().empty());
    // With the sysinit entry ended, the boot entry is the one still running, and the phase must
    // move on regardless.
    flag_clear(si, F_RUNNING);
    advance_boot_state();
    EXPECT_EQ(runlevel, '*') << "a running boot entry does not hold the phases";
}

TEST_F(Events, FreshBootThroughBothPhasesToTheDefaultLevel) {
    add_entry("id", "3", ACT_INITDEFAULT);
    runlevel = '#';
    // A stale count. After the first phase it has to read 1, not 6, which shows that it was reset
    // before the boot record raised it.
    utmp_reboot_count = 5;
    advance_boot_state();
    EXPECT_EQ(runlevel, '*');
    EXPECT_EQ(default_level, '3');
    EXPECT_EQ(wtmp_reboot_count, 1) << "reset, then counted by the boot record";
    EXPECT_EQ(utmp_reboot_count, 1);
    advance_boot_state();
    EXPECT_EQ(runlevel, '3');
    EXPECT_EQ(boot_done, 1);
    EXPECT_EQ(this_level, '3');
    EXPECT_EQ(prev_level, 'N');
    EXPECT_TRUE(said("Entering runlevel: 3")) << console();
    EXPECT_STREQ(title_, "init [3]");
    std::vector<record> rows = wtmp();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].type, BOOT_TIME);
    EXPECT_EQ(rows[0].user, "reboot");
    EXPECT_EQ(rows[1].type, RUN_LVL);
    // 78 is 'N', the previous level of a fresh boot, and 51 is '3': 78 * 256 + 51 = 20019.
    EXPECT_EQ(rows[1].pid, 78 * 256 + 51);
    EXPECT_EQ(rows[1].user, "runlevel");
}

TEST_F(Events, SingleUserFromTheCommandLineIsNotAnnounced) {
    add_entry("id", "3", ACT_INITDEFAULT);
    runlevel = '#';
    // The level from the command line wins over the initdefault of 3, and it takes effect from '#'
    // in a single call, without stopping at '*'.
    cmdline_level = 'S';
    advance_boot_state();
    EXPECT_EQ(runlevel, 'S');
    EXPECT_STREQ(title_, "init [S]");
    EXPECT_EQ(this_level, 'S');
    EXPECT_EQ(prev_level, 'N');
    EXPECT_TRUE(run_level_pids().empty());
    EXPECT_EQ(console().find("Entering runlevel"), std::string::npos);
}

// One end of single-user mode: whether the boot phase has run already, the level in the
// initdefault entry, and where the state machine must go from S.
struct single_case {
    int32_t boot_done;
    const char *initdefault;
    char next;
    int record_pid; // 0 for no announcement
};

class EndOfSingleUser : public Events, public ::testing::WithParamInterface<single_case> {};

TEST_P(EndOfSingleUser, GoesOnThroughTheBootPhaseOnlyIfItHasNotRun) {
    const single_case &c = GetParam();
    add_entry("id", c.initdefault, ACT_INITDEFAULT);
    // Carries four flags to show which of them the end of single-user mode clears: F_EXECUTED and
    // F_WAITING go, F_DEMAND and F_THROTTLED stay.
    proc_entry *su = add_entry("su", "S", ACT_WAIT, {F_EXECUTED | F_WAITING | F_THROTTLED | F_DEMAND});
    proc_entry *s1 = add_entry("s1", "S1", ACT_WAIT, {F_EXECUTED});
    runlevel = 'S';
    boot_done = c.boot_done;
    no_procs_warning = 0;
    advance_boot_state();
    EXPECT_EQ(runlevel, c.next);
    EXPECT_EQ(su->flags, F_DEMAND | F_THROTTLED) << "single-user entries run again, once throttling ends";
    EXPECT_EQ(s1->flags, F_EXECUTED) << "only levels of exactly S are reset";
    EXPECT_EQ(no_procs_warning, 1);
    if (c.record_pid) {
        EXPECT_EQ(run_level_pids(), std::vector<int>{c.record_pid});
        EXPECT_EQ(prev_level, 'S');
        EXPECT_EQ(this_level, c.next);
    } else {
        EXPECT_TRUE(run_level_pids().empty());
        EXPECT_EQ(console().find("Entering runlevel"), std::string::npos);
    }
}

// With boot_done 0 the way to level 2 leads through '*', and nothing is announced yet. With
// boot_done 1 it goes straight to 2 and records 83 * 256 + 50 = 21298. A default of S stays in S
// either way and is not announced.
INSTANTIATE_TEST_SUITE_P(Table, EndOfSingleUser,
                         ::testing::Values(single_case{0, "2", '*', 0}, single_case{1, "2", '2', 83 * 256 + 50},
                                           single_case{0, "S", 'S', 0}, single_case{1, "S", 'S', 0}));

TEST_F(Events, SingleUserRoundsThatEndAtOnceWaitForRequestsBetween) {
    add_entry("id", "S", ACT_INITDEFAULT);
    proc_entry *su = add_entry("su", "S", ACT_WAIT, {F_EXECUTED});
    runlevel = 'S';
    // The first end of single-user mode runs its entries again at once.
    EXPECT_EQ(advance_boot_state(), boot_wait::none);
    EXPECT_FALSE(has_flag(su, F_EXECUTED));
    EXPECT_NE(access(initctl_.c_str(), F_OK), 0) << "no wait in the control FIFO server";
    // They ended at once again: this time the loop waits in the control FIFO server, and acts on
    // the request it finds there.
    flag_set(su, F_EXECUTED);
    // The server chooses the console again for each request: keep it on the scratch file.
    std::string keep = console_;
    // console_override takes a writable pointer, hence the copy. The string must live until the
    // server has finished with the request.
    console_override = keep.data();
    ASSERT_EQ(mkfifo(initctl_.c_str(), 0600), 0);
    // Opening a FIFO for reading and writing succeeds on Linux with no peer. Write-only and
    // non-blocking would fail here, because the server has not opened its end yet.
    int writer = open(initctl_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ctl_request req = make_request(CTL_SET_LEVEL, '3', 1);
    ASSERT_EQ(write(writer, &req, sizeof req), static_cast<ssize_t>(sizeof req));
    // boot_wait::rest hands control back to the caller, which must serve the FIFO and then call
    // end_single_user_rest. The request is already queued, so the server finds it at once.
    ASSERT_EQ(advance_boot_state(), boot_wait::rest);
    serve_control_fifo();
    end_single_user_rest();
    close(writer);
    // The server may have opened the FIFO for itself; closing it here keeps the descriptor from
    // leaking into later tests.
    if (control_fd >= 0) close(control_fd);
    EXPECT_EQ(runlevel, '3');
    EXPECT_TRUE(said("Switching to runlevel: 3")) << console();
}

TEST_F(Events, EmptyRunlevelIsReportedOnce) {
    runlevel = '3';
    // The one entry belongs to level 5, so level 3 has nothing to run.
    add_entry("x", "5", ACT_RESPAWN);
    // A pending signal keeps the state machine from waiting in the control FIFO server.
    signal_bit_set(SIGALRM);
    EXPECT_EQ(advance_boot_state(), boot_wait::none);
    EXPECT_EQ(advance_boot_state(), boot_wait::none);
    const std::string text = "no more processes left in this runlevel";
    std::string out = console();
    size_t first = out.find(text);
    ASSERT_NE(first, std::string::npos) << out;
    // Searching on from just behind the first hit finds a second report, if the second call made
    // one.
    EXPECT_EQ(out.find(text, first + 1), std::string::npos) << out;
    EXPECT_EQ(runlevel, '3');
}

// ---- a container's stop signals ----

TEST(StopSignals, EachAsksForItsLevelAndEnd) {
    struct row {
        int sig;
        char level;
        const char *halt;
    };
    // SIGRTMIN is not a compile-time constant in glibc, so the rows are built at run time.
    for (row r : {row{SIGTERM, '0', nullptr}, row{SIGRTMIN + 3, '0', "INIT_HALT=HALT"},
                  row{SIGRTMIN + 4, '0', "INIT_HALT=POWEROFF"}, row{SIGRTMIN + 5, '6', "INIT_HALT"}}) {
        SCOPED_TRACE(r.sig);
        stop_request got = stop_request_of(r.sig);
        EXPECT_EQ(got.level, r.level);
        // A null halt becomes "(none)", so a missing setting matches a missing one and shows up
        // readably when the check fails.
        EXPECT_STREQ(got.halt ? got.halt : "(none)", r.halt ? r.halt : "(none)");
    }
}

// A process in a PID namespace of its own is in a container; without the namespace link (no
// /proc) a process counts as on the machine.
TEST(Container, ANewPidNamespaceIsOneAndNoProcIsNone) {
    EXPECT_FALSE(pid_namespace_is_container("/nonexistent/ns/pid"));
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
    // In a child of its own: the namespace takes every later child of the process that made it.
    pid_t pid = fork();
    if (pid == 0) {
        // The child leaves through _exit on every path, so that it does not flush the test
        // program's buffers or run its exit handlers. Status 77 means that the namespace was
        // refused, 2 that the helper process failed, and anything else is passed on from the inner
        // process.
        if (unshare(CLONE_NEWPID) != 0) _exit(77);
        pid_t inner = fork();
        // unshare does not move the caller into the new PID namespace. The first child forked
        // after it is the first process inside, so the check has to run there.
        if (inner == 0) _exit(pid_namespace_is_container("/proc/self/ns/pid") ? 0 : 1);
        int inner_status = 0;
        if (inner < 0 || waitpid(inner, &inner_status, 0) != inner || !WIFEXITED(inner_status)) _exit(2);
        _exit(WEXITSTATUS(inner_status));
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Status 77 alone leads to a skip; any other failure in the child must fail the test.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no PID namespace can be made here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
