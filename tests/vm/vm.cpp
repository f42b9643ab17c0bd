/*
 * Builds a root filesystem archive in memory, boots it under qemu and exchanges text with the
 * guest over two Unix sockets. An Image collects members by absolute path, and newc turns them
 * into one archive that write puts on disk. Machine::start launches qemu as a child process and
 * connects to its console and monitor; after that, pump is what moves console bytes into text_ and
 * notices sockets closing. wait_for, run_in_shell and wait_exit are loops around it, so text_
 * grows only while one of them is running. Offsets into text_ stay valid because text is only
 * appended. extract_dumps then recovers files from that same console text.
 */
#include "vm.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vm {

namespace {

// Monotonic time, so a change of the wall clock neither shortens nor stretches a deadline. The
// zero point is arbitrary: only differences between two readings mean anything.
double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs a command through the shell and returns its standard output.
bool capture(const std::string &command, std::string &out) {
    out.clear();
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The result is true only if the shell exits with status 0. On failure out still holds
    // whatever was printed before.
    return pclose(p) == 0;
}

// Wraps s in single quotes for the shell. A quote inside has to close the string, add an escaped
// quote and open it again: a'b becomes 'a'\''b'.
std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux and snprintf cuts anything longer, so socket paths must
    // stay short. The console path from Machine::start takes 31: 18 for the directory and 13 for
    // /console.sock.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Non-blocking only after the connect, which may therefore block. From here on a full or empty
    // socket gives EAGAIN, which write_all relies on to keep its own deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Sends all of data or returns false, after an error or once 10 seconds have passed. A false
// result may still mean that a first part went out. EAGAIN and EINTR lead to a wait of at most 100
// ms for room, then another try.
bool write_all(int fd, const std::string &data) {
    size_t done = 0;
    double deadline = now_seconds() + 10;
    while (done < data.size()) {
        // A machine that has gone away must fail the write, not kill the test.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (now_seconds() > deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
    }
    return true;
}

// Gives the 6-bit value of a base64 character, or -1 for anything else. The padding sign '=' also
// gives -1, so callers have to tell it apart from noise themselves.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

bool read_file(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file gives an empty string and still counts as read; only a failed open returns
    // false.
    out = ss.str();
    return true;
}

Setup default_setup() {
    Setup s;
    s.init_binary = VM_INIT_BINARY;
    s.helper_binary = VM_HELPER_BINARY;
    s.cache_dir = VM_CACHE_DIR;
    s.fetch_script = VM_FETCH_SCRIPT;
    return s;
}

std::string fetch_kernel(const Setup &setup, std::string &why) {
    std::string out;
    // Whatever the script prints on standard output is taken as the path of the kernel image, less
    // trailing newlines and spaces. Progress messages therefore belong on its standard error.
    std::string cmd = "bash " + quoted(setup.fetch_script) + " " + quoted(setup.cache_dir + "/kernel");
    if (!capture(cmd, out)) {
        why = "could not get a kernel (" + cmd + " failed; see its messages above)";
        return "";
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out.empty() || access(out.c_str(), R_OK) != 0) {
        why = "kernel image not readable: '" + out + "'";
        return "";
    }
    return out;
}

bool kvm_usable() {
    // A paravirtual stand-in module also provides /dev/kvm, but a stock kernel
    // does not run under it: only the hardware modules count.
    if (access("/sys/module/kvm_intel", F_OK) != 0 && access("/sys/module/kvm_amd", F_OK) != 0) return false;
    // The module being loaded does not mean this user may use the device, so it is opened for
    // reading and writing as a test.
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// For /usr/bin/bash this adds /usr and then /usr/bin; the search starts at 1 to skip the leading
// slash. A member that exists already is left alone, so a directory added earlier with its own
// mode keeps it.
void Image::add_parents(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (!members_.count(dir)) members_[dir] = Member{S_IFDIR | 0755, 0, 0, ""};
    }
}

void Image::add_dir(const std::string &path, unsigned mode) {
    add_parents(path);
    // Adding a path again replaces the earlier member, here and in the other add functions. That
    // is how a directory first made by add_parents can still get a different mode.
    members_[path] = Member{S_IFDIR | mode, 0, 0, ""};
}

void Image::add_text(const std::string &path, const std::string &content, unsigned mode) {
    add_parents(path);
    members_[path] = Member{S_IFREG | mode, 0, 0, content};
}

void Image::add_symlink(const std::string &path, const std::string &target) {
    add_parents(path);
    // The target is stored as the member's data, which is how the newc format carries symbolic
    // links.
    members_[path] = Member{S_IFLNK | 0777, 0, 0, target};
}

void Image::add_device(const std::string &path, bool character, unsigned major, unsigned minor, unsigned mode) {
    add_parents(path);
    members_[path] = Member{(character ? S_IFCHR : S_IFBLK) | mode, major, minor, ""};
}

bool Image::add_host_file(const std::string &host, const std::string &path, unsigned mode) {
    std::string data;
    if (!read_file(host, data)) return false;
    add_text(path, data, mode);
    return true;
}

bool Image::add_program(const std::string &host, const std::string &path, std::string &why) {
    if (!add_host_file(host, path, 0755)) {
        why = "cannot read " + host;
        return false;
    }
    std::string out;
    // A static executable makes ldd fail with "not a dynamic executable".
    if (!capture("ldd " + quoted(host) + " 2>/dev/null", out)) return true;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, arrow, target;
        // Three kinds of ldd line matter. "libc.so.6 => /lib/libc.so.6 (0x...)" gives the path
        // after the arrow, "/lib64/ld-linux-x86-64.so.2 (0x...)" gives the loader as its first
        // word, and "libfoo.so => not found" is an error. A line such as "linux-vdso.so.1 (0x...)"
        // names no file and is skipped.
        words >> first >> arrow >> target;
        std::string lib;
        if (arrow == "=>" && !target.empty() && target[0] == '/')
            lib = target;
        else if (!first.empty() && first[0] == '/')
            lib = first;
        if (lib.empty()) {
            if (arrow == "=>" && target == "not") {
                why = host + ": missing library " + first;
                return false;
            }
            continue;
        }
        // Programs share most of their libraries, so one that is already in the image is not read
        // again.
        if (has(lib)) continue;
        if (!add_host_file(lib, lib, 0755)) {
            why = "cannot read library " + lib;
            return false;
        }
    }
    return true;
}

// Serialises the members as header, name and data, each record starting on a 4-byte boundary.
// Members must have absolute paths, since the first character is dropped from the stored name. The
// map's order puts /usr before /usr/bin, so a directory is unpacked before its contents.
std::string Image::newc() const {
    std::string out;
    // The header is 6 magic characters and 13 fields of 8 hex digits, 110 bytes in all; the extra
    // byte is for the terminator that snprintf writes and that is not copied out.
    char header[111];
    unsigned ino = 1;
    auto put = [&](const std::string &name, const Member &m) {
        unsigned nlink = S_ISDIR(m.mode) ? 2 : 1;
        // Each record gets its own inode number, so no two members can be taken for hard links to
        // one file. The name size counts the terminating zero: "root" is stored as 5, and 110 + 5
        // = 115 is padded to 116 before the data.
        std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino++,
                      m.mode, 0u, 0u, nlink, 0u, static_cast<unsigned>(m.data.size()), 0u, 0u, m.rdev_major,
                      m.rdev_minor, static_cast<unsigned>(name.size() + 1), 0u);
        out.append(header, 110);
        out += name;
        out.push_back('\0');
        while (out.size() % 4) out.push_back('\0');
        out += m.data;
        while (out.size() % 4) out.push_back('\0');
    };
    for (const auto &[path, member] : members_) put(path.substr(1), member);
    put("TRAILER!!!", Member{0, 0, 0, ""});
    while (out.size() % 512) out.push_back('\0');
    return out;
}

bool Image::write(const std::string &file, std::string &why) const {
    // Written under a temporary name and then renamed, so a reader of file sees the old archive or
    // the new one. The inner block closes the stream first, which hands buffered data to the
    // system before the rename.
    std::string tmp = file + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        std::string data = newc();
        o.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!o) {
            why = "cannot write " + tmp;
            return false;
        }
    }
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        why = "cannot rename " + tmp;
        return false;
    }
    return true;
}

// The directories are tried in the order listed and the first executable match wins.
std::string find_program(const std::string &name) {
    for (const char *dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        std::string p = dir + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

bool build_base_image(const Setup &setup, Image &image, std::string &why) {
    // Merged /usr as on the host, so that every path ldd reports exists.
    image.add_dir("/usr/bin");
    image.add_dir("/usr/sbin");
    image.add_dir("/usr/lib");
    image.add_symlink("/bin", "usr/bin");
    image.add_dir("/sbin");
    image.add_dir("/lib");
    image.add_dir("/lib64");
    image.add_dir("/etc");
    image.add_dir("/proc", 0555);
    image.add_dir("/sys", 0555);
    image.add_dir("/root", 0700);
    image.add_dir("/run");
    image.add_dir("/tmp", 01777);
    image.add_symlink("/var/run", "../run");
    image.add_text("/var/log/wtmp", "", 0664);
    image.add_dir("/dev");
    // Device nodes exist only as records in the archive, so building the image needs no privilege
    // to create real ones on the host.
    image.add_device("/dev/console", true, 5, 1);
    image.add_device("/dev/tty", true, 5, 0, 0666);
    image.add_device("/dev/tty0", true, 4, 0, 0620);
    image.add_device("/dev/tty1", true, 4, 1, 0620);
    image.add_device("/dev/ttyS0", true, 4, 64, 0660);
    image.add_device("/dev/null", true, 1, 3, 0666);
    image.add_device("/dev/zero", true, 1, 5, 0666);
    image.add_device("/dev/ptmx", true, 5, 2, 0666);
    // The kernel's log: with no system logger in the image, process 1's messages go there.
    image.add_device("/dev/kmsg", true, 1, 11, 0644);
    image.add_text("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    image.add_text("/etc/group", "root:x:0:\n");

    // Linux looks for /init in an initramfs unless told otherwise, and none is added here. The
    // kernel command line therefore has to name this path, for instance with rdinit=/sbin/init.
    if (!image.add_program(setup.init_binary, "/sbin/init", why)) return false;
    if (!image.add_program(setup.helper_binary, "/usr/bin/vmhelper", why)) return false;
    for (const char *name :
         {"bash", "cat", "echo", "ls", "sleep", "rm", "stty", "mkdir", "tr", "base64", "who", "last", "utmpdump"}) {
        std::string host = find_program(name);
        if (host.empty()) {
            why = std::string("program not found on this machine: ") + name;
            return false;
        }
        if (!image.add_program(host, std::string("/usr/bin/") + name, why)) return false;
    }
    // Handy for a person at the interactive console; not needed by the test.
    for (const char *name : {"ps", "grep", "dmesg", "uname", "date", "kill"}) {
        std::string host = find_program(name);
        std::string ignored;
        if (!host.empty()) (void)image.add_program(host, std::string("/usr/bin/") + name, ignored);
    }
    image.add_symlink("/usr/bin/sh", "bash");
    return true;
}

Machine::~Machine() {
    kill_all();
    if (console_fd_ >= 0) close(console_fd_);
    if (monitor_fd_ >= 0) close(monitor_fd_);
    if (log_fd_ >= 0) close(log_fd_);
    remove_dir();
}

// Failures are ignored, as a socket may never have been created. Clearing dir_ makes a second call
// do nothing, which matters because both start and the destructor call this.
void Machine::remove_dir() {
    if (dir_.empty()) return;
    unlink((dir_ + "/console.sock").c_str());
    unlink((dir_ + "/monitor.sock").c_str());
    rmdir(dir_.c_str());
    dir_.clear();
}

void Machine::kill_all() {
    // Without this guard a machine that never started would have pid_ at -1, and kill(-1) signals
    // every process the caller is allowed to signal. Once the child has been reaped its number may
    // belong to another process, so exited_ stops the call too.
    if (pid_ <= 0 || exited_) return;
    // timeout leads its own process group, qemu inside it.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st;
    // Reaps the child so that no zombie remains; a signal arriving meanwhile only restarts the
    // wait.
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
    exited_ = true;
    status_ = -1;
}

// Call this once per object. After a failure the destructor still closes the descriptors, ends a
// child that is left and removes the directory.
bool Machine::start(const std::string &kernel, const std::string &initrd, const std::string &append, int limit_seconds,
                    std::string &why, const Options &options) {
    char tmpl[] = "/tmp/initvm.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        why = "mkdtemp failed";
        return false;
    }
    dir_ = tmpl;
    std::string console_sock = dir_ + "/console.sock";
    std::string monitor_sock = dir_ + "/monitor.sock";
    // qemu's own messages go to a file that exists only as this descriptor,
    // so that nothing is left behind even if the test is killed.
    std::string log = dir_ + "/qemu.log";
    log_fd_ = open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    unlink(log.c_str());
    accel_ = kvm_usable() ? "kvm" : "tcg";

    std::vector<std::string> args = {
        "timeout", "--kill-after=5", std::to_string(limit_seconds), "qemu-system-x86_64", "-nodefaults", "-display",
        "none", "-m", std::to_string(options.memory_mb), "-accel", accel_, "-kernel", kernel, "-initrd", initrd,
        "-append", append,
        // Console first: qemu waits for us there before it starts.
        "-chardev", "socket,id=con,path=" + console_sock + ",server=on,wait=on", "-serial", "chardev:con", "-chardev",
        "socket,id=mon,path=" + monitor_sock + ",server=on,wait=off", "-mon", "chardev=mon,mode=readline"};
    if (!options.allow_reboot) args.push_back("-no-reboot");
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    pid_ = fork();
    if (pid_ < 0) {
        why = "fork failed";
        return false;
    }
    if (pid_ == 0) {
        // Both parent and child set the process group, so it exists whichever of them runs first
        // after the fork. kill_all needs it to reach qemu along with timeout.
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(in, 0);
        // The copies made by dup2 do not inherit close-on-exec, so the log stays open in qemu as
        // descriptors 1 and 2 while log_fd_ itself closes at the exec.
        dup2(log_fd_, 1);
        dup2(log_fd_, 2);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("timeout", argv.data());
        // _exit rather than exit: the child must not flush stdio buffers copied from the parent or
        // run its exit handlers.
        _exit(127);
    }
    setpgid(pid_, pid_);
    // Waits stop a little before timeout would kill qemu, so that a stalled
    // guest ends the test with its console still readable.
    started_ = now_seconds();
    // With a limit of 60 seconds, wait_for gives up at 57 at the latest, while timeout acts at 60.
    end_by_ = started_ + limit_seconds - 3;

    // One 20-second budget covers both sockets. The console loop retries because the socket file
    // appears only once qemu has created it.
    double deadline = now_seconds() + 20;
    while (console_fd_ < 0 && now_seconds() < deadline) {
        console_fd_ = connect_unix(console_sock);
        if (console_fd_ < 0) {
            int st;
            // A child that has already ended, say with 127 because the exec failed, is reported at
            // once with its log instead of after the full wait.
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                why = "qemu ended before its console opened: " + qemu_log();
                return false;
            }
            usleep(20000);
        }
    }
    while (monitor_fd_ < 0 && now_seconds() < deadline) {
        monitor_fd_ = connect_unix(monitor_sock);
        if (monitor_fd_ < 0) usleep(20000);
    }
    if (console_fd_ < 0 || monitor_fd_ < 0) {
        why = "could not connect to qemu's sockets: " + qemu_log();
        kill_all();
        return false;
    }
    remove_dir(); // connected: the socket files have done their work
    return true;
}

// One round of input: waits up to timeout_ms, reads at most 4096 bytes from each ready socket,
// then checks whether the child has ended. More data simply waits for the next call. poll skips
// negative descriptors, so a closed socket can stay in the array as -1.
void Machine::pump(int timeout_ms) {
    pollfd fds[2] = {{console_fd_, POLLIN, 0}, {monitor_fd_, POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    if (n > 0) {
        char buf[4096];
        if (fds[0].revents) {
            ssize_t got = read(console_fd_, buf, sizeof buf);
            if (got > 0) {
                for (ssize_t i = 0; i < got; i++)
                    if (buf[i] != '\r') text_.push_back(buf[i]);
            } else if (got == 0) {
                close(console_fd_);
                console_fd_ = -1;
            }
        }
        if (fds[1].revents) {
            // Monitor replies are read and dropped. Reading them keeps the socket from filling up
            // and shows when qemu closes it.
            ssize_t got = read(monitor_fd_, buf, sizeof buf);
            if (got == 0) {
                close(monitor_fd_);
                monitor_fd_ = -1;
            }
        }
    }
    if (!exited_ && pid_ > 0) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
    }
}

// args must start with the program name. It is taken by value because execvp wants writable
// strings, and on success nothing after the call runs.
int exec_interactive(std::vector<std::string> args) {
    std::vector<char *> av;
    for (auto &a : args) av.push_back(a.data());
    av.push_back(nullptr);
    execvp(av[0], av.data());
    std::perror("boot-vm: timeout");
    return 1;
}

bool Machine::run_in_shell(const std::string &command, int n, double seconds, std::string &out, std::string &why) {
    std::string typed_end = "@@DO''NE-" + std::to_string(n) + "@@";
    std::string end = "@@DONE-" + std::to_string(n) + "@@";
    // Taken before typing, so an earlier marker with the same number cannot match and a quick
    // answer cannot be missed. If the guest's terminal echoes the typed line, that echo is part of
    // out as well.
    size_t from = text_.size();
    // The semicolon makes the marker appear whether or not the command succeeds. The command must
    // be valid in front of one, so it cannot end in &.
    if (!send(command + "; echo " + typed_end + "\n")) {
        why = "cannot type into the guest: " + command;
        return false;
    }
    size_t done = wait_for(end, from, seconds);
    if (done == std::string::npos) {
        why = "the guest's shell did not finish: " + command;
        return false;
    }
    out = text_.substr(from, done - from);
    return true;
}

// Searches before it checks for closure or time, so text that has already arrived is found even
// then. Each round searches again from the same offset, which finds a needle split across two
// reads.
size_t Machine::wait_for(const std::string &needle, size_t from, double seconds) {
    double deadline = std::min(now_seconds() + seconds, end_by_);
    for (;;) {
        size_t pos = text_.find(needle, from);
        if (pos != std::string::npos) return pos;
        // Once the console has closed, nothing more can arrive.
        if (console_fd_ < 0) return std::string::npos;
        double left = deadline - now_seconds();
        if (left <= 0) return std::string::npos;
        // Sleeps for the time left, but at most 200 ms a round: 0.05 s left gives 51 ms. The added
        // millisecond keeps the last fraction from becoming a zero timeout and a busy loop.
        pump(left * 1000 + 1 < 200 ? static_cast<int>(left * 1000) + 1 : 200);
    }
}

bool Machine::send(const std::string &text) { return console_fd_ >= 0 && write_all(console_fd_, text); }

bool Machine::monitor(const std::string &line) { return monitor_fd_ >= 0 && write_all(monitor_fd_, line + "\n"); }

// Needs a machine that has been started. The status is the one timeout returns: normally qemu's
// own, or 124 when the time limit ended it. A child that died from a signal also gives -1. end_by_
// does not apply here, only the seconds given.
int Machine::wait_exit(double seconds) {
    double deadline = now_seconds() + seconds;
    while (!exited_ && now_seconds() < deadline) {
        if (console_fd_ >= 0)
            pump(100);
        else {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            } else {
                usleep(20000);
            }
        }
    }
    if (!exited_) {
        kill_all();
        return -1;
    }
    return status_;
}

double Machine::seconds_since_start() const { return now_seconds() - started_; }

std::string Machine::qemu_log() const {
    std::string s;
    char buf[4096];
    ssize_t n;
    // pread leaves the file offset alone. That offset is shared with qemu's standard output and
    // error, so moving it would change where qemu writes next.
    for (off_t off = 0; log_fd_ >= 0 && (n = pread(log_fd_, buf, sizeof buf, off)) > 0; off += n)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// A frame is a line "@@FILE path size", lines of base64, then "@@END path". The path ends at the
// first white space. A frame without its end mark stops the scan, and a later frame for the same
// path replaces an earlier one.
std::map<std::string, std::string> extract_dumps(const std::string &console) {
    std::map<std::string, std::string> files;
    size_t pos = 0;
    while ((pos = console.find("@@FILE ", pos)) != std::string::npos) {
        size_t eol = console.find('\n', pos);
        if (eol == std::string::npos) break;
        std::istringstream head(console.substr(pos + 7, eol - pos - 7));
        std::string path;
        size_t size = 0;
        head >> path >> size;
        std::string end_mark = "@@END " + path;
        size_t end = console.find(end_mark, eol);
        if (end == std::string::npos) break;
        std::string data;
        unsigned acc = 0;
        int bits = 0;
        std::istringstream body(console.substr(eol + 1, end - eol - 1));
        std::string line;
        while (std::getline(body, line)) {
            // A line with anything but base64 in it is console noise (a kernel
            // message, say) that landed between two lines of the dump.
            bool clean = !line.empty();
            for (char c : line) clean = clean && (b64_value(c) >= 0 || c == '=');
            if (!clean) continue;
            for (char c : line) {
                int v = b64_value(c);
                if (v < 0) continue; // padding
                // Each character adds 6 bits, and a byte is taken off the top once 8 are there.
                // For "TWE=", 19 and 22 give 1238, and 1238 >> 4 is 77, 'M'; the 4 from 'E' then
                // completes 97, 'a'. Leftover bits carry over to the next line, so lines need not
                // hold whole groups of four. Old high bits in acc do no harm, as the mask drops
                // them.
                acc = (acc << 6) | static_cast<unsigned>(v);
                bits += 6;
                if (bits >= 8) {
                    bits -= 8;
                    data.push_back(static_cast<char>((acc >> bits) & 0xff));
                }
            }
        }
        // Catches lost lines, and noise that happened to look like base64, whenever they change
        // the decoded length.
        if (data.size() == size) files[path] = data;
        pos = end;
    }
    return files;
}

} // namespace vm
