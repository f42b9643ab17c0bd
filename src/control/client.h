// Client mode: one request to the running process 1.
#pragma once

#include <cstdint>

#include "control/ctl_request.h"

int send_control_request(const char *name, int argc, char **argv);
[[noreturn]] void print_usage(const char *name);

enum class client_args { ok, usage, too_large };

// Turns the client's command line into the record it sends. On ok, *out is the record and *delay
// the -t value (kill_delay when there is none); otherwise both are untouched. getopt's own
// diagnostics still go to standard error.
client_args build_client_request(int argc, char **argv, ctl_request *out, int32_t *delay);
