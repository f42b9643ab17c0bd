// Runlevel change requests (digits, S, Q, U and the ondemand letters A, B, C).
#pragma once

#include <cstdint>

void change_runlevel(int32_t level);
int check_level_request(int32_t level);
