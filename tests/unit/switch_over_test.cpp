// Table switch-over against real processes of this test program, with the real reaper installed
// as the SIGCHLD handler, so that ends arrive while the switch-over waits, as in process 1.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "accounting/accounting.h"
#include "console/paths.h"
#include "log/alloc.h"
#include "log/wait.h"
#include "supervise/reap.h"
#include "table/inittab.h"
#include "table/switch_over.h"
#include "table/table.h"
#include "table_fixture.h"
#include "test_files.h"

namespace {

class SwitchOver : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        struct sigaction sa {};
        sa.sa_handler = reap_children;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, &saved_chld_);
        runlevel = '2';
    }

    void TearDown() override {
        // Only groups that still exist under the same leader: a freed id may belong to another.
        for (pid_t p : children_)
            if (getpgid(p) == p) (void)kill(-p, SIGKILL);
        sigaction(SIGCHLD, &saved_chld_, nullptr);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        TableFixture::TearDown();
    }

    // A child that leads its own process group and waits to be signalled.
    pid_t spawn(bool ignore_term) {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (ignore_term) signal(SIGTERM, SIG_IGN);
            close(ready[0]);
            (void)!write(ready[1], "x", 1);
            for (;;) pause();
        }
        setpgid(pid, pid);
        close(ready[1]);
        char c;
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
        children_.push_back(pid);
        return pid;
    }

    // An entry of the table in force, running when it has a process.
    static proc_entry *running(const char *id, const char *levels, int32_t action, pid_t pid, uint32_t extra = 0) {
        return add_entry(id, levels, action, {(pid > 0 ? uint32_t{F_RUNNING} : 0u) | extra, pid, "/bin/x"});
    }

    // Reads text as the new inittab, linked to the table in force, and switches over.
    void reload(const std::string &text) {
        FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        incoming_entries = read_inittab(in, active_entries, nullptr);
        fclose(in);
        switch_over();
    }

    std::string console() const { return slurp(console_); }
    std::vector<utmp> wtmp() const { return read_records(wtmp_); }
    static bool alive(pid_t pid) { return kill(pid, 0) == 0; }
    // Milliseconds that reload(text) takes.
    int64_t timed_reload(const std::string &text) {
        auto start = std::chrono::steady_clock::now();
        reload(text);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }

    struct sigaction saved_chld_ {};
    std::vector<pid_t> children_;
};

const char TERM_MSG[] = "\rINIT: Sending processes the TERM signal\r\n";
const char KILL_MSG[] = "\rINIT: Sending processes the KILL signal\r\n";

TEST_F(SwitchOver, FirstLoadInstallsTheTableQuietly) {
    reload("a:2:respawn:/bin/a\np::powerfail:/bin/p\n");
    ASSERT_NE(find_entry("a"), nullptr);
    EXPECT_EQ(incoming_entries, nullptr);
    for (const proc_entry *e = active_entries; e; e = e->next) EXPECT_EQ(e->replacement, nullptr);
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(wtmp().empty());
}

TEST_F(SwitchOver, UnchangedEntryKeepsItsProcessAndState) {
    pid_t pid = spawn(false);
    proc_entry *old = running("a", "23", ACT_RESPAWN, pid, F_WAITING | F_DEMAND);
    old->exit_status = 0x0100;
    old->spawn_count = 3;
    old->window_start = 12345;
    reload("a:23:respawn:/bin/a\n");

    const proc_entry *e = find_entry("a");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pid, pid);
    EXPECT_EQ(e->flags, F_RUNNING | F_WAITING | F_DEMAND);
    EXPECT_EQ(e->exit_status, 0x0100u);
    EXPECT_EQ(e->spawn_count, 0);
    EXPECT_EQ(e->window_start, 0);
    EXPECT_STREQ(e->command, "/bin/a");
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(alive(pid));
}

struct decision_case {
    const char *name;
    const char *old_levels;
    int32_t old_action;
    uint32_t old_flags;
    char level;
    const char *new_table;
    bool stopped;
};

void PrintTo(const decision_case &c, std::ostream *os) { *os << c.name; }

class SwitchOverDecision : public SwitchOver, public ::testing::WithParamInterface<decision_case> {};

TEST_P(SwitchOverDecision, StopsExactlyWhatNoLongerBelongs) {
    const decision_case &c = GetParam();
    runlevel = c.level;
    pid_t pid = spawn(false);
    running("a", c.old_levels, c.old_action, pid, c.old_flags);
    reload(c.new_table);

    const proc_entry *e = find_entry("a");
    if (!c.stopped) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->pid, pid);
        EXPECT_TRUE(has_flag(e, F_RUNNING));
        EXPECT_TRUE(alive(pid));
        EXPECT_EQ(console(), "");
        EXPECT_TRUE(wtmp().empty());
        return;
    }
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(console(), TERM_MSG);
    // The replacement did not take the process over: no trace of its end may reach it.
    if (e != nullptr) {
        EXPECT_EQ(e->pid, 0);
        EXPECT_EQ(e->exit_status, 0u);
        EXPECT_FALSE(has_flag(e, F_EXITED));
        EXPECT_FALSE(has_flag(e, F_RUNNING));
        EXPECT_FALSE(has_flag(e, F_STOP));
    }
    std::vector<utmp> w = wtmp();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].ut_type, DEAD_PROCESS);
    EXPECT_EQ(w[0].ut_pid, pid);
    EXPECT_EQ(std::string(w[0].ut_id, strnlen(w[0].ut_id, 4)), "a");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchOverDecision,
    ::testing::Values(
        decision_case{"ActionChanged", "23", ACT_RESPAWN, 0, '2', "a:23:once:/bin/a\n", true},
        decision_case{"IdGone", "23", ACT_RESPAWN, 0, '2', "b:23:respawn:/bin/b\n", true},
        // The old entry's levels decide, not the edited ones.
        decision_case{"OldLevelsLackLevel", "3", ACT_RESPAWN, 0, '2', "a:23:respawn:/bin/a\n", true},
        decision_case{"NewLevelsLackLevel", "23", ACT_RESPAWN, 0, '2', "a:3:respawn:/bin/a\n", false},
        decision_case{"DemandKeptOutsideItsLevels", "A", ACT_ONDEMAND, F_DEMAND, '3', "a:A:ondemand:/bin/a\n", false},
        decision_case{"DemandStoppedInS", "A", ACT_ONDEMAND, F_DEMAND, 'S', "a:A:ondemand:/bin/a\n", true},
        decision_case{"BootEntryOutlivesLevels", "*", ACT_BOOT, 0, '2', "a::boot:/bin/a\n", false}),
    [](const ::testing::TestParamInfo<decision_case> &i) { return std::string(i.param.name); });

// The grace period ends with the last end, not on a whole second: a wait that sleeps in seconds
// takes at least one here.
TEST_F(SwitchOver, GracePeriodEndsWhenTheLastStoppedProcessIsReaped) {
    kill_delay = 5;
    std::vector<pid_t> pids;
    const char *ids[] = {"a", "b", "c"};
    for (const char *id : ids) {
        pids.push_back(spawn(false));
        running(id, "2", ACT_RESPAWN, pids.back());
    }
    // Well inside the 5 s grace: a wait that ran its whole length takes 5 s.
    EXPECT_LT(timed_reload("x:2:respawn:/bin/x\n"), 3000);
    EXPECT_EQ(console(), TERM_MSG);
    for (pid_t pid : pids) EXPECT_FALSE(alive(pid));
    EXPECT_EQ(wtmp().size(), 3u);
}

TEST_F(SwitchOver, TermIgnoredGetsKillAfterTheGracePeriod) {
    kill_delay = 1;
    pid_t stubborn = spawn(true);
    running("h", "2", ACT_RESPAWN, stubborn);
    int64_t ms = timed_reload("x:2:respawn:/bin/x\n");
    // The whole grace period, then only as long as the KILL takes to be reaped: a wait that sleeps
    // on after the KILL in whole seconds takes 2 s.
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 1900);

    EXPECT_FALSE(alive(stubborn));
    EXPECT_EQ(console(), std::string(TERM_MSG) + KILL_MSG);
    std::vector<utmp> w = wtmp();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].ut_pid, stubborn);
}

int output_tries = 0;
void try_output() { output_tries++; }
int64_t output_due_soon() { return 50 * 1000000; }

// Output that waits for room in another program (here one that asks to be tried every 50 ms) goes
// out during the grace period too, not only once the switch-over is done.
TEST_F(SwitchOver, TheGracePeriodSendsTheOutputThatWaits) {
    kill_delay = 1;
    running("h", "2", ACT_RESPAWN, spawn(true));
    output_tries = 0;
    hand_down_output({try_output, output_due_soon});
    reload("x:2:respawn:/bin/x\n");
    hand_down_output({nullptr, nullptr});
    EXPECT_GE(output_tries, 10) << "tries in the second of grace";
}

TEST_F(SwitchOver, NoDelaySendsBothSignalsAtOnceAndPlusCommandsStayUnrecorded) {
    kill_delay = 0;
    pid_t quiet = spawn(false);
    pid_t recorded = spawn(true);
    proc_entry *q = running("q", "2", ACT_RESPAWN, quiet);
    strcpy(q->command, "+/bin/q");
    running("r", "2", ACT_RESPAWN, recorded);
    // Well inside the 5 s grace: a wait that ran its whole length takes 5 s.
    EXPECT_LT(timed_reload("x:2:respawn:/bin/x\n"), 3000);

    EXPECT_FALSE(alive(quiet));
    EXPECT_FALSE(alive(recorded));
    // One message per pass, however many processes it signals.
    EXPECT_EQ(console(), std::string(TERM_MSG) + KILL_MSG);
    std::vector<utmp> w = wtmp();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].ut_pid, recorded);
}

TEST_F(SwitchOver, ProcessNeverReapedIsReportedAsHanging) {
    kill_delay = 0;
    // Not our child: the reaper never marks it, as with a process stuck beyond SIGKILL.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t mid = fork();
    if (mid == 0) {
        pid_t gc = fork();
        if (gc == 0) {
            setpgid(0, 0);
            for (;;) pause();
        }
        setpgid(gc, gc);
        (void)!write(fds[1], &gc, sizeof gc);
        _exit(0);
    }
    close(fds[1]);
    pid_t foreign = -1;
    ASSERT_EQ(read(fds[0], &foreign, sizeof foreign), static_cast<ssize_t>(sizeof foreign));
    close(fds[0]);
    children_.push_back(foreign);
    running("g", "2", ACT_RESPAWN, foreign);
    reload("x:2:respawn:/bin/x\n");

    char hang[64];
    snprintf(hang, sizeof hang, "\rINIT: Pid %d [id g] seems to hang\r\n", foreign);
    EXPECT_EQ(console(), std::string(TERM_MSG) + KILL_MSG + hang);
    EXPECT_TRUE(wtmp().empty());
    EXPECT_EQ(find_entry("g"), nullptr);
}

TEST_F(SwitchOver, PidThatNamesNoOwnGroupIsNeverSignalled) {
    // kill(-0) would hit the caller's own group: run the switch-over in a child that leads a
    // group of its own, so that a fault ends only that child.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        kill_delay = 0;
        running("z", "2", ACT_RESPAWN, 0, F_RUNNING);
        reload("x:2:respawn:/bin/x\n");
        _exit(console() == "\rINIT: Pid 0 [id z] seems to hang\r\n" ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_TRUE(WIFEXITED(status)) << "signalled: " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << console();
}

TEST_F(SwitchOver, UnwantedEntryWithoutProcessIsDroppedSilently) {
    running("o", "2", ACT_ONCE, 0, F_EXECUTED);
    running("p", "S0123456789", ACT_POWERFAIL, 0, 0);
    runlevel = '3';
    reload("o:3:once:/bin/o\np::powerfail:/bin/p\n");
    // The once entry starts afresh and may run again; the kept power entry hands its state over.
    ASSERT_NE(find_entry("o"), nullptr);
    EXPECT_EQ(find_entry("o")->flags, 0u);
    ASSERT_NE(find_entry("p"), nullptr);
    EXPECT_EQ(find_entry("p")->flags, 0u);
    EXPECT_EQ(console(), "");
}

// A reload of a large table whose entries all stay, read in another order: each new entry takes
// its old one's process. The pids are past any pid the kernel hands out, so that a fault which
// stopped one signals nothing.
TEST_F(SwitchOver, LargeReloadKeepsEveryProcess) {
    const int n = 3000;
    const pid_t unused_pids = 1 << 22; // the kernel's pid_max at most
    proc_entry **tail = &active_entries;
    for (int i = 0; i < n; i++) {
        *tail = new_entry(std::to_string(i).c_str(), "2", ACT_RESPAWN, {F_RUNNING, unused_pids + i, "/bin/x"});
        tail = &(*tail)->next;
    }
    std::string text;
    for (int i = n - 1; i >= 0; i--) text += std::to_string(i) + ":2:respawn:/bin/x\n";
    reload(text);
    int kept = 0;
    for (const proc_entry *e = active_entries; e; e = e->next)
        if (e->action == ACT_RESPAWN && has_flag(e, F_RUNNING) && e->pid == unused_pids + atoi(e->id)) kept++;
    EXPECT_EQ(kept, n);
    EXPECT_EQ(console(), "");
}

} // namespace
