#include "supervise/launch.h"
void build_arg_vector(arg_vector *, const proc_entry *, const char *, bool) {}
void build_shell_vector(arg_vector *, const char *) {}
bool has_shell_metachar(const char *) { return false; }
int launch_entry(proc_entry *, int32_t *pid_out) { *pid_out = -1; return -1; }
