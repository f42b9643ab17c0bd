// Process 1 replaces its program image by a fresh copy and hands its state over on a pipe.
#include "handover/re_exec.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

#include "accounting/record_queue.h"
#include "console/away_text.h"
#include "console/console.h"
#include "handover/state_stream.h"
#include "log/log.h"
#include "log/wait.h"
#include "supervise/child_env.h"
#include "supervise/reap.h"
#include "supervise/throttle.h"
#include "table/control_fd.h"
#include "table/entry_store.h"
#include "table/levels.h"
#include "table/table.h"

AWAY_TEXT static bool level_allows_re_exec(char level) {
    return level != '\0' && strchr(RE_EXEC_LEVELS, level) != nullptr;
}

extern "C" AWAY_TEXT void re_exec() {
    if (!level_allows_re_exec(runlevel)) return;

    unsigned alarm_left = cancel_throttle_alarm();
    // From here to the exec no handler runs: the reaper must not touch the table while it is
    // settled and copied, and the new image inherits the fully blocked mask.
    sigset_t all, old_mask;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old_mask);

    int write_end = make_state_pipe(STATE_FD);
    if (write_end < 0) {
        // Nothing changed yet; going on in this image keeps every child supervised.
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        if (alarm_left > 0) set_throttle_alarm(alarm_left, 0);
        log_event(LOG_CONSOLE, "Attempt to re-exec failed");
        return;
    }

    reset_throttling();
    close_control_fd();
    signal_bit_clear(SIGHUP);
    signal_bit_clear(SIGUSR1);
    signal_bit_clear(SIGCHLD);
    // Ends the reaper left behind: a SIGCHLD held pending across the exec makes the new image
    // collect them.
    if (reap_unfinished.load() != 0) (void)raise(SIGCHLD);
    // Ends that the reaper marked but the loop has not processed yet would otherwise travel as
    // running entries whose process is already gone.
    settle_reaped_entries();
    // Records that wait for another writer, and messages for the system log, get one more try; the
    // rest travel in the state stream.
    retry_queued_records_now();
    retry_syslog_now();

    // The writer reads the whole table, whose pages a child otherwise does not get.
    entry_pages_forked(true);
    pid_t writer = fork();
    if (writer != 0) entry_pages_forked(false);
    if (writer == 0) {
        // The writer keeps no copy of the read end, so that it sees a broken pipe and ends when
        // nobody reads any more. _exit: no atexit handlers, no flush of the parent's buffers.
        close(STATE_FD);
        write_state(write_end);
        _exit(0);
    }

    if (writer > 0) {
        char **env = build_child_env(false);
        char *argv[] = {const_cast<char *>(program_path), const_cast<char *>("--init"), nullptr};
        pass_stream_console(true);
        execve(program_path, argv, env);
        pass_stream_console(false);
        free_env(env);
    }
    // No writer, or no exec: back to this image, which still holds the whole table. A writer
    // that was started stops on the closed pipe.
    close(write_end);
    close(STATE_FD);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    log_event(LOG_CONSOLE, "Attempt to re-exec failed");
}
