// The process-1 sandbox: a fresh PID and mount namespace whose process 1 is the real executable,
// chrooted into a scratch root, with a pty as /dev/console and a datagram socket as /dev/log.
#include "sandbox.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/close_range.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "log_socket.h"
#include "pty_pair.h"

namespace {

// The host path is fixed at build time through the INIT_BINARY macro. Sandboxes run a copy of it
// placed inside their root, never this path itself, which the chroot puts out of reach.
constexpr const char *init_binary = INIT_BINARY;

// Device nodes of the machine that the scratch root shows under the same names.
constexpr const char *shared_devices[] = {"/dev/null", "/dev/zero",    "/dev/full",
                                          "/dev/tty",  "/dev/urandom", "/dev/random"};
// Files of the machine's /etc that the real clients (who, last, setpriv) look at.
constexpr const char *shared_etc[] = {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf"};

// write may take only part of the data, so the loop moves on by what was taken. A false result can
// leave an earlier part already written; a length of zero succeeds without a call.
bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Makes each parent in turn, then the whole path: for "/tmp/x/etc" the slashes at 4 and 6 give
// "/tmp" and "/tmp/x", and npos then gives the full path and ends the loop. Errors are ignored
// because most parents exist already.
void make_dirs(const std::string &path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        (void)mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

// The mode counts only when open creates the target, and the umask trims it; an existing target is
// emptied and keeps its own mode.
bool copy_file(const char *from, const std::string &to, mode_t mode) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero is the end of the file and a success; a negative count is a read error and
            // leaves a partial copy behind.
            ok = n == 0;
            break;
        }
        if (!write_all(out, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    close(out);
    return ok;
}

// Returning 0 lets nftw go on after an entry that could not be removed. remove also takes
// directories, but only empty ones, so the walk has to visit the contents first (FTW_DEPTH).
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    (void)remove(path);
    return 0;
}

// readlink adds no terminator, hence the byte kept back for it; a target longer than 255
// characters is cut. A path that is no link gives "", which callers use as the answer "not a
// link".
std::string read_link(const std::string &path) {
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return "";
    buf[n] = '\0';
    return buf;
}

// The whole of a small file such as /proc/PID/status, "" when it cannot be read.
std::string read_whole(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

} // namespace

// Peels the parts off from the left, moving pos past each one found. "<30>Dec 23 05:40:00 init[1]:
// hello" gives priority 30, moves pos to 4 and then to 20, and leaves ident "init" and text
// "hello". A part that is missing is passed over and its field keeps its default.
syslog_message parse_syslog(const std::string &raw) {
    syslog_message m;
    m.raw = raw;
    size_t pos = 0;
    if (raw.size() > 2 && raw[0] == '<') {
        size_t close_at = raw.find('>');
        if (close_at != std::string::npos) {
            m.priority = atoi(raw.substr(1, close_at - 1).c_str());
            pos = close_at + 1;
        }
    }
    // A timestamp of the form "Dec 23 05:40:00 " is 16 characters with ':' at 9 and 12.
    if (raw.size() >= pos + 16 && raw[pos + 3] == ' ' && raw[pos + 9] == ':' && raw[pos + 12] == ':') pos += 16;
    // The first colon followed by a space ends the ident, so a message sent without an ident but
    // with ": " in its text is split there too.
    size_t colon = raw.find(": ", pos);
    if (colon == std::string::npos) {
        m.text = raw.substr(pos);
        return m;
    }
    std::string ident = raw.substr(pos, colon - pos);
    size_t bracket = ident.find('[');
    if (bracket != std::string::npos) ident.resize(bracket);
    m.ident = ident;
    m.text = raw.substr(colon + 2);
    return m;
}

// State shared between the test's thread and the reader thread. lock guards the collected text and
// messages, and changed is notified after each addition so that the wait methods look again. The
// two syslog switches are atomic because the reader reads them without the lock.
struct Sandbox::impl {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::string console;
    std::vector<syslog_message> messages;
    std::string kmsg;
    std::atomic<int> syslog_delay_ms{0};
    std::thread reader;
    // A pipe that gets the reader out of poll. Both ends are -1 until start_readers() makes it,
    // and the methods that change a switch check for that before they write.
    int wake[2] = {-1, -1};
    std::atomic<bool> syslog_held{false};
    bool syslog_held_seen = false; // the switch as the reader last looked at it; under lock
    // Set by running() once it has reaped process 1. From then on the pid must be neither waited
    // for nor killed, which stop() relies on.
    bool exited = false;
    int exit_status = 0;
    std::function<void(const char *, size_t)> console_tap;
};

Sandbox::Sandbox() : impl_(new impl) {
    char tmpl[] = "/tmp/init-sandbox.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    // mkdtemp makes the folder with mode 0700. It is opened to 0755 next, since processes that
    // have given up root must still be able to pass through their root directory.
    root_ = tmpl;
    (void)chmod(root_.c_str(), 0755);
    // /usr, /proc and the folders of the device files must exist before boot(), because a mount
    // needs something to be mounted on.
    for (const char *dir :
         {"/etc", "/dev", "/dev/pts", "/var/run", "/var/log", "/tmp", "/proc", "/sbin", "/usr", "/root", "/run"})
        make_dirs(root_ + dir);
    (void)chmod(path("/tmp").c_str(), 01777);
    // The machine's /usr is merged: the top-level program folders are links into it.
    for (const char *dir : {"bin", "lib", "lib32", "lib64", "libx32"}) {
        // The link's text is kept as it is, for example "usr/bin", and so leads to the /usr that
        // is mounted inside the root. Where the machine has a real folder or nothing, the target
        // is empty and no link is made.
        std::string target = read_link(std::string("/") + dir);
        if (!target.empty()) (void)!symlink(target.c_str(), path(std::string("/") + dir).c_str());
    }
    // /sbin is a real folder here and not one of the links above: through a link to usr/sbin the
    // copy would end up hidden under the mount of /usr.
    copy_file(init_binary, path("/sbin/init"), 0755);
    // Empty files serve as the places on which the machine's device nodes are bound later.
    for (const char *dev : shared_devices) write_file(dev, "", 0644);
    write_file("/dev/console", "", 0600);
    for (const char *etc : shared_etc) copy_file(etc, path(etc), 0644);
    // The C library's utmp functions never create these.
    write_file("/var/run/utmp", "", 0664);
    write_file("/var/log/wtmp", "", 0664);
}

Sandbox::~Sandbox() {
    // The reader thread uses impl_ and the descriptors, so it has to be joined before impl_ is
    // deleted below.
    stop();
    // Setting SANDBOX_KEEP to any value, even an empty one, leaves the root for inspection.
    // FTW_PHYS matters: the root holds links such as bin, and following them would take the
    // removal outside the root. FTW_MOUNT likewise keeps it from entering another file system.
    if (!root_.empty() && getenv("SANDBOX_KEEP") == nullptr)
        (void)nftw(root_.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    delete impl_;
}

// Gives the first unmet condition, or "" when these checks pass. That does not promise that boot()
// succeeds: a container may run as root and still be refused the mounts.
std::string Sandbox::unavailable_reason() {
    if (geteuid() != 0) return "needs root (namespaces, mounts and chroot)";
    if (access(init_binary, X_OK) != 0) return std::string("no executable at ") + init_binary;
    if (access("/proc/self/ns/pid", F_OK) != 0) return "no PID namespaces on this kernel";
    return "";
}

// Plain joining of the two strings, so inside has to begin with a slash: "/etc/inittab" becomes
// the root's name followed by "/etc/inittab".
std::string Sandbox::path(const std::string &inside) const { return root_ + inside; }

// The replacement is a new file. A process that holds the old one open, or a mount made from it,
// keeps the old content until the path is opened again.
void Sandbox::write_file(const std::string &inside, const std::string &content, mode_t mode) {
    std::string host = path(inside);
    make_dirs(host.substr(0, host.rfind('/')));
    // Replace rather than rewrite in place, so a reader never sees half a file.
    std::string temp = host + ".sandbox-new";
    // The umask trims the mode given to open: with 022, the 0664 of utmp would become 0644. The
    // fchmod after the write sets the exact mode, before the rename shows the file under its real
    // name.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return;
    write_all(fd, content.data(), content.size());
    (void)fchmod(fd, mode);
    close(fd);
    (void)rename(temp.c_str(), host.c_str());
}

// Adds the interpreter line and a final newline if the body lacks one: "exit 3" becomes
// "#!/bin/sh", "exit 3" and a newline. The mode 0755 lets the kernel execute it directly.
void Sandbox::write_script(const std::string &inside, const std::string &body) {
    write_file(inside, "#!/bin/sh\n" + body + (body.empty() || body.back() != '\n' ? "\n" : ""), 0755);
}

// Has to come before boot(), which takes program_ as both the path to execute and argv[0]. The
// copy at /sbin/init stays where it is.
void Sandbox::boot_program(const std::string &inside) {
    std::string host = path(inside);
    make_dirs(host.substr(0, host.rfind('/')));
    copy_file(init_binary, host, 0755);
    program_ = inside;
}

// Has to come before boot(): the file is mounted over /proc/cmdline while process 1 is set up. A
// later call writes a new file, which the existing mount does not show.
void Sandbox::kernel_cmdline(const std::string &text) {
    write_file("/.kernel-cmdline", text + "\n");
    own_cmdline_ = true;
}

// Works like kernel_cmdline() for /proc/filesystems, but takes the text as it is, so the caller
// supplies every newline.
void Sandbox::kernel_filesystems(const std::string &text) {
    write_file("/.kernel-filesystems", text);
    own_filesystems_ = true;
}

void Sandbox::write_inittab(const std::string &text) { write_file("/etc/inittab", text); }

// Reads from the test's own mount namespace. What is mounted inside the sandbox, such as /proc,
// does not show here; in_mounts() and run() can see it.
std::string Sandbox::read_file(const std::string &inside) const { return read_whole(path(inside)); }

// lstat does not follow links, so a link whose target is missing still exists for this method.
bool Sandbox::exists(const std::string &inside) const {
    struct stat st;
    return lstat(path(inside).c_str(), &st) == 0;
}

void Sandbox::remove_file(const std::string &inside) { (void)unlink(path(inside).c_str()); }

namespace {

// Everything the child of the clone needs, prepared before it: between the clone and the exec it
// only makes system calls (the test process has threads). Not copied once the pointers are taken.
struct launch_plan {
    std::vector<std::string> argv_text, env_text;
    std::vector<char *> argv, env;
    std::string console_slave, root, usr, console, proc, cmdline_file, cmdline, kmsg_slave, kmsg;
    std::string filesystems_file, filesystems;
    bool own_cmdline = false;
    bool own_filesystems = false;
    bool controlling_terminal = false; // the console as process 1's controlling terminal
    int output_pipe = -1;              // the engine's pipe in place of the console
    std::vector<std::string> devices;  // host paths of shared_devices inside the root
};

// Process 1 of the new namespace, until it becomes the program under test: the mounts, the root,
// the console on 0 to 2 as the kernel gives them, then the exec. A failed step writes its number
// and errno to report and ends the child.
[[noreturn]] void become_process_one(const launch_plan &plan, int report) {
    int step = 0;
    auto fail = [&](int at) {
        int code[2] = {at, errno};
        (void)!write(report, code, sizeof code);
        // The direct system call ends the child without running the exit handlers or flushing the
        // output buffers that it inherited as copies from the test process.
        syscall(SYS_exit_group, 127);
    };
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    // On many systems "/" is a shared mount. Without this step the mounts made below would spread
    // back to the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(++step);
    if (mount("/usr", plan.usr.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail(++step);
    // The first bind ignores a request for read-only, so it takes a second call, a remount. It
    // protects the top mount; mounts that lie below /usr keep their own flags.
    if (mount(nullptr, plan.usr.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) fail(++step);
    // With an output pipe there is nothing to mount on, as engine_output() has removed
    // /dev/console.
    if (plan.output_pipe < 0 && mount(plan.console_slave.c_str(), plan.console.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail(++step);
    // Failures are accepted here: a device that the machine lacks stays an empty plain file in the
    // root.
    for (size_t i = 0; i < plan.devices.size(); ++i)
        (void)mount(shared_devices[i], plan.devices[i].c_str(), nullptr, MS_BIND, nullptr);
    // A proc mount shows the PID namespace of the process that mounts it, so this has to happen in
    // the child. It also has to precede the next two mounts, whose targets are files inside it.
    if (mount("proc", plan.proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail(++step);
    if (plan.own_cmdline && mount(plan.cmdline_file.c_str(), plan.cmdline.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail(++step);
    if (plan.own_filesystems &&
        mount(plan.filesystems_file.c_str(), plan.filesystems.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail(++step);
    if (!plan.kmsg_slave.empty() && mount(plan.kmsg_slave.c_str(), plan.kmsg.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail(++step);
    // chroot leaves the working directory where it was, outside the new root; the chdir brings it
    // inside.
    if (chroot(plan.root.c_str()) != 0 || chdir("/") != 0) fail(++step);
    if (plan.output_pipe >= 0) {
        // As an engine does without a terminal: no input, the log pipe for output.
        int in = open("/dev/null", O_RDONLY);
        if (in < 0) fail(++step);
        dup2(in, 0);
        // The pipe itself is close-on-exec, but the copies that dup2 makes are not, so they are
        // what process 1 keeps.
        dup2(plan.output_pipe, 1);
        dup2(plan.output_pipe, 2);
        if (in > 2) close(in);
    } else {
        // As the kernel does: the console on 0, 1 and 2, no controlling terminal, default signals.
        int fd = open("/dev/console", O_RDWR | O_NOCTTY);
        if (fd < 0) fail(++step);
        // Or as an engine does under -t: a session of its own that holds the terminal.
        if (plan.controlling_terminal && (setsid() < 0 || ioctl(fd, TIOCSCTTY, 0) != 0)) fail(++step);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // If the test was started with one of 0 to 2 closed, open may have returned that very
        // number, and closing it would take the console away again.
        if (fd > 2) close(fd);
    }
    // Nothing of the test process reaches process 1 beyond descriptors 0 to 2.
    (void)syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    // Handlers are reset by an exec but the set of blocked signals is not. Without this, process 1
    // would start with whatever the calling thread had blocked.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The path is looked up in the new root, after the chroot. The call returns only when it has
    // failed.
    execve(plan.argv[0], plan.argv.data(), plan.env.data());
    fail(++step);
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

} // namespace

// The console and the log socket exist before process 1 does, so its first output and messages
// find a place to go; they wait in the kernel until start_readers() runs. What was opened before a
// failure is closed by stop().
bool Sandbox::boot(const std::vector<std::string> &words, const std::vector<std::string> &env) {
    if (root_.empty() || pid1_ > 0) return false;
    std::string slave_name;
    if (!open_console(slave_name) || (syslog_at_boot_ && !bind_log())) return false;
    if (!start_process_one(words, env, slave_name)) return false;
    start_readers();
    return true;
}

void Sandbox::engine_output() {
    engine_output_ = true;
    remove_file("/dev/console");
}

bool Sandbox::open_console(std::string &slave_name) {
    if (engine_output_) {
        // The reader reads the pipe as it reads a console's master; the test keeps the write end,
        // so that the reader never sees its end.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pty_master_ = fds[0];
        pty_slave_ = fds[1];
        return true;
    }
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process, where a
    // typed interrupt would hit the test.
    pty_master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_master_ < 0 || grantpt(pty_master_) != 0 || unlockpt(pty_master_) != 0) return false;
    char name[64];
    if (ptsname_r(pty_master_, name, sizeof name) != 0) return false;
    slave_name = name;
    console_slave_ = name;
    // The test keeps the slave open, so the master never reads end of file between console users.
    pty_slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    return pty_slave_ >= 0;
}

bool Sandbox::bind_log() {
    // The queue of a logger on a machine that does not raise net.unix.max_dgram_qlen.
    log_socket_ = bind_log_socket(path("/dev/log"), 10);
    if (log_socket_ < 0) return false;
    int buffer = 4 << 20;
    (void)setsockopt(log_socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return true;
}

// Fills the plan, clones, and waits until the child has either reached its program or reported a
// failure. True therefore means that the exec has happened, not that the program has got any
// further.
bool Sandbox::start_process_one(const std::vector<std::string> &words, const std::vector<std::string> &env,
                                const std::string &slave_name) {
    launch_plan plan;
    // As the kernel does, argv[0] is the path it ran.
    plan.argv_text = {program_};
    plan.argv_text.insert(plan.argv_text.end(), words.begin(), words.end());
    plan.env_text = env;
    // A caller's environment replaces this default as a whole, so a test that passes one variable
    // gets no HOME or TERM.
    if (plan.env_text.empty()) plan.env_text = {"HOME=/", "TERM=linux"};
    if (const char *asan = getenv("ASAN_OPTIONS")) plan.env_text.push_back(std::string("ASAN_OPTIONS=") + asan);
    // The pointers lead into the strings, so they are taken once both lists are complete: growing
    // a vector moves its strings, and a short string carries its characters with it.
    for (std::string &s : plan.argv_text) plan.argv.push_back(s.data());
    plan.argv.push_back(nullptr);
    for (std::string &s : plan.env_text) plan.env.push_back(s.data());
    plan.env.push_back(nullptr);
    plan.console_slave = slave_name;
    plan.root = root_;
    plan.usr = path("/usr");
    plan.console = path("/dev/console");
    plan.proc = path("/proc");
    plan.cmdline_file = path("/.kernel-cmdline");
    plan.cmdline = path("/proc/cmdline");
    plan.own_cmdline = own_cmdline_;
    plan.filesystems_file = path("/.kernel-filesystems");
    plan.filesystems = path("/proc/filesystems");
    plan.own_filesystems = own_filesystems_;
    // Under engine_output() pty_slave_ is the write end of a pipe, and the console's slave name
    // stays empty and unused.
    if (engine_output_) plan.output_pipe = pty_slave_;
    plan.controlling_terminal = controlling_terminal_;
    for (const char *dev : shared_devices) plan.devices.push_back(path(dev));
    plan.kmsg_slave = kmsg_slave_name_;
    plan.kmsg = path("/dev/kmsg");

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    // Without a stack of its own the child runs on a copy of this one, as after a fork.
    // CLONE_NEWPID makes it number 1 of the new namespace at once, and SIGCHLD lets waitpid reap
    // it in the usual way.
    pid_t pid =
        static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, nullptr, nullptr, nullptr, 0));
    if (pid == 0) become_process_one(plan, report[1]);
    // The parent's copy of the write end has to go, or the read below would wait for ever after a
    // successful exec.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return false;
    }
    // The exec closes the report pipe: end of file means it started, a step number that it did not.
    int code[2] = {0, 0};
    ssize_t got = read(report[0], code, sizeof code);
    close(report[0]);
    // Stored before the result is looked at, so that stop() can reap a child whose set-up failed.
    pid1_ = pid;
    if (got > 0) {
        fprintf(stderr, "sandbox: set-up step %d failed: %s\n", code[0], strerror(code[1]));
        stop();
        return false;
    }
    return true;
}

void Sandbox::start_readers() {
    if (pipe2(impl_->wake, O_CLOEXEC) != 0) return;
    impl_->reader = std::thread([this] {
        // poll skips entries with a negative descriptor, so an absent log or kmsg needs no case of
        // its own. The log's entry is set anew in each round, which lets start_syslog() add a
        // socket later; kmsg's is copied once, so kmsg_standin() has to come before boot().
        pollfd fds[4] = {
            {pty_master_, POLLIN, 0}, {log_socket_, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}, {kmsg_master_, POLLIN, 0}};
        char buf[65536];
        // A slow reader leaves the socket alone until then.
        auto next_read = std::chrono::steady_clock::now();
        for (;;) {
            int timeout = -1;
            auto now = std::chrono::steady_clock::now();
            bool resting = now < next_read;
            // Read once per round, so that the value acted on and the value announced to
            // hold_syslog() agree even if the switch changes in between.
            bool held = impl_->syslog_held;
            fds[1].fd = held || resting ? -1 : log_socket_;
            {
                // From here on nothing more is taken from a held socket: hold_syslog waits for it.
                std::lock_guard<std::mutex> hold(impl_->lock);
                if (impl_->syslog_held_seen != held) {
                    impl_->syslog_held_seen = held;
                    impl_->changed.notify_all();
                }
            }
            // The cast rounds down, so one is added: with 12.7 ms left the timeout is 13. Without
            // it the last fraction would become 0 and the loop would spin. A held socket needs no
            // timeout, as the wake pipe ends that wait.
            if (resting && !held)
                timeout = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(next_read - now).count() + 1);
            if (poll(fds, 4, timeout) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[2].revents) {
                // 's' ends the reader; any other byte only makes it look at its switches again.
                char why = 's';
                if (read(impl_->wake[0], &why, 1) != 1 || why == 's') return;
            }
            // Data goes before a hang-up: when poll reports both, the remaining output is read
            // first and the watch ends in a later round.
            if (fds[0].revents & POLLIN) {
                ssize_t n = read(pty_master_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> hold(impl_->lock);
                    impl_->console.append(buf, static_cast<size_t>(n));
                    // The tap runs on the reader thread with lock held, so it must not call
                    // console(), wait_console() or another method that takes the lock: that would
                    // block for good.
                    if (impl_->console_tap) impl_->console_tap(buf, static_cast<size_t>(n));
                    impl_->changed.notify_all();
                }
            } else if (fds[0].revents & (POLLHUP | POLLERR)) {
                fds[0].fd = -1; // nobody holds the console: stop watching it
            }
            if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
                ssize_t n = recv(log_socket_, buf, sizeof buf, 0);
                // On a datagram socket zero means an empty message, not an end, so it is recorded
                // like the others.
                if (n >= 0) {
                    std::lock_guard<std::mutex> hold(impl_->lock);
                    impl_->messages.push_back(parse_syslog(std::string(buf, static_cast<size_t>(n))));
                    impl_->changed.notify_all();
                }
                // The rest counts from after the message was taken: a delay of 50 ms lets through
                // at most about 20 messages a second, and 0 makes the next round read at once.
                next_read = std::chrono::steady_clock::now() + std::chrono::milliseconds(impl_->syslog_delay_ms);
            }
            if (fds[3].revents & POLLIN) {
                ssize_t n = read(kmsg_master_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> hold(impl_->lock);
                    impl_->kmsg.append(buf, static_cast<size_t>(n));
                    impl_->changed.notify_all();
                }
            } else if (fds[3].revents & (POLLHUP | POLLERR)) {
                // A descriptor left in the list after a hang-up would make poll return immediately
                // in each round.
                fds[3].fd = -1;
            }
        }
    });
}

// May be called repeatedly: each step checks what is still there and resets it. The status of a
// process 1 killed here is dropped, so exit_status() does not report it.
void Sandbox::stop() {
    if (pid1_ > 0 && !impl_->exited) {
        // The end of process 1 ends every process of its namespace and all of its mounts. Once
        // reaped, its number may belong to someone else: no signal then.
        (void)kill(pid1_, SIGKILL);
        int status;
        while (waitpid(pid1_, &status, 0) < 0 && errno == EINTR) {}
        pid1_ = -1;
    }
    if (impl_->reader.joinable()) {
        (void)!write(impl_->wake[1], "s", 1);
        // The reader has to end before the descriptors are closed; it could otherwise read from a
        // number that has been given to some other file.
        impl_->reader.join();
    }
    for (int *fd :
         {&impl_->wake[0], &impl_->wake[1], &pty_master_, &pty_slave_, &log_socket_, &kmsg_master_, &kmsg_slave_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Besides answering, this reaps process 1 when it has ended and keeps its status. The lock makes
// that happen once; later callers find exited set and do not wait for a pid that is gone.
bool Sandbox::running() const {
    if (pid1_ <= 0) return false;
    std::lock_guard<std::mutex> hold(impl_->lock);
    if (impl_->exited) return false;
    int status;
    pid_t r = waitpid(pid1_, &status, WNOHANG);
    if (r == pid1_) {
        impl_->exited = true;
        impl_->exit_status = status;
        return false;
    }
    return r == 0;
}

// This is the raw status from waitpid, to be taken apart with WIFEXITED and the like: an exit with
// 3 reads as 768. It is -1 until a call of running() has noticed the end.
int Sandbox::exit_status() const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->exited ? impl_->exit_status : -1;
}

// Finds the number by which the test can signal a process that knows itself as ns_pid. The answer
// is a snapshot, and -1 when no such process is found.
pid_t Sandbox::host_pid_of(pid_t ns_pid) const {
    if (pid1_ <= 0) return -1;
    if (ns_pid == 1) return pid1_;
    for (const sandbox_process &p : processes())
        if (p.inner == ns_pid) return p.host;
    return -1;
}

// Walks the machine's /proc and keeps the processes whose PID namespace link has the same text as
// that of process 1. Processes come and go during the walk, so one that can no longer be read is
// left out.
std::vector<sandbox_process> Sandbox::processes() const {
    std::vector<sandbox_process> out;
    if (pid1_ <= 0) return out;
    std::string ns = read_link("/proc/" + std::to_string(pid1_) + "/ns/pid");
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent *d = readdir(dir)) {
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + d->d_name;
        // An unreadable link gives "", so without the test for an empty ns two failures would
        // count as a match.
        if (ns.empty() || read_link(base + "/ns/pid") != ns) continue;
        sandbox_process p;
        p.host = atoi(d->d_name);
        // "NSpid:\t<host>\t<inner>": the last number is the pid inside the namespace.
        std::string status = read_whole(base + "/status");
        size_t at = status.find("\nNSpid:");
        if (at == std::string::npos) continue; // ended meanwhile
        size_t end = status.find('\n', at + 1);
        // For "NSpid:", tab, 4321, tab, 7, the search backwards from the line's end stops at the
        // tab before 7, and atoi then reads 7 up to the newline. A tab found before the line's
        // start means the line has none.
        size_t last = status.rfind('\t', end);
        if (last == std::string::npos || last < at) continue;
        p.inner = atoi(status.c_str() + last + 1);
        size_t state = status.find("\nState:\t");
        // The searched text is 8 characters long with its newline and tab, so the state's letter
        // follows at that distance.
        if (state != std::string::npos) p.state = status[state + 8];
        p.name = read_whole(base + "/comm");
        if (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
        p.command = read_whole(base + "/cmdline");
        while (!p.command.empty() && p.command.back() == '\0') p.command.pop_back();
        // The kernel separates the arguments with zero bytes: "sleep", zero, "100", zero becomes
        // "sleep 100". An argument that contains a space can't be told from two.
        std::replace(p.command.begin(), p.command.end(), '\0', ' ');
        out.push_back(std::move(p));
    }
    closedir(dir);
    return out;
}

// The signal comes from the parent namespace, so SIGKILL and SIGSTOP work on process 1; others
// reach it only if it has a handler for them.
void Sandbox::signal(int sig) const {
    if (pid1_ > 0) (void)kill(pid1_, sig);
}

std::string Sandbox::console() const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->console;
}

// Take this before an action and pass it to wait_console() as from, so that the same text printed
// earlier does not satisfy the wait.
size_t Sandbox::console_size() const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->console.size();
}

// The condition is tested before the first wait, so text that is already there returns at once.
bool Sandbox::wait_console(const std::string &needle, int timeout_ms, size_t from) const {
    std::unique_lock<std::mutex> hold(impl_->lock);
    return impl_->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
        return impl_->console.size() >= from && impl_->console.find(needle, from) != std::string::npos;
    });
}

int Sandbox::console_count(const std::string &needle) const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    int count = 0;
    // An empty needle would be found at the same position again and again, and the loop below
    // would not end.
    if (needle.empty()) return 0;
    // The search goes on behind each find, so overlaps do not count: "aa" occurs twice in "aaaa",
    // at 0 and 2.
    for (size_t pos = impl_->console.find(needle); pos != std::string::npos;
         pos = impl_->console.find(needle, pos + needle.size()))
        ++count;
    return count;
}

// Bytes written to the master arrive as keyboard input on the console. While the terminal echoes,
// they also come back and appear in console().
void Sandbox::type(const std::string &text) const {
    if (pty_master_ >= 0) write_all(pty_master_, text.data(), text.size());
}

void Sandbox::on_console(std::function<void(const char *, size_t)> tap) {
    std::lock_guard<std::mutex> hold(impl_->lock);
    impl_->console_tap = std::move(tap);
}

std::vector<syslog_message> Sandbox::syslog() const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->messages;
}

// The raw message is searched, so a needle may include the priority, such as "<30>".
bool Sandbox::wait_syslog(const std::string &needle, int timeout_ms) const {
    std::unique_lock<std::mutex> hold(impl_->lock);
    return impl_->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
        for (const syslog_message &m : impl_->messages)
            if (m.raw.find(needle) != std::string::npos) return true;
        return false;
    });
}

// While held, messages stay in the socket's queue, and senders meet a full queue once its limit is
// reached. Releasing it lets the reader take them in order.
void Sandbox::hold_syslog(bool held) {
    impl_->syslog_held = held;
    if (impl_->wake[1] < 0) return;
    (void)!write(impl_->wake[1], "h", 1);
    // A reader in the middle of a round could still take a message after the switch: wait until it
    // has looked at the switch again.
    std::unique_lock<std::mutex> lock(impl_->lock);
    // The wait is bounded, so the method also returns after 5 seconds without the reader's
    // confirmation.
    impl_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->syslog_held_seen == held; });
}

// Meant to follow hold_syslog(true): it sends until the queue refuses one more message, and
// MSG_DONTWAIT turns that refusal into an error instead of a wait.
void Sandbox::fill_syslog() const {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string log_path = path("/dev/log");
    // addr starts out zeroed and the copy leaves its last byte alone, so the path stays terminated
    // whatever its length.
    memcpy(addr.sun_path, log_path.c_str(), std::min(log_path.size() + 1, sizeof addr.sun_path - 1));
    // Once the log is released these arrive among the other messages, with priority 30 and ident
    // "filler".
    const char filler[] = "<30>filler: queued while the log was held";
    // Bounded, in case the reader still drains the queue.
    for (int i = 0; i < 100000; i++)
        if (sendto(fd, filler, sizeof filler - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
            break;
    close(fd);
}

// The new delay applies after the next message taken; a rest that has already begun runs to its
// end.
void Sandbox::slow_syslog(int ms) {
    impl_->syslog_delay_ms = ms;
    if (impl_->wake[1] >= 0) (void)!write(impl_->wake[1], "h", 1);
}

// Has to come before boot(), which then leaves /dev/log absent, as on a system whose logger has
// not started yet.
void Sandbox::without_syslog() { syslog_at_boot_ = false; }

bool Sandbox::start_syslog() {
    // A socket that is already bound counts as success and is left as it is.
    if (log_socket_ >= 0) return true;
    int buffer = 4 << 20;
    int fd = bind_log_socket(path("/dev/log"), 10);
    if (fd < 0) return false;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    log_socket_ = fd;
    // The reader looks at its switches again and finds the socket.
    if (impl_->wake[1] >= 0) (void)!write(impl_->wake[1], "h", 1);
    return true;
}

// Has to come before boot(), which mounts the slave on the file made here. If the pair cannot be
// opened, the name stays empty and that mount is left out.
void Sandbox::kmsg_standin() {
    if (kmsg_master_ >= 0) return;
    // Raw, so that records arrive as written.
    std::string name;
    if (!open_pty_pair(&kmsg_master_, &kmsg_slave_, &name, true)) return;
    kmsg_slave_name_ = name;
    write_file("/dev/kmsg", "", 0600);
}

// Returns finished lines only: "a", newline, "b", newline, "c" gives "a" and "b", and "c" follows
// once its newline has arrived.
std::vector<std::string> Sandbox::kmsg() const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = impl_->kmsg.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(impl_->kmsg.substr(at, nl - at));
    return out;
}

// Searches the text as it came in, so unlike kmsg() it also finds words in a line that is not
// finished yet.
bool Sandbox::wait_kmsg(const std::string &needle, int timeout_ms) const {
    std::unique_lock<std::mutex> hold(impl_->lock);
    return impl_->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                   [&] { return impl_->kmsg.find(needle) != std::string::npos; });
}

// Runs fn in a forked child, because a process with several threads cannot change its mount
// namespace. Only the true or false comes back; anything fn stores is lost with the child. Joining
// leaves the child at the machine's "/", so fn has to use names from path().
bool Sandbox::in_mounts(const std::function<bool()> &fn) const {
    if (pid1_ <= 0) return false;
    int mnt_fd = open(("/proc/" + std::to_string(pid1_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (mnt_fd < 0) return false;
    pid_t child = fork();
    if (child == 0) _exit(setns(mnt_fd, CLONE_NEWNS) == 0 && fn() ? 0 : 1);
    close(mnt_fd);
    if (child < 0) return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

run_result Sandbox::run(const std::vector<std::string> &argv, int timeout_ms) const {
    run_result result;
    if (pid1_ <= 0 || argv.empty()) return result;
    std::string ns = "/proc/" + std::to_string(pid1_) + "/ns/";
    // Both namespaces are opened before the fork, so a failure can still be handled here.
    int mnt_fd = open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    int pid_fd = open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
    int out[2], err[2];
    if (mnt_fd < 0 || pid_fd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        if (mnt_fd >= 0) close(mnt_fd);
        if (pid_fd >= 0) close(pid_fd);
        return result;
    }
    std::vector<std::string> argv_text = argv;
    std::vector<std::string> env_text = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C", "TERM=dumb"};
    if (const char *asan = getenv("ASAN_OPTIONS")) env_text.push_back(std::string("ASAN_OPTIONS=") + asan);
    std::vector<char *> argv_ptrs, env_ptrs;
    for (std::string &s : argv_text) argv_ptrs.push_back(s.data());
    argv_ptrs.push_back(nullptr);
    for (std::string &s : env_text) env_ptrs.push_back(s.data());
    env_ptrs.push_back(nullptr);
    const char *program = argv_ptrs[0];

    // Two processes are needed: the helper joins the namespaces, so that the test process stays
    // outside, and its child becomes a member of the PID namespace. The strings and pointers are
    // ready beforehand because memory must not be allocated after _Fork in a process with threads.
    pid_t helper = _Fork();
    if (helper == 0) {
        // Joins the sandbox's mounts and root; the pid namespace applies to the next child.
        if (setns(mnt_fd, CLONE_NEWNS) != 0 || setns(pid_fd, CLONE_NEWPID) != 0) _exit(126);
        // Joining the mount namespace sets the root to the machine's "/", so the chroot that
        // process 1 made has to be repeated here.
        if (chroot(root_.c_str()) != 0 || chdir("/") != 0) _exit(126);
        pid_t child = _Fork();
        if (child == 0) {
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            (void)setpgid(0, 0);
            // A name with a slash is run as given. Otherwise the folders are tried in turn: execve
            // returns only on failure, so the loop simply goes on, and 127 says that none of them
            // worked.
            if (strchr(program, '/') != nullptr) {
                execve(program, argv_ptrs.data(), env_ptrs.data());
            } else {
                for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
                    char full[512];
                    snprintf(full, sizeof full, "%s%s", dir, program);
                    execve(full, argv_ptrs.data(), env_ptrs.data());
                }
            }
            _exit(127);
        }
        if (child < 0) _exit(126);
        int status;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) _exit(126);
        }
        // The result follows the shell: an exit code passes through and a signal adds 128, so
        // SIGTERM (15) gives 143. The helper uses 126 for a failed set-up.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(mnt_fd);
    close(pid_fd);
    // The write ends have to be closed here, or the loop below would not see the end of either
    // output.
    close(out[1]);
    close(err[1]);
    if (helper < 0) {
        close(out[0]);
        close(err[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    bool timed_out = false;
    // Both pipes are read together, since a command blocked on a full error pipe would not finish
    // its normal output. The loop ends when both are closed; a background process that keeps one
    // open holds it until the timeout.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int r = poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                // poll now skips this entry. The descriptor itself is still open and is closed
                // through out and err after the loop.
                fds[i].fd = -1;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        }
    }
    if (timed_out) (void)kill(helper, SIGKILL);
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {}
    if (timed_out) {
        result.status = -1;
        result.err += "\n[sandbox: command timed out]";
    } else {
        // The helper has already turned the command's end into an exit code, which passes through
        // here; the second branch covers a helper that was itself killed.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}

// The condition is tested before the clock, so a timeout of 0 still tests it once, and it gets a
// last test after the final pause.
bool Sandbox::wait_until(const std::function<bool()> &cond, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
