// Which utmp record a new one takes the place of, as the C library decides it, so that records
// written by others are replaced the same way. Shared by the writer's search and the check of a
// place learnt earlier.
#pragma once

#include <cstring>
#include <utmp.h>

inline bool is_process_type(short type) {
    return type == INIT_PROCESS || type == LOGIN_PROCESS || type == USER_PROCESS || type == DEAD_PROCESS;
}

// RUN_LVL, BOOT_TIME, NEW_TIME and OLD_TIME: one record of each type.
inline bool is_clock_type(short type) { return type >= RUN_LVL && type <= OLD_TIME; }

// Whether rec takes the place of old in utmp: a runlevel, boot or clock record takes the place of
// one of its own type; any other record that of a process record with the same id or, when either
// id is empty, with the same line.
inline bool takes_place_of(const utmp &rec, const utmp &old) {
    if (is_clock_type(rec.ut_type)) return old.ut_type == rec.ut_type;
    if (!is_process_type(old.ut_type)) return false;
    if (rec.ut_id[0] != '\0' && old.ut_id[0] != '\0') return strncmp(rec.ut_id, old.ut_id, sizeof rec.ut_id) == 0;
    return strncmp(rec.ut_line, old.ut_line, sizeof rec.ut_line) == 0;
}
