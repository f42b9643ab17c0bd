// Boots the real init executable as process 1 of a fresh PID and mount namespace, chrooted into a
// scratch root made for one test, with a pty as its console and a datagram socket as /dev/log
// that queues 10 datagrams, as the kernel's default does.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct syslog_message {
    int priority = -1; // the <PRI> number: facility * 8 + severity
    std::string ident; // "init"
    std::string text;  // the message after "ident: "
    std::string raw;   // the whole datagram
};

// Parses "<PRI>Mmm dd hh:mm:ss ident[pid]: text" (timestamp and pid optional).
syslog_message parse_syslog(const std::string &raw);

// A process of the sandbox's namespace, as the host's /proc shows it.
struct sandbox_process {
    pid_t host = -1;     // its pid here, for /proc/PID and kill
    pid_t inner = -1;    // its pid inside the namespace
    char state = '?';    // as /proc/PID/status shows it: 'R', 'S', 'Z' (a zombie), ...
    std::string name;    // the command name (/proc/PID/comm)
    std::string command; // the argument words joined by spaces ("" for a zombie)
};

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

class Sandbox {
public:
    Sandbox();  // makes the scratch root; nothing runs yet
    ~Sandbox(); // ends every process of the namespace, removes mounts and the scratch root
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // Why the sandbox cannot run here (not root, no namespaces), or "" when it can.
    static std::string unavailable_reason();

    // Host path of the scratch root, and of a path inside it (before boot and after).
    const std::string &root() const { return root_; }
    std::string path(const std::string &inside) const;

    // Files inside the root. write_script makes an executable "#!/bin/sh" script of body.
    void write_file(const std::string &inside, const std::string &content, mode_t mode = 0644);
    void write_script(const std::string &inside, const std::string &body);
    void write_inittab(const std::string &text);
    std::string read_file(const std::string &inside) const; // "" when missing
    bool exists(const std::string &inside) const;
    void remove_file(const std::string &inside);

    // Boots /sbin/init with the given kernel words (argv[1..]) and environment (NAME=value; the
    // default is a small PATH-less kernel-like environment). Returns false if it could not start.
    bool boot(const std::vector<std::string> &words = {}, const std::vector<std::string> &env = {});
    // Installs the executable at `inside` too, and has the next boot start that path instead of
    // /sbin/init (argv[0] is the path, as the kernel's init= gives it).
    void boot_program(const std::string &inside);
    // The next boot's process 1 finds this text as the kernel's command line in /proc/cmdline.
    void kernel_cmdline(const std::string &text);
    // The next boot's process 1 finds this text in /proc/filesystems (the machine's kernel own
    // list otherwise), e.g. "nodev\tselinuxfs\n" for a kernel that has SELinux.
    void kernel_filesystems(const std::string &text);
    bool running() const; // process 1 is still alive
    // Process 1's wait status once running() has seen it end (-1 before).
    int exit_status() const;
    pid_t host_pid() const { return pid1_; }
    // Host pid of a process known inside the namespace by ns_pid (-1 if none).
    pid_t host_pid_of(pid_t ns_pid) const;
    // Every process of the namespace, read from the host's /proc: looking needs no process started
    // inside (none before boot).
    std::vector<sandbox_process> processes() const;
    void signal(int sig) const; // to process 1

    // Before boot: as a container engine starts it without a terminal: no /dev/console in the
    // root, /dev/null on descriptor 0 and a pipe on 1 and 2. console() is then what came through
    // the pipe (the engine's log).
    void engine_output();
    // Before boot: process 1 starts as a session leader with the console as its controlling
    // terminal, as a container engine starts it under -t.
    void console_as_controlling_terminal() { controlling_terminal_ = true; }

    // Console: everything process 1 and its children wrote to it since boot.
    std::string console() const;
    size_t console_size() const;
    // Waits until needle appears in the console output after offset `from`; false on time-out.
    bool wait_console(const std::string &needle, int timeout_ms = 10000, size_t from = 0) const;
    // Number of times needle occurs in the console output.
    int console_count(const std::string &needle) const;
    void type(const std::string &text) const; // keystrokes into the console
    // Called (on the reader thread) with every chunk of console output as it arrives.
    void on_console(std::function<void(const char *, size_t)> tap);

    // System log: every datagram received at /dev/log since boot.
    std::vector<syslog_message> syslog() const;
    bool wait_syslog(const std::string &needle, int timeout_ms = 10000) const;
    // A slow system log: while held, /dev/log is not read and datagrams queue in the socket.
    // fill_syslog queues filler datagrams until the next sender would have to wait (hold first).
    void hold_syslog(bool held);
    void fill_syslog() const;
    // A reader that takes one datagram every ms milliseconds (0: as fast as they come).
    void slow_syslog(int ms);
    // Before boot: no /dev/log at all, until start_syslog binds it (after boot).
    void without_syslog();
    bool start_syslog();

    // Before boot: a character device at /dev/kmsg (a pty) standing in for the kernel's log, whose
    // records the test reads; without it the root has no /dev/kmsg. kmsg() is every record (one
    // per line, the newline taken off) written since boot.
    void kmsg_standin();
    std::vector<std::string> kmsg() const;
    bool wait_kmsg(const std::string &needle, int timeout_ms = 10000) const;

    // Runs a command inside the sandbox (its root, mount and PID namespace), e.g. the client mode
    // "/sbin/init 5", "who -r", "utmpdump /var/run/utmp", "last -x -f /var/log/wtmp".
    run_result run(const std::vector<std::string> &argv, int timeout_ms = 20000) const;

    // Runs fn in a child that has joined the sandbox's mount namespace but not its root (name
    // files with path()), for mounts that only process 1's world sees. True when fn returned true.
    bool in_mounts(const std::function<bool()> &fn) const;
    // The console's device outside the sandbox, to bind it back after it was taken away.
    const std::string &console_device() const { return console_slave_; }

    // Waits (bounded) until cond() holds, polling.
    static bool wait_until(const std::function<bool()> &cond, int timeout_ms = 10000);

private:
    // The steps of boot, in order: the console pty, the /dev/log socket, process 1, the readers.
    bool open_console(std::string &slave_name);
    bool bind_log();
    bool start_process_one(const std::vector<std::string> &words, const std::vector<std::string> &env,
                           const std::string &slave_name);
    void start_readers();
    void stop();

    std::string root_;
    std::string program_ = "/sbin/init";
    bool own_cmdline_ = false;
    bool own_filesystems_ = false;
    bool engine_output_ = false;
    bool controlling_terminal_ = false;
    pid_t pid1_ = -1;
    pid_t keeper_ = -1;
    int pty_master_ = -1;
    int pty_slave_ = -1;
    std::string console_slave_;
    int log_socket_ = -1;
    bool syslog_at_boot_ = true;
    int kmsg_master_ = -1;
    int kmsg_slave_ = -1;
    std::string kmsg_slave_name_;
    struct impl;
    impl *impl_ = nullptr;
};
