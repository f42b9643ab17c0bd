#include <cstring>
#include <sys/utsname.h>

#include "accounting/accounting.h"
#include "accounting/fields.h"
#include "accounting/record_queue.h"

int32_t wtmp_reboot_count = 1;

// The kernel's release, asked once: it cannot change under a running process (a new kernel means
// a new boot, and a re-executed image asks again).
static const char *kernel_release() {
    static char release[sizeof(utsname{}.release)];
    static bool asked = false;
    if (!asked) {
        utsname names;
        if (uname(&names) == 0) memcpy(release, names.release, sizeof release);
        release[sizeof release - 1] = '\0';
        asked = true;
    }
    return release;
}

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
    copy_field(ut.ut_host, sizeof ut.ut_host, kernel_release());

    bool missing = false;
    (void)submit_record(record_file::wtmp, &ut, line_of, &missing);
    if (missing && type == BOOT_TIME && wtmp_reboot_count > 0) wtmp_reboot_count--;
}
