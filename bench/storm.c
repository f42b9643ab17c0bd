/* An orphan storm for process 1. On SIGUSR2 it makes COUNT processes through a middle process that
 * then exits, so that all of them are orphans adopted by process 1; each waits on one pipe. Once all
 * wait it creates /storm.ready. On SIGUSR1 it writes CLOCK_MONOTONIC (ns, 8 bytes) to /storm.go and
 * closes the pipe: every orphan ends at once. Then it sleeps until killed.
 * Usage: storm COUNT */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void wait_for(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    int got;
    while (sigwait(&set, &got) != 0 || got != sig) {}
}

int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : 10000;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGUSR2);
    sigprocmask(SIG_BLOCK, &block, NULL);
    wait_for(SIGUSR2);

    int release[2], ready[2];
    if (pipe(release) != 0 || pipe(ready) != 0) return 1;
    pid_t middle = fork();
    if (middle == 0) {
        for (int i = 0; i < count; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                close(release[1]);
                close(ready[0]);
                char c = 1;
                (void)!write(ready[1], &c, 1);
                close(ready[1]);
                (void)!read(release[0], &c, 1);
                _exit(0);
            }
            if (pid < 0) {
                i--;
                usleep(1000);
            }
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    waitpid(middle, NULL, 0);
    char buf[4096];
    long seen = 0;
    while (seen < count) {
        ssize_t n = read(ready[0], buf, sizeof buf);
        if (n <= 0) break;
        seen += n;
    }
    int fd = open("/storm.ready", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    close(fd);

    wait_for(SIGUSR1);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    fd = open("/storm.go", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!write(fd, &ns, sizeof ns);
    close(fd);
    close(release[1]);
    for (;;) pause();
}
