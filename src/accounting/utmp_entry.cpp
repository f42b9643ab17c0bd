#include "accounting/accounting.h"

#include <cstring>
#include <unistd.h>

#include "accounting/fields.h"
#include "accounting/record_file.h"

const char *path_utmp = "/var/run/utmp";
int32_t utmp_reboot_count = 1;

void write_utmp_entry(const char *user, const char *id, int32_t pid, int type, const char *line, char *dead_line) {
    // The library never creates the file; a missing one means nothing is recorded there.
    if (access(path_utmp, F_OK) != 0) return;

    if (type == BOOT_TIME) {
        utmp_reboot_count++;
    } else if (utmp_reboot_count == 0) {
        // The boot could not be recorded when it happened: record it before the first later event.
        write_utmp_entry("reboot", "~~", 0, BOOT_TIME, "~", nullptr);
    }

    utmp ut;
    build_record(&ut, user, id, pid, type, line);

    // The record of any process state with the same id gives a DEAD_PROCESS its line.
    (void)put_utmp_record(path_utmp, &ut);
    if (type == DEAD_PROCESS && dead_line != nullptr) memcpy(dead_line, ut.ut_line, sizeof ut.ut_line);
}
