// Booting the freshly built init as process 1 of a real kernel under qemu:
// building the initramfs, starting and driving the machine, reading back what
// the guest hands over.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vm {

// Where the build put the pieces (filled from compile definitions).
struct Setup {
    std::string init_binary;
    std::string helper_binary;
    std::string cache_dir;
    std::string fetch_script;
};
Setup default_setup();

// Path of the kernel image, fetched into the cache on first use. On failure
// returns "" and puts the reason into `why`.
std::string fetch_kernel(const Setup &setup, std::string &why);

// True when /dev/kvm is backed by a hardware virtualisation module.
bool kvm_usable();

// The files of an initramfs, written as an uncompressed newc archive.
class Image {
public:
    void add_dir(const std::string &path, unsigned mode = 0755);
    void add_text(const std::string &path, const std::string &content, unsigned mode = 0644);
    void add_symlink(const std::string &path, const std::string &target);
    void add_device(const std::string &path, bool character, unsigned major, unsigned minor, unsigned mode = 0600);
    // Copies a host file (following symlinks); false when it cannot be read.
    bool add_host_file(const std::string &host, const std::string &path, unsigned mode = 0755);
    // Copies an executable and every shared library that ldd names for it,
    // each library at the path that the dynamic loader will look for.
    bool add_program(const std::string &host, const std::string &path, std::string &why);
    bool has(const std::string &path) const { return members_.count(path) != 0; }
    std::string newc() const;
    bool write(const std::string &file, std::string &why) const;

private:
    struct Member {
        unsigned mode = 0; // type and permission bits
        unsigned rdev_major = 0, rdev_minor = 0;
        std::string data; // file content or link target
    };
    void add_parents(const std::string &path);
    std::map<std::string, Member> members_; // ordered: parents before children
};

// Host path of a program found in the usual directories, or "".
std::string find_program(const std::string &name);
// The whole of a file; false when it cannot be read.
bool read_file(const std::string &path, std::string &out);

// The base image shared by the test and the interactive boot: init, helper,
// bash, coreutils and util-linux clients, device nodes, empty accounting files.
bool build_base_image(const Setup &setup, Image &image, std::string &why);

// What a boot adds to the plain machine: disks and network cards (qemu words), whether a
// reboot of the guest starts it again rather than ending qemu, and its memory.
struct MachineOptions {
    std::vector<std::string> extra_args;
    bool allow_reboot = false;
    int memory_mb = 256;
};

// One running qemu, its console on a socket, its monitor on another.
// Replaces the calling process by args (a "timeout ... qemu-system-x86_64 ..." command line) with
// the terminal as the guest's console, for a boot by hand; returns 1 only when the exec failed.
int exec_interactive(std::vector<std::string> args);

class Machine {
public:
    Machine() = default;
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;
    ~Machine();

    using Options = MachineOptions;

    // Starts qemu under `timeout`; `limit_seconds` bounds the whole run.
    bool start(const std::string &kernel, const std::string &initrd, const std::string &append, int limit_seconds,
               std::string &why, const Options &options = Options());

    // Console text so far, carriage returns removed.
    const std::string &console() const { return text_; }

    // Waits until `needle` appears at or after `from`; returns its position or
    // std::string::npos on time-out or when the machine ended.
    size_t wait_for(const std::string &needle, size_t from, double seconds);

    bool send(const std::string &text);    // types on the serial console
    bool monitor(const std::string &line); // one monitor command

    // Types one command line into the console's shell, followed by the echo of an end marker
    // numbered n, and returns what it printed up to the marker; false when it could not be typed
    // or did not finish in time (why says which). The marker is typed with a quote inside, so the
    // echo of the typed line never matches it.
    bool run_in_shell(const std::string &command, int n, double seconds, std::string &out, std::string &why);

    // Waits for qemu (through timeout) to end; returns its exit status, or -1
    // when it had to be killed.
    int wait_exit(double seconds);
    double seconds_since_start() const;
    const char *accelerator() const { return accel_; }
    std::string qemu_log() const;

private:
    void pump(int timeout_ms);
    void kill_all();
    void remove_dir();
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    int console_fd_ = -1;
    int monitor_fd_ = -1;
    int log_fd_ = -1;
    double started_ = 0;
    const char *accel_ = "tcg";
    double end_by_ = 0; // monotonic time after which no wait goes on
    std::string dir_;
    std::string text_;
};

// Files that the guest printed with "vmhelper dump": path to content. Frames
// whose size does not match their decoded content are left out.
std::map<std::string, std::string> extract_dumps(const std::string &console);

} // namespace vm
