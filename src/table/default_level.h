// The runlevel to enter after the boot phases: initdefault, or ask on the console.
#pragma once

#include <sys/types.h>

int pick_default_level();
int prompt_for_level();

// Pure helpers: the highest ASCII character of levels (-1 when none); the answer a reply of n
// bytes gives (its first byte, upper-cased) or 0 when the reply does not count.
int highest_level_char(const char *levels);
int judge_reply(const char *reply, ssize_t n);
