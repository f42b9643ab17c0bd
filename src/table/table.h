// The process table and the runtime state of process 1.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The console, the log and accounting own the parts of the runtime state that they use themselves
// (console_path, console_override, core_dumped, the reboot counts): declared with them, below.
#include "accounting/accounting.h"
#include "console/console.h"
#include "log/log.h"

// Flag bits of proc_entry::flags, which stays a plain integer: several bits are set at once, and
// the hand-over writes it as a number.
enum entry_flag : uint32_t {
    F_RUNNING = 0x02,   // a process of the entry is alive
    F_STOP = 0x04,      // its level is no longer current: being stopped
    F_DEMAND = 0x08,    // an ondemand letter asked for it
    F_THROTTLED = 0x10, // respawned too fast: held back until the throttle lifts
    F_WAITING = 0x20,   // a wait-class entry was started: the main loop waits for it to end
    F_EXITED = 0x40,    // ended, reaped, and not yet settled by the main loop
    F_EXECUTED = 0x80,  // a run-once entry has run; an event entry holds it until its event comes
};

// Action codes of proc_entry::action, which stays a plain integer: the hand-over writes it as a
// number and the table keeps it as read.
enum action_code : int32_t {
    ACT_RESPAWN = 1,
    ACT_WAIT = 2,
    ACT_ONCE = 3,
    ACT_BOOT = 4,
    ACT_BOOTWAIT = 5,
    ACT_POWERFAIL = 6,
    ACT_POWERWAIT = 7,
    ACT_POWEROKWAIT = 8,
    ACT_CTRLALTDEL = 9,
    ACT_OFF = 10,
    ACT_ONDEMAND = 11,
    ACT_INITDEFAULT = 12,
    ACT_SYSINIT = 13,
    ACT_POWERFAILNOW = 14,
    ACT_KBREQUEST = 15,
};

constexpr size_t ID_SIZE = 8;        // up to 4 used from the file
constexpr size_t LEVELS_SIZE = 12;   // up to 11 used
constexpr size_t COMMAND_SIZE = 128; // up to 127 used

struct proc_entry {
    uint32_t flags;
    uint32_t exit_status;
    int32_t pid;
    int32_t window_start; // boot_clock_seconds(), 0 = none; never leaves process 1
    int32_t spawn_count;
    char id[ID_SIZE];
    char levels[LEVELS_SIZE];
    int32_t action;
    char command[COMMAND_SIZE];
    proc_entry *replacement;
    proc_entry *next;
};

struct action_row {
    const char *keyword;
    int32_t code;
};

constexpr size_t ACTION_COUNT = 15;
extern const action_row action_table[ACTION_COUNT];

// Keyword of the first row with this code, or nullptr when no row has it.
const char *action_keyword(int32_t code);
// powerfail, powerwait, powerokwait, ctrlaltdel, powerfailnow.
bool is_power_class(int32_t code);

// Flag changes on entries that the SIGCHLD handler may touch at the same moment must be single
// indivisible operations, so that no F_EXITED mark is ever lost.
inline void flag_set(proc_entry *e, uint32_t f) { __atomic_fetch_or(&e->flags, f, __ATOMIC_SEQ_CST); }
inline void flag_clear(proc_entry *e, uint32_t f) { __atomic_fetch_and(&e->flags, ~f, __ATOMIC_SEQ_CST); }
inline bool has_flag(const proc_entry *e, uint32_t f) {
    return (__atomic_load_n(&e->flags, __ATOMIC_SEQ_CST) & f) != 0;
}

// A command that begins with "+" is never recorded in utmp or wtmp.
inline bool is_unrecorded(const proc_entry *e) { return e->command[0] == '+'; }
// Whether an entry other than a boot entry has a running process: boot entries may go on running
// while the boot phases move on and the loop waits elsewhere.
bool supervised_process_running();
// Whether a levels field names the level ('\0', no level at all, is never named).
inline bool levels_contain(const char *levels, char level) { return level != '\0' && strchr(levels, level) != nullptr; }

// Runtime state.
extern char runlevel;
extern char this_level;
extern char prev_level;
extern std::atomic<uint32_t> pending_signals;
extern int32_t kill_delay;
extern int32_t control_fd;
extern int32_t boot_done;
extern int32_t cmdline_level;
extern int32_t default_level;
extern int32_t emergency_shell;
extern int32_t quiet_boot;
extern int32_t resumed;
constexpr int EXTRA_ENV_SLOTS = 16;
extern char *extra_env[EXTRA_ENV_SLOTS];
extern int32_t no_procs_warning;
// boot_clock_seconds() when single-user mode last began a new round of its entries; 0 = never.
extern int64_t single_user_round;
extern std::atomic<int32_t> got_continue;
// Set when the reaper stopped with ended children possibly left: the waits come back to them after
// a pause, since no further SIGCHLD need come.
extern std::atomic<int32_t> reap_unfinished;
extern const char *program_path;
extern char *title_area;
extern int32_t title_len;

extern proc_entry *active_entries;
extern proc_entry *incoming_entries;
extern proc_entry emergency_entry;

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);

// pending_signals: bit n stands for signal n.
inline void signal_bit_set(int sig) { pending_signals.fetch_or(1u << (sig % 32)); }
inline void signal_bit_clear(int sig) { pending_signals.fetch_and(~(1u << (sig % 32))); }
inline bool signal_bit_test(int sig) { return (pending_signals.load() & (1u << (sig % 32))) != 0; }

// Puts every runtime variable and both lists back to their start values (lists are dropped, not
// freed). For tests; process 1 itself starts with these values.
void reset_runtime_state();
