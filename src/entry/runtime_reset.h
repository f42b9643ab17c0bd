// Putting the whole runtime state back as process 1 starts with it.
#pragma once

// Every variable of the runtime state, whichever floor declares it, back to its start value; the
// table's lists are dropped, not freed. For tests (and the fuzz targets), which run many starts in
// one process; process 1 itself starts with these values. Here, on the top floor, since it reaches
// every floor's state.
void reset_runtime_state();
