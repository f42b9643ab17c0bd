// The child side of a launch: descriptors, session, terminal, signals and environment, then exec.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/away_text.h"
#include "console/console.h"
#include "console/paths.h"
#include "log/log.h"
#include "supervise/child_env.h"
#include "supervise/disposition.h"
#include "supervise/launch.h"

// dup2 without its own import (one fewer C-library symbol that process 1's image carries): dup3
// refuses a copy onto itself, which dup2 leaves as it is.
AWAY_TEXT static void copy_fd(int from, int to) {
    if (from != to) (void)dup3(from, to, 0);
}

// Makes fd descriptors 0, 1 and 2.
AWAY_TEXT static void make_standard(int fd) {
    if (fd != 0) {
        copy_fd(fd, 0);
        close(fd);
    }
    copy_fd(0, 1);
    copy_fd(0, 2);
}

// The wait status of pid once it ended (0 when it was not ours to wait for).
AWAY_TEXT static int wait_for(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == ECHILD) return 0;
    }
}

// The leader ends as its command did, so that process 1 sees the command's status.
[[noreturn]] AWAY_TEXT static void end_as(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // The command's signal, without a second core image.
        rlimit none{0, 0};
        (void)setrlimit(RLIMIT_CORE, &none);
        set_disposition(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        (void)raise(sig);
        _exit(128 + sig);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 0);
}

// Process 1 marks its descriptors close-on-exec, but a foreground session leader never executes
// anything, and a descriptor inherited by process 1 itself may lack the mark: close them all.
AWAY_TEXT static void close_from(unsigned first) {
    if (syscall(SYS_close_range, first, ~0u, 0u) == 0) return;
    rlimit rl{};
    long top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<long>(rl.rlim_cur) : 65536;
    for (long fd = first; fd < top; fd++) close(static_cast<int>(fd));
}

// execvp's search, except that a file of unknown format is reported (ENOEXEC) instead of being
// handed to the shell here: the caller retries it as "exec " + command.
AWAY_TEXT static const char *search_path(char *const envp[]) {
    for (char *const *p = envp; *p; p++)
        if (strncmp(*p, "PATH=", 5) == 0) return *p + 5;
    return "/bin:/usr/bin";
}

AWAY_TEXT static void exec_search(char *const argv[], char *const envp[]) {
    const char *file = argv[0];
    if (*file == '\0') {
        errno = ENOENT;
        return;
    }
    if (strchr(file, '/')) {
        execve(file, argv, envp);
        return;
    }
    const char *path = search_path(envp);
    size_t file_len = strlen(file);
    bool denied = false;
    for (const char *dir = path;; dir++) {
        const char *end = strchr(dir, ':');
        if (end == nullptr) end = dir + strlen(dir);
        size_t dir_len = static_cast<size_t>(end - dir);
        char full[PATH_MAX];
        if (dir_len + 1 + file_len < sizeof full) {
            if (dir_len == 0) {
                memcpy(full, file, file_len + 1);
            } else {
                memcpy(full, dir, dir_len);
                full[dir_len] = '/';
                memcpy(full + dir_len + 1, file, file_len + 1);
            }
            execve(full, argv, envp);
            switch (errno) {
            case EACCES:
                denied = true;
                break;
            case ENOENT:
            case ENOTDIR:
            case ESTALE:
            case ENODEV:
            case ETIMEDOUT:
                break;
            default:
                return; // ENOEXEC among them
            }
        }
        if (*end == '\0') break;
        dir = end;
    }
    errno = denied ? EACCES : ENOENT;
}

[[noreturn]] AWAY_TEXT static void exec_command(const char *text, arg_vector *v, char *const envp[]) {
    // The mask restored at the start of the child is process 1's ordinary, empty one; make sure
    // no blocked signal reaches the command whatever the caller had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    char *const *words = vector_words(v);
    exec_search(words, envp);
    if (errno == ENOEXEC) {
        build_shell_vector(v, text);
        words = v->argv;
        execve(words[0], words, envp);
    }
    log_event(LOG_CONSOLE | LOG_SYSLOG, "cannot execute \"%s\"", words[0]);
    _exit(1);
}

AWAY_TEXT static void background_terminal() {
    (void)setsid();
    if (console_is_stream()) return;
    int fd = open_console(O_RDWR | O_NOCTTY);
    if (fd < 0) {
        log_event(LOG_CONSOLE | LOG_SYSLOG, "open(%s): %s", console_path, strerror(errno));
        fd = open(path_null, O_RDWR);
    }
    if (fd >= 0) make_standard(fd);
}

// The session leader owns the console as controlling terminal while the command runs in the
// grandchild, then gives the terminal up so that the next foreground entry can take it.
[[noreturn]] AWAY_TEXT static void foreground_leader(pid_t command_pid, bool have_console) {
    int status = wait_for(command_pid);
    if (have_console && tcgetpgrp(0) == getpid()) {
        pid_t pid = fork();
        if (pid < 0) {
            log_event(LOG_CONSOLE | LOG_SYSLOG, "cannot fork");
            _exit(1);
        }
        if (pid == 0) {
            (void)setsid();
            (void)ioctl(0, TIOCSCTTY, 1);
            _exit(0);
        }
        (void)wait_for(pid);
    }
    end_as(status);
}

// Every descriptor goes, process 1's FIFO among them (wherever it stands, 0 to 2 included).
AWAY_TEXT static void drop_inherited_descriptors() {
    if (!console_is_stream()) {
        close_from(0);
        return;
    }
    close(0);
    close(1);
    close(2);
    // The stream console is output only: input comes from nowhere.
    (void)open(path_null, O_RDONLY);
    copy_fd(console_stream, 1);
    copy_fd(console_stream, 2);
    close_from(3);
    stream_console_moved_to(1);
}

// The environment as a list of pointers on the child's stack: the texts themselves are the
// child's copy of process 1's, so only the state variables are formatted, and no heap page of the
// copy is written unless the environment is too large for the list.
constexpr size_t ENV_LIST_MAX = 256;

[[noreturn]] AWAY_TEXT static void exec_in_child_env(const char *text, arg_vector *v) {
    if (child_env_room() > ENV_LIST_MAX) exec_command(text, v, build_child_env(true));
    char *envp[ENV_LIST_MAX];
    child_env_texts texts;
    list_child_env(envp, &texts, true);
    exec_command(text, v, envp);
}

// Every signal but the two fixed ones back to default. Done while everything is blocked: a signal
// sent to the new process meanwhile waits, and then acts on it as on the command it becomes. Left
// for later, a signal that process 1 ignores (TERM among them) would be thrown away at the unblock,
// and one that it catches would be taken by the child's copy of process 1's handler.
AWAY_TEXT static void default_dispositions() {
    for (int sig = 1; sig <= MAX_SIGNAL; sig++)
        if (sig != SIGKILL && sig != SIGSTOP) set_disposition(sig, SIG_DFL);
}

// The foreground session leader never executes anything: its end is the entry's end, and it hangs
// the console up, so it must outlive its command. It ignores what the system sends a whole process
// group to end or stop it (a level change's TERM, a hang-up, the keyboard's signals, terminal
// access from the background); the KILL of a level change still ends it. The rest is back to
// default (not process 1's handlers), SIGCHLD among them, so that it can wait for its command.
AWAY_TEXT static void leader_dispositions() {
    default_dispositions();
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) set_disposition(sig, SIG_IGN);
}

AWAY_TEXT void run_child(bool foreground, const char *text, arg_vector *v, const sigset_t *saved_mask) {
    drop_inherited_descriptors();
    if (!foreground) {
        default_dispositions();
        sigprocmask(SIG_SETMASK, saved_mask, nullptr);
        background_terminal();
        exec_in_child_env(text, v);
    }

    leader_dispositions();
    (void)setsid();
    int fd = console_is_stream() ? -1 : open_console(O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        (void)ioctl(fd, TIOCSCTTY, 1);
        make_standard(fd);
    }
    // Still with everything blocked: the command's process starts from the leader's dispositions
    // and must put its own back before a signal can reach it.
    pid_t pid = fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, saved_mask, nullptr);
        log_event(LOG_CONSOLE | LOG_SYSLOG, "cannot fork");
        _exit(1);
    }
    if (pid > 0) {
        sigprocmask(SIG_SETMASK, saved_mask, nullptr);
        foreground_leader(pid, fd >= 0);
    }
    default_dispositions();
    sigprocmask(SIG_SETMASK, saved_mask, nullptr);
    reset_console_logged();
    exec_in_child_env(text, v);
}
