// The control FIFO's descriptor, part of process 1's runtime state: opened and read only by the
// FIFO server (control/fifo_server.cpp), and closed, so that the server's next call opens the FIFO
// afresh, by that server, by the SIGUSR1 step (events/) and by the hand-over before its exec.
// Declared on this floor, below all three.
#pragma once

#include <cstdint>

// The FIFO open for reading, or -1 while it is not; closed only through close_control_fd.
extern int32_t control_fd;

// Closes the control FIFO and forgets it.
void close_control_fd();
