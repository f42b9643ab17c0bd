// The table as process 1 keeps it: the diagnostics of a bad inittab, the switch-over to a new table,
// and the login-accounting records judged by the system's own clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <utmp.h>
#include <vector>

#include "sandbox.h"
#include "test_files.h"
#include "test_util.h"

namespace {

// getline takes the newline off each line, and a newline at the very end adds no empty last line;
// empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The namespace pid of the one process whose command line holds text, or -1.
int pid_of(const Sandbox &sb, const std::string &text) {
    // No match and several matches both end as -1, so a command a test looks up this way has to be
    // unique in the sandbox; hence a sleep length of its own for each entry.
    std::vector<sandbox_process> found = find_processes(sb, match::command_part, text);
    return found.size() == 1 ? found[0].inner : -1;
}

// utmpdump lines: "[type] [pid  ] [id  ] [user    ] [line        ] [host    ] [addr] [time]".
struct dumped {
    int type = -1;
    int pid = -1;
    std::string id, user, line, host;
};

// Runs utmpdump inside the sandbox and cuts every line at its brackets, so the records are judged
// as that program reads them and not by the layout of struct utmp.
std::vector<dumped> utmpdump(const Sandbox &sb, const std::string &file) {
    std::vector<dumped> out;
    run_result r = sb.run({"utmpdump", file});
    for (const std::string &l : lines_of(r.out)) {
        std::vector<std::string> fields;
        // at moves to the next "[" and then past its "]": "[8] [00051] [t3  ]" gives "8", "00051"
        // and "t3  ". A bracket left open ends the line, keeping the fields found so far.
        for (size_t at = 0; (at = l.find('[', at)) != std::string::npos;) {
            size_t end = l.find(']', at);
            if (end == std::string::npos) break;
            fields.push_back(l.substr(at + 1, end - at - 1));
            at = end + 1;
        }
        // The address and the time are not used, so six fields are enough; anything shorter is no
        // record.
        if (fields.size() < 6) continue;
        // utmpdump pads the texts with blanks up to their width, so "t1  " has to become "t1"
        // before it is compared with an id. Only the end is trimmed.
        auto trim = [](std::string s) {
            while (!s.empty() && s.back() == ' ') s.pop_back();
            return s;
        };
        dumped d;
        d.type = atoi(fields[0].c_str());
        // atoi reads decimal in spite of leading zeros: "00051" is 51.
        d.pid = atoi(fields[1].c_str());
        d.id = trim(fields[2]);
        d.user = trim(fields[3]);
        d.line = trim(fields[4]);
        d.host = trim(fields[5]);
        out.push_back(d);
    }
    return out;
}

// Asked of the test's own process, to be compared with the host field of wtmp and the output of
// last; empty if uname fails.
std::string release() {
    utsname u;
    return uname(&u) == 0 ? u.release : "";
}

// utmpdump prints a record's type as a number; these are the values of RUN_LVL, BOOT_TIME,
// INIT_PROCESS and DEAD_PROCESS in utmp.h.
constexpr int RUN_LVL_TYPE = 1, BOOT_TIME_TYPE = 2, INIT_PROCESS_TYPE = 5, DEAD_PROCESS_TYPE = 8;

} // namespace

TEST(Table, BadLinesAreReportedWithTheirLineNumbers) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("# a comment counts as a line\n"
                     "\n"
                     "x1:2:respawn\n"
                     "abcde:2\n"
                     "t1:23:RESPAWN:/bin/true\n"
                     "t1:3:once:/bin/true\n"
                     "x2:2:sometimes:/bin/true\n"
                     "si::sysinit:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    const std::vector<std::string> expected = {
        "/etc/inittab[3]: missing process field",
        "/etc/inittab[4]: id field too long (max 4 characters)",
        "/etc/inittab[6]: duplicate ID field \"t1\"",
        "/etc/inittab[7]: sometimes: unknown action field",
    };
    for (const std::string &text : expected) {
        // The "\r" on both sides pins the whole message: neither a longer text nor one without the
        // INIT prefix would match.
        EXPECT_TRUE(sb.wait_console("\rINIT: " + text + "\r")) << text << "\n" << sb.console();
        EXPECT_TRUE(sb.wait_syslog(text)) << text;
    }
    ASSERT_TRUE(sb.wait_console("booting"));
    std::vector<std::string> logged;
    for (const syslog_message &m : sb.syslog())
        if (m.text.rfind("/etc/inittab[", 0) == 0) logged.push_back(m.text);
    // Comparing the whole list also catches a message too many, one logged twice or a wrong order,
    // which the waits above would let pass.
    EXPECT_EQ(logged, expected);
}

TEST(Table, MissingInittabIsReportedOnce) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.remove_file("/etc/inittab");
    // A level from the kernel words: the runlevel prompt would reset the console, which discards
    // output not yet read from it.
    ASSERT_TRUE(sb.boot({"2"}));
    ASSERT_TRUE(sb.wait_console("\rINIT: No inittab file found\r")) << sb.console();
    ASSERT_TRUE(sb.wait_syslog("No inittab file found")) << sb.console();
    // Counted only after both waits, when the message is known to have reached the console and
    // syslog.
    EXPECT_EQ(sb.console_count("No inittab file found"), 1);
}

TEST(Table, SwitchOverKeepsWhatBelongsAndStopsTheRest) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // A signal ignored by the shell stays ignored across exec, so hd's sleep outlives TERM and
    // only KILL ends it. rdy comes last, so its output tells that the entries before it have been
    // started.
    sb.write_inittab("id:2:initdefault:\n"
                     "kp:2:respawn:/bin/sleep 1001\n"
                     "hd:2:respawn:/bin/sh -c 'trap \"\" TERM; exec /bin/sleep 1002'\n"
                     "ch:2:respawn:/bin/sleep 1003\n"
                     "qt:2:respawn:+/bin/sleep 1004\n"
                     "rdy:2:once:/bin/echo all-started\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("all-started"));
    int kept = pid_of(sb, "sleep 1001");
    // exec keeps the pid, and the shell's own command line holds "sleep 1002" as well, so the
    // lookup gives the same pid before and after the exec.
    int stubborn = pid_of(sb, "sleep 1002");
    int changed = pid_of(sb, "sleep 1003");
    int quiet = pid_of(sb, "sleep 1004");
    ASSERT_GT(kept, 0);
    ASSERT_GT(stubborn, 0);
    ASSERT_GT(changed, 0);
    ASSERT_GT(quiet, 0);

    // kp stays as it was; hd and qt vanish; ch changes its action.
    sb.write_inittab("id:2:initdefault:\n"
                     "kp:2:respawn:/bin/sleep 1001\n"
                     "ch:2:once:/bin/echo ch-again\n");
    // Taken before the command, so that the waits below match only what the switch-over prints.
    size_t from = sb.console_size();
    // q has the table read again without a change of level; -t 1 shortens the time between TERM
    // and KILL to one second.
    run_result r = sb.run({"/sbin/init", "-t", "1", "q"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sb.wait_console("Sending processes the TERM signal", 10000, from)) << sb.console();
    ASSERT_TRUE(sb.wait_console("Sending processes the KILL signal", 10000, from)) << sb.console();
    ASSERT_TRUE(sb.wait_console("ch-again", 10000, from)) << sb.console();
    std::string after = sb.console().substr(from);
    EXPECT_LT(after.find("TERM signal"), after.find("KILL signal"));
    EXPECT_EQ(after.find("seems to hang"), std::string::npos) << after;

    // The same pid shows that kp was left running; a stopped and respawned sleep would have
    // another one.
    EXPECT_EQ(pid_of(sb, "sleep 1001"), kept);
    EXPECT_EQ(pid_of(sb, "sleep 1002"), -1);
    EXPECT_EQ(pid_of(sb, "sleep 1003"), -1);
    EXPECT_EQ(pid_of(sb, "sleep 1004"), -1);

    // Each stopped process has its end recorded, except the one whose command starts with "+".
    std::vector<int> dead;
    // wtmp is only appended to, so an end stays visible there even when a later record of the same
    // id has replaced it in utmp.
    for (const dumped &d : utmpdump(sb, "/var/log/wtmp"))
        if (d.type == DEAD_PROCESS_TYPE) dead.push_back(d.pid);
    EXPECT_NE(std::find(dead.begin(), dead.end(), stubborn), dead.end());
    EXPECT_NE(std::find(dead.begin(), dead.end(), changed), dead.end());
    EXPECT_EQ(std::find(dead.begin(), dead.end(), quiet), dead.end());
    EXPECT_EQ(std::find(dead.begin(), dead.end(), kept), dead.end());
    for (const dumped &d : utmpdump(sb, "/var/run/utmp"))
        if (d.id == "hd") {
            EXPECT_EQ(d.type, DEAD_PROCESS_TYPE);
        }
}

// What waits for another writer goes out while a switch-over waits for its stopped processes,
// not only once they are gone: the runlevel record of the change, held back by a login program's
// lock, is in wtmp as soon as the lock is released, seconds before the grace period ends.
TEST(Table, RecordsHeldBackGoOutDuringTheGracePeriod) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\n"
                     "hd:2:respawn:/bin/sh -c 'trap \"\" TERM; exec /bin/sleep 1002'\n"
                     "rdy:2:once:/bin/echo all-started\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("all-started"));
    // Looked up until it succeeds, since hd has to be running for the change of level to have
    // something to wait for.
    ASSERT_TRUE(Sandbox::wait_until([&] { return pid_of(sb, "sleep 1002") > 0; }));
    std::string wtmp_path = sb.path("/var/log/wtmp");
    // A runlevel record keeps the old level times 256 plus the new one in its pid. From 2 to 3
    // that is 50 * 256 + 51 = 12851, and 12851 % 256 is 51, '3'. The boot's record, 'N' to '2',
    // leaves 50 and does not count.
    auto level_recorded = [&] {
        for (const utmp &rec : read_records(wtmp_path))
            if (rec.ut_type == RUN_LVL && rec.ut_pid % 256 == '3') return true;
        return false;
    };
    // Locked only after the start, so the records of the boot are not held up; utmp stays free.
    pid_t holder = hold_write_locks({wtmp_path});
    ASSERT_GT(holder, 0);

    size_t from = sb.console_size();
    // hd belongs to level 2 alone and ignores TERM, so the change to 3 has to wait out the full
    // five seconds.
    ASSERT_EQ(sb.run({"/sbin/init", "-t", "5", "3"}).status, 0);
    // Both results are kept and judged only after the lock is released: a failed ASSERT returns at
    // once and would leave the holder with its lock.
    bool term = sb.wait_console("Sending processes the TERM signal", 10000, from);
    bool held = !level_recorded();
    release_locks(holder);
    ASSERT_TRUE(term) << sb.console();
    ASSERT_TRUE(held) << "written past the writer's lock";
    ASSERT_TRUE(Sandbox::wait_until(level_recorded)) << sb.console();
    // No KILL message yet means the record was written within the grace period; the next check
    // shows that the period did end with one.
    EXPECT_EQ(sb.console().find("KILL signal", from), std::string::npos) << "the record waited for the grace period";
    EXPECT_TRUE(sb.wait_console("Sending processes the KILL signal", 10000, from)) << sb.console();
}

TEST(Table, KillPassSparesAnotherProcessOnTheReapedEntrysPid) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // gn ends at TERM and is reaped; hd holds the switch-over on until the KILL pass, and gn
    // comes before it so that gn has been dealt with once hd's process is gone.
    sb.write_inittab("id:2:initdefault:\n"
                     "gn:2:respawn:/bin/sleep 1003\n"
                     "hd:2:respawn:/bin/sh -c 'trap \"\" TERM; exec /bin/sleep 1002'\n"
                     "rdy:2:once:/bin/echo all-started\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("all-started"));
    int gone = pid_of(sb, "sleep 1003");
    // Must be above 1, as gone - 1 is written below as the last pid used, and -1 would mean gn was
    // not found.
    ASSERT_GT(gone, 1);
    ASSERT_GT(pid_of(sb, "sleep 1002"), 0);

    size_t from = sb.console_size();
    ASSERT_EQ(sb.run({"/sbin/init", "-t", "3", "3"}).status, 0);
    ASSERT_TRUE(sb.wait_console("Sending processes the TERM signal", 10000, from)) << sb.console();
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.host_pid_of(gone) < 0; })) << "gn was not reaped";
    ASSERT_EQ(sb.console_count("KILL signal"), 0) << "the grace period is over too soon";
    // The next process of the namespace gets gn's pid.
    run_result r = sb.run({"/bin/sh", "-c",
                           "echo " + std::to_string(gone - 1) +
                               " > /proc/sys/kernel/ns_last_pid || exit 9\n"
                               "/bin/sleep 1004 </dev/null >/dev/null 2>&1 &\n"
                               "echo $!"});
    // Status 9 comes only from the failed write, so a system that does not allow it skips the
    // test, while other failures still count.
    if (r.status == 9) GTEST_SKIP() << "ns_last_pid cannot be set here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(atoi(r.out.c_str()), gone) << "another process took the pid first";

    ASSERT_TRUE(sb.wait_console("Sending processes the KILL signal", 10000, from)) << sb.console();
    // hd's end shows that the KILL pass has run; only then does it mean anything that the sleep on
    // gn's old pid is alive.
    ASSERT_TRUE(Sandbox::wait_until([&] { return pid_of(sb, "sleep 1002") == -1; })) << sb.console();
    EXPECT_EQ(pid_of(sb, "sleep 1004"), gone) << "the unrelated process was killed";
}

TEST(Table, AccountingRecordsReadByTheSystemClients) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\n"
                     "t1:2:wait:/bin/true\n"
                     "abcd:2:respawn:/bin/sleep 1000\n"
                     "rdy:2:once:/bin/echo all-started\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("all-started"));
    // The end of "rdy" is recorded by the main loop soon after it exits.
    ASSERT_TRUE(Sandbox::wait_until([&] {
        for (const dumped &d : utmpdump(sb, "/var/run/utmp"))
            if (d.id == "rdy" && d.type == DEAD_PROCESS_TYPE) return true;
        return false;
    }));
    int sleeper = pid_of(sb, "sleep 1000");

    std::vector<dumped> u = utmpdump(sb, "/var/run/utmp");
    bool boot = false, level = false, started = false, ended = false;
    for (const dumped &d : u) {
        EXPECT_EQ(d.host, "") << "utmp records carry no host";
        if (d.type == BOOT_TIME_TYPE) {
            boot = true;
            EXPECT_EQ(d.user, "reboot");
            EXPECT_EQ(d.id, "~~");
            EXPECT_EQ(d.line, "~");
            EXPECT_EQ(d.pid, 0);
        } else if (d.type == RUN_LVL_TYPE) {
            level = true;
            EXPECT_EQ(d.user, "runlevel");
            EXPECT_EQ(d.id, "~~");
            EXPECT_EQ(d.line, "~");
            // 78 * 256 + 50 = 20018: 'N' stands for no level before this one.
            EXPECT_EQ(d.pid, 'N' * 256 + '2');
        } else if (d.id == "abcd") {
            started = true;
            EXPECT_EQ(d.type, INIT_PROCESS_TYPE);
            EXPECT_EQ(d.pid, sleeper);
            EXPECT_EQ(d.user, "");
            EXPECT_EQ(d.line, "");
        } else if (d.id == "t1") {
            // utmp keeps one record per id, so t1's end has taken the place of its start; the
            // start is looked for in wtmp below.
            ended = true;
            EXPECT_EQ(d.type, DEAD_PROCESS_TYPE);
            EXPECT_GT(d.pid, 1);
        }
    }
    // The checks in the loop run only for records that exist; the flags make sure each of the four
    // was met.
    EXPECT_TRUE(boot && level && started && ended) << sb.run({"utmpdump", "/var/run/utmp"}).out;

    // wtmp has the history, each record with the kernel release as host.
    std::vector<dumped> w = utmpdump(sb, "/var/log/wtmp");
    // The boot, the runlevel, t1's start and end and abcd's start already make five.
    ASSERT_GE(w.size(), 5u);
    EXPECT_EQ(w[0].type, BOOT_TIME_TYPE);
    for (const dumped &d : w) EXPECT_EQ(d.host, release());
    int t1_start = -1, t1_end = -1;
    for (size_t i = 0; i < w.size(); i++) {
        if (w[i].id != "t1") continue;
        if (w[i].type == INIT_PROCESS_TYPE) t1_start = static_cast<int>(i);
        if (w[i].type == DEAD_PROCESS_TYPE) t1_end = static_cast<int>(i);
    }
    ASSERT_GE(t1_start, 0);
    // Records are appended as events happen, so the index gives the order, and the equal pid below
    // ties the end to that start.
    EXPECT_GT(t1_end, t1_start);
    EXPECT_EQ(w[static_cast<size_t>(t1_start)].pid, w[static_cast<size_t>(t1_end)].pid);

    run_result who = sb.run({"who", "-r"});
    EXPECT_NE(who.out.find("run-level 2"), std::string::npos) << who.out;
    // who shows a previous level of 'N' as S.
    EXPECT_NE(who.out.find("last=S"), std::string::npos) << who.out;

    // Without -x, last leaves out the runlevel changes.
    run_result last = sb.run({"last", "-x", "-f", "/var/log/wtmp"});
    bool reboot_line = false, runlevel_line = false;
    for (const std::string &l : lines_of(last.out)) {
        if (l.rfind("reboot", 0) == 0 && l.find("system boot") != std::string::npos &&
            l.find(release()) != std::string::npos)
            reboot_line = true;
        if (l.rfind("runlevel", 0) == 0 && l.find("(to lvl 2)") != std::string::npos) runlevel_line = true;
    }
    EXPECT_TRUE(reboot_line && runlevel_line) << last.out;
}

TEST(Table, UtmpThatAppearsLateGetsTheOwedBootRecordFirst) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // utmp is gone when the boot is recorded and comes back while the default level starts.
    sb.write_inittab("id:2:initdefault:\n"
                     "si::sysinit:/bin/rm -f /var/run/utmp\n"
                     "mk:2:wait:/bin/touch /var/run/utmp\n"
                     "rdy:2:once:/bin/echo all-started\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("all-started"));
    // rdy is started after mk has made the file, so once its record is there, an owed boot record
    // must be there too.
    ASSERT_TRUE(Sandbox::wait_until([&] {
        for (const dumped &d : utmpdump(sb, "/var/run/utmp"))
            if (d.id == "rdy") return true;
        return false;
    }));
    std::vector<dumped> u = utmpdump(sb, "/var/run/utmp");
    ASSERT_GE(u.size(), 2u);
    EXPECT_EQ(u[0].type, BOOT_TIME_TYPE) << sb.run({"utmpdump", "/var/run/utmp"}).out;
    EXPECT_EQ(u[0].user, "reboot");
    int boots = 0;
    // The comparison adds 1 for a boot record and 0 for any other.
    for (const dumped &d : u) boots += d.type == BOOT_TIME_TYPE;
    EXPECT_EQ(boots, 1);
    // wtmp recorded the boot when it happened, once.
    boots = 0;
    for (const dumped &d : utmpdump(sb, "/var/log/wtmp")) boots += d.type == BOOT_TIME_TYPE;
    EXPECT_EQ(boots, 1);
}
