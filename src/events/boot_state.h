// The boot state machine: sysinit phase, boot phase, single-user mode, default level.
#pragma once

// What the boot state machine leaves to the main loop once it has moved the phases on: nothing, or a
// wait in the control FIFO server (never while a signal is pending).
enum class boot_wait {
    none,
    idle, // nothing left running in an ordinary runlevel
    rest, // single-user entries ended again too soon after their last round
};
boot_wait advance_boot_state();
// After the loop's wait for a rest: the next round of single-user entries counts from now.
void end_single_user_rest();

// "Entering runlevel: L" on console and system log, the RUN_LVL record (previous * 256 + level),
// this_level and prev_level, and the title.
void announce_level(int level, int previous);
