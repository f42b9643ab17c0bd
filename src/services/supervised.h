// Finding the entry of process 1's table that runs a daemon, and its running process.
#pragma once

#include <sys/types.h>

struct supervised_daemon {
    char id[8]; // the entry's id
    pid_t pid;  // its running process, or -1 while process 1 has none (between two starts)
};

// Whether process 1 is this init (its program is called init). Another init supervises nothing
// of our table.
bool process1_is_ours();

// The respawn entry of the current runlevel that runs the daemon of /etc/init.d/NAME: its command
// starts NAME's program, or its running process is that program. False when none does.
bool find_supervised(const char *name, supervised_daemon *out);
// The same for the respawn entries of any of the runlevel letters in levels ("" matches none).
bool find_supervised_in(const char *name, const char *levels, supervised_daemon *out);

// The running process of an entry: the pid of its INIT_PROCESS record in utmp when that process
// lives and is a child of process 1, else -1.
pid_t entry_process(const char *id);

// Whether pid is a process that has not ended (a zombie has).
bool process_lives(pid_t pid);
