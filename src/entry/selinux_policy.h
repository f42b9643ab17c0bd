// The SELinux step of a fresh boot.
#pragma once

// selinux_init_load_policy from libselinux, which is loaded for this one call and unloaded again
// when the boot goes on without a new image: process 1 carries none of it for the rest of its life,
// and the client never maps it. Result 0: the policy was loaded. A library that cannot be loaded
// counts as a failed load outside enforcing mode (*enforce 0).
int load_selinux_policy(int *enforce);
