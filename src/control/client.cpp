#include "control/client.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "table/paths.h"
#include "table/table.h"

constexpr unsigned CLIENT_TIMEOUT_SECONDS = 3;

// The client's own record of its time-out; process 1's pending_signals is not the client's.
static volatile sig_atomic_t timed_out = 0;
static void note_timeout(int) { timed_out = 1; }

void print_usage(const char *name) {
    fprintf(stderr, "Usage: %s 0123456SsQqAaBbCcUu\n", name);
    exit(1);
}

int send_control_request(const char *name, int argc, char **argv) {
    ctl_request req;
    int32_t delay = 0;
    switch (build_client_request(argc, argv, &req, &delay)) {
    case client_args::ok:
        break;
    case client_args::usage:
        print_usage(name);
    case client_args::too_large:
        fprintf(stderr, "%s: -e option data too large\n", name);
        exit(1);
    }
    kill_delay = delay;

    // Without SA_RESTART the alarm cuts a blocked open or write short.
    struct sigaction sa {};
    sa.sa_handler = note_timeout;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(CLIENT_TIMEOUT_SECONDS);
    // A reader that goes away mid-write must give an error line, not a silent death.
    signal(SIGPIPE, SIG_IGN);

    int fd = open(path_initctl, O_WRONLY | O_CLOEXEC);
    if (fd >= 0 && write(fd, &req, sizeof req) == static_cast<ssize_t>(sizeof req)) {
        close(fd);
        alarm(0);
        return 0;
    }
    int err = errno;
    alarm(0);
    fprintf(stderr, "%s: ", name);
    if (timed_out) {
        fprintf(stderr, "timeout opening/writing control channel %s\n", path_initctl);
    } else {
        errno = err;
        perror(path_initctl);
    }
    return 1;
}
