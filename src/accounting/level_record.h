// The text `runlevel` prints for utmp's runlevel record.
#pragma once

#include <cstdint>

// "P L" from a RUN_LVL record's pid field (previous level in the high byte, the level in the low
// one), with "N" for a previous level of none or of no printable character. out holds 4 bytes.
// False, out untouched, when the record names no level at all.
bool format_level_record(int32_t ut_pid, char *out);
// The pid field of the runlevel record of the utmp file at path, read through the C library as any
// reader does. False when the file cannot be read or has none.
bool read_level_record(const char *path, int32_t *ut_pid);
// The level process 1 is in, from the runlevel record of utmp; 0 when there is none.
char current_level();
