#include "accounting/accounting.h"

#include <cstring>
#include <unistd.h>

#include "accounting/fields.h"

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

    (void)utmpname(path_utmp);
    if (type == DEAD_PROCESS) {
        // For this type the library finds the record of any process state with the same id.
        utmp key = ut;
        setutent();
        const utmp *found = getutid(&key);
        if (found != nullptr) {
            memcpy(ut.ut_line, found->ut_line, sizeof ut.ut_line);
            if (dead_line != nullptr) memcpy(dead_line, found->ut_line, sizeof ut.ut_line);
        }
    }
    setutent();
    (void)pututline(&ut);
    endutent();
}
