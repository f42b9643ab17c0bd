// Finding the entry of process 1's table that runs a daemon, and its running process.
#pragma once

#include <climits>
#include <sys/types.h>
#include <vector>

#include "table/table.h"

struct supervised_daemon {
    char id[8];                    // the entry's id
    char command[COMMAND_SIZE];    // its command
    char program[PATH_MAX];        // the program the command starts, found in PATH if named bare
    char canonical[PATH_MAX];      // that file with every link resolved; "" when it does not resolve
    pid_t pid;                     // its running process, or -1 when none can be found
    bool session;                  // that process has become a login session (a getty, now login)
    std::vector<pid_t> candidates; // when pid is -1: the children of process 1 running the program
};

// Whether process 1 is this init (its program is called init). Another init supervises nothing
// of our table.
bool process1_is_ours();

// The respawn entries of the current runlevel, each with its running process; with every_level,
// those of every level, without looking for processes. False when the table cannot be read or
// (for the current level) no runlevel is known.
bool supervised_entries(std::vector<supervised_daemon> *out, bool every_level);
// /etc/inittab's entries as process 1 reads them (its bad lines left out without a word), or null
// when it cannot be read; freed with free_entries.
proc_entry *read_table();

// The respawn entry of the current runlevel that runs the daemon NAME (the program's name, the
// DAEMON= of /etc/init.d/NAME, or a program of the package NAME), and the level's entries it was
// found among. False when none does.
bool find_supervised(const char *name, supervised_daemon *out, std::vector<supervised_daemon> *table);
// The respawn entry of any of the runlevel letters in levels that runs the daemon NAME, the same
// way ("" matches none): the init scripts' runner asks for the levels it runs for.
bool find_supervised_in(const char *name, const char *levels, supervised_daemon *out);

// Looks again for the entry's running process (after a restart): d->pid, d->session.
void refind_process(const std::vector<supervised_daemon> &table, supervised_daemon *d);

// Whether pid is a process that has not ended (a zombie has).
bool process_lives(pid_t pid);

// /proc/PID/comm (its newline kept) or another small file of /proc/PID; its size, or -1.
ssize_t read_proc_file(pid_t pid, const char *name, char *out, size_t size);

// readlink of /proc/PID/exe.
bool read_exe(pid_t pid, char *out, size_t size);

// A program's path as exec finds it (a bare name through process 1's PATH) and its file with
// every link resolved ("" when it does not resolve).
void resolve_program(const char *program, char *path, char *canonical);
