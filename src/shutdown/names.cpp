/*
 * Translates the name the program was started as into an end of the system, and an end into its
 * word for warnings.
 */
#include <cstring>

#include "shutdown/commands.h"

bool end_from_name(const char *argv0, end_kind *kind, bool *is_shutdown) {
    const char *slash = strrchr(argv0, '/');
    const char *name = slash ? slash + 1 : argv0;
    struct known {
        const char *name;
        end_kind kind;
        bool shutdown;
    };
    // The kind in the shutdown row does not reach shutdown_main, which main calls with the
    // arguments only.
    static const known names[] = {{"halt", end_kind::halt, false},
                                  {"poweroff", end_kind::poweroff, false},
                                  {"reboot", end_kind::reboot, false},
                                  {"shutdown", end_kind::poweroff, true}};
    for (const known &k : names) {
        if (strcmp(name, k.name) == 0) {
            *kind = k.kind;
            *is_shutdown = k.shutdown;
            return true;
        }
    }
    // Both outputs stay unset here, so callers must test the result first.
    return false;
}

const char *end_word(end_kind kind) {
    switch (kind) {
    case end_kind::halt:
        return "halt";
    case end_kind::poweroff:
        return "power-off";
    case end_kind::reboot:
        return "reboot";
    }
    return "halt";
}
