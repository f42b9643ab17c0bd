#include <cstdio>
#include <unistd.h>

#include "accounting/level_record.h"
#include "console/container.h"
#include "shutdown/commands_io.h"
#include "table/levels.h"

static void halt_usage(FILE *to, end_kind kind) {
    fprintf(to,
            "Usage: %s [-f] [-w] [-d] [-n]%s\n"
            "  without -f: asks process 1 for level %s\n"
            "  -f  end the system at once (the last step of a level-0 or level-6 script)\n"
            "  -w  only append the shutdown record to wtmp   -d  no wtmp record   -n  no sync\n",
            command_name, kind == end_kind::halt ? " [-p]" : "", kind == end_kind::reboot ? "6" : "0");
}

int halt_main(end_kind kind, int argc, char **argv) {
    halt_options o;
    switch (parse_halt_args(kind, argc, argv, &o)) {
    case args_result::ok:
        break;
    case args_result::help:
        halt_usage(stdout, kind);
        return 0;
    case args_result::usage:
        halt_usage(stderr, kind);
        return 1;
    }
    if (!require_root()) return 1;
    if (o.wtmp_only) {
        write_down_record();
        return 0;
    }
    // In level 0 or 6 the end has been asked for already: asking again would change nothing.
    char level = current_level();
    bool ending = levels_contain(ENDING_LEVELS, level);
    // The last step of level 0 or 6 in a container: process 1 ends the container itself once the
    // level is done, with the shutdown record and an exit status that tells a reboot from a
    // power-off; reboot(2) would end it with the kernel's signal, or be refused without
    // CAP_SYS_BOOT.
    if (ending && in_container()) {
        if (!o.no_sync) sync();
        return 0;
    }
    if (o.force || ending) {
        end_now(o.kind, o.no_wtmp, o.no_sync);
        return 1;
    }
    return request_end(o.kind, DEFAULT_KILL_DELAY) ? 0 : 1;
}
