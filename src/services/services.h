// inittab-service: what Debian's service tools ask of a daemon that process 1 supervises. A daemon
// NAME is supervised when a respawn entry of the table runs it (the running program's name is
// NAME, or the program that /etc/init.d/NAME names as DAEMON=) and process 1 keeps it running:
// utmp holds the entry's INIT_PROCESS record with the process's pid and its parent is process 1.
// Everything here is pure; the flows that touch the system are in supervised.cpp and main.cpp.
#pragma once

#include <cstddef>
#include <cstdio>

// What an init-script action means for a supervised daemon.
enum class service_verb {
    restart, // restart, force-reload, try-restart: it ends and process 1 starts the new program
    reload,  // reload, rotate: SIGHUP to the running process
    start,   // start: it runs already; nothing to do
    stop,    // stop, force-stop: the table decides when it runs; nothing to do
    status,  // status: says whether it runs
    other,   // anything else: not ours to decide
};

// The verb of one action word; invoke-rc.d's "(restart)" (asked out of runlevel) is "restart".
service_verb verb_of(const char *action);

// Whether a process's program, as readlink of /proc/PID/exe gives it (possibly with " (deleted)"
// after an upgrade replaced the file), is `program`. Only the last parts are compared: with a
// merged /usr the kernel shows /usr/lib/... for a script's /lib/... .
bool exe_is(const char *exe_link, const char *program);

// The program an init script names in its first DAEMON= assignment ("DAEMON=/usr/sbin/cron",
// quotes allowed); false when it names none or the value needs the shell (a $).
bool script_daemon(FILE *script, char *out, size_t size);

// The last part of a path.
const char *last_part(const char *path);

// The program an entry's command starts: its first word, after a leading "+" and an "exec".
// Writes at most size bytes; "" for an empty command.
void command_program(const char *command, char *out, size_t size);
