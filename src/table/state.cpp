/*
 * Holds the action keywords with their lookup, the system paths and the runtime state of process
 * 1. Loading and switching meet in two pointers here: load_inittab fills incoming_entries, then
 * switch_over frees the active_entries list and puts the new one in its place. reset_runtime_state
 * repeats the start values of the definitions, so a changed value must be changed in both.
 */
#include "table/paths.h"
#include "table/table.h"

#include <cstring>

const action_row action_table[ACTION_COUNT] = {
    {"respawn", ACT_RESPAWN},         {"wait", ACT_WAIT},           {"once", ACT_ONCE},
    {"boot", ACT_BOOT},               {"bootwait", ACT_BOOTWAIT},   {"powerfail", ACT_POWERFAIL},
    {"powerfailnow", ACT_POWERFAILNOW}, {"powerwait", ACT_POWERWAIT}, {"powerokwait", ACT_POWEROKWAIT},
    {"ctrlaltdel", ACT_CTRLALTDEL},   {"off", ACT_OFF},             {"ondemand", ACT_ONDEMAND},
    {"initdefault", ACT_INITDEFAULT}, {"sysinit", ACT_SYSINIT},     {"kbrequest", ACT_KBREQUEST},
};

// Scans the table row by row; a code without a row, such as the 0 that parse_line takes as
// unknown, gives nullptr, which the caller must expect.
const char *action_keyword(int32_t code) {
    for (const action_row &row : action_table)
        if (row.code == code) return row.keyword;
    return nullptr;
}

bool is_power_class(int32_t code) {
    // These codes decide list order and default levels: an empty levels field becomes
    // "S0123456789" for powerwait but "0123456789" for respawn.
    return code == ACT_POWERFAIL || code == ACT_POWERWAIT || code == ACT_POWEROKWAIT ||
           code == ACT_CTRLALTDEL || code == ACT_POWERFAILNOW;
}

const char *path_inittab = "/etc/inittab";
const char *path_initscript = "/etc/initscript";
const char *path_powerstatus = "/etc/powerstatus";
const char *path_initctl = "/dev/initctl";
const char *path_utmp = "/var/run/utmp";
const char *path_wtmp = "/var/log/wtmp";
const char *path_console = "/dev/console";
const char *path_tty0 = "/dev/tty0";
const char *path_null = "/dev/null";
const char *path_shell = "/bin/sh";
const char *path_sulogin = "/sbin/sulogin";
const char *path_syslog = "/dev/log";
const char *path_libselinux = "libselinux.so.1";
const char *path_kernel_cmdline = "/proc/cmdline";

char runlevel = 'S';
char this_level = 'S';
char prev_level = 'N';
std::atomic<uint32_t> pending_signals{0};
int32_t wtmp_reboot_count = 1;
int32_t utmp_reboot_count = 1;
// In seconds: switch_over waits up to 5 * 1000 ms after TERM, and at 0 goes on to KILL without
// waiting.
int32_t kill_delay = 5;
int32_t control_fd = -1;
int32_t boot_done = 0;
int32_t cmdline_level = 0;
int32_t default_level = 0;
int32_t emergency_shell = 0;
int32_t quiet_boot = 0;
int32_t resumed = 0;
char *console_override = nullptr;
const char *console_path = "";
char *extra_env[EXTRA_ENV_SLOTS] = {};
int32_t no_procs_warning = 1;
int64_t single_user_round = 0;
int32_t core_dumped = 0;
std::atomic<int32_t> got_continue{0};
const char *program_path = "/sbin/init";
char *title_area = nullptr;
int32_t title_len = 0;

proc_entry *active_entries = nullptr;
proc_entry *incoming_entries = nullptr;
// Static storage, not made by new_entry, so it must not end up in a list given to free_entries.
proc_entry emergency_entry = {0, 0, 0, 0, 0, "~~", "S", ACT_ONCE, "/sbin/sulogin", nullptr, nullptr};

void reset_runtime_state() {
    runlevel = 'S';
    this_level = 'S';
    prev_level = 'N';
    pending_signals.store(0);
    wtmp_reboot_count = 1;
    utmp_reboot_count = 1;
    kill_delay = 5;
    control_fd = -1;
    boot_done = 0;
    cmdline_level = 0;
    default_level = 0;
    emergency_shell = 0;
    quiet_boot = 0;
    resumed = 0;
    console_override = nullptr;
    console_path = "";
    // Taken by reference, so the array's own slots are cleared; the strings are not freed.
    for (char *&slot : extra_env) slot = nullptr;
    no_procs_warning = 1;
    single_user_round = 0;
    core_dumped = 0;
    got_continue.store(0);
    program_path = "/sbin/init";
    title_area = nullptr;
    title_len = 0;
    active_entries = nullptr;
    incoming_entries = nullptr;
}
