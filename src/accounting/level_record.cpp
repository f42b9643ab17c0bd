/*
 * Looks up the runlevel record through the C library and unpacks its pid field, whose low two
 * bytes are characters.
 */
#include "accounting/level_record.h"

#include <utmp.h>

#include "console/paths.h"

namespace {

bool printable(int c) { return c > ' ' && c < 0x7f; }

} // namespace

bool format_level_record(int32_t ut_pid, char *out) {
    int level = ut_pid & 0xff;
    // With 0x3233 the text is "2 3"; with 0x33 the previous level is 0 and the text is "N 3".
    int previous = (ut_pid >> 8) & 0xff;
    if (!printable(level)) return false;
    // Debian's scripts split this on the blank and take the second word: always two words.
    out[0] = static_cast<char>(printable(previous) ? previous : 'N');
    out[1] = ' ';
    out[2] = static_cast<char>(level);
    out[3] = '\0';
    return true;
}

bool read_level_record(const char *path, int32_t *ut_pid) {
    if (utmpname(path) != 0) return false;
    setutent();
    utmp probe{};
    probe.ut_type = RUN_LVL;
    const utmp *found = getutid(&probe);
    // found points into the library's own storage, so the pid is copied out before endutent.
    if (found) *ut_pid = found->ut_pid;
    endutent();
    return found != nullptr;
}

char current_level() {
    int32_t ut_pid = 0;
    return read_level_record(path_utmp, &ut_pid) ? static_cast<char>(ut_pid & 0xff) : 0;
}
