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

// The running kernel has SELinux: /proc/filesystems lists selinuxfs, or cannot be read (no /proc
// yet, so no telling). A kernel without it has no policy to load: the library would find no
// selinuxfs and report no load and no enforcing mode, which the boot then takes without a child.
bool kernel_has_selinux();
// Reads /proc/filesystems piece by piece: the last field of each line ("nodev\tselinuxfs") is
// the name, and a name may be cut between two pieces.
struct filesystems_scan {
    char name[16]; // the current line's last field so far
    size_t len;    // its length; past sizeof name: too long to be selinuxfs
    bool found;    // a line named selinuxfs
};
void scan_filesystems(filesystems_scan *s, const char *bytes, size_t n);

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
