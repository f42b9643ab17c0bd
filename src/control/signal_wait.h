// The waits of the control FIFO server, free of lost wake-ups: a signal noted just before a wait
// begins ends that wait at once instead of after its time-out.
#pragma once

#include <csignal>

// Waits until fd is readable, at most `seconds`. 1: readable; 0: time-out; -1: failed, errno set
// (EINTR when a signal noted in pending_signals arrived during the wait or was already noted; a
// signal that notes nothing does not end the wait).
int wait_readable(int fd, int seconds);

// Waits for the next signal, or returns at once when one is already noted.
void wait_for_signal();
