// inittab-service: what Debian's service tools ask of a daemon that process 1 supervises. A daemon
// NAME is supervised when a respawn entry of the current level runs it: the entry's program, or
// its running process, is called NAME, is the program that /etc/init.d/NAME names as DAEMON=, or
// belongs to the package NAME. Programs are compared by their files with every link resolved and
// by the name they were started as (a multi-call program is a different daemon under each name).
// Everything here is pure; the flows that touch the system are in supervised.cpp, packages.cpp
// and main.cpp.
#pragma once

#include <cstddef>
#include <cstdio>

// What an init-script action means for a supervised daemon.
enum class service_verb {
    restart, // restart, force-reload, try-restart: it ends and process 1 starts the new program
    reload,  // reload, rotate: SIGHUP to the running process
    start,   // start: it runs already; nothing to do
    stop,    // stop, force-stop: the table decides when it runs; refused
    status,  // status: says whether it runs
    other,   // anything else: not ours to decide
};

// The verb of one action word; invoke-rc.d's "(restart)" (asked out of runlevel) is "restart".
service_verb verb_of(const char *action);

// Whether a process's program, as readlink of /proc/PID/exe gives it (possibly with " (deleted)"
// after an upgrade replaced the file), is `program`. Only the last parts are compared.
bool exe_is(const char *exe_link, const char *program);

// The length of an exe link's path without the " (deleted)" the kernel adds once the file is gone.
size_t exe_path_length(const char *exe_link);
// Whether the kernel marks the exe link's file as deleted: an upgrade replaced the program.
bool exe_replaced(const char *exe_link);

// The program an init script names in its first DAEMON= assignment ("DAEMON=/usr/sbin/cron",
// quotes allowed); false when it names none or the value needs the shell (a $).
bool script_daemon(FILE *script, char *out, size_t size);

// The last part of a path.
const char *last_part(const char *path);

// Where the program an entry's command starts is named in it: its first word, after a leading
// "+" and an "exec", after /usr/bin/env with its options and NAME=VALUE words, and inside a
// "sh -c 'exec PROGRAM ...'" wrapper. at and length give the word inside command; false for a
// command that starts no program it names (empty, or an env option this does not know).
bool command_program_word(const char *command, size_t *at, size_t *length);

// That program's word, at most size bytes; "" when there is none.
void command_program(const char *command, char *out, size_t size);

// The name a process has in /proc/PID/comm: the last part of the path it was started as, cut to
// the kernel's 15 characters. Whether comm is that of a program called name.
bool comm_is(const char *comm, const char *name);

// Whether the process's arguments (its /proc/PID/cmdline, size bytes of NUL-ended words) are the
// ones the command gives its program, word for word (words split at blanks, quotes removed).
bool cmdline_is(const char *cmdline, size_t size, const char *command);

// Whether a line of a package's file list (dpkg's NAME.list) names path.
bool list_line_is(const char *line, const char *path);
