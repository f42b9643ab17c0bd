// Runlevel change requests (digits, S, Q, U and the ondemand letters A, B, C).
#pragma once

#include <cstdint>

// Carries a request out with one reading of the table. true for the re-execution request U,
// which leaves level and table as they are: the caller, above the hand-over, runs re_exec.
bool change_runlevel(int32_t level);
// change_runlevel's first step, which does more than check: validates and announces the request
// and, for S or a digit, writes the runlevel record and sets this_level and prev_level. Returns
// the level runlevel is to take ('U' for U); runlevel itself is left to the caller.
int accept_level_request(int32_t level);
// Reads the table again for the current level: console reset in 0, 1 and 6, throttling lifted,
// the title brought up to date.
void reload_table();
