#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "console/clock.h"
#include "console/paths.h"
#include "entry/runtime_reset.h"
#include "supervise/child_env.h"
#include "supervise/disposition.h"
#include "supervise/launch.h"
#include "supervise/reap.h"
#include "supervise/start.h"
#include "supervise/throttle.h"
#include "table/table.h"
#include "table_fixture.h"
#include "test_files.h"

namespace {

std::vector<std::string> words_of(const arg_vector &v) {
    std::vector<std::string> out;
    for (char *const *w = vector_words(&v); *w; ++w) out.emplace_back(*w);
    return out;
}

std::vector<std::string> vector_for(const char *command, bool script_form = false) {
    proc_entry e = make_entry("1", "23", ACT_RESPAWN, {.command = command});
    arg_vector v;
    build_arg_vector(&v, &e, command_text(&e), script_form);
    return words_of(v);
}

std::string many_words(int n) {
    std::string text = "/bin/w";
    for (int i = 1; i < n; i++) text += " a" + std::to_string(i);
    return text;
}

std::vector<std::string> first_words(int n) {
    std::vector<std::string> out = {"/bin/w"};
    for (int i = 1; i < n; i++) out.push_back("a" + std::to_string(i));
    return out;
}

struct vector_case {
    const char *name;
    std::string command;
    std::vector<std::string> expected;
};

class ArgVector : public ::testing::TestWithParam<vector_case> {};

TEST_P(ArgVector, SplitsOrHandsToTheShell) {
    const vector_case &c = GetParam();
    EXPECT_EQ(vector_for(c.command.c_str()), c.expected) << "command: [" << c.command << "]";
}

const std::string command_127 = "/bin/x;" + std::string(120, 'y');

INSTANTIATE_TEST_SUITE_P(
    Table, ArgVector,
    ::testing::Values(vector_case{"plain", "/sbin/getty tty1 linux", {"/sbin/getty", "tty1", "linux"}},
                      vector_case{"tabs_and_runs_of_blanks", " \t/sbin/foo \t a\t\tb  ", {"/sbin/foo", "a", "b"}},
                      vector_case{"comment_after_blank", "/sbin/foo a # note", {"/sbin/foo", "a"}},
                      vector_case{"hash_inside_word_ends_all", "/sbin/foo a#b c", {"/sbin/foo", "a"}},
                      vector_case{"hash_ends_program_name", "/sbin/foo# a", {"/sbin/foo"}},
                      vector_case{"twenty_words_cut_to_14", many_words(20), first_words(14)},
                      vector_case{"exactly_14_words", many_words(14), first_words(14)},
                      vector_case{"14_words_and_a_trailing_blank", many_words(14) + " ", first_words(14)},
                      vector_case{"empty", "", {""}}, vector_case{"blanks_only", " \t ", {""}},
                      vector_case{"comment_only", "  # /sbin/foo", {""}},
                      vector_case{"plus_is_not_an_argument", "+/sbin/foo a", {"/sbin/foo", "a"}},
                      vector_case{"lone_plus", "+", {""}},
                      vector_case{
                          "redirection", "echo hi > /dev/console", {"/bin/sh", "-c", "exec echo hi > /dev/console"}},
                      vector_case{"plus_before_shell_form", "+echo $HOME", {"/bin/sh", "-c", "exec echo $HOME"}},
                      vector_case{"longest_command_fits_whole", command_127, {"/bin/sh", "-c", "exec " + command_127}}),
    [](const ::testing::TestParamInfo<vector_case> &i) { return std::string(i.param.name); });

TEST(ArgVector, EachOfTheMetacharactersAndNoOtherSelectsTheShell) {
    const std::string meta = "~`!$^&*()=|\\{}[];\"'<>?";
    ASSERT_EQ(meta.size(), 22u);
    for (int c = 1; c < 128; c++) {
        std::string command = std::string("/bin/a") + static_cast<char>(c) + "b";
        bool expect_shell = meta.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(has_shell_metachar(command.c_str()), expect_shell) << "character " << c;
        std::vector<std::string> v = vector_for(command.c_str());
        if (expect_shell) {
            EXPECT_EQ(v, (std::vector<std::string>{"/bin/sh", "-c", "exec " + command})) << "character " << c;
        } else {
            EXPECT_NE(v[0], "/bin/sh") << "character " << c;
        }
    }
}

TEST(ArgVector, ScriptFormHandsTheWholeEntryToTheSiteScript) {
    EXPECT_EQ(vector_for("/sbin/getty tty1", true),
              (std::vector<std::string>{"/bin/sh", "/etc/initscript", "1", "23", "respawn", "/sbin/getty tty1"}));
    // The script is asked even for commands the shell would run, and never sees the "+".
    EXPECT_EQ(vector_for("+echo a > b", true),
              (std::vector<std::string>{"/bin/sh", "/etc/initscript", "1", "23", "respawn", "echo a > b"}));

    struct {
        int32_t action;
        const char *keyword;
    } actions[] = {{ACT_ONCE, "once"},
                   {ACT_POWERFAILNOW, "powerfailnow"},
                   {ACT_KBREQUEST, "kbrequest"},
                   {0, "unknown"},
                   {16, "unknown"},
                   {-1, "unknown"}};
    for (const auto &a : actions) {
        proc_entry e = make_entry("x", "2", a.action);
        arg_vector v;
        build_arg_vector(&v, &e, command_text(&e), true);
        EXPECT_EQ(words_of(v)[4], a.keyword) << a.action;
    }
}

TEST(ArgVector, ShellRetryVectorIsBuiltFromTheCommandText) {
    // After ENOEXEC the child rebuilds the vector from the text, not the split words.
    proc_entry e = make_entry("1", "2", ACT_ONCE, {.command = "/x/script a  b # c"});
    arg_vector v;
    build_arg_vector(&v, &e, command_text(&e), false);
    ASSERT_EQ(words_of(v), (std::vector<std::string>{"/x/script", "a", "b"}));
    build_shell_vector(&v, command_text(&e));
    EXPECT_EQ(words_of(v), (std::vector<std::string>{"/bin/sh", "-c", "exec /x/script a  b # c"}));
}

// --- INIT_ variables and the child's environment ---

class ExtraEnv : public ::testing::Test {
protected:
    void SetUp() override { reset_runtime_state(); }
    void TearDown() override {
        for (char *&slot : extra_env) {
            free(slot);
            slot = nullptr;
        }
    }
    static void apply(const std::string &payload) { set_extra_env(payload.data(), payload.size()); }
    static void apply_request(const std::string &texts) {
        std::string payload = texts;
        payload.resize(368, '\0');
        apply(payload);
    }
    // Slot contents, "-" for an empty slot, trailing empty slots left out.
    static std::vector<std::string> slots() {
        std::vector<std::string> out;
        for (char *slot : extra_env) out.push_back(slot ? slot : "-");
        while (!out.empty() && out.back() == "-") out.pop_back();
        return out;
    }
};

TEST_F(ExtraEnv, PayloadCases) {
    using strings = std::vector<std::string>;
    struct payload_case {
        const char *what;
        strings before;      // requests applied first
        std::string payload; // padded to 368 bytes
        strings expected;
    } cases[] = {
        {"first byte NUL", {}, std::string("\0INIT_A=1\0", 10), {}},
        {"set twice in one request", {}, std::string("INIT_A=1\0INIT_A=2\0", 18), {"INIT_A=2"}},
        {"removal leaves longer names",
         {std::string("INIT_A=1\0INIT_AB=1\0", 19)},
         std::string("INIT_A\0", 7),
         {"-", "INIT_AB=1"}},
        {"other names and case ignored", {}, std::string("PATH=/x\0init_a=1\0INIT_B=2\0", 26), {"INIT_B=2"}},
        {"empty value", {}, std::string("INIT_A=\0", 8), {"INIT_A="}},
        {"empty text ends the request", {}, std::string("INIT_A=1\0\0INIT_B=2\0", 19), {"INIT_A=1"}},
        {"lowest empty slot is reused",
         {std::string("INIT_A=1\0INIT_B=1\0INIT_C=1\0", 27)},
         std::string("INIT_A\0INIT_D=4\0", 16),
         {"INIT_D=4", "INIT_B=1", "INIT_C=1"}},
        {"name ends at the first =", {std::string("INIT_A=b=c\0", 11)}, std::string("INIT_A=x\0", 9), {"INIT_A=x"}},
        {"removal of an absent name", {std::string("INIT_A=1\0", 9)}, std::string("INIT_Z\0", 7), {"INIT_A=1"}},
    };
    for (const payload_case &c : cases) {
        TearDown();
        for (const std::string &b : c.before) apply_request(b);
        apply_request(c.payload);
        EXPECT_EQ(slots(), c.expected) << c.what;
    }
}

TEST_F(ExtraEnv, FullSlotsDropNewNamesButStillReplace) {
    std::string all;
    for (int i = 0; i < EXTRA_ENV_SLOTS; i++) all += "INIT_V" + std::to_string(i) + "=x" + '\0';
    apply_request(all);
    ASSERT_EQ(slots().size(), 16u);
    apply_request(std::string("INIT_NEW=1\0INIT_V7=y\0", 21));
    std::vector<std::string> s = slots();
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s[7], "INIT_V7=y");
    for (const std::string &text : s) EXPECT_NE(text, "INIT_NEW=1");
}

TEST_F(ExtraEnv, TextRunningPastThePayloadIsIgnoredWithTheRest) {
    // A full 368-byte request whose last text has no NUL inside it.
    std::string payload("INIT_A=1\0", 9);
    payload += "INIT_B=";
    payload.resize(368, 'z');
    apply(payload);
    EXPECT_EQ(slots(), (std::vector<std::string>{"INIT_A=1"}));

    // The size bounds the walk even when the memory beyond it holds more texts.
    std::string bigger("INIT_C=1\0INIT_D=1\0", 18);
    set_extra_env(bigger.data(), 12);
    EXPECT_EQ(slots(), (std::vector<std::string>{"INIT_A=1", "INIT_C=1"}));
}

class ChildEnv : public ExtraEnv {
protected:
    void SetUp() override {
        ExtraEnv::SetUp();
        saved_ = environ;
    }
    void TearDown() override {
        environ = saved_;
        ExtraEnv::TearDown();
    }
    static std::vector<std::string> build(bool state) {
        char **block = build_child_env(state);
        std::vector<std::string> out;
        for (char **p = block; *p; ++p) out.emplace_back(*p);
        free_env(block);
        return out;
    }
    char **saved_ = nullptr;
};

TEST_F(ChildEnv, InheritedThenExtraThenStateVariables) {
    char home[] = "HOME=/", console[] = "CONSOLE=/dev/ttyS0", path[] = "PATH=/bin";
    char *own[] = {home, console, path, nullptr};
    environ = own;
    apply_request(std::string("INIT_A=1\0INIT_B=2\0INIT_A\0", 25)); // leaves slot 0 empty
    this_level = '3';
    prev_level = 'N';
    console_path = "/dev/console";
    EXPECT_EQ(build(true),
              (std::vector<std::string>{"HOME=/", "CONSOLE=/dev/ttyS0", "PATH=/bin", "INIT_B=2", "RUNLEVEL=3",
                                        "PREVLEVEL=N", "CONSOLE=/dev/console", "INIT_VERSION=tarnwick-2.86"}));
    EXPECT_EQ(build(false), (std::vector<std::string>{"HOME=/", "CONSOLE=/dev/ttyS0", "PATH=/bin", "INIT_B=2"}));
}

TEST_F(ChildEnv, ConsolePathIsCutTo23Characters) {
    char *none[] = {nullptr};
    environ = none;
    console_path = "/dev/a-very-long-console-path"; // 29 characters
    std::vector<std::string> env = build(true);
    ASSERT_EQ(env.size(), 4u);
    EXPECT_EQ(env[2], "CONSOLE=/dev/a-very-long-consol"); // the first 23
}

TEST_F(ChildEnv, FullSlotsAndALargeEnvironmentFit) {
    std::vector<std::string> texts;
    for (int i = 0; i < 100; i++) texts.push_back("V" + std::to_string(i) + "=1");
    std::vector<char *> own;
    for (std::string &t : texts) own.push_back(t.data());
    own.push_back(nullptr);
    environ = own.data();
    std::string all;
    for (int i = 0; i < EXTRA_ENV_SLOTS; i++) all += "INIT_V" + std::to_string(i) + "=x" + '\0';
    apply_request(all);
    console_path = "/dev/console";
    std::vector<std::string> env = build(true);
    ASSERT_EQ(env.size(), 100u + 16u + 4u);
    EXPECT_EQ(env[99], "V99=1");
    EXPECT_EQ(env[115], "INIT_V15=x");
    EXPECT_EQ(env.back(), "INIT_VERSION=tarnwick-2.86");
}

// A re-executed image finds its predecessor's INIT_ texts in its environment: its own (the
// kernel's, or ones that did not fit a slot) first, then the request slots.
class AdoptedEnv : public ChildEnv {
protected:
    // Makes texts process 1's environment (owned here, so the test can drop pointers freely).
    void set_environment(const std::vector<std::string> &texts) {
        storage_ = texts;
        pointers_.clear();
        for (std::string &t : storage_) pointers_.push_back(t.data());
        pointers_.push_back(nullptr);
        environ = pointers_.data();
    }
    // A hand-over: the new image starts with empty slots and the old image's block as environment.
    void hand_over() {
        std::vector<std::string> block = build(false);
        ExtraEnv::TearDown();
        set_environment(block);
        adopt_inherited_init_vars();
    }
    // The INIT_ texts a child gets, in order.
    static std::vector<std::string> init_texts() {
        std::vector<std::string> out;
        for (const std::string &t : build(false))
            if (t.compare(0, 5, "INIT_") == 0) out.push_back(t);
        return out;
    }
    std::vector<std::string> storage_;
    std::vector<char *> pointers_;
};

TEST_F(AdoptedEnv, NothingLostNothingDoubledNewestWins) {
    using strings = std::vector<std::string>;
    strings sixteen;
    for (int i = 0; i < EXTRA_ENV_SLOTS; i++) sixteen.push_back("INIT_V" + std::to_string(i) + "=x");
    auto with = [](strings a, const strings &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct adopt_case {
        const char *what;
        strings environment;
        strings child; // the INIT_ texts a child gets afterwards, in order
    } cases[] = {
        // 16 from requests and one from the kernel: one cannot have a slot and stays inherited.
        {"17 texts for 16 slots", with({"HOME=/", "INIT_K=kernel"}, sixteen),
         with({sixteen[15], "INIT_K=kernel"}, strings(sixteen.begin(), sixteen.end() - 1))},
        {"the later text is the newer", {"INIT_A=old", "HOME=/", "INIT_A=new"}, {"INIT_A=new"}},
        {"newer wins with the slots full", with(sixteen, {"INIT_A=old", "INIT_A=new"}), with({"INIT_A=new"}, sixteen)},
        {"texts without = and other names stay", {"INIT_B", "PATH=/bin", "INIT_C=1"}, {"INIT_B", "INIT_C=1"}},
    };
    for (const adopt_case &c : cases) {
        ExtraEnv::TearDown();
        set_environment(c.environment);
        adopt_inherited_init_vars();
        EXPECT_EQ(init_texts(), c.child) << c.what;
        // Whatever took a slot left process 1's own environment.
        for (char *slot : extra_env)
            for (char **p = environ; slot && *p; p++) EXPECT_STRNE(*p, slot) << c.what;
    }
}

TEST_F(AdoptedEnv, LongNameGoesThroughHandOversOnceAndCanBeRemoved) {
    std::string name = "INIT_" + std::string(65, 'N'); // 70 characters
    set_environment({"HOME=/", name + "=v"});
    adopt_inherited_init_vars();
    hand_over();
    hand_over();
    EXPECT_EQ(init_texts(), std::vector<std::string>{name + "=v"});
    apply_request(name + '\0');
    EXPECT_EQ(init_texts(), std::vector<std::string>{});
    EXPECT_EQ(build(false), std::vector<std::string>{"HOME=/"});
}

// --- Start classes and decisions ---

TEST(StartClass, MasksSortEveryActionCode) {
    struct {
        int32_t action;
        start_class cls;
    } cases[] = {
        {0, CLASS_NEVER},
        {ACT_RESPAWN, CLASS_ALWAYS},
        {ACT_WAIT, CLASS_WAIT},
        {ACT_ONCE, CLASS_ONCE},
        {ACT_BOOT, CLASS_ONCE},
        {ACT_BOOTWAIT, CLASS_WAIT},
        {ACT_POWERFAIL, CLASS_ONCE},
        {ACT_POWERWAIT, CLASS_WAIT},
        {ACT_POWEROKWAIT, CLASS_WAIT},
        {ACT_CTRLALTDEL, CLASS_WAIT},
        {ACT_OFF, CLASS_NEVER},
        {ACT_ONDEMAND, CLASS_ALWAYS},
        {ACT_INITDEFAULT, CLASS_NEVER},
        {ACT_SYSINIT, CLASS_WAIT},
        {ACT_POWERFAILNOW, CLASS_WAIT},
        {ACT_KBREQUEST, CLASS_ONCE},
        {16, CLASS_NEVER},
        {-1, CLASS_NEVER},
        {INT32_MAX, CLASS_NEVER},
        {INT32_MIN, CLASS_NEVER},
    };
    for (const auto &c : cases) EXPECT_EQ(class_of(c.action), c.cls) << "action " << c.action;
    EXPECT_EQ(CLASS_WAIT_MASK & CLASS_ONCE_MASK, 0);
    EXPECT_EQ(CLASS_WAIT_MASK & CLASS_ALWAYS_MASK, 0);
    EXPECT_EQ(CLASS_ONCE_MASK & CLASS_ALWAYS_MASK, 0);
}

// Start decisions that launch nothing: entries that are not due, already done, or throttled.
class StartDecisions : public ::testing::Test {
protected:
    void SetUp() override { reset_runtime_state(); }
    void TearDown() override { reset_runtime_state(); }
    void install(std::vector<proc_entry> &entries) {
        for (size_t i = 0; i + 1 < entries.size(); i++) entries[i].next = &entries[i + 1];
        active_entries = entries.empty() ? nullptr : &entries[0];
    }
};

TEST_F(StartDecisions, NotDueEntriesLoseTheirMarksExceptEventEntries) {
    std::vector<proc_entry> entries;
    int32_t actions[] = {ACT_RESPAWN,     ACT_ONCE,       ACT_WAIT,         ACT_POWERFAIL, ACT_POWERWAIT,
                         ACT_POWEROKWAIT, ACT_CTRLALTDEL, ACT_POWERFAILNOW, ACT_KBREQUEST, ACT_ONDEMAND};
    for (int32_t a : actions) {
        proc_entry e = make_entry("e", "3", a);
        e.flags = F_EXECUTED;
        e.pid = 4242;
        entries.push_back(e);
    }
    install(entries);
    runlevel = '2';
    start_due_entries();
    for (const proc_entry &e : entries) {
        bool event = is_power_class(e.action) || e.action == ACT_KBREQUEST;
        EXPECT_EQ(e.pid, 0) << e.action;
        EXPECT_EQ(e.flags, event ? F_EXECUTED : 0u) << e.action;
    }
}

TEST_F(StartDecisions, DemandEntriesAreDueOnlyInOrdinaryLevels) {
    // An ondemand-activated entry outside its levels: throttled, so a due one shows by keeping
    // its marks (start_entry does nothing), a not-due one by losing F_EXECUTED and its pid.
    struct {
        char level;
        bool due;
    } cases[] = {{'0', true}, {'5', true}, {'9', true}, {'#', false}, {'*', false}, {'S', false}, {'s', false}};
    for (const auto &c : cases) {
        std::vector<proc_entry> entries = {
            make_entry("d", "A", ACT_ONDEMAND, {F_DEMAND | F_THROTTLED | F_EXECUTED, 77})};
        install(entries);
        runlevel = c.level;
        start_due_entries();
        EXPECT_EQ(entries[0].pid, c.due ? 77 : 0) << c.level;
        EXPECT_EQ(has_flag(&entries[0], F_EXECUTED), c.due) << c.level;
    }
}

TEST_F(StartDecisions, WalkStopsAtAWaitedForEntryAndSkipsRunningOnes) {
    std::vector<proc_entry> entries = {
        make_entry("r", "3", ACT_RESPAWN, {F_RUNNING, 11}),                       // running: left alone
        make_entry("w", "3", ACT_WAIT, {F_RUNNING | F_WAITING | F_EXECUTED, 12}), // waited for: the walk ends here
        make_entry("n", "3", ACT_ONCE, {F_EXECUTED, 13}),                         // not due, but never reached
    };
    install(entries);
    runlevel = '2';
    start_due_entries();
    EXPECT_EQ(entries[0].pid, 11);
    EXPECT_EQ(entries[0].flags, F_RUNNING);
    EXPECT_EQ(entries[1].pid, 12);
    EXPECT_EQ(entries[2].pid, 13);
    EXPECT_EQ(entries[2].flags, F_EXECUTED);
}

TEST_F(StartDecisions, DueEntriesThatMayNotStartKeepTheirState) {
    // Run-once and wait entries already executed, never-class entries and throttled ones.
    std::vector<proc_entry> entries = {
        make_entry("o", "2", ACT_ONCE),        make_entry("w", "2", ACT_WAIT),    make_entry("f", "2", ACT_OFF),
        make_entry("i", "2", ACT_INITDEFAULT), make_entry("t", "2", ACT_RESPAWN), make_entry("x", "2", 99),
    };
    entries[0].flags = F_EXECUTED;
    entries[1].flags = F_EXECUTED;
    entries[4].flags = F_THROTTLED;
    for (proc_entry &e : entries) e.pid = 5;
    install(entries);
    runlevel = '2';
    start_due_entries();
    EXPECT_EQ(entries[0].flags, F_EXECUTED);
    EXPECT_EQ(entries[1].flags, F_EXECUTED); // no F_WAITING: it did not start
    EXPECT_EQ(entries[2].flags, 0u);
    EXPECT_EQ(entries[3].flags, 0u);
    EXPECT_EQ(entries[4].flags, F_THROTTLED);
    EXPECT_EQ(entries[5].flags, 0u);
    for (const proc_entry &e : entries) EXPECT_EQ(e.pid, 5) << e.id;
}

// --- Respawn throttling ---

TEST(Throttle, TenLaunchesInAWindowPassTheEleventhTrips) {
    proc_entry e = make_entry("x", "2", ACT_RESPAWN);
    const int32_t t0 = 1'000'000;
    // The first launch with window_start 0 opens a new window.
    EXPECT_FALSE(respawn_too_fast(&e, t0));
    EXPECT_EQ(e.window_start, t0);
    EXPECT_EQ(e.spawn_count, 0);
    for (int i = 2; i <= 10; i++) EXPECT_FALSE(respawn_too_fast(&e, t0 + 119)) << "launch " << i;
    EXPECT_EQ(e.spawn_count, 9);
    EXPECT_TRUE(respawn_too_fast(&e, t0 + 119));
    EXPECT_EQ(e.window_start, t0);
}

TEST(Throttle, WindowEndsAt120Seconds) {
    struct {
        int32_t window_start, now;
        bool new_window;
    } cases[] = {
        {1000, 1119, false},
        {1000, 1120, true},
        {1000, 999, false}, // the clock went back: still counted in the window
        {0, 120, true},
        {0, 5, true},                       // no window yet, even a few seconds after boot
        {INT32_MAX - 10, INT32_MAX, false}, // no wrap-around of window_start + 120
        {INT32_MIN, -100, true},
    };
    for (const auto &c : cases) {
        proc_entry e = make_entry("x", "2", ACT_RESPAWN);
        e.window_start = c.window_start;
        e.spawn_count = 5;
        EXPECT_FALSE(respawn_too_fast(&e, c.now));
        EXPECT_EQ(e.spawn_count, c.new_window ? 0 : 6) << c.window_start << " " << c.now;
        EXPECT_EQ(e.window_start, c.new_window ? c.now : c.window_start);
    }
}

// A refused launch: no fork, the message, the flags, and the alarm rules.
class ThrottledLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        reset_runtime_state();
        console_file_ = scratch_.file("console");
        ASSERT_TRUE(write_text(console_file_, ""));
        console_path = console_file_.c_str();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGALRM, &ignore, &old_alarm_);
    }
    void TearDown() override {
        alarm(0);
        sigaction(SIGALRM, &old_alarm_, nullptr);
        reset_runtime_state();
    }
    // An entry whose next launch is the 11th in its window.
    proc_entry about_to_trip(int32_t action) {
        proc_entry e = make_entry("ab", "2", action, {.command = "/nonexistent"});
        e.window_start = static_cast<int32_t>(boot_clock_seconds()) - 5;
        e.spawn_count = 9;
        e.flags = F_RUNNING;
        e.pid = 123;
        return e;
    }
    scratch_dir scratch_;
    std::string console_file_;
    struct sigaction old_alarm_ {};
};

TEST_F(ThrottledLaunch, RefusesWithTheMessageAndFlags) {
    for (int32_t action : {ACT_RESPAWN, ACT_ONDEMAND}) {
        proc_entry e = about_to_trip(action);
        int64_t before = boot_clock_seconds();
        EXPECT_EQ(launch_entry(&e, &e.pid), -1);
        EXPECT_EQ(e.pid, -1);
        EXPECT_EQ(e.flags, F_THROTTLED | F_EXECUTED);
        // The suspension counts from now, on the clock since boot; the window stays as it was.
        EXPECT_GE(e.throttled_since, before);
        EXPECT_LE(e.throttled_since, boot_clock_seconds());
        EXPECT_LT(e.window_start, before);
        EXPECT_EQ(e.spawn_count, 10);
    }
    EXPECT_EQ(slurp(console_file_), "\rINIT: Id \"ab\" respawning too fast: disabled for 5 minutes\r\n"
                                    "\rINIT: Id \"ab\" respawning too fast: disabled for 5 minutes\r\n");
}

TEST_F(ThrottledLaunch, AlarmIsSetOrKeptOrShortened) {
    struct {
        unsigned pending;
        unsigned low, high; // expected remaining time after the refusal
    } cases[] = {{0, 299, 300}, {1, 0, 1}, {40, 39, 40}, {300, 299, 300}, {301, 299, 300}, {1000, 299, 300}};
    for (const auto &c : cases) {
        alarm(c.pending);
        proc_entry e = about_to_trip(ACT_RESPAWN);
        ASSERT_EQ(launch_entry(&e, &e.pid), -1);
        unsigned left = alarm(0);
        EXPECT_GE(left, c.low) << "pending " << c.pending;
        EXPECT_LE(left, c.high) << "pending " << c.pending;
    }
}

class Rearm : public ThrottledLaunch {};

TEST_F(Rearm, LiftsStrictlyAfter300SecondsAndAimsAtTheLatestExpiry) {
    const int64_t t = 2'000'000;
    std::vector<proc_entry> entries = {make_entry("a", "2", ACT_RESPAWN), make_entry("b", "2", ACT_RESPAWN),
                                       make_entry("c", "2", ACT_RESPAWN)};
    entries[0].next = &entries[1];
    entries[1].next = &entries[2];
    active_entries = &entries[0];
    auto throttle = [](proc_entry &e, int64_t since) {
        e.flags = F_THROTTLED;
        e.throttled_since = static_cast<int32_t>(since);
        e.window_start = static_cast<int32_t>(since - 5);
        e.spawn_count = 10;
    };

    // Exactly at expiry: still throttled, woken again in 1 second.
    throttle(entries[0], t - 300);
    rearm_throttled_at(t);
    EXPECT_TRUE(has_flag(&entries[0], F_THROTTLED));
    EXPECT_EQ(alarm(0), 1u);

    // One second later it is lifted and its counters start afresh; no alarm is set.
    rearm_throttled_at(t + 1);
    EXPECT_EQ(entries[0].flags, 0u);
    EXPECT_EQ(entries[0].spawn_count, 0);
    EXPECT_EQ(entries[0].window_start, 0);
    EXPECT_EQ(entries[0].throttled_since, 0);
    EXPECT_EQ(alarm(0), 0u);

    // Expiries in 100 and 250 seconds: the alarm aims at 250; one expired entry is lifted meanwhile.
    throttle(entries[0], t - 200);
    throttle(entries[1], t - 50);
    throttle(entries[2], t - 400);
    rearm_throttled_at(t);
    unsigned left = alarm(0);
    EXPECT_GE(left, 249u);
    EXPECT_LE(left, 250u);
    EXPECT_TRUE(has_flag(&entries[0], F_THROTTLED));
    EXPECT_TRUE(has_flag(&entries[1], F_THROTTLED));
    EXPECT_FALSE(has_flag(&entries[2], F_THROTTLED));

    // A sooner alarm already pending is moved to the latest expiry too.
    alarm(40);
    rearm_throttled_at(t);
    left = alarm(0);
    EXPECT_GE(left, 249u);
    EXPECT_LE(left, 250u);

    // Nothing throttled: a pending alarm is left alone.
    for (proc_entry &e : entries) e.flags = 0;
    alarm(77);
    rearm_throttled_at(t);
    left = alarm(0);
    EXPECT_GE(left, 76u);
    EXPECT_LE(left, 77u);
}

// Throttling counts seconds since boot: a wall clock stepped back (or forward) moves neither the
// start of a suspension nor its end.
TEST_F(Rearm, UsesTheClockSinceBootNotTheWallClock) {
    timespec since_boot{};
    clock_gettime(CLOCK_BOOTTIME, &since_boot);
    const int64_t now = boot_clock_seconds();
    EXPECT_GE(now, since_boot.tv_sec);
    EXPECT_LE(now, since_boot.tv_sec + 2);

    std::vector<proc_entry> entries = {make_entry("a", "2", ACT_RESPAWN), make_entry("b", "2", ACT_RESPAWN)};
    entries[0].next = &entries[1];
    active_entries = &entries[0];
    entries[0].flags = F_THROTTLED;
    entries[0].throttled_since = static_cast<int32_t>(now); // just throttled
    entries[1].flags = F_THROTTLED;
    entries[1].throttled_since = static_cast<int32_t>(now - 301); // due
    rearm_throttled();
    EXPECT_TRUE(has_flag(&entries[0], F_THROTTLED));
    EXPECT_FALSE(has_flag(&entries[1], F_THROTTLED));
    unsigned left = alarm(0);
    EXPECT_GE(left, 299u);
    EXPECT_LE(left, 300u);
}

// Every reading of the table (and a re-execution) starts every entry's respawn history afresh,
// throttled or not, through the same lifting as rearm_throttled's.
TEST_F(Rearm, ResetThrottlingClearsEveryRespawnHistory) {
    std::vector<proc_entry> entries = {make_entry("a", "2", ACT_RESPAWN), make_entry("b", "2", ACT_RESPAWN)};
    entries[0].next = &entries[1];
    active_entries = &entries[0];
    entries[0].flags = F_THROTTLED | F_EXECUTED;
    entries[0].spawn_count = 10;
    entries[0].window_start = 99;
    entries[0].throttled_since = 104;
    entries[1].spawn_count = 1;
    entries[1].window_start = 7;
    alarm(77);
    reset_throttling();
    for (const proc_entry &e : entries) {
        EXPECT_FALSE(has_flag(&e, F_THROTTLED)) << e.id;
        EXPECT_EQ(e.spawn_count, 0) << e.id;
        EXPECT_EQ(e.window_start, 0) << e.id;
        EXPECT_EQ(e.throttled_since, 0) << e.id;
    }
    EXPECT_TRUE(has_flag(&entries[0], F_EXECUTED));
    unsigned left = alarm(0);
    EXPECT_GE(left, 76u) << "the alarm is not the reset's business";
}

// --- Reaping ---

class Reaper : public ::testing::Test {
protected:
    void SetUp() override { reset_runtime_state(); }
    void TearDown() override {
        while (waitpid(-1, nullptr, 0) > 0) {}
        reset_runtime_state();
    }
    // A child that has ended with the status but is not yet collected.
    static pid_t ended_child(int code) {
        pid_t pid = fork();
        if (pid == 0) _exit(code);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        return pid;
    }
};

TEST_F(Reaper, CollectsEveryEndedChildAndMarksOnlyRunningEntries) {
    std::vector<proc_entry> entries = {
        make_entry("a", "2", ACT_RESPAWN),
        make_entry("b", "2", ACT_RESPAWN),
        make_entry("c", "2", ACT_RESPAWN),
        make_entry("d", "2", ACT_RESPAWN),
    };
    for (size_t i = 0; i + 1 < entries.size(); i++) entries[i].next = &entries[i + 1];
    active_entries = &entries[0];
    proc_entry replacement = make_entry("a", "2", ACT_RESPAWN);
    replacement.flags = F_RUNNING;

    pid_t a = ended_child(3), b = ended_child(4), orphan = ended_child(5);
    entries[0].pid = a;
    entries[0].flags = F_RUNNING;
    entries[0].replacement = &replacement;
    entries[1].pid = b; // its end was already processed: no F_RUNNING
    entries[2].pid = b; // the first running entry with the pid is marked
    entries[2].flags = F_RUNNING;
    entries[3].pid = b;
    entries[3].flags = F_RUNNING;

    errno = EINTR;
    reap_children(SIGCHLD);
    EXPECT_EQ(errno, EINTR);

    EXPECT_EQ(entries[0].flags, F_RUNNING | F_EXITED);
    EXPECT_TRUE(WIFEXITED(entries[0].exit_status));
    EXPECT_EQ(WEXITSTATUS(entries[0].exit_status), 3);
    EXPECT_EQ(replacement.flags, F_RUNNING | F_EXITED);
    EXPECT_EQ(replacement.exit_status, entries[0].exit_status);
    EXPECT_EQ(entries[1].flags, 0u);
    EXPECT_EQ(entries[2].flags, F_RUNNING | F_EXITED);
    EXPECT_EQ(WEXITSTATUS(entries[2].exit_status), 4);
    EXPECT_EQ(entries[3].flags, F_RUNNING);
    EXPECT_EQ(pending_signals.load(), 1u << SIGCHLD);
    // All three, the orphan among them, were collected by the one call.
    EXPECT_EQ(waitpid(orphan, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(Reaper, OrphansAloneSetNoBitAndAnEmptyTableIsFine) {
    pid_t orphan = ended_child(0);
    pid_t alive = fork();
    if (alive == 0) {
        pause();
        _exit(0);
    }
    errno = 0;
    reap_children(SIGCHLD); // no children ended besides the orphan; the live one stays
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(pending_signals.load(), 0u);
    EXPECT_EQ(waitpid(orphan, nullptr, WNOHANG), -1);
    EXPECT_EQ(waitpid(alive, nullptr, WNOHANG), 0);
    kill(alive, SIGKILL);
    waitpid(alive, nullptr, 0);
    errno = EAGAIN;
    reap_children(SIGCHLD); // no children at all (ECHILD inside)
    EXPECT_EQ(errno, EAGAIN);
}

} // namespace

// A signal sent to a new child before its exec acts on it as it would on the command: here TERM
// ends it, whether process 1 catches TERM (its handler only notes it) or ignores it, as at a real
// boot. Sent at once after the launch, it reaches the child while everything is still blocked: the
// child must not take it with a copy of process 1's handler, nor drop it at the unblock because
// the disposition is still "ignore" (the command then ran on, deaf to the TERM of a level change).
// A PATH of thousands of missing folders keeps the child searching long after the signal.
class Launch : public TableFixture {};

TEST_F(Launch, ASignalSentBeforeTheExecActsOnTheChild) {
    struct disposition_case {
        const char *name;
        void (*handler)(int);
    };
    const disposition_case cases[] = {
        {"caught", [](int) {}},
        {"ignored", SIG_IGN},
    };
    const char *inherited = getenv("PATH");
    std::string saved_path = inherited ? inherited : "";
    std::string path;
    for (int i = 0; i < 3000; i++) path += (i ? ":" : "") + dir_ + "/missing" + std::to_string(i);
    runlevel = '2';
    for (const disposition_case &c : cases) {
        for (int round = 0; round < 20; round++) {
            struct sigaction sa {
            }, old{};
            sa.sa_handler = c.handler;
            sigemptyset(&sa.sa_mask);
            ASSERT_EQ(sigaction(SIGTERM, &sa, &old), 0);
            ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);

            proc_entry e = make_entry("t", "2", ACT_ONCE, {.command = "no-such-command-anywhere"});
            int32_t pid = -1;
            bool launched = launch_entry(&e, &pid) > 0;
            if (launched) kill(pid, SIGTERM);
            int status = 0;
            bool reaped = launched && waitpid(pid, &status, 0) == pid;

            setenv("PATH", saved_path.c_str(), 1);
            sigaction(SIGTERM, &old, nullptr);
            ASSERT_TRUE(reaped) << c.name;
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
                << c.name << ", round " << round << ": status " << status << "; console: " << slurp(console_);
        }
    }
}
