#include "control/fifo_server.h"
#include "table/table.h"
#include <csignal>
// placeholder: waits for the next signal without a race
void serve_control_fifo() {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    if (pending_signals.load() == 0) sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}
