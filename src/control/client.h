// Client mode: one request to the running process 1.
#pragma once

int send_control_request(const char *name, int argc, char **argv);
[[noreturn]] void print_usage(const char *name);
