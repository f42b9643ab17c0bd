/*
 * Checks the decisions taken early in a start: how the argument words set the boot state, whether
 * to act as process 1, how the title is written over the argument area, and what follows an
 * SELinux policy load. Most results land in globals shared by the whole test process, so tests
 * that depend on them call reset_runtime_state first. The SELinux tests point global path
 * variables at fake libraries or scratch files, run the code, then put the saved pointers back for
 * the tests that follow.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/paths.h"
#include "entry/mode.h"
#include "entry/runtime_reset.h"
#include "entry/selinux_policy.h"
#include "table/table.h"
#include "table/title.h"
#include "test_argv.h"
#include "test_files.h"

namespace {

// One argument vector and the globals expected after it is read. level holds a character code such
// as '3' or 'S', and 0 when no word chose a level.
struct word_case {
    std::vector<std::string> argv;
    int level;
    int emergency;
    int quiet;
};

// Instantiated below with the prefix Table, so its suite is registered as Table/KernelWords. That
// lets the plain TEST further down use the name KernelWords without a clash of fixture classes.
class KernelWords : public ::testing::TestWithParam<word_case> {};

TEST_P(KernelWords, SetState) {
    // The globals outlive a row: without the reset, the quiet_boot of 1 set by one row would still
    // be there in the next.
    reset_runtime_state();
    command_line w(GetParam().argv);
    interpret_kernel_words(w.argc(), w.argv());
    EXPECT_EQ(cmdline_level, GetParam().level);
    EXPECT_EQ(emergency_shell, GetParam().emergency);
    EXPECT_EQ(quiet_boot, GetParam().quiet);
}

// The later level word wins: "single" then "3" gives '3', the reverse order gives 'S'. "35" and
// the empty word choose nothing. "single" after "-z" has no effect, while "quiet" before it still
// counts.
INSTANTIATE_TEST_SUITE_P(
    Table, KernelWords,
    ::testing::Values(word_case{{"/sbin/init", "single", "3"}, '3', 0, 0},
                      word_case{{"/sbin/init", "3", "single"}, 'S', 0, 0}, word_case{{"/sbin/init", "s"}, 'S', 0, 0},
                      word_case{{"/sbin/init", "-s"}, 'S', 0, 0}, word_case{{"/sbin/init", "35"}, 0, 0, 0},
                      word_case{{"/sbin/init", ""}, 0, 0, 0}, word_case{{"/sbin/init", "-z", "single"}, 0, 0, 0},
                      word_case{{"/sbin/init", "quiet", "-z"}, 0, 0, 1},
                      word_case{{"/sbin/init", "-b", "5"}, '5', 1, 0},
                      word_case{{"/sbin/init", "emergency", "Single", "x"}, 0, 1, 0},
                      word_case{{"/sbin/init", "-i", "2"}, '2', 0, 0}));

TEST(KernelWords, AutoPutsAutobootIntoEnvironment) {
    reset_runtime_state();
    // Cleared first so that the value found below can only come from the call.
    unsetenv("AUTOBOOT");
    command_line w({"/sbin/init", "auto"});
    interpret_kernel_words(w.argc(), w.argv());
    ASSERT_NE(getenv("AUTOBOOT"), nullptr);
    EXPECT_STREQ(getenv("AUTOBOOT"), "YES");
    unsetenv("AUTOBOOT");
}

// Pid 1 is enough without a flag. With another pid, the flag counts only as the first argument, so
// "init 3 -i" is refused.
TEST(Mode, ChoiceByWordAndPid) {
    command_line none({"init"});
    command_line init_flag({"init", "-i"});
    command_line long_flag({"init", "--init"});
    command_line late_flag({"init", "3", "-i"});
    EXPECT_FALSE(wants_process1_mode(none.argc(), none.argv(), 42));
    EXPECT_TRUE(wants_process1_mode(none.argc(), none.argv(), 1));
    EXPECT_TRUE(wants_process1_mode(init_flag.argc(), init_flag.argv(), 42));
    EXPECT_TRUE(wants_process1_mode(long_flag.argc(), long_flag.argv(), 42));
    EXPECT_FALSE(wants_process1_mode(late_flag.argc(), late_flag.argv(), 42));
}

TEST(Mode, ProgramName) {
    EXPECT_STREQ(program_name("/sbin/init"), "init");
    EXPECT_STREQ(program_name("telinit"), "telinit");
    EXPECT_STREQ(program_name("/x/"), "");
}

TEST(Title, FitsCutsOrStaysAway) {
    reset_runtime_state();
    char area[11];
    memcpy(area, "/sbin/init", 11);
    command_line w({"/sbin/init"});
    // The length includes the closing NUL: 10 characters and 1 make 11.
    EXPECT_EQ(argument_area_length(w.argc(), w.argv()), 11);

    title_area = area;
    title_len = 11;
    set_title("init boot");
    // Compared over all 11 bytes, so that leftovers of the old text would show: 9 characters of
    // title, then two NULs.
    EXPECT_EQ(std::string(area, 11), std::string("init boot\0\0", 11));

    set_title("init [%c] and more", '3');
    // The title is cut to 10 characters, which keeps the last byte for the NUL.
    EXPECT_EQ(std::string(area, 11), std::string("init [3] a\0", 11));

    // An area of two bytes is too small for a title and must stay as it was.
    char tiny[2] = {'x', '\0'};
    title_area = tiny;
    title_len = 2;
    set_title("init boot");
    EXPECT_EQ(tiny[0], 'x');
    reset_runtime_state();
}

} // namespace

// --- The SELinux step ---

TEST(SelinuxStep, EachWayTheLoadGoesAndWhatTheBootDoesThen) {
    // A loaded policy leads to a re-exec and an enforce of 1 to a halt, whatever the command line
    // says. The enforcing word changes the step only for a load that could not run.
    struct load_case {
        const char *library;
        selinux_outcome outcome;
        int enforce;
        const char *why;                   // part of the reason of a load that could not run
        selinux_step step, step_enforcing; // without and with enforcing=1 on the command line
    } cases[] = {
        {FAKE_SELINUX_LOADS, SELINUX_LOADED, 0, "", SELINUX_REEXEC, SELINUX_REEXEC},
        {FAKE_SELINUX_REFUSES, SELINUX_NOT_LOADED, 0, "", SELINUX_GO_ON, SELINUX_GO_ON},
        {FAKE_SELINUX_ENFORCING, SELINUX_NOT_LOADED, 1, "", SELINUX_HALT, SELINUX_HALT},
        {FAKE_SELINUX_KILLED, SELINUX_NOT_RUN, 0, "ended by signal 9", SELINUX_GO_ON, SELINUX_HALT},
        {FAKE_SELINUX_NOFUNCTION, SELINUX_NOT_RUN, 0, "has no selinux_init_load_policy", SELINUX_GO_ON, SELINUX_HALT},
        {"/nonexistent/libselinux.so.1", SELINUX_NOT_RUN, 0, "cannot load /nonexistent/libselinux.so.1", SELINUX_GO_ON,
         SELINUX_HALT},
    };
    const char *saved = path_libselinux;
    for (const load_case &c : cases) {
        path_libselinux = c.library;
        selinux_load load = load_selinux_policy();
        EXPECT_EQ(load.outcome, c.outcome) << c.library;
        EXPECT_EQ(load.enforce, c.enforce) << c.library;
        // An empty why matches every reason, so only the rows of loads that could not run test the
        // text.
        EXPECT_NE(strstr(load.why, c.why), nullptr) << c.library << ": " << load.why;
        EXPECT_EQ(after_policy_load(load, false), c.step) << c.library;
        EXPECT_EQ(after_policy_load(load, true), c.step_enforcing) << c.library;
    }
    path_libselinux = saved;
}

// Only a whole, unsigned number turns enforcing on, hexadecimal included, and any value but zero
// will do: 2 counts, "1x" and "-1" don't.
TEST(SelinuxStep, EnforcingWordOfTheKernelCommandLine) {
    struct {
        const char *cmdline;
        bool enforcing;
    } cases[] = {
        {"root=/dev/vda console=ttyS0 enforcing=1\n", true},
        {"enforcing=1", true},
        {"enforcing=0", false},
        {"enforcing=1 enforcing=0", false}, // the last one counts
        {"enforcing=0 quiet enforcing=2", true},
        {"enforcing=0x1", true},
        {"enforcing=", false},
        {"enforcing=yes", false},
        {"enforcing=1x", false},
        {"enforcing=-1", false},
        {"xenforcing=1 selinux.enforcing=1", false},
        {"\"enforcing=1\"", true},
        {"x=\"a enforcing=1\"", false},  // inside another word's quotes
        {"quiet -- enforcing=1", false}, // after "--" the words are the init's, not the kernel's
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(cmdline_asks_enforcing(c.cmdline), c.enforcing) << c.cmdline;

    // The running kernel's line is read from its file; a file that is missing asks nothing.
    const char *saved = path_kernel_cmdline;
    scratch_dir scratch;
    std::string name = scratch.file("cmdline");
    // Asserted before the path is redirected, so a failure here returns with the global untouched.
    ASSERT_TRUE(write_text(name, "ro quiet enforcing=1\n"));
    path_kernel_cmdline = name.c_str();
    EXPECT_TRUE(kernel_asks_enforcing());
    unlink(name.c_str());
    EXPECT_FALSE(kernel_asks_enforcing());
    path_kernel_cmdline = saved;
}

// The kernel has SELinux when /proc/filesystems names selinuxfs, read in pieces that may cut a
// name in two; a list that cannot be read tells nothing, and the load is tried.
TEST(SelinuxStep, KernelWithSelinuxIsToldByItsFileSystems) {
    const std::string debian = "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\nnodev\tselinuxfs\nnodev\tmqueue\n";
    struct {
        std::string text;
        bool listed;
    } cases[] = {
        {debian, true},
        {"nodev\tsysfs\nnodev\tproc\n\text4\n", false},
        {"nodev\tselinuxfs2\nnodev\txselinuxfs\n", false}, // other names that contain it
        {"nodev\tselinuxfs", true},                        // the last line without its end
        {"", false},
    };
    // Pieces of 1 break at every position, and 1000 passes each text whole. With 4, the unfinished
    // "nodev\tselinuxfs" arrives as "node", "v\tse", "linu" and "xfs".
    for (const auto &c : cases)
        for (size_t piece : {size_t(1), size_t(4), size_t(1000)}) {
            // The scan carries a partly read name from piece to piece, so each run needs a fresh
            // one.
            filesystems_scan scan{};
            for (size_t at = 0; at < c.text.size(); at += piece)
                scan_filesystems(&scan, c.text.data() + at, std::min(piece, c.text.size() - at));
            // Ends a last line that has no newline of its own. For the other texts it adds only an
            // empty line, which must not change the result.
            scan_filesystems(&scan, "\n", 1);
            EXPECT_EQ(scan.found, c.listed) << c.text << " in pieces of " << piece;
        }

    const char *saved = path_kernel_filesystems;
    scratch_dir scratch;
    std::string name = scratch.file("filesystems");
    ASSERT_TRUE(write_text(name, debian));
    path_kernel_filesystems = name.c_str();
    EXPECT_TRUE(kernel_has_selinux());
    // The new text must replace the old: if it were appended, selinuxfs would still be listed.
    ASSERT_TRUE(write_text(name, "nodev\tproc\n"));
    EXPECT_FALSE(kernel_has_selinux());
    unlink(name.c_str());
    EXPECT_TRUE(kernel_has_selinux());
    path_kernel_filesystems = saved;
}
