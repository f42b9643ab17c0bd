#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "control/ctl_request.h"
#include "test_requests.h"

namespace {

TEST(ControlDecode, AcceptsOnlyWholeRecordsWithTheMagic) {
    ctl_request good = make_request(CTL_SET_LEVEL, '3', 10);
    ctl_request bad_magic = good;
    bad_magic.magic = 0x69190903; // the magic in the other byte order

    struct {
        const char *what;
        const ctl_request *rec;
        ssize_t n;
        bool accepted;
    } cases[] = {
        {"whole record", &good, 384, true}, {"one byte short", &good, 383, false},   {"200 bytes", &good, 200, false},
        {"nothing", &good, 0, false},       {"wrong magic", &bad_magic, 384, false},
    };
    for (const auto &c : cases) {
        ctl_request out;
        memset(&out, 0x5a, sizeof out);
        ctl_request untouched = out;
        EXPECT_EQ(decode_ctl_request(c.rec, c.n, &out), c.accepted) << c.what;
        if (c.accepted)
            EXPECT_EQ(memcmp(&out, c.rec, sizeof out), 0) << c.what;
        else
            EXPECT_EQ(memcmp(&out, &untouched, sizeof out), 0) << c.what << ": output written on failure";
    }
}

TEST(ControlDecode, ReadsFieldsInMachineOrder) {
    unsigned char raw[384] = {};
    const unsigned char head[16] = {0x69, 0x19, 0x09, 0x03, 1, 0, 0, 0, '3', 0, 0, 0, 10, 0, 0, 0};
    memcpy(raw, head, sizeof head);
    ctl_request out;
    ASSERT_TRUE(decode_ctl_request(raw, sizeof raw, &out));
    EXPECT_EQ(out.cmd, CTL_SET_LEVEL);
    EXPECT_EQ(out.level, '3');
    EXPECT_EQ(out.sleep_time, 10);
}

TEST(ControlConsolePath, TakenFromOffset240UpToTheRecordEnd) {
    ctl_request r;
    memset(&r, 0, sizeof r);
    char out[CTL_CONSOLE_PATH_MAX + 1];

    console_request_path(&r, out);
    EXPECT_STREQ(out, "") << "empty path removes the override";

    // Bytes before offset 240 belong to nothing and must not leak into the path.
    memset(r.payload, 'x', CTL_CONSOLE_OFFSET);
    strcpy(r.payload + CTL_CONSOLE_OFFSET, "/dev/ttyS1");
    console_request_path(&r, out);
    EXPECT_STREQ(out, "/dev/ttyS1");
    EXPECT_EQ(reinterpret_cast<char *>(&r) + 256, r.payload + CTL_CONSOLE_OFFSET);

    // No NUL in the last 128 bytes: the whole 128 bytes, and nothing from beyond the record.
    memset(r.payload + CTL_CONSOLE_OFFSET, 'p', CTL_CONSOLE_PATH_MAX);
    console_request_path(&r, out);
    EXPECT_EQ(std::string(out), std::string(128, 'p'));
}

} // namespace

// ---- The server's waits and its FIFO set-up, driven in this process ----

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/paths.h"
#include "control/fifo_server.h"
#include "control/loop_wait.h"
#include "entry/runtime_reset.h"
#include "events/signals.h"
#include "log/wait.h"
#include "supervise/child_env.h"
#include "supervise/reap.h"
#include "table/control_fd.h"
#include "table/table.h"
#include "table_fixture.h"
#include "test_files.h"

namespace {

// Runs body in a child process so that a wait that never ends shows as a failure, not a hung
// suite. Result: the child's exit status, or -1 when it was still running after limit_ms.
int run_bounded(void (*body)(int), int arg, int limit_ms = 3000) {
    pid_t pid = fork();
    if (pid == 0) {
        body(arg);
        _exit(0);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void install_noting_handlers() {
    sigset_t noted;
    noted_signal_set(&noted);
    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&noted, sig) == 1) sigaction(sig, &sa, nullptr);
}

// The signal lands after the caller last looked at pending_signals but before the wait begins:
// held back by the mask, its handler has not run yet.
void signal_before_select(int sig) {
    install_noting_handlers();
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_BLOCK, &one, nullptr);
    raise(sig);
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    sigprocmask(SIG_UNBLOCK, &one, nullptr); // the handler runs: bit noted before the wait
    if (wait_for_request(fds[0], 5) != -1 || errno != EINTR) _exit(3);
    if (!signal_bit_test(sig)) _exit(4);
    _exit(0);
}

void signal_while_blocked_before_select(int sig) {
    install_noting_handlers();
    sigset_t one, before, after;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_BLOCK, &one, &before);
    raise(sig);
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    if (wait_for_request(fds[0], 5) != -1 || errno != EINTR) _exit(3);
    if (!signal_bit_test(sig)) _exit(4);
    sigprocmask(SIG_BLOCK, nullptr, &after);
    if (sigismember(&after, sig) != 1) _exit(5); // the caller's mask is back
    _exit(0);
}

void signal_before_pause(int sig) {
    install_noting_handlers();
    raise(sig);
    wait_for_signal(60);
    _exit(signal_bit_test(sig) ? 0 : 4);
}

void signal_while_blocked_before_pause(int sig) {
    install_noting_handlers();
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_BLOCK, &one, nullptr);
    raise(sig);
    wait_for_signal(60);
    _exit(signal_bit_test(sig) ? 0 : 4);
}

TEST(ControlWait, ASignalJustBeforeTheWaitEndsItAtOnce) {
    // Each would stall for the full 5 seconds (select) or for ever (pause) if the wait missed it.
    const int signals[] = {SIGALRM, SIGHUP, SIGINT, SIGCHLD, SIGPWR, SIGWINCH, SIGUSR1};
    struct {
        const char *what;
        void (*body)(int);
    } cases[] = {
        {"select, already noted", signal_before_select},
        {"select, still held by the mask", signal_while_blocked_before_select},
        {"pause, already noted", signal_before_pause},
        {"pause, still held by the mask", signal_while_blocked_before_pause},
    };
    for (const auto &c : cases)
        for (int sig : signals) EXPECT_EQ(run_bounded(c.body, sig), 0) << c.what << ", signal " << sig;
}

// A child that ends after `ms` milliseconds, as an orphan would: the reaper collects it and notes
// nothing, since no entry has its pid.
void end_child_after(int ms) {
    if (fork() == 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        _exit(0);
    }
}

void interruption_that_notes_nothing(int writes) {
    reset_runtime_state();
    struct sigaction sa {};
    sa.sa_handler = reap_children;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    end_child_after(100);
    end_child_after(300);
    if (writes && fork() == 0) {
        usleep(600 * 1000);
        (void)!write(fds[1], "x", 1);
        _exit(0);
    }
    auto start = std::chrono::steady_clock::now();
    int r = wait_for_request(fds[0], 1);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (writes) _exit(r == 1 ? 0 : 3);
    // The time-out runs from the start of the wait, not from the last interruption.
    _exit(r == 0 && s >= 0.99 && s < 1.25 ? 0 : 4);
}

TEST(ControlWait, AnInterruptionThatNotesNothingKeepsWaiting) {
    EXPECT_EQ(run_bounded(interruption_that_notes_nothing, 1), 0) << "readable after two orphans ended";
    EXPECT_EQ(run_bounded(interruption_that_notes_nothing, 0), 0) << "time-out after two orphans ended";
}

TEST(ControlWait, ReportsReadableAndTimeOut) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    reset_runtime_state();
    EXPECT_EQ(wait_for_request(fds[0], 0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(wait_for_request(fds[0], 5), 1);
    close(fds[0]);
    close(fds[1]);
}

// A select that cannot be made (the kernel has no memory for it): with a descriptor to watch, or
// with none as well.
int failed_selects = 0;
bool fail_without_descriptors = false;
int failing_select(int n, fd_set *r, fd_set *w, fd_set *e, const timespec *t, const sigset_t *mask) {
    if (n > 0 || fail_without_descriptors) {
        failed_selects++;
        errno = ENOMEM;
        return -1;
    }
    return pselect(n, r, w, e, t, mask);
}

enum failing_wait { watch_fails, every_wait_fails, watch_fails_then_signal };

void wait_that_cannot_be_made(int mode) {
    install_noting_handlers();
    wait_select = failing_select;
    fail_without_descriptors = mode == every_wait_fails;
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    if (mode == watch_fails_then_signal) {
        itimerval timer{};
        timer.it_value.tv_usec = 200 * 1000;
        setitimer(ITIMER_REAL, &timer, nullptr);
        // The rest of the time is still a wait that a noted signal ends.
        _exit(wait_for_request(fds[0], 5) == -1 && errno == EINTR && failed_selects == 1 ? 0 : 3);
    }
    auto start = std::chrono::steady_clock::now();
    int r = wait_for_request(fds[0], 1);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r != 0) _exit(4);
    if (mode == watch_fails) _exit(failed_selects == 1 && s >= 0.99 ? 0 : 5);
    _exit(failed_selects <= 2 ? 0 : 6);
}

TEST(ControlWait, AWaitThatCannotBeMadeEndsAsATimeOut) {
    EXPECT_EQ(run_bounded(wait_that_cannot_be_made, watch_fails), 0) << "the time is sat out without the FIFO";
    EXPECT_EQ(run_bounded(wait_that_cannot_be_made, every_wait_fails), 0) << "nothing left to wait with";
    EXPECT_EQ(run_bounded(wait_that_cannot_be_made, watch_fails_then_signal), 0) << "a signal still ends it";
}

class ControlServer : public testing::Test {
protected:
    void SetUp() override {
        // The server takes descriptor 10; one inherited from the caller is set aside meanwhile.
        if (fcntl(10, F_GETFD) != -1) {
            moved_10 = fcntl(10, F_DUPFD_CLOEXEC, 100);
            ASSERT_GE(moved_10, 0);
            close(10);
        }
        ASSERT_FALSE(scratch.path().empty());
        fifo = scratch.file("initctl");
        saved_initctl = path_initctl;
        saved_console = path_console;
        path_initctl = fifo.c_str();
        path_console = "/dev/null"; // select_console runs on every record
        reset_runtime_state();
        struct sigaction sa {};
        sa.sa_handler = note_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &saved_alarm);
    }
    void TearDown() override {
        if (fifo.empty()) return;
        if (control_fd >= 0) close(control_fd);
        for (char *&slot : extra_env) free(slot);
        free(console_override);
        reset_runtime_state();
        sigaction(SIGALRM, &saved_alarm, nullptr);
        path_initctl = saved_initctl;
        path_console = saved_console;
        if (moved_10 >= 0) {
            dup2(moved_10, 10);
            close(moved_10);
        }
    }
    // One call of the server that ends at once in its wait, after set-up.
    void serve_set_up_only() {
        signal_bit_set(SIGALRM);
        serve_control_fifo();
        pending_signals.store(0);
    }
    ino_t path_inode() {
        struct stat st;
        return stat(fifo.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    ino_t fd_inode(int fd) {
        struct stat st;
        return fstat(fd, &st) == 0 ? st.st_ino : 0;
    }
    scratch_dir scratch;
    std::string fifo;
    const char *saved_initctl = nullptr, *saved_console = nullptr;
    struct sigaction saved_alarm {};
    int moved_10 = -1;
};

TEST_F(ControlServer, CreatesTheFifoAndHoldsItOnDescriptor10) {
    mode_t old_mask = umask(0);
    serve_set_up_only();
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(control_fd, 10);
    EXPECT_EQ(fd_inode(10), st.st_ino);
    EXPECT_NE(fcntl(10, F_GETFD) & FD_CLOEXEC, 0) << "children must not inherit the FIFO";
    EXPECT_EQ(fcntl(10, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
    // No other descriptor is left behind by the move to 10.
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_LT(probe, 10);
    close(probe);

    // Kept open across calls while the path still names it.
    serve_set_up_only();
    EXPECT_EQ(control_fd, 10);
    EXPECT_EQ(fd_inode(10), st.st_ino);
}

TEST_F(ControlServer, PicksUpAFifoMadeAnewOrRemoved) {
    serve_set_up_only();
    ASSERT_EQ(control_fd, 10);
    const ino_t first = fd_inode(10);

    // Removed and made anew: writers reach only the new one.
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    int keep = open("/dev/null", O_RDONLY | O_CLOEXEC); // the new FIFO must not reuse the old inode
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    serve_set_up_only();
    ASSERT_EQ(control_fd, 10);
    const ino_t second = fd_inode(10);
    EXPECT_EQ(second, path_inode());
    EXPECT_NE(second, first);

    // Only removed: the server makes one itself and switches to it.
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    serve_set_up_only();
    ASSERT_EQ(control_fd, 10);
    EXPECT_EQ(fd_inode(10), path_inode());
    EXPECT_NE(fd_inode(10), 0u);
    close(keep);
}

TEST_F(ControlServer, ActsOnOneRequestPerCallAndTakesItsSleepTime) {
    serve_set_up_only();
    ASSERT_EQ(control_fd, 10);
    proc_entry fail = make_entry("pf", "2", ACT_POWERFAIL, {.flags = F_EXECUTED});
    proc_entry ok = make_entry("po", "2", ACT_POWEROKWAIT, {.flags = F_EXECUTED});
    fail.next = &ok;
    active_entries = &fail;

    ctl_request first = make_request(CTL_POWER_FAIL, 0, 17);
    ctl_request second = first;
    second.cmd = CTL_POWER_OK;
    second.sleep_time = 3;
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, &first, sizeof first), 384);
    ASSERT_EQ(write(writer, &second, sizeof second), 384);
    close(writer);

    serve_control_fifo(); // returns after the first, without any signal
    EXPECT_EQ(kill_delay, 17);
    EXPECT_FALSE(has_flag(&fail, F_EXECUTED));
    EXPECT_TRUE(has_flag(&ok, F_EXECUTED)) << "the second request was taken in the same call";
    int queued = -1;
    ASSERT_EQ(ioctl(10, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 384);

    serve_control_fifo();
    EXPECT_EQ(kill_delay, 3);
    EXPECT_FALSE(has_flag(&ok, F_EXECUTED));
    active_entries = nullptr;
}

TEST_F(ControlServer, ConsoleRequestSetsAndRemovesTheOverride) {
    serve_set_up_only();
    ASSERT_EQ(control_fd, 10);
    const std::string device = scratch.file("ttyX");
    int made = open(device.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    close(made);

    ctl_request set = make_request(CTL_SET_CONSOLE);
    ctl_request clear = set;
    memset(set.payload, 'x', CTL_CONSOLE_OFFSET); // not part of the path
    memcpy(set.payload + CTL_CONSOLE_OFFSET, device.c_str(), device.size() + 1);
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, &set, sizeof set), 384);
    ASSERT_EQ(write(writer, &clear, sizeof clear), 384);
    close(writer);

    serve_control_fifo();
    ASSERT_NE(console_override, nullptr);
    EXPECT_EQ(std::string(console_override), device);
    EXPECT_EQ(console_path, console_override);

    serve_control_fifo();
    EXPECT_EQ(console_override, nullptr);
    EXPECT_STREQ(console_path, "/dev/null") << "falls back to the console path";
    unlink(device.c_str());
}

TEST_F(ControlServer, EnvironmentRequestsKeepTheCallWaiting) {
    serve_set_up_only();
    ASSERT_EQ(control_fd, 10);
    ctl_request env = make_request(CTL_SET_ENV);
    memcpy(env.payload, "INIT_FOO=bar\0\0", 14);
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, &env, sizeof env), 384);
    memcpy(env.payload, "INIT_BAR=1\0\0", 12);
    ASSERT_EQ(write(writer, &env, sizeof env), 384);
    close(writer);

    // Both are taken in one call, which then waits on until a signal ends it.
    itimerval timer{};
    timer.it_value.tv_usec = 200 * 1000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    auto start = std::chrono::steady_clock::now();
    serve_control_fifo();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(signal_bit_test(SIGALRM)) << "returned before the signal, after " << seconds << " s";
    EXPECT_LT(seconds, 4.5) << "the signal did not end the wait";
    EXPECT_EQ(control_fd, 10);
    int found = 0;
    for (char *slot : extra_env)
        if (slot != nullptr && (strcmp(slot, "INIT_FOO=bar") == 0 || strcmp(slot, "INIT_BAR=1") == 0)) found++;
    EXPECT_EQ(found, 2);
}

TEST_F(ControlServer, AWaitThatCannotBeMadeEndsTheCallAsATimeOut) {
    serve_set_up_only();
    ASSERT_EQ(control_fd, 10);
    // Going round again at once would fail again, for ever.
    EXPECT_EQ(run_bounded(
                  [](int) {
                      wait_select = failing_select;
                      fail_without_descriptors = true;
                      serve_control_fifo();
                      _exit(control_fd == 10 ? 0 : 5);
                  },
                  0),
              0);
}

} // namespace
