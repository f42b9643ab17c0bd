#include "console/container.h"

#include <sys/stat.h>

#include "console/paths.h"

bool pid_namespace_is_container(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) return false;
    return st.st_ino != MACHINE_PID_NAMESPACE_INODE;
}

// -1 until asked. A plain variable, not a function's static: its guarded initialization would
// bring the C++ runtime library into process 1.
static int answer = -1;

bool in_container() {
    // A process never changes its own PID namespace: one look is the answer for good.
    if (answer < 0) answer = pid_namespace_is_container(path_pid_namespace) ? 1 : 0;
    return answer == 1;
}
