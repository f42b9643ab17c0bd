// runlevel [UTMP]: the previous and the current runlevel from utmp's runlevel record, as "N 2";
// "unknown" and status 1 when the file has none. Any user may ask; nothing is written.
#include <cstdio>
#include <cstring>
#include <utmp.h>

#include "accounting/accounting.h"
#include "accounting/level_record.h"
#include "console/paths.h"

int main(int argc, char **argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fprintf(stderr, "Usage: runlevel [utmp]\n");
        return 1;
    }
    const char *file = argc == 2 ? argv[1] : path_utmp;
    char text[4];
    bool found = false;
    if (utmpname(file) == 0) {
        setutent();
        utmp probe{};
        probe.ut_type = RUN_LVL;
        if (const utmp *record = getutid(&probe)) found = format_level_record(record->ut_pid, text);
        endutent();
    }
    if (!found) {
        puts("unknown");
        return 1;
    }
    puts(text);
    return 0;
}
