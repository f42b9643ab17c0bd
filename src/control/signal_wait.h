// The waits of the control FIFO server, free of lost wake-ups: a signal noted just before a wait
// begins ends that wait at once instead of after its time-out.
#pragma once

#include <csignal>
#include <sys/select.h>

// Waits until fd is readable, at most `seconds`. 1: readable; 0: time-out; -1: failed, errno set
// (EINTR when a signal noted in pending_signals arrived during the wait or was already noted; a
// signal that notes nothing does not end the wait; EBADF when fd is not open). A wait that fails
// for any other reason goes on without the descriptor and ends as a time-out. Meanwhile the output
// that waits for room (log messages, records held back by a writer's lock) goes out when it can.
int wait_readable(int fd, int seconds);

// Waits for the next signal, at most `seconds`, or returns at once when one is already noted.
void wait_for_signal(int seconds);

// The select that wait_readable makes (pselect); tests put one here that fails.
using select_call = int (*)(int, fd_set *, fd_set *, fd_set *, const timespec *, const sigset_t *);
extern select_call wait_select;
