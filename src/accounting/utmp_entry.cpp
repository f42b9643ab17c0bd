#include <cstring>

#include "accounting/accounting.h"
#include "accounting/fields.h"
#include "accounting/record_file.h"
#include "accounting/record_queue.h"

int32_t utmp_reboot_count = 1;

uint32_t write_utmp_entry(const char *user, const char *id, int32_t pid, int type, const char *line, char *dead_line) {
    // The library never creates the file; a missing one means nothing is recorded there, and so
    // does anything but a regular file (a FIFO would hold process 1 in its open). The open of the
    // record itself tells: a boot counted for a missing file is taken back.
    bool boot_owed = utmp_reboot_count == 0;
    if (type == BOOT_TIME) {
        utmp_reboot_count++;
    } else if (boot_owed) {
        // The boot could not be recorded when it happened: record it before the first later event.
        (void)write_utmp_entry("reboot", "~~", 0, BOOT_TIME, "~", nullptr);
        // Still missing: so is the file for this record.
        if (utmp_reboot_count == 0) return 0;
    }

    utmp ut;
    build_record(&ut, user, id, pid, type, line);

    // The record of any process state with the same id gives a DEAD_PROCESS its line.
    bool missing = false;
    uint32_t waiting = submit_record(accounting_file::utmp, &ut, 0, &missing);
    if (missing && type == BOOT_TIME && utmp_reboot_count > 0) utmp_reboot_count--;
    if (waiting == 0 && type == DEAD_PROCESS && dead_line != nullptr) memcpy(dead_line, ut.ut_line, sizeof ut.ut_line);
    return waiting;
}
