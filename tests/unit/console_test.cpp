#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "console/console.h"
#include "console/paths.h"
#include "console/text_copy.h"
#include "entry/runtime_reset.h"
#include "log/log.h"
#include "table/table.h"
#include "test_files.h"

namespace {

// Waits (bounded) for the child pid to end; true when it did.
bool ended_within(pid_t pid, int timeout_ms) {
    // The limit counts the 10 ms sleeps, not a clock: 3000 allows 300 looks, and a busy machine
    // may take longer.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        // A true result has also reaped the child, so its pid must not be signalled afterwards.
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        usleep(10000);
    }
    return false;
}

// Both ends of the one bounded copy, over a field of 4 bytes that starts dirty: the bytes after the
// text are always NULs, and only a record field may be filled without one.
TEST(TextCopy, EndsAndPaddingForCStringsAndRecordFields) {
    struct copy_case {
        const char *text;
        text_end end;
        const char expect[4];
    };
    const copy_case cases[] = {
        {"ab", text_end::nul, {'a', 'b', 0, 0}},
        {"abcd", text_end::nul, {'a', 'b', 'c', 0}},
        {"abcdef", text_end::nul, {'a', 'b', 'c', 0}},
        {"", text_end::nul, {0, 0, 0, 0}},
        {nullptr, text_end::nul, {0, 0, 0, 0}},
        {"ab", text_end::field_width, {'a', 'b', 0, 0}},
        {"abcd", text_end::field_width, {'a', 'b', 'c', 'd'}},
        {"abcdef", text_end::field_width, {'a', 'b', 'c', 'd'}},
        {nullptr, text_end::field_width, {0, 0, 0, 0}},
    };
    for (const copy_case &c : cases) {
        // The fifth byte is a guard: a copy that puts its NUL at field[4] overwrites the 'x'.
        char field[5];
        memset(field, 'x', sizeof field);
        copy_text(field, 4, c.text, c.end);
        EXPECT_EQ(memcmp(field, c.expect, 4), 0) << (c.text ? c.text : "(null)") << " " << static_cast<int>(c.end);
        EXPECT_EQ(field[4], 'x') << "wrote past the field";
    }
}

TEST(SaneTermios, KeepsLineSettingsAndSetsTheRest) {
    termios t{};
    // None of these input, output and local flags is in the expected result, so a reset that only
    // added flags would fail. Of the control flags, speed, character size, parity and stop bits
    // stay, CRTSCTS goes, and CREAD, HUPCL and CLOCAL are added.
    t.c_iflag = IXOFF | INLCR;
    t.c_oflag = OCRNL;
    t.c_cflag = B9600 | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
    t.c_lflag = IEXTEN | ECHOE | TOSTOP;
    t.c_cc[VEOL] = 7;
    t.c_cc[VWERASE] = 9;
    sane_termios(&t);
    EXPECT_EQ(t.c_iflag, tcflag_t(IGNPAR | ICRNL | IXON | IXANY));
    EXPECT_EQ(t.c_oflag, tcflag_t(OPOST | ONLCR));
    EXPECT_EQ(t.c_cflag, tcflag_t(B9600 | CS7 | PARENB | PARODD | CSTOPB | CREAD | HUPCL | CLOCAL));
    EXPECT_EQ(t.c_lflag, tcflag_t(ISIG | ICANON | ECHO | ECHOCTL | ECHOPRT | ECHOKE));
    EXPECT_EQ(t.c_cc[VINTR], 3);
    EXPECT_EQ(t.c_cc[VQUIT], 28);
    EXPECT_EQ(t.c_cc[VERASE], 127);
    EXPECT_EQ(t.c_cc[VKILL], 24);
    EXPECT_EQ(t.c_cc[VEOF], 4);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VSTART], 17);
    EXPECT_EQ(t.c_cc[VSTOP], 19);
    EXPECT_EQ(t.c_cc[VSUSP], 26);
    EXPECT_EQ(t.c_cc[VEOL], 7);
    EXPECT_EQ(t.c_cc[VWERASE], 9);
}

class SelectConsole : public ::testing::Test {
protected:
    scratch_dir dir;
    // Taken when the fixture object is built, before SetUp or the body can change them.
    const char *saved_console = path_console;
    const char *saved_tty0 = path_tty0;
    void SetUp() override {
        reset_runtime_state();
        // A CONSOLE inherited from the caller's environment would take precedence over the paths
        // under test.
        unsetenv("CONSOLE");
    }
    void TearDown() override {
        // The path globals may point into strings of the test body, which no longer exist here, so
        // they are put back before anything can read them.
        path_console = saved_console;
        path_tty0 = saved_tty0;
        unsetenv("CONSOLE");
        reset_runtime_state();
    }
    std::string make(const char *name) {
        std::string p = dir.file(name);
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
        return p;
    }
};

TEST_F(SelectConsole, FallsThroughTheChain) {
    std::string missing = dir.file("missing");
    std::string console = make("console");
    std::string tty0 = make("tty0");
    std::string override_path = make("override");
    std::string env_path = make("env");

    path_console = console.c_str();
    path_tty0 = tty0.c_str();
    select_console();
    EXPECT_EQ(std::string(console_path), console);

    setenv("CONSOLE", env_path.c_str(), 1);
    select_console();
    EXPECT_EQ(std::string(console_path), env_path);

    // An override that does not open falls back to the fixed chain, not to CONSOLE.
    console_override = const_cast<char *>(missing.c_str());
    select_console();
    EXPECT_EQ(std::string(console_path), console);

    console_override = const_cast<char *>(override_path.c_str());
    select_console();
    EXPECT_EQ(std::string(console_path), override_path);
    // Left set, the override would win over the steps below. It points into a std::string here, so
    // it is cleared, not freed.
    console_override = nullptr;

    unsetenv("CONSOLE");
    path_console = missing.c_str();
    select_console();
    EXPECT_EQ(std::string(console_path), tty0);

    path_tty0 = missing.c_str();
    select_console();
    EXPECT_STREQ(console_path, "/dev/null");
}

// Standard output as the console when no device opens, the way a container engine starts process
// 1: `out` stands on descriptor 1 while keep_stream_console looks at it.
class StreamConsole : public SelectConsole {
protected:
    void keep(int out) {
        // Text still in stdout's buffer could otherwise be flushed into out while that stands on
        // descriptor 1.
        fflush(stdout);
        int saved = dup(1);
        dup2(out, 1);
        keep_stream_console(false);
        // Descriptor 1 goes back to the test's own output at once, so the stream has to live on
        // through a descriptor of its own, console_stream.
        dup2(saved, 1);
        close(saved);
    }
    void TearDown() override {
        drop_stream_console();
        // The override replaces the base version, so without this call the paths and CONSOLE would
        // stay changed for later tests.
        SelectConsole::TearDown();
    }
    void no_device() {
        std::string missing = dir.file("missing");
        // A member keeps the text alive after no_device returns; the path globals hold only its
        // c_str() pointer.
        missing_ = missing;
        path_console = missing_.c_str();
        path_tty0 = missing_.c_str();
        select_console();
    }
    std::string missing_;
};

TEST_F(StreamConsole, TakenOnlyWhenNoDeviceServesAndOutputGoesSomewhere) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string console = make("console");
    path_console = console.c_str();
    select_console();
    keep(fds[1]);
    EXPECT_EQ(std::string(console_path), console);
    EXPECT_FALSE(console_is_stream());

    no_device();
    // Output that goes to /dev/null counts as going nowhere, so the choice stays the null device
    // and not the stream.
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    keep(null_fd);
    close(null_fd);
    EXPECT_STREQ(console_path, "/dev/null");

    keep(fds[1]);
    EXPECT_TRUE(console_is_stream());
    EXPECT_EQ(std::string(console_path), "/dev/stdout");
    // Children get the stream, and no terminal: nothing to open for input, nothing to reset.
    EXPECT_LT(open_console(O_RDWR | O_NOCTTY), 0);
    EXPECT_TRUE(reset_console());
    // A console named in the environment still comes first.
    setenv("CONSOLE", console.c_str(), 1);
    select_console();
    EXPECT_EQ(std::string(console_path), console);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(StreamConsole, AFullPipeDropsTheMessageInsteadOfHoldingTheWriter) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    no_device();
    keep(fds[1]);
    ASSERT_TRUE(console_is_stream());
    // Filled through a descriptor of its own, so that the kept one stays blocking, as the
    // children's copy is.
    std::string self = "/proc/self/fd/" + std::to_string(fds[1]);
    // Opening through /proc gives a new open file description with its own flags; with dup,
    // O_NONBLOCK would be shared with the kept descriptor.
    int filler = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    char block[4096] = {};
    while (write(filler, block, sizeof block) > 0) {}
    EXPECT_EQ(fcntl(console_stream, F_GETFL) & O_NONBLOCK, 0);

    pid_t writer = fork();
    if (writer == 0) {
        log_event(LOG_CONSOLE, "lost");
        _exit(0);
    }
    bool ended = ended_within(writer, 3000);
    if (!ended) kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_TRUE(ended) << "a full pipe held the writer";

    char buf[4096];
    while (true) {
        pollfd in{fds[0], POLLIN, 0};
        // A zero time-out asks only whether bytes are waiting. The write ends are still open, so a
        // read on the emptied pipe would block instead of reporting the end.
        if (poll(&in, 1, 0) <= 0) break;
        if (read(fds[0], buf, sizeof buf) <= 0) break;
    }
    log_event(LOG_CONSOLE, "kept %d", 1);
    ssize_t n = read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    // A log's line, without the terminal's carriage returns.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "INIT: kept 1\n");
    close(filler);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SelectConsole, OpenGivesUpAfterFiveAttempts) {
    std::string missing = dir.file("missing");
    console_path = missing.c_str();
    EXPECT_LT(open_console(O_RDWR | O_NOCTTY), 0);

    std::string present = make("present");
    console_path = present.c_str();
    // The returned descriptor must match the flags asked for: blocking here, nonblocking in the
    // second open.
    int blocking = open_console(O_RDWR | O_NOCTTY);
    ASSERT_GE(blocking, 0);
    EXPECT_EQ(fcntl(blocking, F_GETFL) & O_NONBLOCK, 0);
    close(blocking);
    int nonblocking = open_console(O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(nonblocking, 0);
    EXPECT_NE(fcntl(nonblocking, F_GETFL) & O_NONBLOCK, 0);
    close(nonblocking);
}

TEST_F(SelectConsole, ResetMakesATerminalSaneAndLeavesAnythingElseAlone) {
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    // Raw mode turns off line editing, echo and the signal keys, so finding them on again shows
    // the reset's work. The speed must survive it.
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    // A line that never drains must not hold the reset.
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    console_path = name;
    EXPECT_TRUE(reset_console());
    termios now{};
    // Modes belong to the terminal, not to a descriptor, so slave shows what the reset did through
    // the one it opened by name.
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag, tcflag_t(ISIG | ICANON | ECHO | ECHOCTL | ECHOPRT | ECHOKE));
    EXPECT_EQ(now.c_iflag, tcflag_t(IGNPAR | ICRNL | IXON | IXANY));
    EXPECT_EQ(cfgetospeed(&now), speed_t(B9600));
    EXPECT_EQ(now.c_cflag & (CLOCAL | HUPCL | CREAD), tcflag_t(CLOCAL | HUPCL | CREAD));
    close(master);
    close(slave);

    // Not a terminal: no modes to make sane, and no failure either.
    std::string plain = make("plain");
    console_path = plain.c_str();
    EXPECT_TRUE(reset_console());
    EXPECT_EQ(slurp(plain), "");
}

TEST(ConsoleWriteWithin, WaitsForRoomUpToItsLimit) {
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    // Output is stopped, so no room comes and the call gives up after 100 ms. Nothing may be left
    // queued: the check on seen would then find "lost" first.
    EXPECT_FALSE(console_write_within(fd, "lost", 4, 100));
    // Stopped for a moment only: the text goes once the line takes it again.
    std::thread restart([&] {
        usleep(100000);
        (void)tcflow(slave, TCOON);
    });
    EXPECT_TRUE(console_write_within(fd, "kept", 4, 10000));
    // The thread uses slave, so it has to end before the descriptors are closed.
    restart.join();
    std::string seen;
    char buf[64];
    pollfd in{master, POLLIN, 0};
    while (seen.size() < 4 && poll(&in, 1, 5000) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(seen, "kept");
    close(fd);
    close(master);
    close(slave);
}

} // namespace
