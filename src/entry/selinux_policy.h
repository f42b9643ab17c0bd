// The SELinux step of a fresh boot.
#pragma once

#include <cstddef>

enum selinux_outcome {
    SELINUX_LOADED,     // the policy is in the kernel
    SELINUX_NOT_LOADED, // the library ran and did not load one
    SELINUX_NOT_RUN,    // the library could not be loaded, or the load did not end normally
};

struct selinux_load {
    selinux_outcome outcome;
    int enforce;   // > 0: the library found the machine in enforcing mode
    char why[200]; // SELINUX_NOT_RUN: what kept the load from running (the library path may be long)
};

// selinux_init_load_policy from libselinux, called in a short-lived child that loads the library
// for this one call: process 1 carries none of it for the rest of its life, and the client never
// maps it.
selinux_load load_selinux_policy();

// What the boot does after the load.
enum selinux_step { SELINUX_REEXEC, SELINUX_GO_ON, SELINUX_HALT };
// A load that could not run must not pass for a machine without SELinux when the kernel's
// command line asks for enforcing mode: it halts as an enforcing failure does.
selinux_step after_policy_load(const selinux_load &load, bool cmdline_enforcing);

// The kernel's command line (as /proc/cmdline shows it) asks for enforcing mode: the last
// "enforcing=N" word before a "--" has a number N other than 0.
bool cmdline_asks_enforcing(const char *cmdline);
// The same for the running kernel's command line; false when it cannot be read.
bool kernel_asks_enforcing();
