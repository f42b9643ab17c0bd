// The one wait of process 1's main flow, free of lost wake-ups: the main loop's wait for a request
// or a signal, the grace periods of a switch-over and of a container's end, the runlevel prompt's
// read, and the pauses before a failed fork or table allocation is tried again. Meanwhile the
// output that another program holds up goes out as soon as it can, and the ends that the reaper
// left are collected after a pause. Not for a signal handler or a forked child: sleep_seconds.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <sys/select.h>

struct wait_plan {
    int fd = -1;              // watched for reading, or -1
    int64_t limit_ns = -1;    // the longest the wait lasts, or -1 for no limit
    bool (*done)() = nullptr; // ends the wait once true: asked before every wait, with `wake` blocked
    // The signals whose handlers change what done() looks at: blocked while it is asked and let
    // through during the wait, whatever the caller's mask, so that one noted just before the wait
    // ends it at once. nullptr: the caller's mask as it is.
    const sigset_t *wake = nullptr;
};

enum class wait_end { done, readable, time_out, failed };

// Waits as the plan says. A signal that makes done() true ends the wait; any other (an orphan's
// end) only brings the look again, and the time is counted from the start. failed, errno set:
// EBADF when fd is not open; else no wait could be made at all (no memory for one), which ends a
// wait that has a limit as a time-out instead: it goes on without fd, and a second failure ends it.
wait_end wait_for(const wait_plan &plan);

// Output that waits for room in another program: messages the system log's socket has no room for
// (log/syslog_queue.cpp), and what the floors above hand down here, the utmp/wtmp records held back
// by a writer's lock. flush sends what can go now and never waits; retry_ns is how soon it must be
// tried again, or -1 when nothing waits.
struct held_output {
    void (*flush)();
    int64_t (*retry_ns)();
};
// Set by process 1's start-up, before its first wait; none until then.
void hand_down_output(held_output records);
// Sends all the output that waits and can go now, never waiting: also the last words of a
// process 1 about to end.
void flush_waiting_output();

// Set by the reaper (supervise/reap.cpp) when it stopped with ended children possibly left: no
// further SIGCHLD need come for them, so the waits collect them after a pause of ORPHAN_BATCH_NS.
// The hand-over carries the same duty across an exec. Reset by reset_runtime_state.
extern std::atomic<int32_t> reap_unfinished;
// That pause, and the one by which further ends are held back after an orphan's end: each
// collection ends with a walk over every live child in the kernel, and one walk per orphan would
// cost more than the orphans themselves. An entry's end is at most this much later (during a storm
// that the reaper leaves unfinished, one such pause per pass).
constexpr int64_t ORPHAN_BATCH_NS = 1000000;

// The select that wait_for makes (pselect); tests put one here that fails.
using select_call = int (*)(int, fd_set *, fd_set *, fd_set *, const timespec *, const sigset_t *);
extern select_call wait_select;
