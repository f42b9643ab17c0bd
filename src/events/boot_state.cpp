#include "events/boot_state.h"

#include <cstring>
#include <utmp.h>

#include "accounting/accounting.h"
#include "control/fifo_server.h"
#include "entry/title.h"
#include "log/log.h"
#include "table/default_level.h"
#include "table/table.h"

void announce_level(int level, int previous) {
    log_event(LOG_CONSOLE | LOG_SYSLOG, "Entering runlevel: %c", level);
    record_event("runlevel", "~~", previous * 256 + level, RUN_LVL, "~");
    prev_level = static_cast<char>(previous);
    this_level = static_cast<char>(level);
    set_title("init [%c]", level);
}

// Boot entries may go on running; everything else that runs holds the phases back.
static bool waited_for_process_running() {
    for (proc_entry *e = active_entries; e; e = e->next)
        if (has_flag(e, F_RUNNING) && e->action != ACT_BOOT) return true;
    return false;
}

static void end_sysinit_phase() {
    utmp_reboot_count = 0;
    wtmp_reboot_count = 0;
    record_event("reboot", "~~", 0, BOOT_TIME, "~");
    int level = cmdline_level != 0 ? cmdline_level : pick_default_level();
    default_level = level;
    if (level == 'S') {
        set_title("init [S]");
        runlevel = 'S';
    } else {
        runlevel = '*';
    }
}

static void end_boot_phase() {
    boot_done = 1;
    no_procs_warning = 1;
    runlevel = static_cast<char>(default_level);
    announce_level(default_level, 'N');
}

static void end_single_user() {
    int level = pick_default_level();
    default_level = level;
    bool announce = false;
    if (boot_done || level == 'S') {
        char old = runlevel;
        runlevel = static_cast<char>(level);
        announce = level != old;
    } else {
        // The boot phase has not run yet; the level follows when it ends.
        runlevel = '*';
    }
    no_procs_warning = 1;
    for (proc_entry *e = active_entries; e; e = e->next)
        if (strcmp(e->levels, "S") == 0) flag_clear(e, F_EXECUTED | F_WAITING | F_THROTTLED);
    if (announce) announce_level(level, 'S');
}

static void idle_in_runlevel() {
    if (no_procs_warning) log_event(LOG_CONSOLE | LOG_SYSLOG, "no more processes left in this runlevel");
    no_procs_warning = 0;
    if (pending_signals.load() == 0) serve_control_fifo();
}

void advance_boot_state() {
    if (waited_for_process_running()) return;
    switch (runlevel) {
    case '#':
        end_sysinit_phase();
        break;
    case '*':
        end_boot_phase();
        break;
    case 'S':
    case 's':
        end_single_user();
        break;
    default:
        idle_in_runlevel();
        break;
    }
}
