#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utmp.h>

#include "accounting/fields.h"
#include "console/paths.h"
#include "shutdown/commands_io.h"

bool ends_allowed() {
    if (geteuid() == 0) return true;
    fprintf(stderr, "%s: only root may end the system\n", ends_name);
    return false;
}

void write_down_record() {
    // The marker `last` reads as a shutdown: user "shutdown" on line "~~"; the kernel's release
    // in the host field, as the boot record has it.
    utmp ut;
    build_record(&ut, "shutdown", "~~", 0, RUN_LVL, "~~");
    put_kernel_release(&ut);
    updwtmp(path_wtmp, &ut);
}
