// The SIGCHLD handler: collects every ended child and marks its entry.
#pragma once

void reap_children(int sig);
// The main flow's half: every entry the handler marked ends here, its flags cleared and its end
// recorded (DEAD_PROCESS, unless its command begins with "+").
void settle_reaped_entries();
