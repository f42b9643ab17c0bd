// Client mode: one request to the running process 1.
#pragma once

#include <cstdint>

#include "control/ctl_request.h"
#include "control/initctl_send.h"

// Sends the request of the command line; gives up after timeout_ms when no process 1 reads the
// FIFO (the tests pass a shorter one).
int send_control_request(const char *name, int argc, char **argv, unsigned timeout_ms = INITCTL_SEND_TIMEOUT_MS);
[[noreturn]] void print_usage(const char *name);

enum class client_args { ok, usage, too_large };

// Turns the client's command line into the record it sends. On ok, *out is the record and *delay
// the -t value (kill_delay when there is none); otherwise both are untouched. getopt's own
// diagnostics still go to standard error.
client_args build_client_request(int argc, char **argv, ctl_request *out, int32_t *delay);
