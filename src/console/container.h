// Whether this process runs in a container: a PID namespace other than the machine's first.
// Process 1 of a container answers to the engines' stop signals, ends itself after level 0 or 6,
// keeps the engine's PATH and gives up the engine's terminal; on a machine none of that happens.
#pragma once

#include <sys/types.h>

// The kernel's fixed inode number of the machine's first PID namespace.
constexpr ino_t MACHINE_PID_NAMESPACE_INODE = 0xEFFFFFFCU;

// Looks at the namespace link at path (path_pid_namespace): false when it cannot be read, as on
// a machine whose /proc is not mounted yet.
bool pid_namespace_is_container(const char *path);
// The answer for path_pid_namespace, looked up once per process.
bool in_container();
