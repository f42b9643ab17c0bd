#include "control/client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/away_text.h"
#include "console/paths.h"
#include "control/initctl_send.h"

AWAY_TEXT void print_usage(const char *name) {
    fprintf(stderr, "Usage: %s 0123456SsQqAaBbCcUu\n", name);
    exit(1);
}

AWAY_TEXT int send_control_request(const char *name, int argc, char **argv, unsigned timeout_ms) {
    ctl_request req;
    int32_t delay = 0; // already in the request; client mode has no switch-over of its own
    switch (build_client_request(argc, argv, &req, &delay)) {
    case client_args::ok:
        break;
    case client_args::usage:
        print_usage(name);
    case client_args::too_large:
        fprintf(stderr, "%s: -e option data too large\n", name);
        exit(1);
    }

    int err = 0;
    switch (send_to_initctl(path_initctl, &req, 1, timeout_ms, &err)) {
    case initctl_send::ok:
        return 0;
    case initctl_send::timed_out:
        fprintf(stderr, "%s: timeout opening/writing control channel %s\n", name, path_initctl);
        return 1;
    case initctl_send::not_fifo:
        fprintf(stderr, "%s: %s is not a fifo\n", name, path_initctl);
        return 1;
    case initctl_send::failed:
        break;
    }
    fprintf(stderr, "%s: %s: %s\n", name, path_initctl, strerror(err));
    return 1;
}
