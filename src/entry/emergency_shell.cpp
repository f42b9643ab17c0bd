#include "entry/emergency_shell.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/wait.h>

#include "console/away_text.h"
#include "entry/handlers.h"
#include "events/signals.h"
#include "supervise/disposition.h"
#include "supervise/launch.h"
#include "table/table.h"

// Only this file has it: no table names it.
static proc_entry emergency_entry = {0, 0, 0, 0, 0, 0, "~~", "S", ACT_ONCE, "/sbin/sulogin", nullptr, nullptr};

// Only an emergency boot runs it.
RARE_TEXT void run_emergency_shell() {
    // The shell's end must not reach the reaper: wait for it here instead.
    set_disposition(SIGCHLD, SIG_DFL);
    int32_t pid = 0;
    if (launch_entry(&emergency_entry, &pid) > 0) {
        for (;;) {
            pid_t ended = waitpid(-1, nullptr, 0);
            if (ended == pid) break;
            if (ended < 0 && errno == ECHILD) break;
        }
    }
    for (const handled_signal &s : handled_signals)
        if (s.sig == SIGCHLD) install_handler(s);
}
