/*
 * Gathers what system tests observe from the host side of the sandbox, mostly by turning /proc
 * texts, links and inode numbers into values that can be compared. Process readers build on
 * proc_file or on the process's fd directory, and a process that is gone shows as an empty or
 * sentinel result, so callers can poll them until a condition holds. The FIFO helpers open the
 * control FIFO anew for each call and never wait for a peer. second_pty alone keeps state: its
 * descriptors, its mount and the text gathered so far.
 */
#include "test_util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pty_pair.h"
#include "test_files.h"

namespace {

std::string proc_dir(pid_t pid) { return "/proc/" + std::to_string(pid); }

} // namespace

ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The status starts at -1 so that a failed popen leaves that value behind. Output is read to its
// end before pclose, since a command blocked on a full pipe would never exit.
std::string command_output(const std::string &command, int *status) {
    std::string out;
    if (status) *status = -1;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int raw = pclose(p);
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    return out;
}

std::string proc_file(pid_t pid, const std::string &name) { return slurp(proc_dir(pid) + "/" + name); }

std::string status_field(pid_t pid, const std::string &name) {
    // The added newline lets the first line match like the others. Searching for newline, name and
    // colon keeps "Pid" from matching inside "PPid:" or "TracerPid:".
    std::string text = "\n" + proc_file(pid, "status");
    size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    while (at < text.size() && (text[at] == '\t' || text[at] == ' ')) ++at;
    return text.substr(at, text.find('\n', at) - at);
}

stat_fields parse_stat(const std::string &stat) {
    stat_fields f;
    // The command name may itself hold spaces and parentheses, as in "7 (a) b) S 1", so only the
    // last ')' reliably ends it. Fields that sscanf does not reach keep their defaults.
    size_t at = stat.rfind(')');
    if (at != std::string::npos)
        sscanf(stat.c_str() + at + 1, " %c %ld %ld %ld %ld %ld", &f.state, &f.ppid, &f.pgrp, &f.session, &f.tty_nr,
               &f.tpgid);
    return f;
}

stat_fields stat_of(pid_t pid) { return parse_stat(proc_file(pid, "stat")); }

long process_cpu_ticks(pid_t pid) {
    std::string stat = proc_file(pid, "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // After the name: state is field 3, utime 14 and stime 15.
    char state;
    // Ten fields, 4 to 13, go into skipped; with the state, utime and stime that makes the 13
    // conversions required below.
    long skipped, utime = -1, stime = -1;
    if (sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", &state, &skipped,
               &skipped, &skipped, &skipped, &skipped, &skipped, &skipped, &skipped, &skipped, &skipped, &utime,
               &stime) != 13)
        return -1;
    return utime + stime;
}

int syslog_messages_equal_to(const Sandbox &sb, const std::string &text) {
    int n = 0;
    for (const syslog_message &m : sb.syslog()) n += m.text == text;
    return n;
}

int syslog_messages_containing(const Sandbox &sb, const std::string &needle) {
    int n = 0;
    for (const syslog_message &m : sb.syslog()) n += m.text.find(needle) != std::string::npos;
    return n;
}

std::string title_of(pid_t pid) {
    std::string cmdline = proc_file(pid, "cmdline");
    return cmdline.substr(0, cmdline.find('\0'));
}

std::string title_of(const Sandbox &sb) { return title_of(sb.host_pid()); }

std::vector<sandbox_process> find_processes(const Sandbox &sb, match how, const std::string &text) {
    std::vector<sandbox_process> found;
    for (sandbox_process &p : sb.processes()) {
        bool hit = how == match::name      ? p.name == text
                   : how == match::command ? p.command == text
                                           : p.command.find(text) != std::string::npos;
        if (hit) found.push_back(std::move(p));
    }
    return found;
}

std::vector<std::string> split_nul(const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        // A last word without a NUL still counts, while a closing NUL adds no empty word:
        // "a\0\0b\0" gives "a", "" and "b".
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::string text = proc_file(pid, "task/" + std::to_string(pid) + "/children");
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        // The kernel ends the list with a space, so empty pieces are passed over.
        if (end > at) out.push_back(static_cast<pid_t>(atoi(text.substr(at, end - at).c_str())));
        at = end + 1;
    }
    return out;
}

std::vector<int> open_fds(pid_t pid) {
    std::vector<int> fds;
    DIR *d = opendir((proc_dir(pid) + "/fd").c_str());
    if (d == nullptr) return fds;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') fds.push_back(atoi(e->d_name));
    closedir(d);
    // readdir promises no order, and holds_no_standard_descriptor looks only at the front element
    // as the lowest number.
    std::sort(fds.begin(), fds.end());
    return fds;
}

bool holds_no_standard_descriptor(pid_t pid) {
    std::vector<int> fds = open_fds(pid);
    return fds.empty() || fds.front() > 2;
}

std::string fd_target(pid_t pid, int fd) {
    char buf[256];
    // readlink writes no terminating NUL, so the string is built from the returned length; targets
    // beyond 255 bytes are cut.
    ssize_t n = readlink((proc_dir(pid) + "/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

bool holds_open(pid_t pid, const std::string &path) {
    struct stat target;
    if (stat(path.c_str(), &target) != 0) return false;
    std::string dir = proc_dir(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        struct stat st;
        // Inode numbers are unique only within one file system, hence the device comparison too.
        // stat follows the /proc link to the open file itself.
        if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino)
            found = true;
    }
    closedir(d);
    return found;
}

bool serving(const Sandbox &sb) {
    ino_t at_path = inode_of(sb.path("/dev/initctl"));
    // The zero check matters because inode_of gives 0 for a missing file, and two missing files
    // would otherwise compare equal.
    return at_path != 0 && inode_of(proc_dir(sb.host_pid()) + "/fd/10") == at_path;
}

bool send_raw(const Sandbox &sb, const void *data, size_t len) {
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting for one.
    int fd = open(sb.path("/dev/initctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, data, len) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}

bool send_request(const Sandbox &sb, const ctl_request &r) { return send_raw(sb, &r, sizeof r); }

bool fifo_drained(const Sandbox &sb) {
    int fd = open(sb.path("/dev/initctl").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int queued = -1;
    // FIONREAD reports the bytes still queued without consuming them, so process 1 loses nothing
    // to this check.
    bool empty = ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
    close(fd);
    return empty;
}

std::string plain(std::string text) {
    // Searching again from the start after each erasure shrinks longer runs too: "\r\r\r\n"
    // becomes "\r\r\n", then "\r\n".
    for (size_t at; (at = text.find("\r\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

bool second_pty::open_at(Sandbox &sb, const std::string &inside) {
    std::string name;
    if (!open_pty_pair(&master, &slave, &name, false)) return false;
    // A bind mount needs an existing target, so an empty file is put there first. On failure the
    // destructor still closes whatever was opened.
    sb.write_file(inside, "", 0600);
    target = sb.path(inside);
    mounted = mount(name.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return mounted;
}

bool second_pty::wait_for(const std::string &needle, int timeout_ms) {
    using clock_type = std::chrono::steady_clock;
    // The deadline is fixed once, so output that arrives in pieces cannot extend the wait. Text
    // gathered by earlier calls stays in seen and can satisfy a later needle immediately.
    auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(needle) == std::string::npos) {
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count());
        if (left <= 0) return false;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void second_pty::drain() {
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        // Stopping here keeps a hung-up terminal, which poll goes on reporting as ready, from
        // looping forever.
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
}

second_pty::~second_pty() {
    // MNT_DETACH takes the mount out of the tree even while it is in use. The flag limits this to
    // a mount that succeeded.
    if (mounted) (void)umount2(target.c_str(), MNT_DETACH);
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
}

std::vector<int> settled_fds(pid_t pid) {
    std::vector<int> fds;
    Sandbox::wait_until(
        [&] {
            // Each poll replaces the list, and the last one is returned even after a time-out, so
            // a descriptor that stays open is visible to the caller.
            fds = open_fds(pid);
            for (int fd : fds)
                if (fd > 2) return false;
            return true;
        },
        3000);
    return fds;
}
