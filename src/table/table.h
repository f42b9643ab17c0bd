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
#include "table/levels.h"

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
// Every action code lies below this: the start classes are masks with one bit per code
// (supervise/start.h), and the action table is checked against it where it is defined.
constexpr int32_t ACTION_CODE_LIMIT = 16;

constexpr size_t ID_SIZE = 8;        // up to 4 used from the file
constexpr size_t LEVELS_SIZE = 12;   // up to 11 used
constexpr size_t COMMAND_SIZE = 128; // up to 127 used

struct proc_entry {
    uint32_t flags;
    uint32_t exit_status;
    int32_t pid;
    int32_t window_start;    // boot_clock_seconds() when the counting window began, 0 = none
    int32_t throttled_since; // boot_clock_seconds() when F_THROTTLED was set, 0 = not throttled
    int32_t spawn_count;     // launches counted in the window; these three never leave process 1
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

// The action table's two lookups, the one way from a code to its keyword and back (the loader,
// the state stream's writer and reader, the checker and the analyzer all go through them).
// Keyword of the first row with this code, or nullptr when no row has it.
const char *action_keyword(int32_t code);
// Code of the first row whose keyword is the word in any case of its letters, or 0 when none is:
// the table's files may write an action in any case, and a stream of an earlier image, which
// writes the keywords as they stand here, reads back the same. What an unknown word means is the
// caller's (a line refused, an entry that never starts).
int32_t find_action(const char *keyword);
// powerfail, powerwait, powerokwait, ctrlaltdel, powerfailnow.
bool is_power_class(int32_t code);
// Entries that wait for an event (the power class and kbrequest): they get F_EXECUTED at load and
// keep it when they are not due, until their event clears it.
bool is_event_triggered(int32_t code);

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

// Runtime state that several floors read: declared here, under all of them, with the floor that
// writes it, or with the lower floor that owns it (the console, the log and accounting above;
// reap_unfinished with the waits, log/wait.h; control_fd beside this file, table/control_fd.h).
// What one floor alone uses is declared with that floor (console/console.h, log/log.h,
// log/wait.h, accounting/accounting.h, table/default_level.h, supervise/child_env.h, entry/mode.h),
// what one file alone uses is static there, and reset_runtime_state (entry/runtime_reset.h) puts
// all of it back to its start values.

// The level whose entries run: '0' to '9' or 'S', and two marks no table names: '#' before the
// first table load, '*' while the boot phase runs. Compare this_level. The rule for its writers:
// once the loop runs, only events/ moves it, in the main flow (the boot phases in
// events/boot_state.cpp, a request in change_runlevel); before that, a fresh start sets '#'
// (entry/main_loop.cpp) and a resumed one takes the old image's (the hand-over's reader).
extern char runlevel;
// The level last entered, only ever a real one: the RUNLEVEL that children see.
extern char this_level;
// The level before this_level ('N' for none): the PREVLEVEL that children see.
extern char prev_level;
// The level to enter after the boot phase: cmdline_level, or the table's initdefault, or asked.
extern int32_t default_level;
// 1 once the boot phase has been passed.
extern int32_t boot_done;
// 1 while "no more processes left in this runlevel" may still be logged.
extern int32_t no_procs_warning;
// boot_clock_seconds() when single-user mode last began a new round of its entries; 0 = never.
// Only events/boot_state.cpp uses it; exported so that reset_runtime_state reaches it.
extern int64_t single_user_round;

// Written by the signal handlers (events/) and by the reaper (supervise/), cleared by events/.
// Bit n: signal n arrived and is not handled yet.
extern std::atomic<uint32_t> pending_signals;
// The reaper's other mark, reap_unfinished, belongs to the waits that act on it (log/wait.h).

// Seconds between TERM and KILL in the switch-over. Written by the FIFO server (a level or power
// request's sleep time, control/fifo_server.cpp) and by the hand-over's reader; the client reads
// its start value as the -t default.
extern int32_t kill_delay;
// The control FIFO's descriptor, opened by control/ and closed by events/ and the hand-over too:
// table/control_fd.h.

// Written once at start-up by entry/ (the kernel's words, the argument area).
// The level the kernel's command line names ('S' or a digit, never 's'), 0 when none.
extern int32_t cmdline_level;
// 1: "quiet" among the kernel's words, no banner and no announcement of levels. Its effect lasts,
// so the hand-over's reader sets it too.
extern int32_t quiet_boot;
// 1 in an instance started by a re-execution that read the state stream.
extern int32_t resumed;
// The file the hand-over executes: "/sbin/init", or a resumed instance's own first word.
extern const char *program_path;
// The argument area that table/title.cpp writes the process title into, and its length.
extern char *title_area;
extern int32_t title_len;

// The table, written by table/ (load_inittab builds incoming_entries, the switch-over installs it
// as active_entries) and by the hand-over's reader; the other floors mark its entries' flags.
extern proc_entry *active_entries;
extern proc_entry *incoming_entries;

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);

// pending_signals: bit n stands for signal n.
inline void signal_bit_set(int sig) { pending_signals.fetch_or(1u << (sig % 32)); }
inline void signal_bit_clear(int sig) { pending_signals.fetch_and(~(1u << (sig % 32))); }
inline bool signal_bit_test(int sig) { return (pending_signals.load() & (1u << (sig % 32))) != 0; }

// Puts the variables above and both lists back to their start values (lists are dropped, not
// freed): the table's part of reset_runtime_state.
void reset_table_state();
