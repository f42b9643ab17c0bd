// runlevel's text, and the pure parts of inittab-service: action words, which process is a
// script's daemon, and what an entry's command starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "accounting/level_record.h"
#include "services/services.h"

namespace {

// The record packs two characters into one number, previous level * 256 + current level: '2' * 256
// + '3' is 50 * 256 + 51 = 12851 and reads "2 3". A previous level that is zero or not printable
// is shown as N, but without a current level there is no text at all.
TEST(RunlevelText, PreviousAndCurrentFromTheRecord) {
    struct row {
        int32_t pid;
        const char *text; // nullptr: no level named
    } rows[] = {
        {'N' * 256 + '2', "N 2"}, // the first level after the boot, as process 1 records it
        {'2' * 256 + '3', "2 3"},
        {'S' * 256 + '2', "S 2"},
        {'2', "N 2"},              // a previous level of none, as other writers leave it
        {'\n' * 256 + '5', "N 5"}, // no printable previous level
        {0, nullptr},
        {'N' * 256, nullptr}, // a record with no current level
        {'2' * 256 + ' ', nullptr},
    };
    for (const row &r : rows) {
        // Four bytes are just enough for a text like "2 3" and its terminator. The filling "xyz"
        // shows whether a refused record left the buffer alone.
        char out[4] = "xyz";
        bool found = format_level_record(r.pid, out);
        if (r.text == nullptr) {
            EXPECT_FALSE(found) << r.pid;
            EXPECT_STREQ(out, "xyz") << "untouched";
        } else {
            EXPECT_TRUE(found) << r.pid;
            EXPECT_STREQ(out, r.text) << r.pid;
        }
    }
}

// The whole word has to match, in lower case. Parentheses are dropped only as a pair, so
// "(restart)" is a restart while "(restart" falls to other, as do an empty word and an unknown
// one.
TEST(ServiceWords, ActionsAndTheirVerbs) {
    struct row {
        const char *action;
        service_verb verb;
    } rows[] = {
        {"restart", service_verb::restart},
        {"(restart)", service_verb::restart},
        {"force-reload", service_verb::restart},
        {"try-restart", service_verb::restart},
        {"(try-restart)", service_verb::restart},
        {"reload", service_verb::reload},
        {"rotate", service_verb::reload},
        {"start", service_verb::start},
        {"(start)", service_verb::start},
        {"stop", service_verb::stop},
        {"force-stop", service_verb::stop},
        {"status", service_verb::status},
        {"", service_verb::other},
        {"()", service_verb::other},
        {"Restart", service_verb::other},
        {"restart now", service_verb::other},
        {"(restart", service_verb::other},
        {"upgrade", service_verb::other},
        {"a-word-longer-than-any-action-word-at-all", service_verb::other},
    };
    for (const row &r : rows) EXPECT_EQ(verb_of(r.action), r.verb) << r.action;
}

// Only what follows the last slash is compared, on both sides, which lets a path under /lib match
// the same program under /usr/lib. That part must be equal as a whole: neither "crond" nor
// "anacron" passes for "cron". Linux appends " (deleted)" to the link of a running program whose
// file is gone, so that ending is ignored.
TEST(ServiceWords, TheRunningProgramByItsLastPart) {
    EXPECT_TRUE(exe_is("/usr/sbin/cron", "cron"));
    EXPECT_TRUE(exe_is("/usr/sbin/cron (deleted)", "cron"));                             // replaced by an upgrade
    EXPECT_TRUE(exe_is("/usr/lib/systemd/systemd-udevd", "/lib/systemd/systemd-udevd")); // merged /usr
    EXPECT_TRUE(exe_is("/usr/sbin/cron", "/usr/sbin/cron"));
    EXPECT_FALSE(exe_is("/usr/sbin/crond", "cron"));
    EXPECT_FALSE(exe_is("/usr/sbin/anacron", "cron"));
    EXPECT_FALSE(exe_is("/usr/bin/dash", "cron"));
    EXPECT_FALSE(exe_is("/usr/sbin/cron (deleted)", "cron (deleted)x"));
    EXPECT_FALSE(exe_is("", "cron"));
}

// Returns "-" when script_daemon finds nothing, so one string comparison covers the result and the
// text. Should it claim success without writing a name, "untouched" would show up instead.
std::string daemon_of(const std::string &script) {
    FILE *f = fmemopen(const_cast<char *>(script.data()), script.size(), "r");
    char out[64] = "untouched";
    std::string result = script_daemon(f, out, sizeof out) ? out : "-";
    fclose(f);
    return result;
}

// The value is taken as plain text: quotes are removed and a semicolon or comment ends it, but
// anything the shell would have to expand is refused. The last case needs 101 characters plus the
// terminator where daemon_of offers 64 bytes, and it is refused, not cut short.
TEST(ServiceWords, TheDaemonAScriptNames) {
    EXPECT_EQ(daemon_of("#!/bin/sh\nNAME=cron\nDAEMON=/usr/sbin/cron\nPIDFILE=/run/crond.pid\n"), "/usr/sbin/cron");
    EXPECT_EQ(daemon_of("NAME=\"systemd-udevd\"\nDAEMON=\"/lib/systemd/systemd-udevd\"\n"),
              "/lib/systemd/systemd-udevd");
    EXPECT_EQ(daemon_of("  DAEMON='/usr/sbin/x'  # comment\n"), "/usr/sbin/x");
    EXPECT_EQ(daemon_of("DAEMON=/usr/sbin/a; export DAEMON\nDAEMON=/usr/sbin/b\n"), "/usr/sbin/a"); // the first
    EXPECT_EQ(daemon_of("DAEMON=$PREFIX/sbin/x\n"), "-");                                           // needs the shell
    EXPECT_EQ(daemon_of("DAEMON=`which x`\n"), "-");
    EXPECT_EQ(daemon_of("DAEMON=\n"), "-");
    EXPECT_EQ(daemon_of("# no daemon here\nNAME=x\nMY_DAEMON=/usr/sbin/y\n"), "-");
    EXPECT_EQ(daemon_of("DAEMON=/" + std::string(100, 'a') + "\n"), "-"); // longer than the room
}

TEST(ServiceWords, WhatACommandStarts) {
    struct row {
        const char *command, *program;
    } rows[] = {
        {"/usr/sbin/cron -f", "/usr/sbin/cron"},
        {"+/usr/sbin/cron -f", "/usr/sbin/cron"}, // unrecorded
        {"exec /usr/sbin/rsyslogd -n", "/usr/sbin/rsyslogd"},
        {"  /sbin/agetty tty1", "/sbin/agetty"},
        {"/usr/sbin/dropbear", "/usr/sbin/dropbear"},
        // env and its words before the program: Debian's table runs udevd so.
        {"/usr/bin/env SYSTEMD_LOG_TARGET=kmsg /lib/systemd/systemd-udevd --children-max=2",
         "/lib/systemd/systemd-udevd"},
        {"env -i PATH=/bin A_1=x cron -f", "cron"},
        {"/usr/bin/env -u LANG --chdir=/ -C /tmp -- /sbin/x", "/sbin/x"},
        {"/usr/bin/env -uLANG /sbin/x", "/sbin/x"},
        {"+exec env X=1 /sbin/x", "/sbin/x"},
        {"/usr/bin/env -S '/sbin/x -a'", ""}, // the program inside one word: not followed
        {"/usr/bin/env --frobnicate /sbin/x", ""},
        {"/usr/bin/env", ""},
        {"/usr/bin/env X=1", ""},
        {"/usr/bin/env 1X=2 /sbin/x", "1X=2"}, // no name: env runs it as the program
        // A shell that becomes the program, and one that stays.
        {"/bin/sh -c 'exec /sbin/otherd 1000'", "/sbin/otherd"},
        {"sh -c 'exec env A=b cron -f'", "cron"},
        {"/bin/sh -c 'cron -f; echo ended'", "/bin/sh"},
        {"/usr/bin/envoy -x", "/usr/bin/envoy"},
        {"", ""},
        {"exec", ""},
    };
    for (const row &r : rows) {
        char out[128];
        command_program(r.command, out, sizeof out);
        EXPECT_STREQ(out, r.program) << r.command;
    }
    char small[5];
    command_program("/usr/sbin/cron", small, sizeof small);
    EXPECT_STREQ(small, "/usr");
}

// A /proc/PID/cmdline: each word ended by a NUL.
std::string words(std::initializer_list<const char *> list) {
    std::string out;
    for (const char *w : list) out += std::string(w) + '\0';
    return out;
}

TEST(ServiceWords, AProcessByItsNameItsArgumentsAndItsFile) {
    // comm: the name started as, cut to 15 characters, with the newline /proc gives.
    EXPECT_TRUE(comm_is("systemd-udevd\n", "/lib/systemd/systemd-udevd"));
    EXPECT_TRUE(comm_is("a-very-long-dae\n", "/sbin/a-very-long-daemon-name"));
    EXPECT_FALSE(comm_is("udevadm\n", "/lib/systemd/systemd-udevd"));
    EXPECT_FALSE(comm_is("cro\n", "cron"));
    EXPECT_FALSE(comm_is("", "cron"));
    // The exe link after an upgrade.
    EXPECT_TRUE(exe_replaced("/usr/sbin/rsyslogd (deleted)"));
    EXPECT_FALSE(exe_replaced("/usr/sbin/rsyslogd"));
    EXPECT_EQ(exe_path_length("/usr/sbin/rsyslogd (deleted)"), strlen("/usr/sbin/rsyslogd"));
    EXPECT_EQ(exe_path_length(" (deleted)"), strlen(" (deleted)"));
    // cmdline: the process's words after its first against the command's.
    struct row {
        std::string cmdline;
        const char *command;
        bool same;
    } rows[] = {
        {words({"/sbin/agetty", "--noclear", "tty1", "linux"}), "/sbin/agetty --noclear tty1 linux", true},
        {words({"agetty", "--noclear", "tty1", "linux"}), "/sbin/agetty  --noclear\ttty1 linux", true},
        {words({"/sbin/agetty", "--noclear", "tty1", "linux"}), "/sbin/agetty --noclear ttyS0 linux", false},
        {words({"/sbin/agetty", "--noclear", "tty1"}), "/sbin/agetty --noclear tty1 linux", false},
        {words({"/sbin/agetty", "--noclear", "tty1", "linux"}), "/sbin/agetty --noclear tty1", false},
        {words({"/sbin/x", "a b", "c"}), "/sbin/x 'a b' \"c\"", true},
        {words({"/sbin/otherd", "1000"}), "/bin/sh -c 'exec /sbin/otherd 1000'", true},
        {words({"/lib/systemd/systemd-udevd", "--children-max=2"}),
         "/usr/bin/env SYSTEMD_LOG_TARGET=kmsg /lib/systemd/systemd-udevd --children-max=2", true},
        {words({"/sbin/x"}), "/sbin/x", true},
        {words({}), "/sbin/x", false},
    };
    for (const row &r : rows) EXPECT_EQ(cmdline_is(r.cmdline.data(), r.cmdline.size(), r.command), r.same) << r.command;
    // A line of dpkg's list.
    EXPECT_TRUE(list_line_is("/usr/sbin/rsyslogd\n", "/usr/sbin/rsyslogd"));
    EXPECT_TRUE(list_line_is("/usr/sbin/rsyslogd", "/usr/sbin/rsyslogd"));
    EXPECT_FALSE(list_line_is("/usr/sbin/rsyslogd.d\n", "/usr/sbin/rsyslogd"));
    EXPECT_FALSE(list_line_is("/usr/sbin\n", "/usr/sbin/rsyslogd"));
}

} // namespace
