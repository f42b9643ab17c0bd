// A plain wait of process 1, for the pauses after a failure.
#pragma once

// Waits n seconds; signals do not lengthen the total wait.
void sleep_seconds(int n);
