// The SELinux step of a fresh boot.
#pragma once

// selinux_init_load_policy from libselinux, called in a short-lived child that loads the library
// for this one call: process 1 carries none of it for the rest of its life, and the client never
// maps it. Result 0: the policy was loaded; otherwise *enforce > 0 when the machine is in enforcing
// mode. A library that cannot be loaded, or a child that does not end normally, counts as a failed
// load outside enforcing mode.
int load_selinux_policy(int *enforce);
