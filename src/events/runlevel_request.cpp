#include "events/runlevel_request.h"

#include <cstring>
#include <utmp.h>

#include "accounting/accounting.h"
#include "console/console.h"
#include "log/log.h"
#include "supervise/launch.h"
#include "supervise/throttle.h"
#include "table/ascii.h"
#include "table/inittab.h"
#include "table/levels.h"
#include "table/table.h"
#include "table/title.h"

// Marks the entries of an ondemand letter so that they run (again), whatever the level.
static void activate_demand(int letter) {
    // The letter arrives in upper case, while an entry may list it in either case.
    int lower = ascii_lower(letter);
    for (proc_entry *e = active_entries; e; e = e->next) {
        if (!strchr(e->levels, letter) && !strchr(e->levels, lower)) continue;
        flag_set(e, F_DEMAND);
        flag_clear(e, F_EXECUTED);
    }
}

// The request's character: the low byte, 0 made 'X' (which no request is), letters upper case.
static int request_character(int32_t level) {
    int c = level & 0xff;
    if (c == 0) c = 'X';
    return ascii_upper(c);
}

static bool is_demand_letter(int c) { return c == 'A' || c == 'B' || c == 'C'; }

int accept_level_request(int32_t level) {
    int c = request_character(level);
    if (!strchr(ACCEPTED_REQUESTS, c)) {
        log_event(LOG_CONSOLE | LOG_SYSLOG, "bad runlevel: %c", c);
        return runlevel;
    }
    switch (c) {
    case 'A':
    case 'B':
    case 'C':
        // Its entries are marked by change_runlevel, on the table it reads anyway.
        log_event(LOG_SYSLOG, "Activating demand-procedures for '%c'", c);
        return runlevel;
    case 'Q':
        log_event(LOG_SYSLOG, "Re-reading inittab");
        return runlevel;
    case 'U':
        log_event(LOG_SYSLOG, "Trying to re-exec init");
        return 'U';
    case 'S':
        log_event(LOG_CONSOLE | LOG_SYSLOG, "Going single user");
        break;
    default:
        if (!quiet_boot) log_event(LOG_CONSOLE | LOG_SYSLOG, "Switching to runlevel: %c", c);
        break;
    }
    int leaving = static_cast<unsigned char>(runlevel);
    record_event("runlevel", "~~", c + 256 * leaving, RUN_LVL, "~");
    this_level = static_cast<char>(c);
    prev_level = static_cast<char>(leaving);
    return c;
}

bool change_runlevel(int32_t level) {
    char old = runlevel;
    if (level == static_cast<unsigned char>(old)) return false;
    int next = accept_level_request(level);
    if (next == 'U') return true;
    runlevel = static_cast<char>(next);
    if (old != 'S' && runlevel == 'S') reset_console_logged();
    // One reading of the table for every request: an ondemand letter marks its entries in the
    // table just installed (outside S, where the letters start nothing).
    reload_table();
    int c = request_character(level);
    if (is_demand_letter(c) && runlevel != 'S') activate_demand(c);
    return false;
}

void reload_table() {
    if (levels_contain(CONSOLE_RESET_LEVELS, runlevel)) reset_console_logged();
    load_inittab();
    recheck_site_script();
    reset_throttling();
    set_title("init [%c]", runlevel);
}
