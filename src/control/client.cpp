#include "control/client.h"
#include <cstdio>
#include <cstdlib>
int send_control_request(const char *, int, char **) { return 1; }
void print_usage(const char *name) { fprintf(stderr, "Usage: %s 0123456SsQqAaBbCcUu\n", name); exit(1); }
