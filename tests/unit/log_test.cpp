// The log/ floor: the frames of log messages, the fault handler's texts, the shared sleep and
// allocation. The system log's queue has a file of its own (log_queue_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "console/console.h"
#include "entry/runtime_reset.h"
#include "log/alloc.h"
#include "log/log.h"
#include "log/sleep.h"
#include "test_files.h"

int main(int argc, char **argv);

namespace {

// The console is a plain file in a scratch directory.
class LogEvent : public ::testing::Test {
protected:
    scratch_dir dir;
    void SetUp() override { reset_runtime_state(); }
    void TearDown() override { reset_runtime_state(); }
};

TEST_F(LogEvent, FramesConsoleText) {
    std::string out = dir.file("out");
    ASSERT_TRUE(write_text(out, ""));
    console_path = out.c_str();
    log_event(LOG_CONSOLE, "hello %d%%", 5);
    log_event(0, "nothing");
    EXPECT_EQ(slurp(out), "\rINIT: hello 5%\r\n");

    std::string long_text(300, 'x');
    log_event(LOG_CONSOLE, "%s", long_text.c_str());
    EXPECT_EQ(slurp(out), "\rINIT: hello 5%\r\n\rINIT: " + std::string(255, 'x') + "\r\n");
}

TEST(CrashSuffix, CodeRangeIsSleepSecondsUpToMain) {
    // The lower bound belongs to the range, the upper one does not (in this test binary main
    // comes from the test framework, so the range may be empty here).
    auto low = reinterpret_cast<const char *>(&sleep_seconds);
    if (low < reinterpret_cast<const char *>(&::main)) {
        EXPECT_STREQ(crash_suffix(low), " (code)");
    }
    EXPECT_STREQ(crash_suffix(reinterpret_cast<const void *>(&::main)), "");
    EXPECT_STREQ(crash_suffix(nullptr), "");
}

// The fault handler builds its texts without the C library's formatting; they must read as the
// library would have written them.
TEST(PanicReport, TextAsPrintfWouldWriteIt) {
    const void *cases[] = {nullptr, reinterpret_cast<const void *>(0x1), reinterpret_cast<const void *>(0xdeadbeef0),
                           reinterpret_cast<const void *>(UINTPTR_MAX), reinterpret_cast<const void *>(&sleep_seconds)};
    for (const void *pc : cases) {
        char want[LOG_TEXT_MAX + 1], got[LOG_TEXT_MAX + 1];
        snprintf(want, sizeof want, "PANIC: segmentation violation at %p%s! sleeping for 30 seconds.", pc,
                 crash_suffix(pc));
        EXPECT_EQ(format_panic(got, sizeof got, pc), strlen(want));
        EXPECT_STREQ(got, want);
    }
    char small[12];
    EXPECT_EQ(format_panic(small, sizeof small, nullptr), 11u);
    EXPECT_STREQ(small, "PANIC: segm");
}

TEST(PanicReport, SyslogFrameAsTheLibraryDatesIt) {
    // Before 1970, the epoch, a day of one digit, a leap day, the last second of a year, 2038+.
    const int64_t times[] = {-1, 0, 1700000000 - 86400 * 10, 951782400, 1704067199, 2147483648LL, 4102444800LL};
    for (int64_t now : times) {
        time_t t = static_cast<time_t>(now);
        tm parts{};
        ASSERT_NE(gmtime_r(&t, &parts), nullptr);
        char stamp[32], want[LOG_TEXT_MAX + 64], got[LOG_TEXT_MAX + 64];
        strftime(stamp, sizeof stamp, "%b %e %T", &parts);
        snprintf(want, sizeof want, "<30>%s init: a 100%% text", stamp);
        EXPECT_EQ(syslog_frame(got, sizeof got, now, "a 100% text"), strlen(want)) << now;
        EXPECT_STREQ(got, want) << now;
    }
}

TEST(SleepSeconds, SignalsDoNotLengthenTheWait) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    sigaction(SIGALRM, &sa, &old);
    auto start = std::chrono::steady_clock::now();
    ualarm(300000, 300000);
    sleep_seconds(1);
    ualarm(0, 0);
    sigaction(SIGALRM, &old, nullptr);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 3000);
}

TEST(Alloc, ZeroedAndCopied) {
    auto *block = static_cast<unsigned char *>(alloc_zeroed(64));
    for (int i = 0; i < 64; i++) EXPECT_EQ(block[i], 0);
    free(block);
    char *copy = dup_string("abc");
    EXPECT_STREQ(copy, "abc");
    free(copy);
}

} // namespace
