// The single-user shell of an emergency boot ("-b" or "emergency" among the kernel's words), run
// before the table is read.
#pragma once

// Runs /sbin/sulogin and waits for its end, with the reaper set aside meanwhile.
void run_emergency_shell();
