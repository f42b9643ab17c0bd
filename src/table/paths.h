// Every fixed path of the system, in one place. They are variables so that tests can point the
// pure parts at scratch files; process 1 never changes them.
#pragma once

extern const char *path_inittab;     // "/etc/inittab"
extern const char *path_initscript;  // "/etc/initscript"
extern const char *path_powerstatus; // "/etc/powerstatus"
extern const char *path_initctl;     // "/dev/initctl"
extern const char *path_utmp;        // "/var/run/utmp"
extern const char *path_wtmp;        // "/var/log/wtmp"
extern const char *path_console;     // "/dev/console"
extern const char *path_tty0;        // "/dev/tty0"
extern const char *path_null;        // "/dev/null"
extern const char *path_shell;       // "/bin/sh"
extern const char *path_sulogin;     // "/sbin/sulogin"
extern const char *path_syslog;      // "/dev/log", the system log's socket
extern const char *path_libselinux;  // "libselinux.so.1", found by the dynamic loader
extern const char *path_kernel_cmdline; // "/proc/cmdline"
