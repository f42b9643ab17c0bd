/* vmhelper: the small jobs that the guest's inittab entries need and that no
 * packaged program does. Linked statically so the image needs no extra
 * libraries for it.
 *
 *   vmhelper mount-proc         mount /proc (and /dev/pts) from a sysinit entry
 *   vmhelper bind-alt-up        make Alt+Up the keyboard-request key
 *   vmhelper hold NAME          print "NAME-START <pid>", sleep until SIGTERM,
 *                               then print "NAME-TERM" and exit
 *   vmhelper shell [ARGS...]    take the console as controlling terminal and
 *                               run an interactive bash with ARGS; SIGTERM
 *                               hangs it up
 *   vmhelper dump FILE...       print each file framed and base64-encoded
 *   vmhelper poweroff|reboot    end the machine
 */
/* Before the kernel headers, whose P_ALL would clash with it: kept out of the sorted group. */
/* clang-format off */
#include <sys/wait.h>
/* clang-format on */

#include <errno.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <linux/kd.h>
#include <linux/keyboard.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

static void say(const char *text) {
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(1, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= (size_t)n;
    }
}

static int fail(const char *what) {
    char buf[256];
    snprintf(buf, sizeof buf, "vmhelper: %s: %s\n", what, strerror(errno));
    say(buf);
    return 1;
}

static int mount_proc(void) {
    (void)mkdir("/proc", 0555);
    if (mount("proc", "/proc", "proc", 0, NULL) != 0 && errno != EBUSY) return fail("mount /proc");
    (void)mkdir("/dev/pts", 0755);
    (void)mount("devpts", "/dev/pts", "devpts", 0, NULL);
    return 0;
}

/* The kernel's default keymap sends plain Up for Alt+Up; binding the entry of
 * the Alt table to K_SPAWNCONSOLE makes it the request key that signals
 * process 1. */
static int bind_alt_up(void) {
    int fd = open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail("open /dev/tty0");
    struct kbentry entry;
    entry.kb_table = 1 << KG_ALT;
    entry.kb_index = KEY_UP;
    entry.kb_value = K(KT_SPEC, 18); /* K_SPAWNCONSOLE */
    int rc = ioctl(fd, KDSKBENT, &entry);
    int saved = errno;
    close(fd);
    errno = saved;
    if (rc != 0) return fail("KDSKBENT");
    say("ALT-UP-BOUND\n");
    return 0;
}

static const char *held_name;

static void on_term(int sig) {
    (void)sig;
    char buf[64];
    snprintf(buf, sizeof buf, "%s-TERM\n", held_name);
    say(buf);
    _exit(0);
}

static int hold(const char *name) {
    held_name = name;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    char buf[64];
    snprintf(buf, sizeof buf, "%s-START %d\n", name, (int)getpid());
    say(buf);
    for (;;) pause();
    return 0;
}

static pid_t shell_pid;

/* An interactive bash ignores SIGTERM; a runlevel change that stops the shell
 * entry should not have to wait for the SIGKILL, so the TERM that process 1
 * sends us becomes a hang-up for bash. */
static void hang_up_shell(int sig) {
    (void)sig;
    if (shell_pid > 0) kill(shell_pid, SIGHUP);
}

static int shell(int argc, char **argv) {
    /* Process 1 starts us in a new session without a controlling terminal;
     * taking the console gives the shell job control and Ctrl-C. */
    (void)ioctl(0, TIOCSCTTY, 1);
    setenv("TERM", "vt100", 0);
    setenv("HOME", "/", 0);
    char **args = calloc((size_t)argc + 5, sizeof *args);
    if (args == NULL) return fail("calloc");
    int n = 0;
    /* bash takes long options only before the short ones. */
    args[n++] = "bash";
    for (int i = 0; i < argc; i++) args[n++] = argv[i];
    args[n++] = "--rcfile";
    args[n++] = "/etc/vmrc";
    args[n++] = "-i";
    args[n] = NULL;

    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    say("SHELL-READY\n");
    shell_pid = fork();
    if (shell_pid < 0) return fail("fork");
    if (shell_pid == 0) {
        sigprocmask(SIG_SETMASK, &old, NULL);
        execv("/bin/bash", args);
        _exit(fail("exec /bin/bash"));
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = hang_up_shell;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    sigprocmask(SIG_SETMASK, &old, NULL);
    int status = 0;
    while (waitpid(shell_pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Framed so that the host can find the file among console noise and check
 * that nothing was lost: "@@FILE path size", base64 lines, "@@END path". */
static int dump_one(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(path);
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(path);
    unsigned char *data = malloc((size_t)st.st_size + 3);
    if (data == NULL) return fail("malloc");
    size_t have = 0;
    while (have < (size_t)st.st_size) {
        ssize_t n = read(fd, data + have, (size_t)st.st_size - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += (size_t)n;
    }
    close(fd);
    char head[512];
    snprintf(head, sizeof head, "@@FILE %s %zu\n", path, have);
    say(head);
    char line[80];
    size_t used = 0;
    for (size_t i = 0; i < have; i += 3) {
        unsigned v = (unsigned)data[i] << 16;
        if (i + 1 < have) v |= (unsigned)data[i + 1] << 8;
        if (i + 2 < have) v |= data[i + 2];
        line[used++] = b64[(v >> 18) & 63];
        line[used++] = b64[(v >> 12) & 63];
        line[used++] = i + 1 < have ? b64[(v >> 6) & 63] : '=';
        line[used++] = i + 2 < have ? b64[v & 63] : '=';
        if (used == 76 || i + 3 >= have) {
            line[used++] = '\n';
            line[used] = 0;
            say(line);
            used = 0;
        }
    }
    free(data);
    snprintf(head, sizeof head, "@@END %s\n", path);
    say(head);
    return 0;
}

static int end_machine(int how) {
    sync();
    reboot(how);
    return fail("reboot");
}

int main(int argc, char **argv) {
    if (argc < 2) {
        say("usage: vmhelper mount-proc|bind-alt-up|hold NAME|shell [ARGS]|dump FILE...|poweroff|reboot\n");
        return 2;
    }
    const char *cmd = argv[1];
    if (strcmp(cmd, "mount-proc") == 0) return mount_proc();
    if (strcmp(cmd, "bind-alt-up") == 0) return bind_alt_up();
    if (strcmp(cmd, "hold") == 0 && argc == 3) return hold(argv[2]);
    if (strcmp(cmd, "shell") == 0) return shell(argc - 2, argv + 2);
    if (strcmp(cmd, "dump") == 0) {
        int rc = 0;
        for (int i = 2; i < argc; i++) rc |= dump_one(argv[i]);
        return rc;
    }
    if (strcmp(cmd, "poweroff") == 0) return end_machine(RB_POWER_OFF);
    if (strcmp(cmd, "reboot") == 0) return end_machine(RB_AUTOBOOT);
    say("vmhelper: unknown command\n");
    return 2;
}
