// The runlevel to enter after the boot phases: initdefault, or ask on the console.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "table/table.h"

int pick_default_level();
int prompt_for_level();

// Pure helpers. One of "0123456789S"?
bool is_default_level(int c);
// The highest ASCII character of levels, comparing signed bytes (-1 when none).
int highest_level_char(const char *levels);
// The upper-cased highest ASCII character of the first initdefault entry of entries, or 0 when
// there is no such entry or its levels hold none. It need not be a valid level.
int initdefault_char(const proc_entry *entries);
// The answer a reply of n bytes gives (its first byte, upper-cased), or 0 when it does not count.
int judge_reply(const char *reply, ssize_t n);

// A console whose reads all end in end of input or an error is given up as dead after this many
// such reads in a row, and the prompt answers 'S'. When the console was already found dead the
// last time and gave nothing since, the answer comes only after dead_console_pause seconds, so
// that single-user entries that end at once on such a console do not run in a tight loop.
constexpr int DEAD_CONSOLE_READS = 5;
// The longest the prompt's text may wait for room on the console. Seventeen bytes take a
// fiftieth of a second even at 9600 baud, and a backlog that fits the line's buffer drains in a
// few seconds at the usual speeds: a line that takes nothing for this long is stopped (XOFF,
// flow control) or hung, and the prompt goes on to read the answer without its text.
constexpr int PROMPT_WRITE_LIMIT_MS = 2000;
constexpr int32_t DEAD_CONSOLE_PAUSE = 5; // seconds
// DEAD_CONSOLE_PAUSE, except in tests, which shorten it.
extern int32_t dead_console_pause;
// Whether the prompt last gave the console up as dead: written by prompt_for_level only.
extern bool console_found_dead;
