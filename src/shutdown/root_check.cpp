#include <cstdio>
#include <unistd.h>

#include "shutdown/commands_io.h"

bool require_root() {
    if (geteuid() == 0) return true;
    fprintf(stderr, "%s: only root may end the system\n", command_name);
    return false;
}
