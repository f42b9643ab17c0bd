// Turning an entry into a running process.
#pragma once

#include <csignal>
#include <cstdint>

#include "table/table.h"

constexpr int ARG_BUFFER_SIZE = 136;
constexpr int MAX_WORDS = 14;

struct arg_vector {
    char buffer[ARG_BUFFER_SIZE];
    char *argv[MAX_WORDS + 1];
    const char *script_args[7]; // script form only
};

// The text that is run: the command without the leading "+" that only suppresses accounting.
const char *command_text(const proc_entry *e);

// The argument vector for an entry's command text (the text after a leading "+"). script_form:
// "/etc/initscript" is readable and runlevel is not 'S'. Pure: no system call.
void build_arg_vector(arg_vector *out, const proc_entry *e, const char *text, bool script_form);
// "/bin/sh", "-c", "exec " + text.
void build_shell_vector(arg_vector *out, const char *text);
// Whether the text holds one of the 22 shell metacharacters.
bool has_shell_metachar(const char *text);
// The vector to hand to exec: script_args in the script form, argv otherwise.
char *const *vector_words(const arg_vector *v);

// Result: the new process id, or -1 when throttling refused the launch. *pid_out is -1 at once and
// the process id as soon as the fork returns (stored while SIGCHLD is blocked).
int launch_entry(proc_entry *e, int32_t *pid_out);
// The site script is looked for once per table read and level: the table was read again.
void recheck_site_script();

// Whether the command gets the console as its controlling terminal, in a session whose leader
// waits for it (entries waited for during boot and in single-user mode).
bool is_foreground_launch(const proc_entry *e);

// The child side of a forked launch; never returns. saved_mask: process 1's mask before the launch.
// It must read only memory the fork copied: the table's pages are not there (text and v are
// copies on process 1's stack).
[[noreturn]] void run_child(bool foreground, const char *text, arg_vector *v, const sigset_t *saved_mask);
