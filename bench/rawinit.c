/* The raw limit: a minimal process 1 that forks and execs "PROG 0" .. "PROG N-1", starts each again
 * when it ends, and reaps every other child (orphans) without further work. Nothing else: no
 * accounting, no console, no environment of its own making.
 * Usage: rawinit [-c] [-r] N PROG [ARG]   (ARG, when given, replaces the entry number as the argument;
 * -c: each child starts a session and takes /dev/console as descriptors 0 to 2 before its exec, as
 * the children of an init do; -r: after each fork the loop records the start as an init must, an
 * INIT_PROCESS record with the entry number as its id written into utmp through the C library and
 * appended to wtmp, with the same calls and checks as init makes: the floor for an init that
 * records every start) */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <utmp.h>
#include <unistd.h>

#define MAX_PID 4194304

static char *env[] = {"PATH=/bin:/usr/bin:/sbin:/usr/sbin", NULL};
static int *entry_of_pid;
static const char *fixed_arg;
static int with_console;
static int with_records;

static const char utmp_path[] = "/var/run/utmp";
static const char wtmp_path[] = "/var/log/wtmp";

static void copy_field(char *field, size_t size, const char *text) {
    size_t length = strlen(text);
    memset(field, 0, size);
    memcpy(field, text, length < size ? length : size);
}

static void build_record(struct utmp *ut, const char *id, pid_t pid) {
    memset(ut, 0, sizeof *ut);
    ut->ut_type = INIT_PROCESS;
    ut->ut_pid = pid;
    copy_field(ut->ut_id, sizeof ut->ut_id, id);
    struct timeval now;
    gettimeofday(&now, NULL);
    ut->ut_tv.tv_sec = (int32_t)now.tv_sec;
    ut->ut_tv.tv_usec = (int32_t)now.tv_usec;
}

static void record_start(const char *id, pid_t pid) {
    struct utmp ut;
    if (access(utmp_path, F_OK) == 0) {
        build_record(&ut, id, pid);
        utmpname(utmp_path);
        setutent();
        pututline(&ut);
        endutent();
    }
    int probe = open(wtmp_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (probe < 0) return;
    build_record(&ut, id, pid);
    struct utsname names;
    if (uname(&names) == 0) copy_field(ut.ut_host, sizeof ut.ut_host, names.release);
    updwtmp(wtmp_path, &ut);
    close(probe);
}

static void start(const char *prog, int entry) {
    char number[16];
    snprintf(number, sizeof number, "%d", entry);
    char *argv[] = {(char *)prog, fixed_arg ? (char *)fixed_arg : number, NULL};
    pid_t pid = fork();
    if (pid == 0) {
        if (with_console) {
            setsid();
            int fd = open("/dev/console", O_RDWR | O_NOCTTY);
            if (fd >= 0) {
                dup2(fd, 0);
                dup2(fd, 1);
                dup2(fd, 2);
                if (fd > 2) close(fd);
            }
        }
        execve(prog, argv, env);
        _exit(127);
    }
    if (pid > 0 && pid < MAX_PID) entry_of_pid[pid] = entry + 1;
    if (pid > 0 && with_records) record_start(number, pid);
}

int main(int argc, char **argv) {
    for (; argc > 1 && argv[1][0] == '-'; argv++, argc--) {
        if (strcmp(argv[1], "-c") == 0)
            with_console = 1;
        else if (strcmp(argv[1], "-r") == 0)
            with_records = 1;
        else
            return 1;
    }
    /* As init at a fresh boot: utmp starts empty. */
    if (with_records) close(open(utmp_path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (argc < 3) return 1;
    int n = atoi(argv[1]);
    if (argc > 3) fixed_arg = argv[3];
    entry_of_pid = calloc(MAX_PID, sizeof *entry_of_pid);
    if (entry_of_pid == NULL) return 1;
    for (int i = 0; i < n; i++) start(argv[2], i);
    for (;;) {
        int status;
        pid_t pid = wait(&status);
        if (pid <= 0) {
            pause();
            continue;
        }
        if (pid < MAX_PID && entry_of_pid[pid] != 0) {
            int entry = entry_of_pid[pid] - 1;
            entry_of_pid[pid] = 0;
            start(argv[2], entry);
        }
    }
}
