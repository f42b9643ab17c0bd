/*
 * Holds the name that prefixes the commands' messages, and system paths, as reassignable pointers.
 */
#include "shutdown/commands_io.h"

const char *ends_name = "shutdown";
const char *ends_initctl = "/dev/initctl";
const char *ends_utmp = "/var/run/utmp";
const char *ends_wtmp = "/var/log/wtmp";
const char *ends_nologin = "/etc/nologin";
const char *ends_pending = "/run/shutdown.pid";
