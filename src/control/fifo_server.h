// The control FIFO server inside process 1: waits up to 5 seconds for requests and acts on each,
// until one the loop must follow up (a level, power or console request), a time-out or a signal.
// The FIFO's descriptor: table/control_fd.h.
#pragma once

void serve_control_fifo();
