// utmp and wtmp records of boot, runlevel changes and process starts and ends.
#pragma once

#include <cstdint>
#include <utmp.h>

// RUN_LVL 1, BOOT_TIME 2, INIT_PROCESS 5, DEAD_PROCESS 8 come from <utmp.h>.
void record_event(const char *user, const char *id, int32_t pid, int type, const char *line);
void write_utmp_entry(const char *user, const char *id, int32_t pid, int type, const char *line,
                      char *dead_line);
void write_wtmp_entry(const char *user, const char *id, int32_t pid, int type, const char *line);
