#include "accounting/accounting.h"
#include "accounting/fields.h"
#include "accounting/record_queue.h"

int32_t wtmp_reboot_count = 1;

void write_wtmp_entry(const char *user, const char *id, int32_t pid, int type, const char *line, uint32_t line_of) {
    // Only a regular file that can be written counts; a FIFO would hold process 1 in its open.
    // The open of the record itself tells: a boot counted for a missing file is taken back.
    if (type == BOOT_TIME) {
        wtmp_reboot_count++;
    } else if (wtmp_reboot_count == 0) {
        write_wtmp_entry("reboot", "~~", 0, BOOT_TIME, "~");
        if (wtmp_reboot_count == 0) return;
    }

    utmp ut;
    build_record(&ut, user, id, pid, type, line ? line : "");
    put_kernel_release(&ut);

    bool missing = false;
    (void)submit_record(accounting_file::wtmp, &ut, line_of, &missing);
    if (missing && type == BOOT_TIME && wtmp_reboot_count > 0) wtmp_reboot_count--;
}
