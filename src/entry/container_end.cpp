#include "entry/container_end.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include "accounting/accounting.h"
#include "console/container.h"
#include "control/pending_output.h"
#include "log/log.h"
#include "table/stop_wait.h"
#include "table/table.h"

int container_end_status(char level) { return level == '6' ? CONTAINER_REBOOT_STATUS : CONTAINER_HALT_STATUS; }

bool container_level_done() {
    return (runlevel == '0' || runlevel == '6') && in_container() && !supervised_process_running();
}

// Every process of a PID namespace ends as a child of its process 1 (orphans come here).
static bool no_child_left() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

void end_container() {
    int status = container_end_status(runlevel);
    // kill(-1) reaches every process but process 1; a stopped one must run to take its TERM.
    if (kill(-1, SIGTERM) == 0) {
        (void)kill(-1, SIGCONT);
        (void)wait_until_done(no_child_left, CONTAINER_END_GRACE_MS);
    }
    write_wtmp_entry("shutdown", "~~", 0, RUN_LVL, "~~");
    log_event(LOG_CONSOLE | LOG_SYSLOG, "the container ends (exit status %d)", status);
    flush_pending_output();
    // The kernel ends whatever is left with process 1.
    _exit(status);
}
