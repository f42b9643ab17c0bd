// The boot state machine: sysinit phase, boot phase, single-user mode, default level.
#pragma once

void advance_boot_state();

// "Entering runlevel: L" on console and system log, the RUN_LVL record (previous * 256 + level),
// this_level and prev_level, and the title.
void announce_level(int level, int previous);
