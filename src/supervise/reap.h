// The SIGCHLD handler: collects every ended child and marks its entry.
#pragma once

void reap_children(int sig);
