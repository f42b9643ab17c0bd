// The pure parts of halt, poweroff, reboot and shutdown: names, arguments, times, the warning
// schedule and texts, and the records sent to process 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "shutdown/commands.h"
#include "test_argv.h"

namespace {

// Hands fixed inputs to the helpers behind the four commands and compares what they return or fill
// in; no test here sends a record or ends the machine. The groups follow the path of a request:
// the program name gives a kind, the arguments fill an options struct, the time text becomes a
// delay or a time of day, the delay is cut into warning marks, and the kind finally becomes two
// control records. A refused input must leave the caller's struct as it was, which the halt and
// time tests check with preset values. The one piece of process-wide state touched is TZ, and the
// zone guard puts it back.
TEST(EndNames, TheFourNamesAndNothingElse) {
    end_kind k;
    bool sd;
    ASSERT_TRUE(end_from_name("/sbin/halt", &k, &sd));
    EXPECT_EQ(k, end_kind::halt);
    EXPECT_FALSE(sd);
    ASSERT_TRUE(end_from_name("poweroff", &k, &sd));
    EXPECT_EQ(k, end_kind::poweroff);
    ASSERT_TRUE(end_from_name("/usr/sbin/reboot", &k, &sd));
    EXPECT_EQ(k, end_kind::reboot);
    // For shutdown only the flag is checked, not the kind: its kind comes from the options, as the
    // rows of ActionTimeAndMessage show.
    ASSERT_TRUE(end_from_name("./shutdown", &k, &sd));
    EXPECT_TRUE(sd);
    // The whole last path component has to match, so a known name with a suffix, such as halt.sh,
    // is refused as well.
    EXPECT_FALSE(end_from_name("init", &k, &sd));
    EXPECT_FALSE(end_from_name("halt.sh", &k, &sd));
}

TEST(HaltArgs, OptionsClusterAndPTurnsHaltIntoPoweroff) {
    halt_options o;
    command_line a({"halt", "-fn", "-p"});
    ASSERT_EQ(parse_halt_args(end_kind::halt, a.argc(), a.argv(), &o), args_result::ok);
    EXPECT_TRUE(o.force);
    EXPECT_TRUE(o.no_sync);
    EXPECT_FALSE(o.no_wtmp);
    EXPECT_EQ(o.kind, end_kind::poweroff);

    // -p means nothing to reboot.
    command_line r({"reboot", "-p", "-d", "-w"});
    // The same struct is parsed into again while force and no_sync are still true from the halt
    // call, so the last check of this test holds only if a successful parse starts from defaults.
    ASSERT_EQ(parse_halt_args(end_kind::reboot, r.argc(), r.argv(), &o), args_result::ok);
    EXPECT_EQ(o.kind, end_kind::reboot);
    EXPECT_TRUE(o.no_wtmp);
    EXPECT_TRUE(o.wtmp_only);
    EXPECT_FALSE(o.force);
}

TEST(HaltArgs, UnknownOptionsAndWordsAreUsageErrors) {
    // A lone "-" counts as a stray word here and is refused, whereas shutdown accepts it inside a
    // message.
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
             {"halt", "-x"}, {"halt", "now"}, {"halt", "-"}, {"halt", "-f", "extra"}}) {
        halt_options o;
        // Preset to the opposite of the default, so a parser that cleared the caller's struct
        // before finding the error would be caught.
        o.force = true;
        command_line a(words);
        EXPECT_EQ(parse_halt_args(end_kind::halt, a.argc(), a.argv(), &o), args_result::usage) << words[1];
        EXPECT_TRUE(o.force) << "written on failure";
    }
    halt_options o;
    command_line h({"halt", "--help"});
    EXPECT_EQ(parse_halt_args(end_kind::halt, h.argc(), h.argv(), &o), args_result::help);
}

TEST(ShutdownArgs, ActionTimeAndMessage) {
    struct row {
        std::vector<std::string> words;
        end_kind kind;
        bool warn_only, cancel;
        int32_t delay;
        const char *when, *message;
    };
    // Rows without -t expect a delay of 5, and rows without a TIME expect "+1". The value of -t
    // may be the next word or the rest of the cluster: "-rt3" is reboot with a delay of 3. With -c
    // there is no TIME at all, so "not today" is all message. After "--" a word like "-r" or "-k"
    // is plain text, and message words are joined with single blanks.
    const row rows[] = {
        {{"shutdown", "now"}, end_kind::poweroff, false, false, 5, "now", ""},
        {{"shutdown", "-r", "+5", "new", "kernel"}, end_kind::reboot, false, false, 5, "+5", "new kernel"},
        {{"shutdown", "-H", "-k", "23:30"}, end_kind::halt, true, false, 5, "23:30", ""},
        {{"shutdown", "-rP", "0"}, end_kind::poweroff, false, false, 5, "0", ""}, // the last letter wins
        {{"shutdown", "-t", "20", "-h", "now"}, end_kind::poweroff, false, false, 20, "now", ""},
        {{"shutdown", "-rt3", "now"}, end_kind::reboot, false, false, 3, "now", ""},
        {{"shutdown", "-r"}, end_kind::reboot, false, false, 5, "+1", ""}, // no TIME: one minute
        {{"shutdown", "-c", "not", "today"}, end_kind::poweroff, false, true, 5, "+1", "not today"},
        {{"shutdown", "--", "+2", "-r"}, end_kind::poweroff, false, false, 5, "+2", "-r"},
        {{"shutdown", "-r", "+2", "--", "-k", "is", "coming"}, end_kind::reboot, false, false, 5, "+2", "-k is coming"},
        {{"shutdown", "now", "back", "-", "soon"}, end_kind::poweroff, false, false, 5, "now", "back - soon"},
    };
    for (const row &r : rows) {
        shutdown_options o;
        command_line a(r.words);
        ASSERT_EQ(parse_shutdown_args(a.argc(), a.argv(), &o), args_result::ok) << r.words[1];
        EXPECT_EQ(o.kind, r.kind) << r.words[1];
        EXPECT_EQ(o.warn_only, r.warn_only) << r.words[1];
        EXPECT_EQ(o.cancel, r.cancel) << r.words[1];
        EXPECT_EQ(o.kill_delay, r.delay) << r.words[1];
        EXPECT_STREQ(o.when, r.when) << r.words[1];
        EXPECT_STREQ(o.message, r.message) << r.words[1];
    }
}

TEST(ShutdownArgs, UsageErrors) {
    // Despite its name this text fits when it stands alone, as the end of the test shows. Joined
    // to "a" it is over the limit by two: one for the letter and one for the blank.
    const std::string too_long(SHUTDOWN_MESSAGE_MAX, 'm');
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{{"shutdown", "-x", "now"},
                                                                                {"shutdown", "-t"},
                                                                                {"shutdown", "-t", "soon", "now"},
                                                                                {"shutdown", "-c", "-k"},
                                                                                {"shutdown", "now", "a", too_long},
                                                                                // options after TIME
                                                                                {"shutdown", "+5", "-r"},
                                                                                {"shutdown", "now", "why", "-H"},
                                                                                {"shutdown", "-c", "not", "-k"}}) {
        shutdown_options o;
        command_line a(words);
        EXPECT_EQ(parse_shutdown_args(a.argc(), a.argv(), &o), args_result::usage) << words[1];
    }
    // A message of exactly the maximum fits.
    shutdown_options o;
    command_line a({"shutdown", "now", too_long});
    ASSERT_EQ(parse_shutdown_args(a.argc(), a.argv(), &o), args_result::ok);
    // The length equals the maximum without the terminating NUL, so storage for a message needs
    // one byte more than SHUTDOWN_MESSAGE_MAX.
    EXPECT_EQ(strlen(o.message), SHUTDOWN_MESSAGE_MAX);
}

TEST(ShutdownTime, NowMinutesAndClockTimes) {
    struct row {
        const char *text;
        bool clock_time;
        long seconds;
        int hour, minute;
    };
    // Minutes come back as seconds, with or without the plus: "+5" gives 300 and "15" gives 900. A
    // clock time leaves seconds at 0 and fills hour and minute instead. The upper limit is 31 * 24
    // * 60 = 44640 minutes.
    const row good[] = {
        {"now", false, 0, 0, 0},    {"+0", false, 0, 0, 0},   {"0", false, 0, 0, 0},
        {"+5", false, 300, 0, 0},   {"15", false, 900, 0, 0}, {"+44640", false, 44640 * 60, 0, 0}, // a month
        {"12:10", true, 0, 12, 10}, {"9:05", true, 0, 9, 5},  {"00:00", true, 0, 0, 0},
        {"23:59", true, 0, 23, 59},
    };
    for (const row &r : good) {
        when_spec w;
        // Starts at a value no good row expects, so a 0 in the result proves that parse_when
        // stored it.
        w.seconds = -1;
        ASSERT_TRUE(parse_when(r.text, &w)) << r.text;
        EXPECT_EQ(w.clock_time, r.clock_time) << r.text;
        EXPECT_EQ(w.seconds, r.seconds) << r.text;
        EXPECT_EQ(w.hour, r.hour) << r.text;
        EXPECT_EQ(w.minute, r.minute) << r.text;
    }
    // The hour may have one digit but the minute needs two, hence "9:05" above is good and "12:5"
    // is bad. "+44641" is one minute over the limit.
    for (const char *bad : {"", "+", "soon", "+5m", "-5", "24:00", "12:60", "123:00", "12:5", "1:2:3", ":30",
                            "12:", "+44641", "+1234567", "+ 5", "now!"}) {
        when_spec w;
        // Here the preset has to survive, which shows that a refused text stores no seconds.
        w.seconds = -1;
        EXPECT_FALSE(parse_when(bad, &w)) << bad;
        EXPECT_EQ(w.seconds, -1) << bad;
    }
}

// A zone with daylight saving time, for the length of the time it covers.
struct zone {
    std::string before;
    // Tells a TZ that was unset from one that was set to an empty text; the destructor has to
    // restore these two differently.
    bool had = false;
    explicit zone(const char *name) {
        if (const char *tz = getenv("TZ")) {
            // Copied before setenv runs, because the storage getenv points to may be changed by
            // it.
            before = tz;
            had = true;
        }
        setenv("TZ", name, 1);
        // Makes the C library read TZ again; a later localtime_r is not obliged to do so by
        // itself.
        tzset();
    }
    // Runs on each way out of the test, a failed ASSERT included, so later tests in the same
    // process see the TZ they started with.
    ~zone() {
        if (had)
            setenv("TZ", before.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// Builds expected times without using the local zone: timegm reads the fields as UTC whatever TZ
// says. The tm fields count years from 1900 and months from 0, so June 2026 is stored as 126 and
// 5.
time_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// HH:MM is a reading of the wall clock: across a change of the clocks the delay is an hour
// shorter or longer than the difference of the two times of day.
TEST(ShutdownTime, ClockTimesAcrossDaylightSavingChanges) {
    // Without the zone data glibc would quietly use UTC, and the rows would fail for the wrong
    // reason: 12:10 asked at 10:10:30 would be 7170 seconds away instead of 0.
    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no tzdata for Europe/Berlin";
    zone berlin("Europe/Berlin");
    struct row {
        const char *what;
        time_t now;
        int hour, minute;
        time_t at;
    };
    // Both times are in UTC, while hour and minute are Berlin time. 23:00 to 08:00 takes 8 hours
    // in spring (22:00 to 06:00 UTC) and 10 in autumn (21:00 to 07:00 UTC). The skipped 02:30
    // lands on 01:30 UTC, which the clock shows as 03:30. In the repeated hour the pass that is
    // running counts: at 01:10 UTC it is 02:10 for the second time, so 02:30 is 20 minutes off and
    // 02:05 waits for the next day.
    const row rows[] = {
        // Summer, no change: the current minute is now, a later one today, an earlier one tomorrow.
        {"this minute", utc(2026, 6, 10, 10, 10, 30), 12, 10, utc(2026, 6, 10, 10, 10, 30)},
        {"later today", utc(2026, 6, 10, 10, 10, 30), 12, 11, utc(2026, 6, 10, 10, 11)},
        {"tomorrow", utc(2026, 6, 10, 10, 10, 30), 9, 5, utc(2026, 6, 11, 7, 5)},
        // 29 March 2026: 02:00 CET becomes 03:00 CEST.
        {"23:00 to 08:00 over spring", utc(2026, 3, 28, 22, 0), 8, 0, utc(2026, 3, 29, 6, 0)},
        {"01:30 to 03:30 over spring", utc(2026, 3, 29, 0, 30), 3, 30, utc(2026, 3, 29, 1, 30)},
        {"02:30 is skipped", utc(2026, 3, 29, 0, 30), 2, 30, utc(2026, 3, 29, 1, 30)},
        // 25 October 2026: 03:00 CEST becomes 02:00 CET, and 02:00 to 03:00 comes twice.
        {"23:00 to 08:00 over autumn", utc(2026, 10, 24, 21, 0), 8, 0, utc(2026, 10, 25, 7, 0)},
        {"02:30 in the first pass", utc(2026, 10, 25, 0, 10), 2, 30, utc(2026, 10, 25, 0, 30)},
        {"02:30 in the second pass", utc(2026, 10, 25, 1, 10), 2, 30, utc(2026, 10, 25, 1, 30)},
        {"02:05 passed in the second pass", utc(2026, 10, 25, 1, 10), 2, 5, utc(2026, 10, 26, 1, 5)},
    };
    for (const row &r : rows) {
        time_t at = next_clock_time(r.now, r.hour, r.minute);
        // Compares delays rather than absolute times, so a failure prints a readable number of
        // seconds.
        EXPECT_EQ(at - r.now, r.at - r.now) << r.what;
    }
}

TEST(ShutdownSchedule, WarningsFromTwoHoursDown) {
    std::vector<long> marks;
    // Each step must return a mark strictly below its argument, or the walk would stay on a mark
    // forever. After 0 comes -1, which ends the loop.
    for (long at = 2 * 3600 + 17; at >= 0; at = next_warning(at)) marks.push_back(at);
    const std::vector<long> expected = {7217, 7200, 3600, 1800, 900, 600, 300, 240, 180, 120, 60, 0};
    EXPECT_EQ(marks, expected);
    // Between marks the next one is the mark below; under a minute only the time itself is left.
    EXPECT_EQ(next_warning(299), 240);
    EXPECT_EQ(next_warning(301), 300);
    EXPECT_EQ(next_warning(59), 0);
    EXPECT_EQ(next_warning(1), 0);
    // Zero is the last mark, and times already past give the same end value, so a caller that is
    // late stops too.
    EXPECT_EQ(next_warning(0), -1);
    EXPECT_EQ(next_warning(-3), -1);
}

TEST(ShutdownWarnings, LinesAndBroadcast) {
    char buf[256];
    warning_line(buf, sizeof buf, end_kind::reboot, 300, false);
    EXPECT_STREQ(buf, "The system is going down for reboot in 5 minutes!");
    warning_line(buf, sizeof buf, end_kind::poweroff, 61, false); // rounded up
    EXPECT_STREQ(buf, "The system is going down for power-off in 2 minutes!");
    // Exactly 60 seconds is still one minute, and the noun turns singular.
    warning_line(buf, sizeof buf, end_kind::halt, 60, false);
    EXPECT_STREQ(buf, "The system is going down for halt in 1 minute!");
    warning_line(buf, sizeof buf, end_kind::halt, 0, false);
    EXPECT_STREQ(buf, "The system is going down for halt NOW!");
    // With the last argument true, neither the kind nor the seconds appear in the text.
    warning_line(buf, sizeof buf, end_kind::reboot, 120, true);
    EXPECT_STREQ(buf, "The system shutdown has been cancelled.");

    // Lines end in \r\n since a terminal in raw mode does not add the carriage return itself; \007
    // rings the bell.
    size_t n = broadcast_text(buf, sizeof buf, "root@box", "ttyS0", "Fri Dec 25 02:40:00 2026", "LINE", "why");
    EXPECT_EQ(std::string(buf, n),
              "\r\n\007Broadcast message from root@box (ttyS0) (Fri Dec 25 02:40:00 2026):\r\n\r\nLINE\r\nwhy\r\n");
    // An empty message adds no line of its own, so the text stops after the six bytes of
    // "LINE\r\n".
    n = broadcast_text(buf, sizeof buf, "root@box", "pts/0", "d", "LINE", "");
    EXPECT_EQ(std::string(buf, n).substr(n - 6), "LINE\r\n");
    // Cut at the buffer, still terminated, and the length says what is there.
    char small[16];
    // Unlike snprintf, which reports the length it would have needed, this returns the 15
    // characters that were stored.
    n = broadcast_text(small, sizeof small, "root@box", "pts/0", "d", "LINE", "");
    EXPECT_EQ(n, sizeof small - 1);
    EXPECT_EQ(strlen(small), n);
}

TEST(ShutdownWarnings, OnlyTerminalsUnderDev) {
    // Two dots are refused only as a whole path component, so "a..b" passes while "pts/.." does
    // not.
    for (const char *good : {"ttyS0", "pts/3", "tty1", "console", "a..b"}) EXPECT_TRUE(safe_line_name(good)) << good;
    for (const char *bad :
         {"", "/dev/watchdog", "../etc/shadow", "pts/../../etc/shadow", "pts/..", "..", "pts//0", "pts/"})
        EXPECT_FALSE(safe_line_name(bad)) << bad;

    // /proc/tty/drivers as a Linux 6 kernel writes it.
    const char *drivers = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
                          "/dev/console         /dev/console    5       1 system:console\n"
                          "/dev/ptmx            /dev/ptmx       5       2 system\n"
                          "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
                          "serial               /dev/ttyS       4 64-111 serial\n"
                          "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
                          "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
                          "unknown              /dev/tty        4 1-63 console\n";
    struct row {
        unsigned major, minor;
        bool terminal;
        const char *what;
    };
    // Being listed is not enough: the pty master, /dev/tty and /dev/ptmx all have lines in the
    // table and are refused, while /dev/console is accepted. Minor ranges include both ends:
    // 64-111 makes 111 ttyS47 (111 - 64), and 112 is already outside.
    const row rows[] = {
        {4, 1, true, "tty1"},
        {4, 63, true, "tty63"},
        {4, 64, true, "ttyS0"},
        {4, 111, true, "ttyS47"},
        {4, 112, false, "beyond ttyS"},
        {136, 0, true, "pts/0"},
        {136, 70000, true, "pts/70000"},
        {5, 1, true, "console"},
        {5, 0, false, "/dev/tty"},
        {5, 2, false, "/dev/ptmx"},
        {128, 0, false, "pty master"},
        {10, 130, false, "watchdog"},
        {1, 3, false, "null"},
        {254, 0, false, "unknown major"},
    };
    for (const row &r : rows) EXPECT_EQ(terminal_device(r.major, r.minor, drivers), r.terminal) << r.what;
    // The same numbers were accepted as tty1 above, so the answer rests on the driver text and an
    // empty one admits nothing.
    EXPECT_FALSE(terminal_device(4, 1, ""));
}

TEST(EndRequests, VariableFirstThenLevel) {
    struct row {
        end_kind kind;
        const char *text;
        int level;
    };
    // Halt and poweroff ask for the same level, '0', and differ only in the variable. Reboot sends
    // the bare name without "=", which removes the variable, so a value left by an earlier request
    // does not linger.
    for (const row &r : {row{end_kind::halt, "INIT_HALT=HALT", '0'}, row{end_kind::poweroff, "INIT_HALT=POWEROFF", '0'},
                         row{end_kind::reboot, "INIT_HALT", '6'}}) {
        ctl_request env, level;
        // Filled with ones so that each zero checked below must have been written by end_requests
        // rather than found in the memory.
        memset(&env, 0xff, sizeof env);
        end_requests(r.kind, 9, &env, &level);
        EXPECT_EQ(env.magic, CTL_MAGIC);
        EXPECT_EQ(env.cmd, CTL_SET_ENV);
        // This is the number 0, not the character '0' that the level record carries for halt.
        EXPECT_EQ(env.level, 0);
        EXPECT_STREQ(env.payload, r.text);
        // The text, its NUL, the empty text that ends the list, and zeros after.
        size_t n = strlen(r.text);
        // For "INIT_HALT=HALT" n is 14: byte 14 ends the text and byte 15 is the empty text that
        // ends the list.
        for (size_t i = n; i < CTL_PAYLOAD_SIZE; ++i) ASSERT_EQ(env.payload[i], 0) << r.text << " at " << i;
        EXPECT_EQ(level.magic, CTL_MAGIC);
        EXPECT_EQ(level.cmd, CTL_SET_LEVEL);
        EXPECT_EQ(level.level, r.level);
        EXPECT_EQ(level.sleep_time, 9);
    }
}

} // namespace
