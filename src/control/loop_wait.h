// The main loop's wait, in the control FIFO server: for a request, a noted signal or the time-out.
// A signal noted just before the wait begins ends it at once instead of after its time-out.
#pragma once

// Waits until fd is readable, at most `seconds`. 1: readable; 0: time-out; -1: failed, errno set
// (EINTR when a signal noted in pending_signals arrived during the wait or was already noted; a
// signal that notes nothing does not end the wait; EBADF when fd is not open). A wait that fails
// for any other reason goes on without the descriptor and ends as a time-out.
int wait_for_request(int fd, int seconds);

// Waits for the next noted signal, at most `seconds`, or returns at once when one is already noted.
void wait_for_signal(int seconds);
