#include <cstdio>
#include <cstring>

#include "console/paths.h"
#include "control/initctl_send.h"
#include "shutdown/commands_io.h"

bool request_end(end_kind kind, int32_t kill_delay) {
    ctl_request records[2];
    end_requests(kind, kill_delay, &records[0], &records[1]);
    // One write of both: the FIFO keeps them together, and process 1 acts on the variable before
    // the level in one pass.
    int err = 0;
    switch (send_to_initctl(path_initctl, records, 2, INITCTL_SEND_TIMEOUT_MS, &err)) {
    case initctl_send::ok:
        return true;
    case initctl_send::timed_out:
        fprintf(stderr, "%s: no process 1 answers on %s (timeout)\n", command_name, path_initctl);
        break;
    case initctl_send::not_fifo:
        fprintf(stderr, "%s: %s is not a fifo: no process 1 reads it\n", command_name, path_initctl);
        break;
    case initctl_send::failed:
        fprintf(stderr, "%s: cannot ask process 1 through %s: %s\n", command_name, path_initctl, strerror(err));
        break;
    }
    return false;
}
