// Runlevel change requests (digits, S, Q, U and the ondemand letters A, B, C).
#pragma once

#include <cstdint>

// true for the re-execution request U, which leaves level and table as they are: the caller,
// above the hand-over, runs re_exec.
bool change_runlevel(int32_t level);
int check_level_request(int32_t level);
// Reads the table again for the current level: console reset in 0, 1 and 6, throttling lifted,
// the title brought up to date.
void reload_table();
