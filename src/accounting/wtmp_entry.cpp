#include "accounting/accounting.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "accounting/fields.h"
#include "accounting/record_file.h"
#include "accounting/record_queue.h"

const char *path_wtmp = "/var/log/wtmp";
int32_t wtmp_reboot_count = 1;

void write_wtmp_entry(const char *user, const char *id, int32_t pid, int type, const char *line, uint32_t line_of) {
    // Only a regular file that can be written counts; a FIFO would hold process 1 in its open.
    int probe = open_regular(path_wtmp, O_WRONLY);
    if (probe < 0) return;
    close(probe);

    if (type == BOOT_TIME) {
        wtmp_reboot_count++;
    } else if (wtmp_reboot_count == 0) {
        write_wtmp_entry("reboot", "~~", 0, BOOT_TIME, "~");
    }

    utmp ut;
    build_record(&ut, user, id, pid, type, line ? line : "");
    utsname names;
    if (uname(&names) == 0) copy_field(ut.ut_host, sizeof ut.ut_host, names.release);

    (void)submit_record(record_file::wtmp, &ut, line_of);
}
