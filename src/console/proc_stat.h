// The fields of /proc/PID/stat that the commands beside process 1 read: inittab-service asks
// whether a process is a living child of process 1, the analyzer when process 1 started.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct proc_stat {
    char state;           // field 3: R, S, D, Z, X and the like
    int32_t parent;       // field 4
    uint64_t start_ticks; // field 22: the start, in clock ticks since the boot
};

// Parses the text of a stat file into out; false, out untouched, when a field up to the start
// time is missing or not a number. The name (field 2) may hold anything, blanks and parentheses
// too: the fields after it are counted from its last ')'.
bool parse_proc_stat(const char *text, proc_stat *out);
// Reads and parses /proc/PID/stat; false when it cannot be read or parsed.
bool read_proc_stat(pid_t pid, proc_stat *out);
