// Turning an entry into a running process.
#pragma once

#include <cstdint>

#include "table/table.h"

constexpr int ARG_BUFFER_SIZE = 136;
constexpr int MAX_WORDS = 14;

struct arg_vector {
    char buffer[ARG_BUFFER_SIZE];
    char *argv[MAX_WORDS + 1];
    const char *script_args[7]; // script form only
};

// The argument vector for an entry's command text (the text after a leading "+"). script_form:
// "/etc/initscript" is readable and runlevel is not 'S'. Pure: no system call.
void build_arg_vector(arg_vector *out, const proc_entry *e, const char *text, bool script_form);
// "/bin/sh", "-c", "exec " + text.
void build_shell_vector(arg_vector *out, const char *text);
// Whether the text holds one of the 22 shell metacharacters.
bool has_shell_metachar(const char *text);

int launch_entry(proc_entry *e, int32_t *pid_out);
