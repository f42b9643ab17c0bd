#include "events/boot_state.h"

#include <cstring>
#include <unistd.h>
#include <utmp.h>

#include "accounting/accounting.h"
#include "console/clock.h"
#include "console/paths.h"
#include "events/runlevel_request.h"
#include "log/log.h"
#include "table/default_level.h"
#include "table/inittab.h"
#include "table/table.h"
#include "table/title.h"

void announce_level(int level, int previous) {
    log_event(LOG_CONSOLE | LOG_SYSLOG, "Entering runlevel: %c", level);
    record_event("runlevel", "~~", previous * 256 + level, RUN_LVL, "~");
    prev_level = static_cast<char>(previous);
    this_level = static_cast<char>(level);
    set_title("init [%c]", level);
}

static void end_sysinit_phase() {
    utmp_reboot_count = 0;
    wtmp_reboot_count = 0;
    record_event("reboot", "~~", 0, BOOT_TIME, "~");
    int level = cmdline_level != 0 ? cmdline_level : pick_default_level();
    default_level = level;
    if (level == 'S') set_title("init [S]");
    // Single-user mode comes at once; any other level after the boot phase.
    runlevel = level == 'S' ? 'S' : '*';
}

static void end_boot_phase() {
    boot_done = 1;
    no_procs_warning = 1;
    runlevel = static_cast<char>(default_level);
    announce_level(default_level, 'N');
}

constexpr int64_t SINGLE_USER_REST = 5; // seconds; at most one round of single-user entries as often

// Single-user entries that end at once (a missing sulogin, a console that gives no input) would
// run again straight away, for ever. A round that follows the last one sooner than
// SINGLE_USER_REST first waits in the control FIFO server, which answers requests meanwhile; the
// round counts from the end of that wait (end_single_user_rest).
static boot_wait begin_single_user_round() {
    int64_t now = boot_clock_seconds();
    if (single_user_round != 0 && now - single_user_round < SINGLE_USER_REST && pending_signals.load() == 0)
        return boot_wait::rest;
    single_user_round = now;
    return boot_wait::none;
}

void end_single_user_rest() { single_user_round = boot_clock_seconds(); }

static boot_wait end_single_user() {
    // The fallback shell alone means the file was missing or gave nothing: the administrator may
    // have put it back from that shell, and the way up (its initdefault, its boot and level
    // entries) must come from it. A file still missing would only say so again, every round.
    if (is_fallback_table(active_entries) && access(path_inittab, F_OK) == 0) reload_table();
    int level = pick_default_level();
    default_level = level;
    // Before the boot phase has run, the level follows when it ends.
    bool enter_now = boot_done || level == 'S';
    bool announce = enter_now && level != runlevel;
    runlevel = enter_now ? static_cast<char>(level) : '*';
    no_procs_warning = 1;
    // Throttling is not lifted here: as in any level, only rearm_throttled (after its pause) and a
    // reading of the table lift it. Without the count, a sulogin that fails at once would be
    // started again every round; with the flag alone cleared, the count of its window would
    // refuse the next launch again while the window lasts, with the message every round.
    for (proc_entry *e = active_entries; e; e = e->next)
        if (strcmp(e->levels, "S") == 0) flag_clear(e, F_EXECUTED | F_WAITING);
    if (announce) announce_level(level, 'S');
    return level == 'S' ? begin_single_user_round() : boot_wait::none;
}

static boot_wait idle_in_runlevel() {
    if (no_procs_warning) log_event(LOG_CONSOLE | LOG_SYSLOG, "no more processes left in this runlevel");
    no_procs_warning = 0;
    return pending_signals.load() == 0 ? boot_wait::idle : boot_wait::none;
}

boot_wait advance_boot_state() {
    if (supervised_process_running()) return boot_wait::none;
    switch (runlevel) {
    case '#':
        end_sysinit_phase();
        return boot_wait::none;
    case '*':
        end_boot_phase();
        return boot_wait::none;
    case 'S':
    case 's':
        return end_single_user();
    default:
        return idle_in_runlevel();
    }
}
