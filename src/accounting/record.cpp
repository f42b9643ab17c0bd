#include <cstring>

#include "accounting/accounting.h"
#include "accounting/record_file.h"

void record_event(const char *user, const char *id, int32_t pid, int type, const char *line) {
    if (user == nullptr) return;
    // Receives the line of the utmp record whose process ended, so wtmp shows the same line.
    char dead_line[UT_LINESIZE + 1] = {};
    uint32_t waiting = write_utmp_entry(user, id, pid, type, line, dead_line);
    bool line_from_utmp = line == nullptr || line[0] == '\0';
    if (line_from_utmp) line = dead_line;
    // A utmp record that waits finds its line only when it is written.
    write_wtmp_entry(user, id, pid, type, line, line_from_utmp && type == DEAD_PROCESS ? waiting : 0);
    if (type == RUN_LVL) keep_record_files_for_level(pid & 0xff);
}

// Levels S, 0, 1 and 6 are where file systems are checked, unmounted and remounted read-only,
// which a descriptor open for writing would refuse: the files are kept open only in the others.
// The one set of levels that is not in table/levels.h: it is accounting's own rule, and
// accounting sits below the table's floor.
constexpr char RECORD_FILES_KEPT_LEVELS[] = "2345";

void keep_record_files_for_level(int level) {
    keep_record_files(level > 0 && level <= 0xff && strchr(RECORD_FILES_KEPT_LEVELS, level) != nullptr);
}
