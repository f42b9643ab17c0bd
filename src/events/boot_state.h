// The boot state machine: sysinit phase, boot phase, single-user mode, default level.
#pragma once

void advance_boot_state();
