// The boots in a wtmp history: when each began, its phases, the runs of its entries, the levels
// it went through and how it ended. Built from the records alone plus the action of each id in
// the table in force (wtmp does not say which entry was a sysinit, wait or respawn one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analyze/wtmp_read.h"

constexpr int64_t UNKNOWN_TIME = INT64_MIN;

struct table_entry {
    std::string id;
    int32_t action; // ACT_* of table/table.h
    std::string command;
};

struct entry_run {
    std::string id;
    int32_t action; // 0 when the table does not know the id
    int32_t pid;
    int64_t start;      // UNKNOWN_TIME when no start record was written (a read-only wtmp)
    int64_t end;        // UNKNOWN_TIME while it runs
    bool start_assumed; // start record missing: process 1's start (the running boot) or the boot's origin taken
};

struct level_change {
    int64_t usec;
    char from, to;
};

enum class boot_end : uint8_t {
    running, // the last boot, no end recorded yet
    clean,   // a shutdown record ends it
    crash,   // the next boot record came without a shutdown record before it
};

// Every boot's phases are measured from the records it left in wtmp, by one rule for all: the
// boot record ends the sysinit phase (every boot has it); the sysinit phase is known only when
// every sysinit entry's start was recorded. What came before process 1's first record (the
// kernel, an initramfs) is known only for the running boot, and kept apart.
struct boot_info {
    int64_t origin;       // the boot's first record: a start, an end whose start is missing, or the boot record
    int64_t boot_record;  // the BOOT_TIME record, written as the sysinit phase ends
    bool sysinit_known;   // every sysinit entry's start was recorded: boot_record - origin is the phase
    int64_t kernel_start; // the running boot only: when the kernel started, else UNKNOWN_TIME
    int64_t pid1_start;   // the running boot only: when process 1 started, else UNKNOWN_TIME
    int64_t level_time;   // the level entered after the boot phase, UNKNOWN_TIME if none yet
    char level;           // that level, or 0
    int64_t ready;        // the end of the last sysinit, bootwait or wait entry of that level
    std::vector<entry_run> runs;
    std::vector<level_change> levels;
    boot_end end;
    int64_t end_begin; // the level 0 or 6 record before the shutdown record, UNKNOWN_TIME if none
    int64_t end_time;  // the shutdown record, or the last record of a crashed boot
    int64_t last_record;
    int64_t previous_record; // the record before the boot's first one, INT64_MIN if none
    std::string kernel;
};

// When the running system's kernel and process 1 started (microseconds since the epoch), for
// the last boot of this machine's own wtmp; UNKNOWN_TIME otherwise.
struct running_boot {
    int64_t kernel_start;
    int64_t pid1_start;
};

// running: the last boot's kernel and process 1 when it is the running one. Process 1's start
// stands for the start of sysinit entries whose start record is missing, in blame (marked so);
// it never moves the boot's origin.
std::vector<boot_info> build_boots(const std::vector<wtmp_record> &records, const std::vector<table_entry> &table,
                                   running_boot running);

int32_t action_of(const std::vector<table_entry> &table, const char *id);
const table_entry *table_entry_of(const std::vector<table_entry> &table, const std::string &id);

// Whether the run counts for the boot: sysinit, boot, bootwait, wait and once entries started
// before the level was reached.
bool is_boot_run(const boot_info &b, const entry_run &r);

struct respawn_state {
    std::string id;
    int starts;
    bool running;
    bool throttled; // its next start would be refused now by the respawn limit
};

// The respawn entries of the boot, in the order of their first start. now: the current time;
// running_ids: the ids utmp records as running (INIT_PROCESS).
std::vector<respawn_state> respawn_states(const boot_info &b, int64_t now, const std::vector<std::string> &running_ids);
