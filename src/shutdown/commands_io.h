// The parts of the end commands that touch the system. Each reports its own failures on standard
// error, prefixed with the program's name.
#pragma once

#include <sys/types.h>

#include "shutdown/commands.h"

extern const char *command_name; // the program's name for messages ("halt", "shutdown", ...)

// Only the superuser may end the system: false, with a message, for anyone else.
bool require_root();

// Asks process 1 for level 0 or 6 (INIT_HALT first): true when both records were written.
bool request_end(end_kind kind, int32_t kill_delay);

// Appends the "shutdown" record that `last -x` shows as "shutdown system down".
void write_down_record();

// The record (unless no_wtmp), sync (unless no_sync) and reboot(2). Returns only when the kernel
// refuses, having said why.
void end_now(end_kind kind, bool no_wtmp, bool no_sync);

// Notes the terminal the command was typed on, for the heading of the warnings; called before a
// pending shutdown leaves it.
void note_sender_tty();
// Writes text to the terminal of every USER_PROCESS record in utmp, never blocking on one.
void warn_users(const char *line, const char *message);

// One pending shutdown at a time, held by a lock on path_shutdown_pid. claim_pending returns the
// descriptor (close-on-exec) that holds the lock, or -1 when another shutdown holds it (*holder
// then has its pid, 0 when unknown) or the file cannot be made (*holder = -1). The file is left
// empty for note_pending.
int claim_pending(pid_t *holder);
// Records the pid of the process that waits for the time, and a state word after it: "" while it
// waits, PENDING_ENDING once it is past its point of no return (a cancel then fails), or
// PENDING_CANCELLED when it took a cancel. The word is the pending shutdown's answer to a cancel.
void note_pending(int fd, pid_t pid, const char *state);
constexpr const char *PENDING_ENDING = "ending";
constexpr const char *PENDING_CANCELLED = "cancelled";
// Ends the pending shutdown: true when one was pending and took the cancel, false otherwise (with
// a message; also when it is already past its point of no return).
bool cancel_pending();

// The programs themselves: their exit status.
int halt_main(end_kind kind, int argc, char **argv);
int shutdown_main(int argc, char **argv);
