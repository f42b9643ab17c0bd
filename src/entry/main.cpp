// The program's entry: process-1 mode or client mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "accounting/accounting.h"
#include "console/console.h"
#include "console/container.h"
#include "console/paths.h"
#include "control/client.h"
#include "entry/main_loop.h"
#include "entry/mode.h"
#include "entry/selinux_policy.h"
#include "handover/re_exec.h"
#include "handover/state_stream.h"
#include "log/alloc.h"
#include "log/log.h"
#include "supervise/child_env.h"
#include "table/table.h"
#include "table/title.h"
#include "table/version.h"

// Process 1 runs this very program: an entry of its own that calls the client without words.
static bool pid1_is_this_program() {
    struct stat one {
    }, self{};
    return stat(path_pid1_program, &one) == 0 && stat(path_own_program, &self) == 0 && one.st_dev == self.st_dev &&
           one.st_ino == self.st_ino;
}

// Placed behind all other code of the program: see sleep_seconds.
__attribute__((section("behind_text"))) int main(int argc, char **argv) {
    const char *name = program_name(argc > 0 ? argv[0] : nullptr);
    umask(022);
    if (geteuid() != 0) {
        fprintf(stderr, "%s: must be superuser.\n", name);
        exit(1);
    }
    pid_t pid = getpid();
    if (argc == 0 || !wants_process1_mode(argc, argv, pid)) {
        // Asked of a newly installed program before process 1 re-executes it: it runs, and it
        // touches nothing.
        if (argc == 2 && strcmp(argv[1], "--version") == 0) {
            fputs("tarnwick-init " TARNWICK_VERSION "\n", stdout);
            exit(0);
        }
        // Started with no words by a container's process 1 (docker run --init puts the engine's
        // small init there): the container's command was meant to be its init.
        if (argc == 1 && getppid() == 1 && in_container() && !pid1_is_this_program()) {
            fprintf(stderr,
                    "%s: this program is not process 1 here (pid %d): a container whose command is this init "
                    "must run it as process 1 (without docker run --init or podman run --init)\n",
                    name, static_cast<int>(pid));
            exit(1);
        }
        exit(send_control_request(name, argc, argv));
    }

    // Phase 1: a re-executed image picks up its state and goes straight to the loop.
    if (probe_state_pipe(STATE_FD)) {
        (void)read_state(STATE_FD);
        keep_record_files_for_level(runlevel);
        adopt_inherited_init_vars();
        program_path = dup_string(argv[0]);
        title_area = argv[0];
        title_len = argument_area_length(argc, argv);
        resumed = 1;
        set_title("init [%c]", runlevel);
        run_supervisor();
    }

    // Whatever sits on the state descriptor without the marker is not ours to pass on.
    (void)close(STATE_FD);

    // Phase 2: a fresh boot reads the kernel's words and loads the SELinux policy once.
    // A copy started by init=/some/path re-executes that path, not whatever stands at /sbin/init;
    // copied, because the title is written over the argument words.
    if (argv[0][0] == '/') program_path = dup_string(argv[0]);
    title_len = argument_area_length(argc, argv);
    interpret_kernel_words(argc, argv);
    if (getenv("SELINUX_INIT") == nullptr) {
        putenv(const_cast<char *>("SELINUX_INIT=YES"));
        // Without SELinux in the kernel the answer is known: no policy, no enforcing mode.
        selinux_load load;
        load.outcome = SELINUX_NOT_LOADED;
        load.enforce = 0;
        load.why[0] = '\0';
        if (kernel_has_selinux()) load = load_selinux_policy();
        bool asks_enforcing = false;
        if (load.outcome == SELINUX_NOT_RUN) {
            // Never silently as on a machine without SELinux: say so where an administrator looks.
            select_console();
            log_event(LOG_CONSOLE | LOG_SYSLOG, "SELinux policy load could not run: %s", load.why);
            asks_enforcing = kernel_asks_enforcing();
        }
        switch (after_policy_load(load, asks_enforcing)) {
        case SELINUX_REEXEC:
            execve(program_path, argv, environ); // failing, the boot goes on in this image
            break;
        case SELINUX_HALT:
            fputs("Unable to load SELinux Policy. Machine is in enforcing mode. Halting now.\n", stdout);
            exit(1);
        case SELINUX_GO_ON:
            break;
        }
    }
    title_area = argv[0];
    set_title("init boot");

    // Phase 3: from here on process 1 must never die.
    run_supervisor();
}
