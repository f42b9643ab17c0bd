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

// Makes fd descriptors 0, 1 and 2.
AWAY_TEXT static void make_standard(int fd) {
    if (fd != 0) {
        dup2(fd, 0);
        close(fd);
    }
    dup2(0, 1);
    dup2(0, 2);
}

AWAY_TEXT static void wait_for(pid_t pid) {
    for (;;) {
        pid_t r = waitpid(pid, nullptr, 0);
        if (r == pid || (r < 0 && errno == ECHILD)) return;
    }
}

sigset_t caught_signals;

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
        const char *end = strchrnul(dir, ':');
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

[[noreturn]] static void exec_command(const char *text, arg_vector *v, char *const envp[]) {
    // A system call each for the signals process 1 ignores: the caught ones are already back to
    // default (the start of the child), the two fixed ones are the kernel's.
    for (int sig = 1; sig <= MAX_SIGNAL; sig++)
        if (sig != SIGKILL && sig != SIGSTOP && !sigismember(&caught_signals, sig)) set_disposition(sig, SIG_DFL);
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
[[noreturn]] static void foreground_leader(pid_t command_pid, bool have_console) {
    wait_for(command_pid);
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
        wait_for(pid);
    }
    _exit(0);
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
    dup2(console_stream, 1);
    dup2(console_stream, 2);
    close_from(3);
}

// The environment as a list of pointers on the child's stack: the texts themselves are the
// child's copy of process 1's, so only the state variables are formatted, and no heap page of the
// copy is written unless the environment is too large for the list.
constexpr size_t ENV_LIST_MAX = 256;

[[noreturn]] static void exec_in_child_env(const char *text, arg_vector *v) {
    if (child_env_room() > ENV_LIST_MAX) exec_command(text, v, build_child_env(true));
    char *envp[ENV_LIST_MAX];
    child_env_texts texts;
    list_child_env(envp, &texts, true);
    exec_command(text, v, envp);
}

AWAY_TEXT void run_child(bool foreground, const char *text, arg_vector *v, const sigset_t *saved_mask) {
    // Blocked since the fork: a signal sent to the new process now waits until process 1's
    // handlers are gone, and then acts on it as on the command it becomes.
    for (int sig = 1; sig <= MAX_SIGNAL; sig++)
        if (sigismember(&caught_signals, sig)) set_disposition(sig, SIG_DFL);
    drop_inherited_descriptors();
    sigprocmask(SIG_SETMASK, saved_mask, nullptr);

    if (!foreground) {
        background_terminal();
        exec_in_child_env(text, v);
    }

    (void)setsid();
    int fd = console_is_stream() ? -1 : open_console(O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        (void)ioctl(fd, TIOCSCTTY, 1);
        make_standard(fd);
    }
    // The leader must not run process 1's reaper on its own child, nor be stopped or interrupted
    // from the keyboard: set its dispositions before the command exists.
    for (int sig : {SIGCHLD, SIGINT, SIGTSTP, SIGQUIT}) {
        set_disposition(sig, sig == SIGCHLD ? SIG_DFL : SIG_IGN);
        sigdelset(&caught_signals, sig);
    }
    pid_t pid = fork();
    if (pid < 0) {
        log_event(LOG_CONSOLE | LOG_SYSLOG, "cannot fork");
        _exit(1);
    }
    if (pid > 0) foreground_leader(pid, fd >= 0);
    reset_console_logged();
    exec_in_child_env(text, v);
}
