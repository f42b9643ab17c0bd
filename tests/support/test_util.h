// Small helpers the system tests share: reading /proc of the sandbox's processes from the host,
// writing raw requests into the sandbox's control FIFO, tidying console text, and the GoogleTest skip
// where the sandbox cannot run (kept here, so that sandbox.h stays free of GoogleTest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "control/ctl_request.h"
#include "sandbox.h"
#include "test_requests.h"

// What a shell command of the host prints on its standard output, and its exit status (128 when it
// did not exit, -1 when it could not be run).
std::string command_output(const std::string &command, int *status = nullptr);

// The whole of /proc/PID/<name> ("" when it cannot be read).
std::string proc_file(pid_t pid, const std::string &name);

// The value of a "Name:\tvalue" line of /proc/PID/status, "" when there is none.
std::string status_field(pid_t pid, const std::string &name);

// Fields of a /proc/PID/stat text after the parenthesised name (-1 or '?' where unreadable).
struct stat_fields {
    char state = '?';
    long ppid = -1, pgrp = -1, session = -1, tty_nr = -1, tpgid = -1;
};
stat_fields parse_stat(const std::string &stat);
stat_fields stat_of(pid_t pid);

// User plus system time a process has spent, in clock ticks (fields 14 and 15 of /proc/PID/stat);
// -1 when unreadable.
long process_cpu_ticks(pid_t pid);

// The messages of the sandbox's system log whose text is text, or holds needle.
int syslog_messages_equal_to(const Sandbox &sb, const std::string &text);
int syslog_messages_containing(const Sandbox &sb, const std::string &needle);

// A process's title: its argument area up to the first NUL.
std::string title_of(pid_t pid);
std::string title_of(const Sandbox &sb); // of process 1

// The NUL-separated words of a text such as /proc/PID/cmdline or /proc/PID/environ.
std::vector<std::string> split_nul(const std::string &text);

// The sandbox's processes whose command name is text (as "pgrep -x" finds them), whose command line
// is text ("pgrep -x -f") or whose command line holds text ("pgrep -f"), from the host's /proc.
enum class match { name, command, command_part };
std::vector<sandbox_process> find_processes(const Sandbox &sb, match how, const std::string &text);

// Host pids of the children of a process, from /proc/PID/task/PID/children.
std::vector<pid_t> children_of(pid_t pid);

// Descriptor numbers open in a process, in ascending order.
std::vector<int> open_fds(pid_t pid);
// Whether the process holds none of descriptors 0 to 2.
bool holds_no_standard_descriptor(pid_t pid);
// open_fds once the process has settled: right after an exec the loader or a shell may hold a
// descriptor of its own for a moment, while an inherited one stays. Waits at most 3 seconds.
std::vector<int> settled_fds(pid_t pid);
// What descriptor fd of a process refers to ("" when it is not open).
std::string fd_target(pid_t pid, int fd);

// The inode number of the file at path (following links), 0 when there is none.
ino_t inode_of(const std::string &path);

// Some descriptor of the process refers to the file at path.
bool holds_open(pid_t pid, const std::string &path);

// Process 1 serves the FIFO at the path on descriptor 10: both have the same inode number.
bool serving(const Sandbox &sb);

// Writes bytes into the sandbox's FIFO from outside, as any program of the superuser may; false
// when the FIFO does not open (no reader) or the write is short.
bool send_raw(const Sandbox &sb, const void *data, size_t len);
bool send_request(const Sandbox &sb, const ctl_request &r);

// Process 1 has read everything written into the FIFO so far.
bool fifo_drained(const Sandbox &sb);

// The console's output processing may turn a written "\r\n" into "\r\r\n": undoes that.
std::string plain(std::string text);

// A second terminal shown inside the sandbox at `inside`: a pty whose slave is bind-mounted there
// before boot (the mount is copied into the sandbox's namespace and removed here at the end).
struct second_pty {
    int master = -1, slave = -1;
    std::string target;
    bool mounted = false;
    std::string seen;

    second_pty() = default;
    second_pty(const second_pty &) = delete;
    second_pty &operator=(const second_pty &) = delete;
    ~second_pty();

    bool open_at(Sandbox &sb, const std::string &inside);
    // Reads until needle has been seen; false on time-out.
    bool wait_for(const std::string &needle, int timeout_ms = 10000);
    // Takes in whatever is waiting, without blocking.
    void drain();
};

// Skips the current test when the sandbox cannot run here.
#define REQUIRE_SANDBOX()                                                                                              \
    do {                                                                                                               \
        std::string why_ = Sandbox::unavailable_reason();                                                              \
        if (!why_.empty()) GTEST_SKIP() << "sandbox unavailable: " << why_;                                            \
    } while (0)
