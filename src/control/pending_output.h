// Output that another program holds up: messages the system log's socket has no room for yet, and
// utmp/wtmp records that wait while a login program holds the files' write lock. Both wait in
// bounded queues of their own; process 1's waits send them as soon as they can go.
#pragma once

#include <cstdint>

struct output_wait {
    int write_fd;     // watched for writing while messages wait for room in it, or -1
    int64_t retry_ns; // queued records or messages tried again (idle utmp/wtmp closed) this soon, or -1
};

// Sends and writes what waits and can go now; never waits itself.
void flush_pending_output();
// What the next wait must watch for the output still waiting.
output_wait pending_output_wait();
