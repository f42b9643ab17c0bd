/*
 * Scans active_entries for a running process, passing over ACT_BOOT entries.
 */
#include "table/table.h"

bool supervised_process_running() {
    for (proc_entry *e = active_entries; e; e = e->next)
        if (has_flag(e, F_RUNNING) && e->action != ACT_BOOT) return true;
    return false;
}
