/*
 * Sets the start values of the levels, the boot flags, the pending signals and the two entry list
 * heads, and can put them back. The list is expanded twice, first into definitions and then into
 * the assignments of reset_table_state, so a variable added to it gets both with the same value.
 * Each expansion passes its own macro as X and undefines it afterwards.
 */
#include "table/table.h"

// Every variable of table.h's runtime state with its start value, written once: the definitions
// below and reset_table_state both come from this list.
#define RUNTIME_SCALARS(X)                                                                                             \
    X(char, runlevel, 'S')                                                                                             \
    X(char, this_level, 'S')                                                                                           \
    X(char, prev_level, 'N')                                                                                           \
    X(std::atomic<uint32_t>, pending_signals, 0)                                                                       \
    X(int32_t, kill_delay, 5)                                                                                          \
    X(int32_t, boot_done, 0)                                                                                           \
    X(int32_t, cmdline_level, 0)                                                                                       \
    X(int32_t, default_level, 0)                                                                                       \
    X(int32_t, quiet_boot, 0)                                                                                          \
    X(int32_t, resumed, 0)                                                                                             \
    X(int32_t, no_procs_warning, 1)                                                                                    \
    X(int64_t, single_user_round, 0)                                                                                   \
    X(const char *, program_path, "/sbin/init")                                                                        \
    X(char *, title_area, nullptr)                                                                                     \
    X(int32_t, title_len, 0)                                                                                           \
    X(proc_entry *, active_entries, nullptr)                                                                           \
    X(proc_entry *, incoming_entries, nullptr)

// Braces initialise std::atomic as well as plain types. The type must hold no comma outside
// parentheses, or the preprocessor would split it into two arguments.
#define DEFINE_SCALAR(type, name, start) type name{start};
RUNTIME_SCALARS(DEFINE_SCALAR)
#undef DEFINE_SCALAR

void reset_table_state() {
// For pending_signals the assignment is an atomic store. Pointers are only overwritten: entries
// still on active_entries or incoming_entries are not freed, so free them first or keep another
// pointer to them.
#define RESET_SCALAR(type, name, start) name = start;
    RUNTIME_SCALARS(RESET_SCALAR)
#undef RESET_SCALAR
}
