#include "accounting/accounting.h"

#include <cstring>

void record_event(const char *user, const char *id, int32_t pid, int type, const char *line) {
    if (user == nullptr) return;
    // Receives the line of the utmp record whose process ended, so wtmp shows the same line.
    char dead_line[UT_LINESIZE + 1] = {};
    write_utmp_entry(user, id, pid, type, line, dead_line);
    if (line == nullptr || line[0] == '\0') line = dead_line;
    write_wtmp_entry(user, id, pid, type, line);
}
