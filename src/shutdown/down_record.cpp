#include <utmp.h>

#include "accounting/fields.h"
#include "console/paths.h"
#include "shutdown/commands_io.h"

void write_down_record() {
    // The marker `last` reads as a shutdown: user "shutdown" on line "~~"; the kernel's release
    // in the host field, as the boot record has it.
    utmp ut;
    build_record(&ut, "shutdown", "~~", 0, RUN_LVL, "~~");
    put_kernel_release(&ut);
    updwtmp(path_wtmp, &ut);
}
