#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/reboot.h>
#include <unistd.h>

#include "shutdown/commands_io.h"

void end_now(end_kind kind, bool no_wtmp, bool no_sync) {
    if (!no_wtmp) write_down_record();
    if (!no_sync) sync();
    // The kernel's magic numbers are bit patterns; RB_HALT_SYSTEM's does not fit an int's sign.
    auto how = static_cast<int>(kind == end_kind::reboot     ? RB_AUTOBOOT
                                : kind == end_kind::poweroff ? RB_POWER_OFF
                                                             : RB_HALT_SYSTEM);
    // In a PID namespace the kernel ends the namespace's process 1 instead of the machine.
    reboot(how);
    int err = errno;
    if (err == EPERM) {
        fprintf(stderr,
                "%s: the kernel refused reboot(2): %s (CAP_SYS_BOOT is missing; "
                "a container needs it granted)\n",
                command_name, strerror(err));
    } else {
        fprintf(stderr, "%s: reboot(2) failed: %s\n", command_name, strerror(err));
    }
}
