#include "supervise/start.h"

#include <utmp.h>

#include "accounting/accounting.h"
#include "supervise/launch.h"
#include "table/levels.h"

start_class class_of(int32_t action) {
    if (action < 0 || action >= ACTION_CODE_LIMIT) return CLASS_NEVER;
    class_mask bit = action_bit(action);
    if (bit & CLASS_WAIT_MASK) return CLASS_WAIT;
    if (bit & CLASS_ONCE_MASK) return CLASS_ONCE;
    if (bit & CLASS_ALWAYS_MASK) return CLASS_ALWAYS;
    return CLASS_NEVER;
}

static bool is_due(const proc_entry *e) {
    if (levels_contain(e->levels, runlevel)) return true;
    return has_flag(e, F_DEMAND) && !levels_contain(BOOT_AND_SINGLE_USER_LEVELS, runlevel);
}

void start_entry(proc_entry *e) {
    if (has_flag(e, F_THROTTLED)) return;
    switch (class_of(e->action)) {
    case CLASS_WAIT:
        if (has_flag(e, F_EXECUTED)) return;
        flag_set(e, F_WAITING);
        break;
    case CLASS_ONCE:
        if (has_flag(e, F_EXECUTED)) return;
        break;
    case CLASS_ALWAYS:
        break;
    case CLASS_NEVER:
        return;
    }
    // Set before the fork: reap_children matches only entries with F_RUNNING, and a short-lived
    // child can end before launch_entry returns.
    flag_set(e, F_RUNNING);
    if (launch_entry(e, &e->pid) >= 0 && !is_unrecorded(e)) record_event("", e->id, e->pid, INIT_PROCESS, "");
}

void start_due_entries() {
    for (proc_entry *e = active_entries; e; e = e->next) {
        if (has_flag(e, F_WAITING)) return;
        if (has_flag(e, F_RUNNING)) continue;
        if (is_due(e)) {
            start_entry(e);
            if (has_flag(e, F_WAITING)) return;
        } else {
            e->pid = 0;
            uint32_t drop = F_RUNNING | F_WAITING;
            // Without F_EXECUTED, a run-once entry can start again when a later level makes it
            // due.
            if (!is_event_triggered(e->action)) drop |= F_EXECUTED;
            flag_clear(e, drop);
        }
    }
}
