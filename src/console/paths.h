// Every fixed path of the system, in one place: process 1, the end commands, inittab-service,
// tarnwick-rc, the analyzer, runlevel and inittab-check all name their files from here. They are
// variables so that tests can point the pure parts at scratch files; the programs never change
// them.
#pragma once

// The console and the log.
extern const char *path_console; // "/dev/console"
extern const char *path_tty0;    // "/dev/tty0"
extern const char *path_tty;     // "/dev/tty", the controlling terminal of the caller
extern const char *path_null;    // "/dev/null"
extern const char *path_stream;  // "/dev/stdout", the console as children see it when no device serves
extern const char *path_syslog;  // "/dev/log", the system log's socket
extern const char *path_kmsg;    // "/dev/kmsg", the kernel's log: used only when it is a character device

// Accounting.
extern const char *path_utmp; // "/var/run/utmp"
extern const char *path_wtmp; // "/var/log/wtmp"

// The table, the control FIFO and what process 1 starts.
extern const char *path_inittab;            // "/etc/inittab"
extern const char *path_initscript;         // "/etc/initscript"
extern const char *path_powerstatus;        // "/etc/powerstatus"
extern const char *path_initctl;            // "/dev/initctl"
extern const char *path_shell;              // "/bin/sh"
extern const char *path_libselinux;         // "libselinux.so.1", found by the dynamic loader
extern const char *path_kernel_cmdline;     // "/proc/cmdline"
extern const char *path_kernel_filesystems; // "/proc/filesystems"
extern const char *path_pid_namespace;      // "/proc/self/ns/pid", which tells a container from the machine
extern const char *path_own_program;        // "/proc/self/exe"
extern const char *path_pid1_program;       // "/proc/1/exe"
// The emergency shell "/sbin/sulogin" is named once, in emergency_entry's command (entry/emergency_shell.cpp):
// an entry's command is an array, filled when the program is built.

// The end commands.
extern const char *path_nologin;      // "/etc/nologin", written five minutes before a shutdown
extern const char *path_shutdown_pid; // "/run/shutdown.pid", the one pending shutdown

// inittab-service.
extern const char *path_init_scripts;      // "/etc/init.d/", the folder of the init scripts, with its slash
extern const char *path_dpkg_info;         // "/var/lib/dpkg/info/", dpkg's file lists (NAME.list), with its slash
extern const char *path_supervised_script; // "/usr/lib/tarnwick-init/supervised-script", the init
                                           // script of a supervised daemon whose package has none
// inittab-service and the analyzer.
extern const char *path_proc_stat; // "/proc/%d/stat", a process's state, parent and start time (%d: its id)

// The init scripts' runner.
extern const char *path_rc_folders;  // "/etc/rc%c.d", the links of a level (%c: S, 0 to 6)
extern const char *path_rc_state;    // "/run/tarnwick-init", what the runner keeps until the next boot
extern const char *path_rc_started;  // "/run/tarnwick-init/rc.started", the scripts it started
extern const char *path_rc_log_wait; // "/run/tarnwick-init/rc.log", outcomes kept until the log listens
