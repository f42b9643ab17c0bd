#include "entry/selinux_policy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <selinux/selinux.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/away_text.h"
#include "console/paths.h"

// How the child reports. The library's own result is one of the first three; the rest say why
// the library's function was never called.
constexpr int LOADED = 0;
constexpr int NOT_LOADED = 1;
constexpr int NOT_LOADED_ENFORCING = 2;
constexpr int NO_LIBRARY = 3;
constexpr int NO_FUNCTION = 4;

AWAY_TEXT static int call_library() {
    void *lib = dlopen(path_libselinux, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return NO_LIBRARY;
    using load_fn = decltype(&selinux_init_load_policy);
    auto load = reinterpret_cast<load_fn>(dlsym(lib, "selinux_init_load_policy"));
    int code = NO_FUNCTION;
    if (load) {
        int enforce = 0;
        code = load(&enforce) == 0 ? LOADED : enforce > 0 ? NOT_LOADED_ENFORCING : NOT_LOADED;
    }
    dlclose(lib);
    return code;
}

// Filled in place: an initializer of the whole record would be a copy of it kept among the
// program's constants, which process 1 maps for its life.
static void not_run(selinux_load *r) {
    r->outcome = SELINUX_NOT_RUN;
    r->enforce = 0;
    r->why[0] = '\0';
}

RARE_TEXT static selinux_load outcome_of(int code) {
    selinux_load r;
    not_run(&r);
    switch (code) {
    case LOADED:
        r.outcome = SELINUX_LOADED;
        break;
    case NOT_LOADED:
        r.outcome = SELINUX_NOT_LOADED;
        break;
    case NOT_LOADED_ENFORCING:
        r.outcome = SELINUX_NOT_LOADED;
        r.enforce = 1;
        break;
    case NO_LIBRARY:
        snprintf(r.why, sizeof r.why, "cannot load %s", path_libselinux);
        break;
    case NO_FUNCTION:
        snprintf(r.why, sizeof r.why, "%s has no selinux_init_load_policy", path_libselinux);
        break;
    default:
        snprintf(r.why, sizeof r.why, "the load ended with status %d", code);
        break;
    }
    return r;
}

// Runs only on a kernel with SELinux: on every other machine its code would be mapped for nothing.
RARE_TEXT selinux_load load_selinux_policy() {
    // The library's work (and the pages of the C library it touches) stays in a child: the policy
    // and the mounts it makes are the kernel's, not the process's.
    pid_t pid = fork();
    if (pid < 0) return outcome_of(call_library());
    if (pid == 0) _exit(call_library());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            selinux_load r;
            not_run(&r);
            snprintf(r.why, sizeof r.why, "the load could not be waited for");
            return r;
        }
    }
    if (WIFSIGNALED(status)) {
        selinux_load r;
        not_run(&r);
        snprintf(r.why, sizeof r.why, "the load ended by signal %d", WTERMSIG(status));
        return r;
    }
    return outcome_of(WEXITSTATUS(status));
}

void scan_filesystems(filesystems_scan *s, const char *bytes, size_t n) {
    static const char wanted[] = "selinuxfs";
    for (size_t i = 0; i < n; i++) {
        char c = bytes[i];
        if (c == '\n') {
            if (s->len == sizeof wanted - 1 && memcmp(s->name, wanted, s->len) == 0) s->found = true;
            s->len = 0;
        } else if (c == '\t' || c == ' ') {
            s->len = 0;
        } else if (s->len < sizeof s->name) {
            s->name[s->len++] = c;
        }
    }
}

bool kernel_has_selinux() {
    int fd = open(path_kernel_filesystems, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    filesystems_scan scan{};
    char piece[256];
    bool readable = true;
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readable = false;
        if (n <= 0) break;
        scan_filesystems(&scan, piece, static_cast<size_t>(n));
    }
    close(fd);
    scan_filesystems(&scan, "\n", 1); // the end ends the last line
    return !readable || scan.found;
}

selinux_step after_policy_load(const selinux_load &load, bool cmdline_enforcing) {
    switch (load.outcome) {
    case SELINUX_LOADED:
        return SELINUX_REEXEC;
    case SELINUX_NOT_LOADED:
        return load.enforce > 0 ? SELINUX_HALT : SELINUX_GO_ON;
    case SELINUX_NOT_RUN:
        break;
    }
    return load.enforce > 0 || cmdline_enforcing ? SELINUX_HALT : SELINUX_GO_ON;
}

RARE_TEXT static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

RARE_TEXT bool cmdline_asks_enforcing(const char *cmdline) {
    bool enforcing = false;
    const char *p = cmdline;
    for (;;) {
        while (blank(*p)) p++;
        if (*p == '\0') break;
        // One word; blanks inside double quotes do not end it, and the quotes are dropped.
        char word[64];
        size_t n = 0;
        bool quoted = false, cut = false;
        for (; *p != '\0' && (quoted || !blank(*p)); p++) {
            if (*p == '"') {
                quoted = !quoted;
            } else if (n + 1 < sizeof word) {
                word[n++] = *p;
            } else {
                cut = true;
            }
        }
        word[n] = '\0';
        if (cut) continue;
        if (strcmp(word, "--") == 0) break; // the rest is the init's own, not the kernel's
        if (strncmp(word, "enforcing=", 10) == 0 && word[10] >= '0' && word[10] <= '9') {
            char *end = nullptr;
            unsigned long value = strtoul(word + 10, &end, 0);
            if (*end == '\0') enforcing = value != 0;
        }
    }
    return enforcing;
}

RARE_TEXT static bool read_cmdline(char *buffer, size_t size) {
    int fd = open(path_kernel_cmdline, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = read(fd, buffer + used, size - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    buffer[used] = '\0';
    return true;
}

RARE_TEXT bool kernel_asks_enforcing() {
    char cmdline[4096];
    if (read_cmdline(cmdline, sizeof cmdline)) return cmdline_asks_enforcing(cmdline);
    // Booted without an initramfs, nothing has mounted /proc yet: mount it for this one read, as
    // the SELinux library itself would have.
    if (access("/proc/self", F_OK) == 0) return false; // mounted, and still no command line
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return false;
    bool asks = read_cmdline(cmdline, sizeof cmdline) && cmdline_asks_enforcing(cmdline);
    (void)umount("/proc");
    return asks;
}
