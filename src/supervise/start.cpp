#include "supervise/start.h"
void start_due_entries() {}
void start_entry(proc_entry *) {}
void rearm_throttled() {}
