// What a process other than the superuser, or a hostile request, can do to process 1: nothing
// beyond what the control channel allows. The FIFO belongs to root alone, the client refuses
// ordinary users, the fields of a request are read only within their bounds, no descriptor of
// process 1 leaks into a child, and environment requests touch only "INIT_" variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "control/ctl_request.h"
#include "sandbox.h"
#include "test_text.h"
#include "test_util.h"

namespace {

const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The command line of a process with its words joined by blanks.
std::string cmdline_of(pid_t pid) {
    std::string out;
    for (const std::string &w : split_nul(proc_file(pid, "cmdline"))) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Host pids of every descendant of a process.
std::vector<pid_t> descendants_of(pid_t pid) {
    std::vector<pid_t> out, todo = {pid};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t kid : children_of(p)) {
            out.push_back(kid);
            todo.push_back(kid);
        }
    }
    return out;
}

// Host pid of the descendant of process 1 running exactly this command line, or 0.
pid_t find_command(const Sandbox &sb, const std::string &cmdline) {
    for (pid_t p : descendants_of(sb.host_pid()))
        if (cmdline_of(p) == cmdline) return p;
    return 0;
}

pid_t wait_command(const Sandbox &sb, const std::string &cmdline, pid_t other_than = 0) {
    pid_t found = 0;
    Sandbox::wait_until([&] { return (found = find_command(sb, cmdline)) > 0 && found != other_than; });
    return found != other_than ? found : 0;
}

pid_t parent_of(pid_t pid) {
    std::string stat = proc_file(pid, "stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos ? 0 : static_cast<pid_t>(atoi(stat.c_str() + paren + 4));
}

// Descriptor number -> what it refers to.
std::map<int, std::string> fds_of(pid_t pid) {
    std::map<int, std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[512];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        out[atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(d);
    return out;
}

// A child of process 1 holds descriptors 0 to 2 only, all on a device (the console or
// /dev/null): no pipe, FIFO, socket or file of process 1.
void expect_standard_fds_only(pid_t pid, const std::string &what) {
    // A child seen right after its exec may still hold the loader's or the shell's own descriptor
    // for a moment; one inherited from process 1 stays.
    std::map<int, std::string> fds;
    Sandbox::wait_until(
        [&] {
            fds = fds_of(pid);
            return !fds.empty() && fds.rbegin()->first <= 2;
        },
        3000);
    EXPECT_FALSE(fds.empty()) << what << ": no descriptors seen";
    for (const auto &[fd, target] : fds) {
        EXPECT_LE(fd, 2) << what << ": descriptor " << fd << " (" << target << ") reached the child";
        struct stat st;
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        EXPECT_TRUE(stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            << what << ": descriptor " << fd << " refers to " << target;
    }
}

std::string record_bytes(const ctl_request &r) { return std::string(reinterpret_cast<const char *>(&r), sizeof r); }

// Process 1 holds the very file at the path on descriptor 10: the same inode on the same device.
bool holds_the_fifo(const Sandbox &sb) {
    struct stat at_path, held;
    return stat(sb.path("/dev/initctl").c_str(), &at_path) == 0 &&
           stat(("/proc/" + std::to_string(sb.host_pid()) + "/fd/10").c_str(), &held) == 0 &&
           at_path.st_ino == held.st_ino && at_path.st_dev == held.st_dev;
}

// The environment of the respawned "sleep 1000" entry: kills the running one (if any) and waits
// for its successor to have execed with the environment process 1 built.
std::vector<std::string> fresh_child_environment(const Sandbox &sb) {
    pid_t old = find_command(sb, "/bin/sleep 1000");
    if (old > 0) kill(old, SIGKILL);
    pid_t now = wait_command(sb, "/bin/sleep 1000", old);
    if (now <= 0) return {};
    return split_nul(proc_file(now, "environ"));
}

bool has(const std::vector<std::string> &vars, const std::string &v) {
    return std::find(vars.begin(), vars.end(), v) != vars.end();
}

std::string runlevel_of(const Sandbox &sb) { return sb.run({"who", "-r"}).out; }

} // namespace

TEST(Security, ControlFifoBelongsToRootAlone) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nr1:2:respawn:/bin/sleep 1000\nl5:5:once:/bin/touch /tmp/level5\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return holds_the_fifo(sb); })) << sb.console();
    struct stat st;
    ASSERT_EQ(stat(sb.path("/dev/initctl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);

    ctl_request env = make_request(CTL_SET_ENV);
    memcpy(env.payload, "INIT_EVIL=1", 12);
    sb.write_file("/tmp/level.req", record_bytes(make_request(CTL_SET_LEVEL, '5', 5)), 0644);
    sb.write_file("/tmp/env.req", record_bytes(env), 0644);
    struct {
        const char *what;
        const char *script;
    } attempts[] = {
        {"write a level request", "cat /tmp/level.req > /dev/initctl"},
        {"write an environment request", "cat /tmp/env.req > /dev/initctl"},
        {"read the requests of others", "timeout 3 cat /dev/initctl"},
        {"replace the FIFO", "rm -f /dev/initctl"},
    };
    for (const auto &a : attempts) {
        std::vector<std::string> argv = nobody;
        argv.insert(argv.end(), {"sh", "-c", a.script});
        run_result r = sb.run(argv);
        EXPECT_NE(r.status, 0) << a.what;
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << a.what << ": " << r.err;
    }
    EXPECT_TRUE(fifo_drained(sb));
    EXPECT_TRUE(holds_the_fifo(sb)) << "the FIFO was replaced";

    // The superuser's requests behind them act; the ordinary user's never did.
    ASSERT_EQ(sb.run({"/sbin/init", "-e", "INIT_ROOT=1"}).status, 0);
    ASSERT_TRUE(Sandbox::wait_until([&] { return fifo_drained(sb); }));
    std::vector<std::string> vars = fresh_child_environment(sb);
    EXPECT_TRUE(has(vars, "INIT_ROOT=1"));
    EXPECT_EQ(count_starting_with(vars, "INIT_EVIL"), 0);
    EXPECT_FALSE(sb.exists("/tmp/level5"));
    EXPECT_NE(runlevel_of(sb).find("run-level 2"), std::string::npos) << runlevel_of(sb);
    ASSERT_EQ(sb.run({"/sbin/init", "5"}).status, 0);
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/level5"); }));
}

TEST(Security, ClientRefusesOrdinaryUsersWithoutSendingAnything) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nr1:2:respawn:/bin/sleep 1000\nl5:5:once:/bin/touch /tmp/level5\n");
    ASSERT_EQ(symlink("init", sb.path("/sbin/telinit").c_str()), 0);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return holds_the_fifo(sb); })) << sb.console();

    // Only the effective user changed, as for a program run set-user-id.
    const std::vector<std::string> effective_only = {"setpriv", "--euid=65534"};
    struct {
        const std::vector<std::string> *user;
        std::string program, name;
        std::vector<std::string> words;
    } cases[] = {
        {&nobody, "/sbin/init", "init", {"5"}},
        {&nobody, "/sbin/init", "init", {"-e", "INIT_X=1"}},
        {&nobody, "/sbin/init", "init", {"-t", "0", "u"}},
        {&nobody, "/sbin/init", "init", {}},
        {&nobody, "/sbin/init", "init", {"bogus", "words"}},
        {&nobody, "/sbin/telinit", "telinit", {"q"}},
        {&effective_only, "/sbin/init", "init", {"5"}},
        {&effective_only, "/sbin/telinit", "telinit", {"-e", "INIT_X=1"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = *c.user;
        argv.push_back(c.program);
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        run_result r = sb.run(argv);
#if defined(__SANITIZE_ADDRESS__)
        // A process whose users differ may not be inspected, not even by itself: the leak checker
        // of a sanitizer build gives up at the exit with a note of its own, which goes here.
        if (c.user == &effective_only) {
            size_t note = r.err.find("\n==");
            if (note != std::string::npos &&
                r.err.find("LeakSanitizer has encountered a fatal error", note) != std::string::npos)
                r.err.erase(note + 1);
        }
#endif
        std::string what = c.user->back() + " " + c.program;
        for (const std::string &w : c.words) what += " " + w;
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, c.name + ": must be superuser.\n") << what;
        EXPECT_EQ(r.out, "") << what;
    }
    // Nothing reached process 1: a request of the superuser goes through first and alone.
    ASSERT_EQ(sb.run({"/sbin/init", "-e", "INIT_ROOT=1"}).status, 0);
    ASSERT_TRUE(Sandbox::wait_until([&] { return fifo_drained(sb); }));
    std::vector<std::string> vars = fresh_child_environment(sb);
    EXPECT_TRUE(has(vars, "INIT_ROOT=1"));
    EXPECT_EQ(count_starting_with(vars, "INIT_X"), 0);
    EXPECT_FALSE(sb.exists("/tmp/level5"));
    for (const syslog_message &m : sb.syslog()) {
        EXPECT_EQ(m.text.find("Re-reading inittab"), std::string::npos) << m.text;
        EXPECT_EQ(m.text.find("re-exec"), std::string::npos) << m.text;
        EXPECT_EQ(m.text.find("Switching"), std::string::npos) << m.text;
    }
}

TEST(Security, RequestFieldsAreReadOnlyWithinTheirBounds) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    second_pty alt;
    ASSERT_TRUE(alt.open_at(sb, "/dev/ttyalt"));
    // A console path of exactly 128 characters, the whole rest of the record after offset 256.
    const std::string long_path = "/tmp/" + std::string(123, 'c');
    ASSERT_EQ(long_path.size(), 128u);
    ASSERT_EQ(symlink("/dev/ttyalt", sb.path(long_path).c_str()), 0);
    sb.write_inittab("id:2:initdefault:\n"
                     "r1:23:respawn:/bin/sleep 1000\n"
                     "l3:3:once:/bin/touch /tmp/level3\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return holds_the_fifo(sb); })) << sb.console();

    // Levels: only the low byte counts; a byte outside the accepted set is refused.
    struct {
        int32_t level;
        std::string shown;
    } refused[] = {
        {0, "X"}, {'D', "D"}, {0x0e1, "\xe1"}, {-1, "\xff"}, {0x7fffff00, "X"}, {INT32_MIN | 'd', "D"},
    };
    for (const auto &c : refused) {
        size_t from = sb.console_size();
        ASSERT_TRUE(send_request(sb, make_request(CTL_SET_LEVEL, c.level, 5))) << c.level;
        EXPECT_TRUE(sb.wait_console("INIT: bad runlevel: " + c.shown + "\r", 10000, from)) << c.level;
    }
    ASSERT_TRUE(Sandbox::wait_until([&] { return fifo_drained(sb); }));
    EXPECT_NE(runlevel_of(sb).find("run-level 2"), std::string::npos) << runlevel_of(sb);
    EXPECT_FALSE(sb.exists("/tmp/level3"));
    ASSERT_TRUE(send_request(sb, make_request(CTL_SET_LEVEL, 0x100 | '3', 5)));
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/level3"); })) << sb.console();

    // Environment texts: one that fills the payload exactly is taken; one that runs to its end
    // without a NUL is ignored with everything after it.
    struct {
        std::string payload;
    } texts[] = {
        {"INIT_FULL=" + std::string(357, 'v') + '\0'},
        {"INIT_OVER=" + std::string(358, 'w')},
        {std::string("INIT_A=1\0", 9) + "INIT_B=" + std::string(352, 'x')},
        {std::string("\0INIT_C=1\0", 10)},
    };
    for (const auto &t : texts) {
        ASSERT_LE(t.payload.size(), sizeof(ctl_request::payload));
        ctl_request env = make_request(CTL_SET_ENV);
        memcpy(env.payload, t.payload.data(), t.payload.size());
        ASSERT_TRUE(send_request(sb, env));
    }
    ASSERT_EQ(texts[0].payload.size(), 368u);
    ASSERT_EQ(texts[1].payload.size(), 368u);
    ASSERT_EQ(texts[2].payload.size(), 368u);
    ASSERT_TRUE(Sandbox::wait_until([&] { return fifo_drained(sb); }));
    std::vector<std::string> vars = fresh_child_environment(sb);
    ASSERT_FALSE(vars.empty());
    EXPECT_TRUE(has(vars, "INIT_FULL=" + std::string(357, 'v')));
    EXPECT_TRUE(has(vars, "INIT_A=1"));
    EXPECT_EQ(count_starting_with(vars, "INIT_OVER"), 0);
    EXPECT_EQ(count_starting_with(vars, "INIT_B"), 0);
    EXPECT_EQ(count_starting_with(vars, "INIT_C"), 0);

    // A console path without a NUL is taken up to the end of the record, and no further: the
    // link at exactly that path moves console output to the second terminal.
    ctl_request console = make_request(CTL_SET_CONSOLE);
    memcpy(reinterpret_cast<char *>(&console) + 256, long_path.data(), 128);
    ASSERT_TRUE(send_request(sb, console));
    ASSERT_TRUE(send_request(sb, make_request(CTL_SET_LEVEL, 'E', 5)));
    EXPECT_TRUE(alt.wait_for("INIT: bad runlevel: E")) << alt.seen;
    // 128 bytes of junk name no device: the console falls back to /dev/console.
    memset(reinterpret_cast<char *>(&console) + 256, 0x7f, 128);
    size_t from = sb.console_size();
    ASSERT_TRUE(send_request(sb, console));
    ASSERT_TRUE(send_request(sb, make_request(CTL_SET_LEVEL, 'F', 5)));
    EXPECT_TRUE(sb.wait_console("INIT: bad runlevel: F", 10000, from)) << sb.console();
    EXPECT_TRUE(sb.running());
    vars = fresh_child_environment(sb);
    EXPECT_TRUE(has(vars, "CONSOLE=/dev/console")) << "process 1 stopped serving";
}

TEST(Security, NoDescriptorOfProcessOneReachesAChild) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("si::sysinit:/bin/sleep 1001\n"
                     "id:2:initdefault:\n"
                     "b1::boot:/bin/sleep 1002\n"
                     "r1:2:respawn:/bin/sleep 1000\n"
                     "r2:2:respawn:/bin/sleep 1003 ; :\n");
    ASSERT_TRUE(sb.boot());

    // A waited-for boot entry runs in the console's foreground: a session leader forked from
    // process 1, and the command under it.
    pid_t si = wait_command(sb, "/bin/sleep 1001");
    ASSERT_GT(si, 0) << sb.console();
    pid_t leader = parent_of(si);
    ASSERT_NE(leader, sb.host_pid());
    expect_standard_fds_only(leader, "session leader of si");
    expect_standard_fds_only(si, "si");
    ASSERT_EQ(kill(si, SIGKILL), 0);

    struct {
        const char *what;
        const char *cmdline;
    } kids[] = {
        {"boot entry", "/bin/sleep 1002"},
        {"respawn entry", "/bin/sleep 1000"},
        {"shell command", "/bin/sleep 1003"},
    };
    for (const auto &k : kids) {
        pid_t p = wait_command(sb, k.cmdline);
        ASSERT_GT(p, 0) << k.what << "\n" << sb.console();
        expect_standard_fds_only(p, k.what);
    }
    // Children started while the FIFO is held, after it was opened again, and by the image that
    // took over in a hand-over.
    ASSERT_TRUE(Sandbox::wait_until([&] { return holds_the_fifo(sb); }));
    pid_t p = 0;
    {
        SCOPED_TRACE("FIFO held");
        p = wait_command(sb, "/bin/sleep 1000");
        ASSERT_EQ(kill(p, SIGKILL), 0);
        p = wait_command(sb, "/bin/sleep 1000", p);
        ASSERT_GT(p, 0);
        expect_standard_fds_only(p, "respawned");
    }
    {
        SCOPED_TRACE("after SIGUSR1");
        sb.signal(SIGUSR1);
        ASSERT_TRUE(Sandbox::wait_until([&] { return holds_the_fifo(sb); }));
        ASSERT_EQ(kill(p, SIGKILL), 0);
        p = wait_command(sb, "/bin/sleep 1000", p);
        ASSERT_GT(p, 0);
        expect_standard_fds_only(p, "respawned after SIGUSR1");
    }
    {
        SCOPED_TRACE("after a hand-over");
        int before = sb.console_count("version 2.86 reloading");
        ASSERT_EQ(sb.run({"/sbin/init", "u"}).status, 0);
        ASSERT_TRUE(Sandbox::wait_until([&] { return sb.console_count("version 2.86 reloading") > before; }))
            << sb.console();
        ASSERT_TRUE(Sandbox::wait_until([&] { return holds_the_fifo(sb); }));
        EXPECT_EQ(fds_of(sb.host_pid()).count(11), 0u) << "the state pipe stayed open";
        ASSERT_EQ(kill(p, SIGKILL), 0);
        p = wait_command(sb, "/bin/sleep 1000", p);
        ASSERT_GT(p, 0);
        expect_standard_fds_only(p, "respawned by the new image");
    }
}

TEST(Security, EnvironmentRequestsTouchOnlyInitVariables) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nr1:2:respawn:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot({}, {"HOME=/", "TERM=linux", "INIT_BOOT=kept"}));
    ASSERT_TRUE(Sandbox::wait_until([&] { return holds_the_fifo(sb); })) << sb.console();
    run_result r = sb.run({"/sbin/init",   "-e", "PATH=/evil", "-e", "PATH",          "-e", "HOME",        "-e",
                           "TERM=dumb",    "-e", "RUNLEVEL=9", "-e", "CONSOLE=/evil", "-e", "INIT_BOOT",   "-e",
                           "INIT_VERSION", "-e", "init_low=1", "-e", "INIT_NEW=1",    "-e", "INIT_PATH=/x"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(Sandbox::wait_until([&] { return fifo_drained(sb); }));
    std::vector<std::string> vars = fresh_child_environment(sb);
    ASSERT_FALSE(vars.empty());
    struct {
        const char *name;
        const char *only_value;
    } kept[] = {
        {"PATH=", "PATH=/bin:/usr/bin:/sbin:/usr/sbin"},
        {"HOME=", "HOME=/"},
        {"TERM=", "TERM=linux"},
        {"RUNLEVEL=", "RUNLEVEL=2"},
        {"CONSOLE=", "CONSOLE=/dev/console"},
        {"INIT_BOOT=", "INIT_BOOT=kept"},
        {"INIT_VERSION=", "INIT_VERSION=tarnwick-2.86"},
        {"INIT_NEW=", "INIT_NEW=1"},
        {"INIT_PATH=", "INIT_PATH=/x"},
    };
    for (const auto &k : kept) {
        EXPECT_EQ(count_starting_with(vars, k.name), 1) << k.name;
        EXPECT_TRUE(has(vars, k.only_value)) << k.only_value;
    }
    EXPECT_EQ(count_starting_with(vars, "init_low"), 0);

    // Process 1's own environment, which a hand-over shows in /proc, kept its PATH too.
    int before = sb.console_count("version 2.86 reloading");
    ASSERT_EQ(sb.run({"/sbin/init", "u"}).status, 0);
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.console_count("version 2.86 reloading") > before; }))
        << sb.console();
    std::vector<std::string> own = split_nul(proc_file(sb.host_pid(), "environ"));
    EXPECT_TRUE(has(own, "PATH=/bin:/usr/bin:/sbin:/usr/sbin"));
    EXPECT_EQ(count_starting_with(own, "PATH="), 1);
    EXPECT_TRUE(has(own, "HOME=/"));
    EXPECT_TRUE(has(own, "TERM=linux"));
    EXPECT_TRUE(has(own, "INIT_BOOT=kept"));
    EXPECT_EQ(count_starting_with(own, "CONSOLE="), 0);
    EXPECT_EQ(count_starting_with(own, "RUNLEVEL="), 0);
}
