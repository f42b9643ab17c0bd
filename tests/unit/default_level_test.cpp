/*
 * Checks how a default runlevel is chosen, from judging single characters up to the dialogue on a
 * console. Tests that need a dialogue run the blocking prompt code on the test thread while a
 * second thread types scripted replies at the other end of a pseudo-terminal. The others pass
 * plain strings, or point console_path at something that gives no input. The console path, entry
 * list and dead-console flag are shared by the whole process, so each test that touches them
 * resets the state before and after itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "entry/runtime_reset.h"
#include "log/alloc.h"
#include "table/default_level.h"
#include "table/table.h"
#include "table_fixture.h"
#include "test_text.h"

namespace {

// A terminal may turn the newline into "\r\n"; the text still matches, because the match starts at
// the "\n".
constexpr const char *prompt = "\nEnter runlevel: ";

// A pty as the console, with an operator who answers each prompt with the next reply.
class operator_console {
public:
    explicit operator_console(std::vector<std::string> replies) : replies_(std::move(replies)) {
        char name[64];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        tty_ = name;
        // Borrows the buffer of tty_, so code that opens the console must run while this object is
        // alive.
        console_path = tty_.c_str();
        // Started in the body rather than the initializer list, because stop_, mutex_ and output_
        // are declared after reader_ and must exist before serve() runs.
        reader_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the descriptors are closed, so it never polls a closed one. It
    // is not joinable if openpty failed.
    ~operator_console() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        close(master_);
        close(slave_);
    }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

private:
    // Collects console output and types one reply for each prompt seen. Once the replies run out,
    // further prompts stay unanswered.
    void serve() {
        size_t answered = 0;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // The 20 ms timeout lets the loop notice stop_ even when the console is silent.
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[256];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buf, static_cast<size_t>(n));
            // Counts over all output so far, not just this chunk, so a prompt split between two
            // reads is still found.
            size_t prompts = static_cast<size_t>(count_overlapping(output_, prompt));
            while (answered < prompts && answered < replies_.size()) {
                const std::string &r = replies_[answered++];
                (void)!write(master_, r.data(), r.size());
            }
        }
    }

    std::vector<std::string> replies_;
    int master_ = -1;
    int slave_ = -1;
    std::string tty_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string output_;
};

struct judge_case {
    std::string reply;
    int answer;
};

class JudgeReply : public ::testing::TestWithParam<judge_case> {};

// The character comes back in upper case and 0 means rejected. Whether it names a level is not
// judged here: "x\n" gives 'X'.
TEST_P(JudgeReply, OneCharacterAndLineEndOnly) {
    const judge_case &c = GetParam();
    EXPECT_EQ(judge_reply(c.reply.data(), static_cast<ssize_t>(c.reply.size())), c.answer) << c.reply;
}

// The NUL case passes its length, since a std::string built from the bare literal would stop at
// the NUL and repeat the empty case.
INSTANTIATE_TEST_SUITE_P(Table, JudgeReply,
                         ::testing::Values(judge_case{"3\n", '3'}, judge_case{"s\n", 'S'}, judge_case{"3\r", '3'},
                                           judge_case{"33\n", 0}, judge_case{"\n", 0}, judge_case{"3", 0},
                                           judge_case{"", 0}, judge_case{std::string("\0\n", 2), 0},
                                           judge_case{"x\n", 'X'}));

// As signed bytes 0xe9 is -23 and 0xff is -1, so neither beats the -1 that stands for no
// character.
TEST(HighestLevelChar, SignedBytesNeverWin) {
    EXPECT_EQ(highest_level_char("35"), '5');
    EXPECT_EQ(highest_level_char("S3"), 'S');
    EXPECT_EQ(highest_level_char(""), -1);
    EXPECT_EQ(highest_level_char("\xe9\xff"), -1);
    // The literal is split because "\xe92" would be read as one hex escape.
    EXPECT_EQ(highest_level_char("\xe9"
                                 "2"),
              '2');
}

struct pick_case {
    std::vector<std::string> initdefaults; // levels of each initdefault entry, in table order
    int level;
    int invalid; // the character reported as invalid, 0 for none
    int prompts;
};

class PickDefault : public ::testing::TestWithParam<pick_case> {};

TEST_P(PickDefault, FirstInitdefaultOrPrompt) {
    const pick_case &c = GetParam();
    reset_runtime_state();
    // Entries of other actions come first: only the action decides which entry is read.
    add_entry("r1", "9", ACT_RESPAWN);
    for (size_t i = 0; i < c.initdefaults.size(); i++)
        add_entry(("i" + std::to_string(i)).c_str(), c.initdefaults[i].c_str(), ACT_INITDEFAULT);
    int level;
    std::string out;
    {
        // The only reply is for the first prompt. The scope ends the console thread before the
        // results are checked.
        operator_console console({"4\n"});
        level = pick_default_level();
        out = console.output();
    }
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(count_overlapping(out, prompt), c.prompts) << out;
    // The prompt's console reset discards console output not yet read, so the report itself is
    // seen only in the system log (system tests); here the character it would name is checked.
    int named = initdefault_char(active_entries);
    if (c.invalid == 0) {
        EXPECT_TRUE(named == 0 || is_default_level(named)) << named;
        EXPECT_EQ(out.find("Initdefault level"), std::string::npos) << out;
    } else {
        EXPECT_EQ(named, c.invalid);
        EXPECT_FALSE(is_default_level(named));
    }
    free_entry_list(active_entries);
    reset_runtime_state();
}

// Only the first initdefault entry counts: with "x" then "3", 'X' is refused and the operator's
// '4' is taken, not '3'. A lone 0xe9 byte leads to a prompt but names no invalid character.
INSTANTIATE_TEST_SUITE_P(Table, PickDefault,
                         ::testing::Values(pick_case{{"35"}, '5', 0, 0}, pick_case{{"S3"}, 'S', 0, 0},
                                           pick_case{{"s"}, 'S', 0, 0}, pick_case{{"a"}, '4', 'A', 1},
                                           pick_case{{"x", "3"}, '4', 'X', 1}, pick_case{{""}, '4', 0, 1},
                                           pick_case{{}, '4', 0, 1}, pick_case{{"\xe9"}, '4', 0, 1},
                                           pick_case{{"\xe9"
                                                      "2"},
                                                     '2',
                                                     0,
                                                     0}));

TEST(PromptForLevel, AsksAgainUntilOneValidCharacter) {
    reset_runtime_state();
    int level;
    std::string out;
    {
        // "3" then the end-of-file key delivers one byte without a line end.
        operator_console console({"33\n", "x\n", "\n", "3\x04", "s\n"});
        level = prompt_for_level();
        out = console.output();
    }
    EXPECT_EQ(level, 'S');
    EXPECT_EQ(count_overlapping(out, prompt), 5) << out;
    reset_runtime_state();
}

TEST(PromptForLevel, ConsoleWithoutInputOrDeviceGivesSingleUser) {
    reset_runtime_state();
    console_path = "/dev/null"; // every read is end of input
    EXPECT_EQ(prompt_for_level(), 'S');
    EXPECT_TRUE(console_found_dead);
    console_path = "/nonexistent/console";
    EXPECT_EQ(prompt_for_level(), 'S');
    reset_runtime_state();
}

TEST(PromptForLevel, DeadConsoleAgainAnswersOnlyAfterThePause) {
    reset_runtime_state();
    console_path = "/dev/null";
    dead_console_pause = 1;
    // This first call finds the console dead; the timed one below is the repeat that has to wait.
    EXPECT_EQ(prompt_for_level(), 'S');
    // A lower bound only: the repeat must not come back before its pause.
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(prompt_for_level(), 'S');
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond difference may be negative and the sum is still right: from 1.9 s to 3.0 s
    // gives 2 - 0.9 = 1.1. The limit is a little under the one-second pause.
    EXPECT_GE(static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9, 0.9);
    reset_runtime_state();
}

} // namespace
