// The paths of the other programs (the end commands, inittab-service, tarnwick-rc, the analyzer),
// in a file of their own: process 1 links none of them, and their text stays out of its constants.
#include "console/paths.h"

const char *path_nologin = "/etc/nologin";
const char *path_shutdown_pid = "/run/shutdown.pid";

const char *path_init_scripts = "/etc/init.d/";
const char *path_dpkg_info = "/var/lib/dpkg/info/";
const char *path_supervised_script = "/usr/lib/tarnwick-init/supervised-script";
const char *path_proc_stat = "/proc/%d/stat";

const char *path_rc_folders = "/etc/rc%c.d";
const char *path_rc_state = "/run/tarnwick-init";
const char *path_rc_started = "/run/tarnwick-init/rc.started";
const char *path_rc_log_wait = "/run/tarnwick-init/rc.log";
