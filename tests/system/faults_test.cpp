// Process 1 with its surroundings broken on purpose and fed hostile input. Each case is judged by
// what it does next: a killed respawn entry still comes back, a runlevel request still acts, and
// the accounting files hold only whole records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "control/ctl_request.h"
#include "sandbox.h"
#include "test_files.h"
#include "test_util.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A respawn entry that leaves its process id in /tmp/up.pid, and one marker entry per level.
const char base_inittab[] = "id:2:initdefault:\n"
                            "r1:2345:respawn:/up\n"
                            "l3:3:once:/bin/touch /tmp/level3\n"
                            "l4:4:once:/bin/touch /tmp/level4\n"
                            "l5:5:once:/bin/touch /tmp/level5\n";

void prepare(Sandbox &sb, const std::string &inittab = base_inittab) {
    sb.write_script("/up", "echo $$ > /tmp/up.$$\nmv /tmp/up.$$ /tmp/up.pid\nexec sleep 1000\n");
    sb.write_inittab(inittab);
}

pid_t up_pid(const Sandbox &sb) { return atoi(sb.read_file("/tmp/up.pid").c_str()); }

bool fifo_open_in_pid1(const Sandbox &sb) { return fd_target(sb.host_pid(), 10).find("initctl") != std::string::npos; }

// Kills the respawn entry's process and waits for the next one; the time it took, or -1.
double kill_and_wait_for_respawn(const Sandbox &sb) {
    pid_t before = 0;
    if (!Sandbox::wait_until([&] { return (before = up_pid(sb)) > 1; })) return -1;
    pid_t host = sb.host_pid_of(before);
    if (host <= 0) return -1;
    auto killed = clock_type::now();
    if (kill(host, SIGKILL) != 0) return -1;
    if (!Sandbox::wait_until(
            [&] {
                pid_t now = up_pid(sb);
                return now > 1 && now != before;
            },
            15000))
        return -1;
    return std::chrono::duration<double, std::milli>(clock_type::now() - killed).count();
}

// Process 1 still supervises and still serves requests: the respawn entry comes back after a
// kill, and a request for `level` runs that level's marker entry.
void expect_serving(Sandbox &sb, char level) {
    ASSERT_TRUE(sb.running()) << "process 1 is gone";
    EXPECT_GE(kill_and_wait_for_respawn(sb), 0) << "killed respawn entry did not come back";
    ASSERT_TRUE(Sandbox::wait_until([&] { return fifo_open_in_pid1(sb); })) << "control FIFO not open";
    std::string marker = std::string("/tmp/level") + level;
    run_result r = sb.run({"/sbin/init", std::string(1, level)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists(marker); }, 15000))
        << "request for " << level << " did not act";
}

// Whole records of known types only.
void expect_whole_records(const std::string &bytes, const char *what) {
    EXPECT_EQ(bytes.size() % sizeof(utmp), 0u) << what << ": a partial record";
    for (size_t at = 0; at + sizeof(utmp) <= bytes.size(); at += sizeof(utmp)) {
        utmp rec;
        memcpy(&rec, bytes.data() + at, sizeof rec);
        EXPECT_TRUE(rec.ut_type == RUN_LVL || rec.ut_type == BOOT_TIME || rec.ut_type == INIT_PROCESS ||
                    rec.ut_type == DEAD_PROCESS || rec.ut_type == EMPTY)
            << what << ": record " << at / sizeof(utmp) << " has type " << rec.ut_type;
    }
}

// Read with the sandbox's own tools, since the file may live on a mount the host cannot see.
std::string file_inside(const Sandbox &sb, const std::string &inside) { return sb.run({"cat", inside}).out; }

int count_type(const std::string &bytes, short type) {
    int n = 0;
    for (size_t at = 0; at + sizeof(utmp) <= bytes.size(); at += sizeof(utmp)) {
        utmp rec;
        memcpy(&rec, bytes.data() + at, sizeof rec);
        if (rec.ut_type == type) n++;
    }
    return n;
}

// Zombies among the processes of the sandbox's PID namespace.
int zombies(const Sandbox &sb) {
    std::vector<sandbox_process> all = sb.processes();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [](const sandbox_process &p) { return p.state == 'Z'; }));
}

} // namespace

TEST(Faults, AccountingFilesMissing) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    prepare(sb);
    sb.remove_file("/var/run/utmp");
    sb.remove_file("/var/log/wtmp");
    ASSERT_TRUE(sb.boot());
    expect_serving(sb, '3');
    // Removed again while running.
    sb.remove_file("/var/run/utmp");
    expect_serving(sb, '4');
    EXPECT_FALSE(sb.exists("/var/log/wtmp")) << "wtmp is never created";
}

// Records that cannot be written are lost whole, never half; once the file can be written again,
// records come again.
TEST(Faults, AccountingFilesReadOnlyOrOnAFullFileSystem) {
    REQUIRE_SANDBOX();
    using commands = std::vector<std::vector<std::string>>;
    struct {
        const char *what;
        const char *file;
        commands break_it, mend_it;
    } cases[] = {
        {"wtmp read-only",
         "/var/log/wtmp",
         {{"mount", "--bind", "/var/log", "/var/log"}, {"mount", "-o", "remount,bind,ro", "/var/log"}},
         {{"mount", "-o", "remount,bind,rw", "/var/log"}}},
        {"utmp read-only",
         "/var/run/utmp",
         {{"mount", "--bind", "/var/run", "/var/run"}, {"mount", "-o", "remount,bind,ro", "/var/run"}},
         {{"mount", "-o", "remount,bind,rw", "/var/run"}}},
        {"wtmp on a full file system",
         "/var/log/wtmp",
         {{"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", "/var/log"},
          {"sh", "-c", "touch /var/log/wtmp && yes > /var/log/fill 2>/dev/null; true"}},
         {{"rm", "/var/log/fill"}}},
        {"utmp on a full file system",
         "/var/run/utmp",
         {{"cp", "/var/run/utmp", "/tmp/utmp.keep"},
          {"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", "/var/run"},
          {"sh", "-c", "cp /tmp/utmp.keep /var/run/utmp && yes > /var/run/fill 2>/dev/null; true"}},
         {{"rm", "/var/run/fill"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        prepare(sb);
        ASSERT_TRUE(sb.boot());
        ASSERT_TRUE(Sandbox::wait_until([&] { return up_pid(sb) > 1; }));
        for (const auto &argv : c.break_it) {
            run_result r = sb.run(argv);
            ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
        }
        expect_serving(sb, '3');
        std::string broken = file_inside(sb, c.file);
        expect_whole_records(broken, "while broken");
        for (const auto &argv : c.mend_it) ASSERT_EQ(sb.run(argv).status, 0) << argv[0];
        expect_serving(sb, '4');
        std::string mended = file_inside(sb, c.file);
        expect_whole_records(mended, "after mending");
        if (std::string(c.file) == "/var/log/wtmp")
            EXPECT_GT(count_type(mended, DEAD_PROCESS), count_type(broken, DEAD_PROCESS)) << "no records after mending";
        else
            EXPECT_GT(count_type(mended, INIT_PROCESS), 0) << "no records after mending";
        EXPECT_EQ(zombies(sb), 0);
    }
}

// The records of the respawn entry r1 in a file's bytes: of the given type, and with that pid.
static int r1_records(const std::string &bytes, short type, pid_t pid = 0) {
    int n = 0;
    for (size_t at = 0; at + sizeof(utmp) <= bytes.size(); at += sizeof(utmp)) {
        utmp rec;
        memcpy(&rec, bytes.data() + at, sizeof rec);
        n += rec.ut_type == type && strncmp(rec.ut_id, "r1", sizeof rec.ut_id) == 0 && (pid == 0 || rec.ut_pid == pid);
    }
    return n;
}

// Anyone may read utmp and wtmp, and so hold a read lock on them for as long as they like. Process
// 1 neither waits for the lock nor loses the records.
TEST(Faults, AReaderHoldingALockOnTheAccountingFiles) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    prepare(sb);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return up_pid(sb) > 1; }));
    std::string utmp_path = sb.path("/var/run/utmp"), wtmp_path = sb.path("/var/log/wtmp");
    pid_t holder = hold_read_locks({utmp_path, wtmp_path});
    ASSERT_GT(holder, 0) << "could not take the locks";
    int dead_before = r1_records(sb.read_file("/var/log/wtmp"), DEAD_PROCESS);

    double ms = kill_and_wait_for_respawn(sb);
    EXPECT_GE(ms, 0) << "killed respawn entry did not come back";
    // Waiting for the lock would take seconds; without waiting it takes milliseconds.
    EXPECT_LT(ms, 5000) << "process 1 waited for the lock";
    pid_t now = up_pid(sb);
    EXPECT_TRUE(Sandbox::wait_until([&] { return r1_records(sb.read_file("/var/run/utmp"), INIT_PROCESS, now) == 1; }))
        << "utmp holds no start record of the new process";
    EXPECT_TRUE(Sandbox::wait_until([&] {
        std::string w = sb.read_file("/var/log/wtmp");
        return r1_records(w, DEAD_PROCESS) == dead_before + 1 && r1_records(w, INIT_PROCESS, now) == 1;
    })) << "wtmp lacks the end or the start";
    expect_serving(sb, '3');
    release_read_locks(holder);
    expect_whole_records(sb.read_file("/var/run/utmp"), "utmp");
    expect_whole_records(sb.read_file("/var/log/wtmp"), "wtmp");
}

TEST(Faults, ConsoleMissingOrARegularFileAndSystemLogMissingOrNotASocket) {
    REQUIRE_SANDBOX();
    struct {
        const char *what;
        bool unmount_console, remove_console, remove_log, log_as_file;
    } cases[] = {
        {"console missing", true, true, false, false},
        {"console a regular file", true, false, false, false},
        {"system log missing", false, false, true, false},
        {"system log a regular file", false, false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        // A bad line makes every read of the table report to console and system log.
        prepare(sb, std::string(base_inittab) + "bad:2:nosuchaction:/x\n");
        ASSERT_TRUE(sb.boot());
        ASSERT_TRUE(sb.wait_console("nosuchaction"));
        std::string console = sb.path("/dev/console");
        if (c.unmount_console) {
            ASSERT_TRUE(sb.in_mounts([&] { return umount2(console.c_str(), MNT_DETACH) == 0; }));
        }
        if (c.remove_console) sb.remove_file("/dev/console");
        EXPECT_EQ(sb.exists("/dev/console"), !c.remove_console);
        if (c.remove_log) sb.remove_file("/dev/log");
        if (c.log_as_file) sb.write_file("/dev/log", "", 0666);
        expect_serving(sb, '3');
        expect_serving(sb, '5');
    }
}

// A terminal whose other end has gone: writes fail with EIO, and opening it may fail too.
TEST(Faults, ConsoleTerminalWithItsOtherEndClosed) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    prepare(sb, std::string(base_inittab) + "bad:2:nosuchaction:/x\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("nosuchaction"));
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    std::string console = sb.path("/dev/console");
    // The sandbox's mount namespace still holds the machine's /dev/pts outside its chroot.
    ASSERT_TRUE(sb.in_mounts([&] {
        (void)umount2(console.c_str(), MNT_DETACH);
        return mount(slave.c_str(), console.c_str(), nullptr, MS_BIND, nullptr) == 0;
    })) << "could not move the console";
    close(master);
    expect_serving(sb, '3');
    ASSERT_EQ(kill(sb.host_pid(), SIGHUP), 0); // the table read reports the bad line once more
    expect_serving(sb, '5');
}

// A console whose output is stopped (a line held by flow control, a hung terminal) loses the
// runlevel prompt's text but does not hold process 1 in its write: the answer typed meanwhile is
// read and the level entered. The stop comes from the terminal's own side, as a line that never
// drains: unlike an XOFF typed in, no later key starts the output again.
TEST(Faults, StoppedConsoleOutputDoesNotHoldTheRunlevelPrompt) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // No initdefault: the operator is asked once the sysinit step ends, which it does when told.
    sb.write_inittab("si::sysinit:/bin/sh -c 'while [ ! -e /tmp/go ]; do sleep 0.05; done'\n"
                     "l2:2:once:/bin/touch /tmp/level2\n");
    ASSERT_TRUE(sb.boot());
    int tty = open(sb.console_device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    ASSERT_EQ(tcflow(tty, TCOOFF), 0);
    sb.write_file("/tmp/go", "");
    // The prompt's console reset discards what was typed before it: answer until it is taken.
    bool entered = false;
    for (int i = 0; i < 100 && !entered; i++) {
        sb.type("2\n");
        entered = Sandbox::wait_until([&] { return sb.exists("/tmp/level2"); }, 200);
    }
    const std::string title = title_of(sb);
    (void)tcflow(tty, TCOON);
    close(tty);
    EXPECT_TRUE(entered) << "process 1 is in system call " << proc_file(sb.host_pid(), "syscall");
    EXPECT_EQ(title, "init [2]");
    EXPECT_TRUE(sb.running());
}

// A fork that fails with EAGAIN while a pids cgroup holds process 1 at its limit: the retry
// message, and launches resume once the limit is lifted.
TEST(Faults, ForkFailingForAWhile) {
    REQUIRE_SANDBOX();
    const std::string base = "/sys/fs/cgroup/pids";
    if (access((base + "/cgroup.procs").c_str(), W_OK) != 0) GTEST_SKIP() << "no pids cgroup hierarchy";
    const std::string group = base + "/init-faults-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(group.c_str(), 0755), 0) << strerror(errno);
    // Declared before the sandbox, so removed after everything in it has ended.
    struct remove_group {
        std::string dir;
        ~remove_group() {
            for (int i = 0; i < 250 && rmdir(dir.c_str()) != 0 && errno == EBUSY; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } cleanup{group};
    auto put = [](const std::string &file, const std::string &value) {
        int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        close(fd);
        return ok;
    };
    Sandbox sb;
    prepare(sb);
    ASSERT_TRUE(sb.boot());
    pid_t before = 0;
    ASSERT_TRUE(Sandbox::wait_until([&] { return (before = up_pid(sb)) > 1; }));
    // Process 1 alone in the group, with no room for one more.
    ASSERT_TRUE(put(group + "/cgroup.procs", std::to_string(sb.host_pid())));
    ASSERT_TRUE(put(group + "/pids.max", "1"));
    size_t mark = sb.console_size();
    ASSERT_EQ(kill(sb.host_pid_of(before), SIGKILL), 0);
    EXPECT_TRUE(sb.wait_console("cannot fork, retry..", 15000, mark)) << sb.console().substr(mark);
    EXPECT_TRUE(sb.wait_syslog("cannot fork, retry.."));
    EXPECT_EQ(up_pid(sb), before);
    ASSERT_TRUE(put(group + "/pids.max", "max"));
    EXPECT_TRUE(Sandbox::wait_until(
        [&] {
            pid_t now = up_pid(sb);
            return now > 1 && now != before;
        },
        15000))
        << "launches did not resume";
    expect_serving(sb, '3');
}

TEST(Faults, HostileInittabs) {
    REQUIRE_SANDBOX();
    std::mt19937 random(20261223);
    std::string junk(200000, '\0');
    for (char &c : junk) c = static_cast<char>(random());
    std::string nuls;
    for (int i = 0; i < 200; i++)
        nuls += "n" + std::to_string(i) + ":2:once:/bin/" + std::string("\0", 1) + "true\n" + std::string("\0\0", 2) +
                ":2:once:\n";
    std::string many;
    for (int i = 0; i < 100000; i++)
        many += (i % 100 == 0) ? "o" + std::to_string(i / 100) + ":2:off:/x\n" : "# comment\n";
    std::string wide;
    for (int i = 0; i < 20; i++)
        wide += "w" + std::to_string(i) + ":2:once:/bin/true " + std::string(10000, 'x') + "\n";
    struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"100,000 lines", many},
        {"binary junk", junk},
        {"NUL bytes", nuls},
        {"lines of 10,000 characters", wide},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        // The working entries come after the hostile part, so that all of it is read first.
        prepare(sb, c.text + "\n" + base_inittab);
        ASSERT_TRUE(sb.boot());
        expect_serving(sb, '3');
        EXPECT_EQ(zombies(sb), 0);
    }
}

TEST(Faults, InittabReplacedWhileItIsRead) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    std::string padding;
    for (int i = 0; i < 20000; i++) padding += "# padding that makes each read take a while\n";
    prepare(sb);
    const std::string versions[] = {padding + base_inittab,
                                    std::string(base_inittab) + padding + "x1:2:once:/bin/true\n", base_inittab};
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return up_pid(sb) > 1; }));
    // Replaced by rename and rewritten in place, as fast as possible, while it is read again and again.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        std::string table = sb.path("/etc/inittab"), next = table + ".new";
        for (unsigned i = 0; !stop; i++) {
            const std::string &text = versions[i % 3];
            int fd = open(i % 2 ? next.c_str() : table.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            (void)!write(fd, text.data(), text.size());
            close(fd);
            if (i % 2) (void)rename(next.c_str(), table.c_str());
        }
    });
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(kill(sb.host_pid(), SIGHUP), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 10; i++) {
        run_result r = sb.run({"/sbin/init", "q"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    stop = true;
    swapper.join();
    // A read that met the file cut short may have left r1 out: read the final table once more.
    sb.write_inittab(base_inittab);
    ASSERT_EQ(sb.run({"/sbin/init", "q"}).status, 0);
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.host_pid_of(up_pid(sb)) > 0; }));
    expect_serving(sb, '3');
    EXPECT_EQ(zombies(sb), 0);
}

// Junk written into the FIFO while a respawn entry is killed again and again: the junk is refused
// record by record and never holds a respawn up; a valid request afterwards acts.
TEST(Faults, JunkWritesIntoTheControlFifo) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    prepare(sb);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return fifo_open_in_pid1(sb) && up_pid(sb) > 1; }));
    // The same measure without junk, for comparison.
    std::vector<double> quiet;
    for (int i = 0; i < 3; i++) quiet.push_back(kill_and_wait_for_respawn(sb));
    int fd = open(sb.path("/dev/initctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        std::mt19937 random(7);
        char buf[2048];
        for (int i = 0; i < 10000; i++) {
            size_t len = 384;
            if (i % 4 == 0) len = 1 + random() % 383;                  // short
            if (i % 4 == 1) len = 385 + random() % (sizeof buf - 385); // long
            for (size_t k = 0; k < len; k++) buf[k] = static_cast<char>(random());
            if (i % 4 == 2) { // bad magic
                int32_t magic = CTL_MAGIC ^ 1;
                memcpy(buf, &magic, sizeof magic);
            }
            if (i % 4 == 3) { // the magic, but a command with no meaning
                int32_t head[2] = {CTL_MAGIC, 5};
                memcpy(buf, head, sizeof head);
            }
            auto t0 = clock_type::now();
            while (write(fd, buf, len) < 0 && errno == EAGAIN && clock_type::now() - t0 < std::chrono::seconds(20))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            written++;
        }
        done = true;
    });
    // Respawns go on at their usual pace meanwhile. Nine launches in all stay below throttling.
    std::vector<double> delays;
    for (int i = 0; i < 5 && !done; i++) {
        double ms = kill_and_wait_for_respawn(sb);
        EXPECT_GE(ms, 0) << "respawn lost under junk";
        if (ms >= 0) delays.push_back(ms);
    }
    writer.join();
    close(fd);
    EXPECT_EQ(written.load(), 10000);
    // Kill to the new process id on file, polled every 5 ms: an upper bound of the respawn delay.
    if (!delays.empty())
        printf("respawn after kill: worst %.2f ms without junk, worst %.2f ms over %zu kills during junk\n",
               *std::max_element(quiet.begin(), quiet.end()), *std::max_element(delays.begin(), delays.end()),
               delays.size());
    EXPECT_TRUE(sb.wait_console("got bogus initrequest"));
    EXPECT_TRUE(sb.wait_console("got unimplemented initrequest."));
    // The FIFO is a stream of bytes: while junk of odd lengths is still queued, a record written
    // behind it is read in two pieces. Once the queue has drained, reads line up with writes again.
    int probe = open(sb.path("/dev/initctl").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_TRUE(Sandbox::wait_until(
        [&] {
            int queued = -1;
            return ioctl(probe, FIONREAD, &queued) == 0 && queued == 0;
        },
        60000))
        << "junk never drained";
    close(probe);
    run_result r = sb.run({"/sbin/init", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/level3"); }, 15000)) << "valid request lost";
    EXPECT_EQ(zombies(sb), 0);
}

TEST(Faults, StopAndContinue) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    prepare(sb);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return up_pid(sb) > 1; }));
    for (int i = 0; i < 5; i++) {
        sb.signal(SIGSTOP);
        sb.signal(SIGCONT);
    }
    expect_serving(sb, '3');
    // The freeze an administrator asks for, ended at once: the SIGCONT can arrive just as the
    // SIGTSTP handler begins, and must end that freeze, not one before it.
    for (int i = 0; i < 300; i++) {
        sb.signal(SIGTSTP);
        sb.signal(SIGCONT);
    }
    expect_serving(sb, '4');
}

// Every signal from 1 to 31 sent to process 1 from inside its namespace, over and over, while it
// supervises. SIGSEGV is left out: each costs a 30-second pause, and a test of its own covers it.
TEST(Faults, EverySignalInALoopForTenSeconds) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    prepare(sb, std::string(base_inittab) + "ca::ctrlaltdel:/bin/true\nkb::kbrequest:/bin/true\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return up_pid(sb) > 1; }));
    run_result r = sb.run({"sh", "-c",
                           "end=$(( $(date +%s) + 10 )); n=0\n"
                           "while [ $(date +%s) -lt $end ]; do\n"
                           // TERM asks a container's process 1 (the sandbox's) for its end.
                           "  for s in $(seq 1 31); do [ $s = 11 ] || [ $s = 15 ] || kill -$s 1 2>/dev/null; done\n"
                           "  n=$((n + 1))\n"
                           "done\n"
                           "kill -CONT 1; echo $n\n"},
                          60000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(atoi(r.out.c_str()), 0);
    expect_serving(sb, '3');
    EXPECT_EQ(zombies(sb), 0);
}

// A process that may not open the FIFO changes nothing; an environment request cannot reach
// process 1's own variables; no descriptor of process 1 reaches a child.
TEST(Faults, OrdinaryUsersAndHostileEnvironmentTexts) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    prepare(sb);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return fifo_open_in_pid1(sb); }));
    struct stat st;
    ASSERT_EQ(stat(sb.path("/dev/initctl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    // An ordinary user writing a valid level request straight into the FIFO.
    ctl_request req = make_request(CTL_SET_LEVEL, '3', 5);
    sb.write_file("/tmp/request", std::string(reinterpret_cast<const char *>(&req), sizeof req), 0644);
    run_result r = sb.run(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", "cat /tmp/request > /dev/initctl"});
    EXPECT_NE(r.status, 0);
    r = sb.run({"/sbin/init", "-e", "PATH=/evil", "-e", "INIT_OK=1", "-e", "HOME=/evil", "-e", "INIT_=x"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(kill_and_wait_for_respawn(sb), 0);
    EXPECT_FALSE(sb.exists("/tmp/level3")) << "a request of an ordinary user acted";

    pid_t host = sb.host_pid_of(up_pid(sb));
    ASSERT_GT(host, 0);
    std::string env;
    ASSERT_TRUE(Sandbox::wait_until([&] {
        FILE *f = fopen(("/proc/" + std::to_string(host) + "/environ").c_str(), "re");
        if (f == nullptr) return false;
        char buf[8192];
        size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        env.assign(buf, n);
        // The shell has become sleep once its environment is the exec's.
        return env.find("INIT_VERSION=") != std::string::npos;
    }));
    std::vector<std::string> vars = split_nul(env);
    auto has = [&](const std::string &v) { return std::find(vars.begin(), vars.end(), v) != vars.end(); };
    EXPECT_TRUE(has("INIT_OK=1"));
    EXPECT_TRUE(has("INIT_=x"));
    EXPECT_TRUE(has("PATH=/bin:/usr/bin:/sbin:/usr/sbin"));
    EXPECT_FALSE(has("PATH=/evil"));
    EXPECT_FALSE(has("HOME=/evil"));

    // Right after the exec the loader or the shell may still hold a descriptor of its own for a
    // moment; one inherited from process 1 stays.
    std::vector<int> fds;
    Sandbox::wait_until(
        [&] {
            fds = open_fds(host);
            for (int fd : fds)
                if (fd > 2) return false;
            return true;
        },
        3000);
    for (int fd : fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " of process 1 reached a child";
}

// A hand-over whose state stream is cut short or corrupted. A stand-in for the old image (all
// signals blocked, as the old image has them) starts two children, hands the new image a stream
// whose first entry (r1, owning one child) is whole and whose rest is broken, and executes the
// real program as process 1. The new image must go on with
// what it read: r1 supervised, the other child reaped as an orphan when it ends, and requests
// served.
TEST(Faults, HandOverOfABrokenStateStream) {
    REQUIRE_SANDBOX();
    std::mt19937 random(11);
    std::string junk(3000, '\0');
    for (char &c : junk) c = static_cast<char>(random());
    const std::string head = "VERbroken-test\n-RL2\n-TL2\n-PLN\n-SI0\n-WR1\n-WU1\n-ST5\n-DB1\n";
    const std::string whole = "RECr1\nLEV2345\nFL RU\nPID@A\nEXS0\nAC respawn\nCMD/up\nEOR\n";
    struct {
        const char *what;
        std::string stream;
        bool r1_kept;
    } cases[] = {
        {"cut inside the second entry", head + whole + "RECr2\nLEV2345\nFL RU\nPID@B\nAC resp", true},
        {"random bytes behind the first entry", head + whole + junk, true},
        {"a header tag inside the second entry", head + whole + "RECr2\nPID@B\nFL RU\n-RL3\nEOR\nEND\n", true},
        {"cut inside the header", "VERx\n-RL", false},
        {"random bytes from the start", "VERx\n" + junk, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        prepare(sb);
        ASSERT_EQ(rename(sb.path("/sbin/init").c_str(), sb.path("/sbin/init.real").c_str()), 0);
        sb.write_file("/tmp/stream", c.stream);
        sb.write_file("/sbin/init",
                      "#!/usr/bin/python3\n"
                      "import os, signal, subprocess, sys\n"
                      "if os.getpid() != 1:\n"
                      "    os.execv('/sbin/init.real', ['/sbin/init'] + sys.argv[1:])\n"
                      "# As the old image does: every signal blocked across the hand-over.\n"
                      "signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())\n"
                      "a = subprocess.Popen(['/bin/sleep', '1000'], close_fds=True)\n"
                      "b = subprocess.Popen(['/bin/sleep', '1000'], close_fds=True)\n"
                      "open('/tmp/a.pid', 'w').write(str(a.pid))\n"
                      "open('/tmp/b.pid', 'w').write(str(b.pid))\n"
                      "stream = open('/tmp/stream', 'rb').read()\n"
                      "stream = stream.replace(b'@A', str(a.pid).encode()).replace(b'@B', str(b.pid).encode())\n"
                      "r, w = os.pipe()\n"
                      "os.write(w, b'20860311' + stream)\n"
                      "os.close(w)\n"
                      "os.dup2(r, 11)\n"
                      "os.execv('/sbin/init.real', ['/sbin/init', '--init'])\n",
                      0755);
        ASSERT_TRUE(sb.boot());
        // Process 1 is the real program once the stand-in has handed over.
        ASSERT_TRUE(Sandbox::wait_until([&] {
            char exe[256];
            ssize_t n = readlink(("/proc/" + std::to_string(sb.host_pid()) + "/exe").c_str(), exe, sizeof exe - 1);
            return n > 0 && std::string(exe, static_cast<size_t>(n)).find("init.real") != std::string::npos;
        })) << sb.console();
        pid_t a = atoi(sb.read_file("/tmp/a.pid").c_str()), b = atoi(sb.read_file("/tmp/b.pid").c_str());
        ASSERT_GT(a, 1);
        ASSERT_GT(b, 1);
        // The child of r1: when it ends, r1 comes back if it was kept.
        ASSERT_EQ(kill(sb.host_pid_of(a), SIGKILL), 0);
        if (c.r1_kept) {
            EXPECT_TRUE(Sandbox::wait_until([&] { return up_pid(sb) > 1; })) << "r1 not supervised";
        }
        // The other child is nobody's entry: it is reaped like any orphan.
        ASSERT_EQ(kill(sb.host_pid_of(b), SIGKILL), 0);
        EXPECT_TRUE(Sandbox::wait_until([&] { return sb.host_pid_of(b) < 0 && sb.host_pid_of(a) < 0; }))
            << "a child of the old image was left unreaped";
        EXPECT_EQ(zombies(sb), 0);
        if (!c.r1_kept) {
            // Without a runlevel and a table nothing says where to go: the operator is asked,
            // and the level then entered is empty until a request reads the table.
            ASSERT_TRUE(sb.wait_console("Enter runlevel: ")) << sb.console();
            sb.type("2\n");
        }
        ASSERT_TRUE(Sandbox::wait_until([&] { return fifo_open_in_pid1(sb); })) << sb.console();
        ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
        EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/level3") && sb.host_pid_of(up_pid(sb)) > 0; }))
            << sb.console();
        expect_serving(sb, '4');
    }
}

// A log reader that stops reading holds nobody: a child that cannot execute its command reports
// it and ends, and process 1 reports its own events and goes on supervising and serving. Process
// 1's messages wait for the reader and reach the log, in order, once it reads again.
TEST(Faults, AFullSystemLogHoldsNeitherProcessOneNorItsChildren) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    prepare(sb, std::string(base_inittab) + "pf::powerfail:/missing/program\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return up_pid(sb) > 1; }));
    sb.hold_syslog(true);
    sb.fill_syslog();
    sb.signal(SIGPWR);

    EXPECT_TRUE(sb.wait_console("cannot execute \"/missing/program\"")) << sb.console();
    // The child ends after its report instead of waiting for the reader (it keeps the name
    // "init" until it executes something).
    EXPECT_TRUE(Sandbox::wait_until([&] {
        for (pid_t child : children_of(sb.host_pid()))
            if (status_field(child, "Name") == "init") return false;
        return true;
    })) << "a child waits for the log";
    // Process 1 logs the switch to level 3 into the full queue on the way.
    expect_serving(sb, '3');
    EXPECT_TRUE(sb.wait_console("Switching to runlevel: 3"));
    sb.hold_syslog(false);
    expect_serving(sb, '4');
    EXPECT_TRUE(sb.wait_syslog("Switching to runlevel: 4"));
    std::vector<std::string> switches;
    for (const syslog_message &m : sb.syslog())
        if (m.text.rfind("Switching to runlevel: ", 0) == 0) switches.push_back(m.text);
    EXPECT_EQ(switches, (std::vector<std::string>{"Switching to runlevel: 3", "Switching to runlevel: 4"}));
}
