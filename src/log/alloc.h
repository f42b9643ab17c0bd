// Shared routines of process 1: allocation that never fails and text copies.
#pragma once

#include <cstddef>

// Zero-filled storage; retries every 5 seconds (logging "out of memory") until it succeeds.
void *alloc_zeroed(size_t size);
// A copy of text in storage from alloc_zeroed.
char *dup_string(const char *text);
