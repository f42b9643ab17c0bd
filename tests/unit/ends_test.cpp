// The pure parts of halt, poweroff, reboot and shutdown: names, arguments, times, the warning
// schedule and texts, and the records sent to process 1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ends/ends.h"

namespace {

// Builds an argc and argv pair as main() would get it. The pointers lead into the strings in
// words, so they hold only while words is unchanged, and a copy of this struct would still point
// into the original.
struct argv_of {
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit argv_of(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string &s : words) ptrs.push_back(s.data());
        // argv ends with a null pointer that argc() does not count.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char **argv() { return ptrs.data(); }
};

// Only the last path component is compared, and it must match in full, so "halt.sh" is refused.
// The bool tells shutdown apart from the three names that map directly to an end_kind.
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
    ASSERT_TRUE(end_from_name("./shutdown", &k, &sd));
    EXPECT_TRUE(sd);
    EXPECT_FALSE(end_from_name("init", &k, &sd));
    EXPECT_FALSE(end_from_name("halt.sh", &k, &sd));
}

TEST(HaltArgs, OptionsClusterAndPTurnsHaltIntoPoweroff) {
    halt_options o;
    argv_of a({"halt", "-fn", "-p"});
    ASSERT_EQ(parse_halt_args(end_kind::halt, a.argc(), a.argv(), &o), args_result::ok);
    EXPECT_TRUE(o.force);
    EXPECT_TRUE(o.no_sync);
    EXPECT_FALSE(o.no_wtmp);
    EXPECT_EQ(o.kind, end_kind::poweroff);

    // -p means nothing to reboot.
    argv_of r({"reboot", "-p", "-d", "-w"});
    // Reuses the options filled by the first parse, where force was true. The check that force is
    // now false shows that a successful parse replaces old values instead of adding to them.
    ASSERT_EQ(parse_halt_args(end_kind::reboot, r.argc(), r.argv(), &o), args_result::ok);
    EXPECT_EQ(o.kind, end_kind::reboot);
    EXPECT_TRUE(o.no_wtmp);
    EXPECT_TRUE(o.wtmp_only);
    EXPECT_FALSE(o.force);
}

// Halt takes no plain words, and a lone "-" is refused as well.
TEST(HaltArgs, UnknownOptionsAndWordsAreUsageErrors) {
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
             {"halt", "-x"}, {"halt", "now"}, {"halt", "-"}, {"halt", "-f", "extra"}}) {
        halt_options o;
        // Set beforehand so that a parser which clears the options before it meets the error is
        // caught.
        o.force = true;
        argv_of a(words);
        EXPECT_EQ(parse_halt_args(end_kind::halt, a.argc(), a.argv(), &o), args_result::usage) << words[1];
        EXPECT_TRUE(o.force) << "written on failure";
    }
    halt_options o;
    argv_of h({"halt", "--help"});
    EXPECT_EQ(parse_halt_args(end_kind::halt, h.argc(), h.argv(), &o), args_result::help);
}

// Each row holds the words and the full expected result, so the rows also pin the defaults:
// poweroff, a delay of 5, and "+1" when no time is given.
TEST(ShutdownArgs, ActionTimeAndMessage) {
    struct row {
        std::vector<std::string> words;
        end_kind kind;
        bool warn_only, cancel;
        int32_t delay;
        const char *when, *message;
    };
    // Options end at TIME, and "--" lets a later word start with a dash: in "+2 -- -k is coming"
    // the "--" is dropped and "-k" becomes message text. With -c there is no TIME, so all the
    // plain words form the message. The number for -t may be attached, as in "-rt3", or be the
    // next word.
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
        // Fresh options for each row, so no value carries over from the row before.
        shutdown_options o;
        argv_of a(r.words);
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
    // Exactly the maximum length. Alone it fits, as checked at the end; after "a" the joined
    // message is two characters longer, the "a" and a space, and is refused.
    const std::string too_long(SHUTDOWN_MESSAGE_MAX, 'm');
    // An option after TIME or after a message word is an error rather than message text, unless
    // "--" comes first. The others are an unknown option, -t with no number or a bad one, and -c
    // followed by -k.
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
        argv_of a(words);
        EXPECT_EQ(parse_shutdown_args(a.argc(), a.argv(), &o), args_result::usage) << words[1];
    }
    // A message of exactly the maximum fits.
    shutdown_options o;
    argv_of a({"shutdown", "now", too_long});
    ASSERT_EQ(parse_shutdown_args(a.argc(), a.argv(), &o), args_result::ok);
    EXPECT_EQ(strlen(o.message), SHUTDOWN_MESSAGE_MAX);
}

TEST(ShutdownTime, NowMinutesAndClockTimes) {
    // 43830 seconds after midnight. The extra 30 seconds show that clock times are measured from
    // the exact second: 12:11 is 43860, so 30 seconds away.
    const long ten_past_noon = 12 * 3600 + 10 * 60 + 30; // 12:10:30
    struct row {
        const char *text;
        long seconds;
    };
    // A clock time in the current minute gives 0 although 12:10:00 is already 30 seconds past;
    // only earlier minutes move to tomorrow. For 9:05 that is 42570 seconds to midnight plus
    // 32700, or 75270. The longest wait in minutes is 44640, which is 31 days of 1440.
    const row good[] = {
        {"now", 0},
        {"+0", 0},
        {"0", 0},
        {"+5", 300},
        {"15", 900},
        {"12:10", 0}, // the current minute is now
        {"12:11", 30},
        {"13:00", 49 * 60 + 30},
        {"9:05", (24 * 3600 - ten_past_noon) + 9 * 3600 + 5 * 60}, // earlier today: tomorrow
        {"00:00", 24 * 3600 - ten_past_noon},
        {"+44640", 44640 * 60}, // a month
    };
    for (const row &r : good) {
        long s = -1;
        ASSERT_TRUE(parse_when(r.text, ten_past_noon, &s)) << r.text;
        EXPECT_EQ(s, r.seconds) << r.text;
    }
    // The hour may have one digit, as in "9:05" above, but the minutes need two, so "12:5" fails.
    // "+44641" is one minute over the limit.
    for (const char *bad : {"", "+", "soon", "+5m", "-5", "24:00", "12:60", "123:00", "12:5", "1:2:3", ":30",
                            "12:", "+44641", "+1234567", "+ 5", "now!"}) {
        long s = -1;
        EXPECT_FALSE(parse_when(bad, ten_past_noon, &s)) << bad;
        // A refused text must leave the result untouched, so the -1 set above has to survive.
        EXPECT_EQ(s, -1) << bad;
    }
}

// Starts 17 seconds above the first mark and follows next_warning() down, collecting each step.
TEST(ShutdownSchedule, WarningsFromTwoHoursDown) {
    std::vector<long> marks;
    // The mark at 0 is still collected; the loop ends because next_warning(0) is -1.
    for (long at = 2 * 3600 + 17; at >= 0; at = next_warning(at)) marks.push_back(at);
    const std::vector<long> expected = {7217, 7200, 3600, 1800, 900, 600, 300, 240, 180, 120, 60, 0};
    EXPECT_EQ(marks, expected);
    // Between marks the next one is the mark below; under a minute only the time itself is left.
    EXPECT_EQ(next_warning(299), 240);
    // The result is strictly below its argument: 301 gives 300, while 300 itself gives 240 in the
    // list above.
    EXPECT_EQ(next_warning(301), 300);
    EXPECT_EQ(next_warning(59), 0);
    EXPECT_EQ(next_warning(1), 0);
    EXPECT_EQ(next_warning(0), -1);
    EXPECT_EQ(next_warning(-3), -1);
}

TEST(ShutdownWarnings, LinesAndBroadcast) {
    char buf[256];
    warning_line(buf, sizeof buf, end_kind::reboot, 300, false);
    EXPECT_STREQ(buf, "The system is going down for reboot in 5 minutes!");
    // 61 seconds is more than one minute, so the text says 2 rather than promising less time than
    // is left.
    warning_line(buf, sizeof buf, end_kind::poweroff, 61, false); // rounded up
    EXPECT_STREQ(buf, "The system is going down for power-off in 2 minutes!");
    warning_line(buf, sizeof buf, end_kind::halt, 60, false);
    EXPECT_STREQ(buf, "The system is going down for halt in 1 minute!");
    warning_line(buf, sizeof buf, end_kind::halt, 0, false);
    EXPECT_STREQ(buf, "The system is going down for halt NOW!");
    // With the last argument true, the kind and the time no longer appear in the text.
    warning_line(buf, sizeof buf, end_kind::reboot, 120, true);
    EXPECT_STREQ(buf, "The system shutdown has been cancelled.");

    size_t n = broadcast_text(buf, sizeof buf, "root@box", "ttyS0", "Fri Dec 25 02:40:00 2026", "LINE", "why");
    EXPECT_EQ(std::string(buf, n),
              "\r\n\007Broadcast message from root@box (ttyS0) (Fri Dec 25 02:40:00 2026):\r\n\r\nLINE\r\nwhy\r\n");
    // An empty message must add no blank line, so the text has to end right after the warning
    // line. The last six characters are "LINE" plus "\r\n".
    n = broadcast_text(buf, sizeof buf, "root@box", "pts/0", "d", "LINE", "");
    EXPECT_EQ(std::string(buf, n).substr(n - 6), "LINE\r\n");
    // Cut at the buffer, still terminated, and the length says what is there.
    char small[16];
    // The return value is the length stored, here 15 characters plus the NUL, and not the length
    // the whole text would have had, as snprintf would return.
    n = broadcast_text(small, sizeof small, "root@box", "pts/0", "d", "LINE", "");
    EXPECT_EQ(n, sizeof small - 1);
    EXPECT_EQ(strlen(small), n);
}

// Halt and poweroff both ask for level '0', so only the INIT_HALT text tells them apart. Reboot
// asks for '6' and sends the bare name, with no "=" or value.
TEST(EndRequests, VariableFirstThenLevel) {
    struct row {
        end_kind kind;
        const char *text;
        int level;
    };
    for (const row &r : {row{end_kind::halt, "INIT_HALT=HALT", '0'}, row{end_kind::poweroff, "INIT_HALT=POWEROFF", '0'},
                         row{end_kind::reboot, "INIT_HALT", '6'}}) {
        ctl_request env, level;
        // Filled with ones so that the zeros checked below can only come from end_requests() and
        // not from memory that happened to be clear.
        memset(&env, 0xff, sizeof env);
        end_requests(r.kind, 9, &env, &level);
        EXPECT_EQ(env.magic, CTL_MAGIC);
        EXPECT_EQ(env.cmd, CTL_SET_ENV);
        EXPECT_EQ(env.level, 0);
        EXPECT_STREQ(env.payload, r.text);
        // The text, its NUL, the empty text that ends the list, and zeros after.
        size_t n = strlen(r.text);
        // Starts at the terminating NUL, so the check covers the rest of the payload. ASSERT stops
        // at the first wrong byte instead of reporting each one.
        for (size_t i = n; i < CTL_PAYLOAD_SIZE; ++i) ASSERT_EQ(env.payload[i], 0) << r.text << " at " << i;
        EXPECT_EQ(level.magic, CTL_MAGIC);
        EXPECT_EQ(level.cmd, CTL_SET_LEVEL);
        EXPECT_EQ(level.level, r.level);
        // The 9 passed to end_requests() must arrive in the level request.
        EXPECT_EQ(level.sleep_time, 9);
    }
}

} // namespace
