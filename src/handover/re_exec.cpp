#include "handover/re_exec.h"
extern "C" void re_exec() {}
int make_state_pipe(int) { return -1; }
int probe_state_pipe(int) { return 0; }
