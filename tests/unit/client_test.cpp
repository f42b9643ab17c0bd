/*
 * Tests the control client from both ends: how command-line words become one control record, and
 * what happens when that record is sent through a FIFO. The ClientArgs tests call the builder in
 * this process and compare its output with records made by record(). The ClientSend tests put the
 * send in a forked child, since a usage error ends the process and the send changes signal
 * handling. The child reports through its exit status and, in run_client, a file that takes its
 * standard error; the parent judges those along with the FIFO's bytes and the time taken.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "console/paths.h"
#include "control/client.h"
#include "control/initctl_send.h"
#include "entry/runtime_reset.h"
#include "table/table.h"
#include "test_argv.h"
#include "test_files.h"
#include "test_requests.h"

namespace {

// The client's command line: "init" and then the words.
std::vector<std::string> init_with(std::vector<std::string> words) {
    words.insert(words.begin(), "init");
    return words;
}

// The payload is copied by its own length, so NULs inside the string survive. It must fit into
// r.payload.
ctl_request record(int32_t cmd, int32_t level, int32_t sleep_time, const std::string &payload = "") {
    ctl_request r = make_request(cmd, level, sleep_time);
    memcpy(r.payload, payload.data(), payload.size());
    return r;
}

// Compares the raw bytes, so any padding counts too, and returns an empty string when the records
// match. With level at byte 8, '4' in place of '3' gives "first difference at byte 8: got 52, want
// 51" on a little-endian machine.
std::string hex_diff(const ctl_request &got, const ctl_request &want) {
    const auto *g = reinterpret_cast<const unsigned char *>(&got);
    const auto *w = reinterpret_cast<const unsigned char *>(&want);
    for (size_t i = 0; i < sizeof got; i++)
        if (g[i] != w[i])
            return "first difference at byte " + std::to_string(i) + ": got " + std::to_string(g[i]) + ", want " +
                   std::to_string(w[i]);
    return "";
}

using namespace std::string_literals;

TEST(ClientArgs, BuildsTheRecordByteForByte) {
    // Each text takes room for itself and its NUL, and one final NUL follows. The pair of 200 and
    // 166 bytes below needs 200 + 1 + 166 + 1 + 1 = 369 bytes, one more than fits, though its text
    // is no longer than this one.
    const std::string max_text(366, 'v');
    struct {
        std::vector<std::string> args;
        client_args outcome;
        ctl_request want;
    } cases[] = {
        {{"3"}, client_args::ok, record(CTL_SET_LEVEL, '3', 5)},
        {{"-t", "20", "s"}, client_args::ok, record(CTL_SET_LEVEL, 's', 20)},
        {{"-t", "x", "2"}, client_args::ok, record(CTL_SET_LEVEL, '2', 0)},
        {{"-t", "7", "-t", " 12abc", "Q"}, client_args::ok, record(CTL_SET_LEVEL, 'Q', 12)},
        {{"7"}, client_args::ok, record(CTL_SET_LEVEL, '7', 5)},
        // Values beyond 32 bits clamp as a 32-bit strtol would, never wrap.
        {{"-t", "4294967301", "3"}, client_args::ok, record(CTL_SET_LEVEL, '3', INT32_MAX)},
        {{"-t", "2147483648", "3"}, client_args::ok, record(CTL_SET_LEVEL, '3', INT32_MAX)},
        {{"-t", "2147483647", "3"}, client_args::ok, record(CTL_SET_LEVEL, '3', INT32_MAX)},
        {{"-t", "-2147483649", "3"}, client_args::ok, record(CTL_SET_LEVEL, '3', INT32_MIN)},
        {{"-t", "-4294967295", "3"}, client_args::ok, record(CTL_SET_LEVEL, '3', INT32_MIN)},
        {{"-t", "99999999999999999999999", "3"}, client_args::ok, record(CTL_SET_LEVEL, '3', INT32_MAX)},
        {{"-t", "-3", "3"}, client_args::ok, record(CTL_SET_LEVEL, '3', -3)},
        {{"-e", "INIT_A=1", "-e", "INIT_B"}, client_args::ok, record(CTL_SET_ENV, 0, 0, "INIT_A=1\0INIT_B\0\0"s)},
        {{"-t", "9", "-e", "INIT_A=1"}, client_args::ok, record(CTL_SET_ENV, 0, 0, "INIT_A=1\0\0"s)},
        {{"-e", "", "-e", "INIT_C=1"}, client_args::ok, record(CTL_SET_ENV, 0, 0, "\0INIT_C=1\0\0"s)},
        // text + its NUL + the final NUL fill the 368 bytes exactly
        {{"-e", max_text}, client_args::ok, record(CTL_SET_ENV, 0, 0, max_text)},
        {{"-e", max_text + "v"}, client_args::too_large, {}},
        {{"-e", std::string(200, 'a'), "-e", std::string(166, 'b')}, client_args::too_large, {}},
        {{"-e", "INIT_A=1", "3"}, client_args::usage, {}},
        {{"33"}, client_args::usage, {}},
        {{"x"}, client_args::usage, {}},
        {{"D"}, client_args::usage, {}},
        {{""}, client_args::usage, {}},
        {{}, client_args::usage, {}},
        {{"3", "5"}, client_args::usage, {}},
        {{"-t"}, client_args::usage, {}},
        {{"-x", "3"}, client_args::usage, {}},
    };
    for (auto &c : cases) {
        reset_runtime_state();
        command_line w(init_with(c.args));
        std::string label = "args:";
        for (auto &a : c.args)
            label += " '" + (a.size() > 20 ? a.substr(0, 8) + "...(" + std::to_string(a.size()) + ")" : a) + "'";

        ctl_request out;
        // Dirty bytes make a field or payload tail that the builder leaves unwritten show up as a
        // difference.
        memset(&out, 0x5a, sizeof out);
        int32_t delay = -99;
        testing::internal::CaptureStderr(); // getopt's own diagnostics
        client_args got = build_client_request(w.argc(), w.argv(), &out, &delay);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(static_cast<int>(got), static_cast<int>(c.outcome)) << label;
        if (got == client_args::ok)
            EXPECT_EQ(hex_diff(out, c.want), "") << label;
        else
            EXPECT_EQ(delay, -99) << label;
    }
}

TEST(ClientArgs, RepeatedCallsParseFromTheStart) {
    // getopt remembers its position between calls. The first line leaves it at word 3, past the
    // end of the second line's two words, so without a restart the '4' would not be seen.
    command_line first(init_with({"-t", "20", "s"})), second(init_with({"4"}));
    ctl_request out;
    int32_t delay;
    ASSERT_EQ(build_client_request(first.argc(), first.argv(), &out, &delay), client_args::ok);
    EXPECT_EQ(delay, 20);
    ASSERT_EQ(build_client_request(second.argc(), second.argv(), &out, &delay), client_args::ok);
    EXPECT_EQ(out.level, '4');
}

// Runs the client in a child (usage errors end the process) against a scratch path.
struct client_run {
    int status = -1;
    std::string err;
    double seconds = 0;
};

client_run run_client(const std::vector<std::string> &args, const std::string &fifo,
                      unsigned timeout_ms = INITCTL_SEND_TIMEOUT_MS) {
    scratch_dir scratch;
    // A file rather than a pipe: the child cannot block on it, so the parent can wait for the end
    // first and read afterwards.
    int err_fd = open(scratch.file("err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err_fd, 2);
        reset_runtime_state();
        // Set after the fork, so only the child's copy of the global changes and the parent has
        // nothing to restore.
        path_initctl = fifo.c_str();
        command_line w(init_with(args));
        // _exit leaves the test framework's exit handlers and buffered output, both copied by the
        // fork, to the parent.
        _exit(send_control_request("init", w.argc(), w.argv(), timeout_ms));
    }
    client_run r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    char buf[1024];
    // The descriptors share one file offset, which the child's writes moved to the end; pread at 0
    // reads from the start regardless.
    ssize_t n = pread(err_fd, buf, sizeof buf, 0);
    r.err.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    close(err_fd);
    return r;
}

class ClientSend : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch.path().empty()); }
    scratch_dir scratch;
    // Built from scratch, so it has to be declared after it: members are initialized in order of
    // declaration.
    std::string fifo = scratch.file("initctl");
};

TEST_F(ClientSend, WritesOneWholeRecordToAReader) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening for both reading and writing succeeds on Linux without a peer and gives the client
    // the reader it needs. O_NONBLOCK makes the later read fail instead of hang when nothing was
    // written.
    int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    client_run r = run_client({"-t", "20", "s"}, fifo);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    unsigned char buf[1024];
    ssize_t n = read(reader, buf, sizeof buf);
    close(reader);
    ASSERT_EQ(n, 384);
    ctl_request want = record(CTL_SET_LEVEL, 's', 20);
    EXPECT_EQ(memcmp(buf, &want, sizeof want), 0);
}

TEST_F(ClientSend, FailuresGiveTheirMessagesAndStatus1) {
    // Nothing is sent for argument errors: no FIFO exists and none is opened.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"x"}, "Usage: init 0123456SsQqAaBbCcUu\n"},
        {{"-e", "INIT_A=1", "3"}, "Usage: init 0123456SsQqAaBbCcUu\n"},
        {{"-e", std::string(367, 'v')}, "init: -e option data too large\n"},
        {{"3"}, "init: " + fifo + ": No such file or directory\n"},
    };
    for (auto &c : cases) {
        client_run r = run_client(c.args, fifo);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    client_run r = run_client({"-q", "3"}, fifo);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("Usage: init 0123456SsQqAaBbCcUu\n")) << r.err;
}

// Process 1 reads only a FIFO there: a file takes the record and nobody ever reads it.
TEST_F(ClientSend, RefusesAnythingButAFifo) {
    ASSERT_TRUE(write_text(fifo, ""));
    client_run r = run_client({"3"}, fifo);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "init: " + fifo + " is not a fifo\n");
    EXPECT_EQ(slurp(fifo).size(), 0u) << "written into";
}

// The open waits for a reader that never comes until the time-out (given short here) cuts it.
TEST_F(ClientSend, TimesOutWithoutAReader) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    client_run r = run_client({"5"}, fifo, 50);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "init: timeout opening/writing control channel " + fifo + "\n");
    EXPECT_GE(r.seconds, 0.05) << "gave up before its time-out";
    EXPECT_LT(r.seconds, 10.0);
}

// A reader that never reads: the write into the full FIFO blocks until the time-out cuts it. In a
// child, since the send replaces SIGALRM's handler and ignores SIGPIPE.
TEST_F(ClientSend, TimesOutWritingIntoAFullFifo) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end has to come first: a nonblocking open for writing fails with ENXIO while the
    // FIFO has no reader.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    // Ends with the first write that fails for lack of room. With Linux's default 65536 bytes,
    // sixteen blocks of 4096 leave none for the 384-byte record.
    while (write(filler, block.data(), block.size()) > 0) {}
    close(filler);
    pid_t pid = fork();
    if (pid == 0) {
        ctl_request r = record(CTL_SET_LEVEL, '3', 0);
        int err = 0;
        // The child holds a copy of reader, so the FIFO keeps a read end and the write waits
        // instead of failing with EPIPE.
        _exit(send_to_initctl(fifo.c_str(), &r, 1, 50, &err) == initctl_send::timed_out ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    close(reader);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

} // namespace
