#include "table/control_fd.h"

#include <unistd.h>

int32_t control_fd = -1;

void close_control_fd() {
    if (control_fd >= 0) close(control_fd);
    control_fd = -1;
}
