// File helpers the tests share: a scratch directory for one test, whole texts and accounting
// records of files, read locks held as any reader may hold them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

// A directory of its own under /tmp for one test, removed with everything in it when it goes out of
// scope (a fixture's member outlives TearDown). path() is "" when it could not be made.
class scratch_dir {
public:
    scratch_dir() {
        char tmpl[] = "/tmp/init-test.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~scratch_dir() {
        if (!path_.empty()) (void)nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char *path, const struct stat *, int, FTW *) {
        (void)remove(path);
        return 0;
    }
    std::string path_;
};

// The whole content of a file, "" when it cannot be opened.
inline std::string slurp(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Replaces the content of a file with text; false when it cannot be written.
[[nodiscard]] inline bool write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr) return false;
    bool whole = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && whole;
}

// write_text, and then the file's permission bits set to mode (a file that exists keeps its own
// otherwise); false when either fails.
[[nodiscard]] inline bool write_text_mode(const std::string &path, const std::string &text, mode_t mode) {
    return write_text(path, text) && chmod(path.c_str(), mode) == 0;
}

// The whole records of a utmp-format file, in order (none when it cannot be opened).
inline std::vector<utmp> read_records(const std::string &path) {
    std::vector<utmp> out;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return out;
    utmp ut;
    while (fread(&ut, sizeof ut, 1, f) == 1) out.push_back(ut);
    fclose(f);
    return out;
}

// A process of its own that holds a lock of the type given (F_RDLCK as any reader may, F_WRLCK as
// a writer of the C library does while it writes) on each of the files until release_locks; -1
// when a lock could not be taken. The locks need their own process: closing any descriptor of a
// file drops every lock its process holds on it.
inline pid_t hold_locks(const std::vector<std::string> &files, short type) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t holder = fork();
    if (holder == 0) {
        for (const std::string &file : files) {
            int fd = open(file.c_str(), (type == F_RDLCK ? O_RDONLY : O_RDWR) | O_CLOEXEC);
            struct flock lock = {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
        }
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    bool held = holder > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (holder > 0 && !held) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    return held ? holder : -1;
}

inline pid_t hold_read_locks(const std::vector<std::string> &files) { return hold_locks(files, F_RDLCK); }
inline pid_t hold_write_locks(const std::vector<std::string> &files) { return hold_locks(files, F_WRLCK); }

inline void release_locks(pid_t holder) {
    if (holder <= 0) return;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

inline void release_read_locks(pid_t holder) { release_locks(holder); }
