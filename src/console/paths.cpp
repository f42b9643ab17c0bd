#include "console/paths.h"

const char *path_console = "/dev/console";
const char *path_tty0 = "/dev/tty0";
const char *path_tty = "/dev/tty";
const char *path_null = "/dev/null";
// console_is_stream compares console_path with this pointer, not its text, so a CONSOLE value
// spelling the same path is not the stream.
const char *path_stream = "/dev/stdout";
const char *path_syslog = "/dev/log";
const char *path_kmsg = "/dev/kmsg";

const char *path_utmp = "/var/run/utmp";
const char *path_wtmp = "/var/log/wtmp";

const char *path_inittab = "/etc/inittab";
const char *path_initscript = "/etc/initscript";
const char *path_powerstatus = "/etc/powerstatus";
const char *path_initctl = "/dev/initctl";
const char *path_shell = "/bin/sh";
const char *path_libselinux = "libselinux.so.1";
const char *path_kernel_cmdline = "/proc/cmdline";
const char *path_kernel_filesystems = "/proc/filesystems";
const char *path_pid_namespace = "/proc/self/ns/pid";
const char *path_own_program = "/proc/self/exe";
const char *path_pid1_program = "/proc/1/exe";
