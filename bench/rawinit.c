/* The raw limit: a minimal process 1 that forks and execs "PROG 0" .. "PROG N-1", starts each again
 * when it ends, and reaps every other child (orphans) without further work. Nothing else: no
 * accounting, no console, no environment of its own making.
 * Usage: rawinit [-c] N PROG [ARG]   (ARG, when given, replaces the entry number as the argument;
 * -c: each child starts a session and takes /dev/console as descriptors 0 to 2 before its exec, as
 * the children of an init do) */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_PID 4194304

static char *env[] = {"PATH=/bin:/usr/bin:/sbin:/usr/sbin", NULL};
static int *entry_of_pid;
static const char *fixed_arg;
static int with_console;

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
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "-c") == 0) {
        with_console = 1;
        argv++;
        argc--;
    }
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
