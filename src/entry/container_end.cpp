#include "entry/container_end.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include "accounting/accounting.h"
#include "accounting/record_queue.h"
#include "console/away_text.h"
#include "console/clock.h"
#include "console/container.h"
#include "log/log.h"
#include "log/wait.h"
#include "table/levels.h"
#include "table/stop_wait.h"
#include "table/table.h"

int container_end_status(char level) { return level == '6' ? CONTAINER_REBOOT_STATUS : CONTAINER_HALT_STATUS; }

bool container_level_done() {
    return levels_contain(ENDING_LEVELS, runlevel) && in_container() && !supervised_process_running();
}

// Every process of a PID namespace ends as a child of its process 1 (orphans come here).
AWAY_TEXT static bool no_child_left() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

static bool no_record_waiting() { return queued_record_count() == 0; }

// Records that wait for another writer's lock (or for a cut tail of wtmp to settle) would go with
// process 1: they get their tries, as the loop would give them, up to the bound.
static void write_waiting_records() {
    retry_queued_records_now();
    wait_plan plan;
    plan.limit_ns = CONTAINER_RECORDS_GRACE_MS * 1000000LL;
    plan.done = no_record_waiting;
    (void)wait_for(plan);
    if (size_t left = queued_record_count())
        log_event(LOG_CONSOLE | LOG_SYSLOG, "%d utmp/wtmp records not written: another program held the files",
                  static_cast<int>(left));
}

AWAY_TEXT void end_container() {
    int status = container_end_status(runlevel);
    // kill(-1) reaches every process but process 1; a stopped one must run to take its TERM.
    if (kill(-1, SIGTERM) == 0) {
        (void)kill(-1, SIGCONT);
        (void)wait_until_done(no_child_left, CONTAINER_END_GRACE_MS);
    }
    write_wtmp_entry("shutdown", "~~", 0, RUN_LVL, "~~");
    write_waiting_records();
    log_event(LOG_CONSOLE | LOG_SYSLOG, "the container ends (exit status %d)", status);
    flush_waiting_output();
    // The kernel ends whatever is left with process 1.
    _exit(status);
}
