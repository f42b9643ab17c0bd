// The control FIFO server inside process 1, the main loop's waiting point: waits up to 5 seconds
// for requests and acts on them, returning after one that changes what the loop does (an
// environment request keeps it waiting). The FIFO's descriptor: table/control_fd.h.
#pragma once

void serve_control_fifo();
