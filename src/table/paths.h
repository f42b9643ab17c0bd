// Every fixed path of the system, in one place. They are variables so that tests can point the
// pure parts at scratch files; process 1 never changes them.
#pragma once

// The console's, the system log's and the accounting files' paths live with the code that uses
// them, on the floors below the table; they come in here so that this header still shows them all.
#include "accounting/accounting.h"
#include "console/console.h"
#include "log/log.h"

extern const char *path_inittab;        // "/etc/inittab"
extern const char *path_initscript;     // "/etc/initscript"
extern const char *path_powerstatus;    // "/etc/powerstatus"
extern const char *path_initctl;        // "/dev/initctl"
extern const char *path_shell;          // "/bin/sh"
extern const char *path_sulogin;        // "/sbin/sulogin"
extern const char *path_libselinux;     // "libselinux.so.1", found by the dynamic loader
extern const char *path_kernel_cmdline; // "/proc/cmdline"
