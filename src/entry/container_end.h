// The end of a container: process 1 of a container ends itself after level 0 or 6, since the
// kernel may refuse it reboot(2) (no CAP_SYS_BOOT, the engines' default) and the engine reads
// process 1's exit status for its restart policy.
#pragma once

// The exit statuses: a halt or power-off ended cleanly; a reboot, as the kernel's SIGHUP for a
// PID namespace's init gives it (128 + SIGHUP), so that a restart policy starts it again.
constexpr int CONTAINER_HALT_STATUS = 0;
constexpr int CONTAINER_REBOOT_STATUS = 129;
// How long the processes that remain get after their TERM, before the end kills them.
constexpr int CONTAINER_END_GRACE_MS = 2000;

// How long records that wait for another writer's lock get before the exit: a writer holds it
// for moments, a cut tail of wtmp settles in a quarter of a second.
constexpr int CONTAINER_RECORDS_GRACE_MS = 1000;

// The exit status for the end in level (0 or 6).
int container_end_status(char level);
// True in a container once level 0 or 6 has started everything it runs and nothing of the table
// is left running.
bool container_level_done();
// TERM to every remaining process and up to the grace for their end, the shutdown record and
// whatever records still wait, then the exit.
[[noreturn]] void end_container();
