// The SIGCHLD handler: collects ended children and marks their entries. When the ends it finds
// grow sparse among running children it stops and sets reap_unfinished; the waits (log/wait.h)
// then raise SIGCHLD after a pause, so that it runs again for those left.
#pragma once

void reap_children(int sig);
// The main flow's half: every entry the handler marked ends here, its flags cleared and its end
// recorded (DEAD_PROCESS, unless its command begins with "+").
void settle_reaped_entries();
