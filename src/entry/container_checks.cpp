#include "entry/container_checks.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "console/away_text.h"
#include "console/console.h"
#include "console/container.h"
#include "console/paths.h"
#include "log/log.h"
#include "log/wait.h"
#include "table/inittab.h"
#include "table/table.h"

void end_container_without_table() {
    // The stand-in shell of level S needs a terminal; without one a container would idle until
    // its engine kills it.
    if (!in_container() || !is_fallback_table(active_entries) || console_is_terminal()) return;
    log_event(LOG_CONSOLE | LOG_SYSLOG,
              "%s has no entries and the console is no terminal: the container ends (exit status %d)", path_inittab,
              CONTAINER_NO_TABLE_STATUS);
    flush_waiting_output();
    _exit(CONTAINER_NO_TABLE_STATUS);
}

RARE_TEXT void report_unwritable_accounting(int err) {
    // A real boot often starts on a read-only root; its sysinit step makes the files writable.
    if (!in_container() || (err != EROFS && err != EACCES && err != EPERM)) return;
    log_event(LOG_CONSOLE | LOG_SYSLOG,
              "cannot write %s: %s; who -r, runlevel and the end commands see no runlevel (a tmpfs on /var/run "
              "and /var/log keeps the records)",
              path_utmp, strerror(err));
}
