/*
 * Combines the modules' own reset functions with plain assignments to their globals, so one
 * process can repeat start-up.
 */
#include "entry/runtime_reset.h"

#include <sys/select.h>

#include "accounting/accounting.h"
#include "accounting/utmp_places.h"
#include "console/console.h"
#include "entry/mode.h"
#include "log/log.h"
#include "log/wait.h"
#include "supervise/child_env.h"
#include "table/control_fd.h"
#include "table/default_level.h"
#include "table/table.h"

void reset_runtime_state() {
    reset_table_state();
    console_override = nullptr;
    console_path = "";
    core_dumped = 0;
    clear_syslog_queue();
    release_places();
    utmp_reboot_count = 1;
    wtmp_reboot_count = 1;
    dead_console_pause = DEAD_CONSOLE_PAUSE;
    console_found_dead = false;
    for (char *&slot : extra_env) slot = nullptr;
    // Only forgotten, not closed: an open descriptor stays open.
    control_fd = -1;
    wait_select = pselect;
    reap_unfinished = 0;
    // interpret_kernel_words only ever sets this, so the next start would inherit it.
    emergency_shell = 0;
}
