#include "accounting/accounting.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "accounting/fields.h"
#include "accounting/record_file.h"

const char *path_wtmp = "/var/log/wtmp";
int32_t wtmp_reboot_count = 1;

void write_wtmp_entry(const char *user, const char *id, int32_t pid, int type, const char *line) {
    int probe = open(path_wtmp, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (probe < 0) return;

    if (type == BOOT_TIME) {
        wtmp_reboot_count++;
    } else if (wtmp_reboot_count == 0) {
        write_wtmp_entry("reboot", "~~", 0, BOOT_TIME, "~");
    }

    utmp ut;
    build_record(&ut, user, id, pid, type, line ? line : "");
    utsname names;
    if (uname(&names) == 0) copy_field(ut.ut_host, sizeof ut.ut_host, names.release);

    (void)append_wtmp_record(probe, ut);
    close(probe);
}
