#include "supervise/reap.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#include "accounting/accounting.h"
#include "table/table.h"

// Runs as the SIGCHLD handler: only marks. The main loop clears the flags and records the end.
void reap_children(int) {
    int saved_errno = errno;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        for (proc_entry *e = active_entries; e; e = e->next) {
            if (e->pid != pid || !has_flag(e, F_RUNNING)) continue;
            e->exit_status = static_cast<uint32_t>(status);
            flag_set(e, F_EXITED);
            if (proc_entry *r = e->replacement) {
                r->exit_status = static_cast<uint32_t>(status);
                flag_set(r, F_EXITED);
            }
            signal_bit_set(SIGCHLD);
            break;
        }
        // No entry: an inherited orphan, collected and forgotten.
    }
    errno = saved_errno;
}

void settle_reaped_entries() {
    for (proc_entry *e = active_entries; e; e = e->next) {
        if (!has_flag(e, F_EXITED)) continue;
        flag_clear(e, F_RUNNING | F_WAITING | F_EXITED);
        if (!is_unrecorded(e)) record_event("", e->id, e->pid, DEAD_PROCESS, nullptr);
    }
}
