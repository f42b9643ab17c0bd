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
    int32_t ut_pid = 0;
    if (read_level_record(file, &ut_pid)) found = format_level_record(ut_pid, text);
    if (!found) {
        puts("unknown");
        return 1;
    }
    puts(text);
    return 0;
}
