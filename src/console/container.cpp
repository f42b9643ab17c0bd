#include "console/container.h"

#include <sys/stat.h>

#include "console/paths.h"

bool pid_namespace_is_container(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) return false;
    return st.st_ino != MACHINE_PID_NAMESPACE_INODE;
}

bool in_container() {
    // A process never changes its own PID namespace: one look is the answer for good.
    static const bool answer = pid_namespace_is_container(path_pid_namespace);
    return answer;
}
