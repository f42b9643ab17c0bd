#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "console/proc_stat.h"

namespace {

// Fields 5 to 21 of a stat line, and what follows the start time.
const std::string middle = " 1 1 0 -1 4194560 1209 0 0 0 3 7 0 0 20 0 1 0 ";
const std::string tail = " 10485760 200 18446744073709551615 1 1 0 0 0 0 0 0 0 17 3 0 0\n";

TEST(ProcStat, ReadsStateParentAndStartTimeBehindAnyName) {
    struct {
        std::string name;
        char state;
        int32_t parent;
        uint64_t start;
    } cases[] = {
        {"(getty)", 'S', 1, 1234},
        {"(a) S 9 (b)", 'Z', 1, 7}, // the last ')' ends the name
        {"(two words)", 'R', 4321, 18446744073709551615ull},
        {"()", 'X', 0, 0},
    };
    for (const auto &c : cases) {
        std::string text =
            "312 " + c.name + " " + c.state + " " + std::to_string(c.parent) + middle + std::to_string(c.start) + tail;
        proc_stat s{};
        ASSERT_TRUE(parse_proc_stat(text.c_str(), &s)) << text;
        EXPECT_EQ(s.state, c.state) << text;
        EXPECT_EQ(s.parent, c.parent) << text;
        EXPECT_EQ(s.start_ticks, c.start) << text;
    }
    // The start time may end the text.
    proc_stat s{};
    EXPECT_TRUE(parse_proc_stat(("1 (init) S 0" + middle + "55").c_str(), &s));
    EXPECT_EQ(s.start_ticks, 55u);
}

TEST(ProcStat, RefusesATextWithoutItsFieldsAndLeavesTheResult) {
    const std::string good = "312 (x) S 1" + middle + "99" + tail;
    const std::string cut_middle = middle.substr(0, middle.size() - 3);
    const char *bad[] = {
        "",
        "312 getty S 1 1 1", // no name in parentheses
        "312 (x)",           // nothing after the name
        "312 (x) S",         // no parent
        "312 (x) S x 1",     // a parent that is no number
        "312 (x) S -1 1",    // nor a negative one
        "312 (x)  S 1",      // an empty field
    };
    for (const char *text : bad) {
        proc_stat s{'?', -7, 5};
        EXPECT_FALSE(parse_proc_stat(text, &s)) << text;
        EXPECT_EQ(s.state, '?');
        EXPECT_EQ(s.parent, -7);
        EXPECT_EQ(s.start_ticks, 5u);
    }
    proc_stat s{};
    EXPECT_FALSE(parse_proc_stat(("312 (x) S 1" + cut_middle + "\n").c_str(), &s)) << "cut before the start time";
    EXPECT_FALSE(parse_proc_stat(("312 (x) S 1" + middle + "9x" + tail).c_str(), &s)) << "start time not a number";
    EXPECT_TRUE(parse_proc_stat(good.c_str(), &s));
}

TEST(ProcStat, ReadsTheCallersOwnFile) {
    proc_stat s{};
    ASSERT_TRUE(read_proc_stat(getpid(), &s));
    EXPECT_EQ(s.parent, static_cast<int32_t>(getppid()));
    EXPECT_EQ(s.state, 'R');
    EXPECT_GT(s.start_ticks, 0u);
    EXPECT_FALSE(read_proc_stat(-1, &s));
}

} // namespace
