// The environment every launched child receives, and the INIT_ variables set by requests.
#pragma once

#include <cstddef>

// The INIT_ variables that environment requests set (control/), each an owned "NAME=value" text
// or none: every child gets them (set_extra_env writes them, the lists below read them).
constexpr int EXTRA_ENV_SLOTS = 16;
extern char *extra_env[EXTRA_ENV_SLOTS];

// Process 1's environment, then the INIT_ variables in slot order, then (with_state_vars)
// RUNLEVEL, PREVLEVEL, CONSOLE and INIT_VERSION. Every text is a copy; the caller owns the block.
char **build_child_env(bool with_state_vars);

// The same list without copies, for a forked child about to execute: pointers into its copy of
// process 1's environment and request slots, and the state variables formatted into texts.
struct child_env_texts {
    char runlevel[16];
    char prevlevel[16];
    char console[32]; // "CONSOLE=" and the device, cut to fit
};
// How many pointers the list needs, its terminating null included.
size_t child_env_room();
void list_child_env(char **out, child_env_texts *texts, bool with_state_vars);
// Applies an environment request's payload: INIT_X=value sets or replaces INIT_X, INIT_X alone
// removes it, other texts are skipped; stops at an empty text or one without NUL inside size.
void set_extra_env(const char *payload, size_t size);
void free_env(char **block);
// A re-executed image finds the INIT_ variables of its predecessor in its own environment: moves
// them back into the request slots, so later requests can replace or remove them. Of several
// texts of one name only the last (the newest) is kept; a text that finds no free slot stays
// inherited.
void adopt_inherited_init_vars();
