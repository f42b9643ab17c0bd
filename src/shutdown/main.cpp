// halt, poweroff, reboot and shutdown: one program, told apart by the name it was started as.
#include <cstdio>

#include "shutdown/commands_io.h"

const char *command_name = "shutdown";

int main(int argc, char **argv) {
    end_kind kind;
    bool is_shutdown;
    if (argc < 1 || !end_from_name(argv[0], &kind, &is_shutdown)) {
        fprintf(stderr, "start this program as halt, poweroff, reboot or shutdown\n");
        return 1;
    }
    command_name = is_shutdown                  ? "shutdown"
                   : kind == end_kind::halt     ? "halt"
                   : kind == end_kind::poweroff ? "poweroff"
                                                : "reboot";
    return is_shutdown ? shutdown_main(argc, argv) : halt_main(kind, argc, argv);
}
