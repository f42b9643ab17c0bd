// The control FIFO server inside process 1: waits up to 5 seconds for requests and acts on each,
// until one the loop must follow up (a level, power or console request), a time-out or a signal.
#pragma once

#include <cstdint>

// The control FIFO open for reading, or -1 while it is not: opened and read only here; closed
// only through close_control_fd (declared in table/table.h, since the floors below close it too).
extern int32_t control_fd;

void serve_control_fifo();
