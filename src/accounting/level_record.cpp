#include "accounting/level_record.h"

namespace {

bool printable(int c) { return c > ' ' && c < 0x7f; }

} // namespace

bool format_level_record(int32_t ut_pid, char *out) {
    int level = ut_pid & 0xff;
    int previous = (ut_pid >> 8) & 0xff;
    if (!printable(level)) return false;
    // Debian's scripts split this on the blank and take the second word: always two words.
    out[0] = static_cast<char>(printable(previous) ? previous : 'N');
    out[1] = ' ';
    out[2] = static_cast<char>(level);
    out[3] = '\0';
    return true;
}
