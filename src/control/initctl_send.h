// Writing requests into the control FIFO: the one way the init client and the end commands reach
// process 1.
#pragma once

#include <cstddef>

#include "control/ctl_request.h"

enum class initctl_send { ok, timed_out, not_fifo, failed };

// Process 1 always holds the FIFO open for reading; when it does not, the open would wait for
// ever. The client and the end commands give up after this long.
constexpr unsigned INITCTL_SEND_TIMEOUT_MS = 3000;

// Writes count records into the FIFO at path in one write, so that they arrive together. Anything
// but a FIFO at the path is refused, as process 1 refuses it, before it is opened for writing: a
// device there is never opened. The open and the write are bounded by a real-time timer of
// timeout_ms (SIGALRM's handler is replaced; SIGPIPE is ignored from then on, so that a reader
// that goes away gives an error). On failed, *err holds the error number (EIO for a short write).
initctl_send send_to_initctl(const char *path, const ctl_request *records, size_t count, unsigned timeout_ms, int *err);
