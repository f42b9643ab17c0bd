// A plain wait, where the one wait of log/wait.h must not run: in the fault handler, and in
// alloc_zeroed's retries, which forked children and the hand-over's last steps take too (from
// there the one wait would send process 1's waiting output a second time).
#pragma once

// Waits n seconds; signals do not lengthen the total wait.
void sleep_seconds(int n);
