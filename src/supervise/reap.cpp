#include "supervise/reap.h"
#include <sys/wait.h>
#include <cerrno>
void reap_children(int) { int saved = errno; int st; while (waitpid(-1, &st, WNOHANG) > 0) {} errno = saved; }
