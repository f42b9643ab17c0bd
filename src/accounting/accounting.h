// utmp and wtmp records of boot, runlevel changes and process starts and ends.
#pragma once

#include <cstdint>
#include <utmp.h>

// Set to 0 when the boot is to be recorded (events/, at the end of the sysinit phase) and counted
// up by each BOOT_TIME record written here: while 0, the next record of a file records the boot
// before itself. The hand-over carries both across a re-execution.
extern int32_t utmp_reboot_count; // boot records written to utmp since the last reset
extern int32_t wtmp_reboot_count; // the same for wtmp

// RUN_LVL 1, BOOT_TIME 2, INIT_PROCESS 5, DEAD_PROCESS 8 come from <utmp.h>.
// A record that another writer's lock holds back waits (see below); a file that is missing or no
// regular file gets no record.
void record_event(const char *user, const char *id, int32_t pid, int type, const char *line);
// 0 when the record is settled, and then a DEAD_PROCESS's line is in dead_line; else the ticket
// of the waiting record, which hands its line on to the wtmp record given that ticket as line_of.
uint32_t write_utmp_entry(const char *user, const char *id, int32_t pid, int type, const char *line, char *dead_line);
void write_wtmp_entry(const char *user, const char *id, int32_t pid, int type, const char *line, uint32_t line_of = 0);

// The files stay open between records in levels 2 to 5 only; before the first level of a boot
// they are opened for each record.
void keep_record_files_for_level(int level);

// Records that another writer's lock holds back wait in a bounded queue, in order.
// retry_queued_records writes what it can now, without waiting, and closes the files kept open
// that no record has used for a while; record_retry_ns is how soon it has work again in
// nanoseconds, or -1 when nothing waits and no file is kept.
void retry_queued_records();
int64_t record_retry_ns();
