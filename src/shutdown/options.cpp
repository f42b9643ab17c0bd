#include <cstdlib>
#include <cstring>

#include "shutdown/commands.h"

// Both parsers take clustered letters ("-fn") and stop at "--" or the first word that is not an
// option, as getopt does; they keep no state between calls.

args_result parse_halt_args(end_kind kind, int argc, char **argv, halt_options *out) {
    halt_options o;
    o.kind = kind;
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (strcmp(word, "--help") == 0) return args_result::help;
        if (word[0] != '-' || word[1] == '\0') return args_result::usage;
        for (const char *c = word + 1; *c; ++c) {
            switch (*c) {
            case 'f':
                o.force = true;
                break;
            case 'w':
                o.wtmp_only = true;
                break;
            case 'd':
                o.no_wtmp = true;
                break;
            case 'n':
                o.no_sync = true;
                break;
            case 'p':
                if (kind == end_kind::halt) o.kind = end_kind::poweroff;
                break;
            case 'h':
                return args_result::help;
            default:
                return args_result::usage;
            }
        }
    }
    *out = o;
    return args_result::ok;
}

// The decimal value of a whole word, false unless it is digits only (and not too many of them).
static bool whole_number(const char *text, long *value) {
    size_t n = strlen(text);
    if (n == 0 || n > 6 || strspn(text, "0123456789") != n) return false;
    *value = strtol(text, nullptr, 10);
    return true;
}

args_result parse_shutdown_args(int argc, char **argv, shutdown_options *out) {
    shutdown_options o;
    int i = 1;
    bool options_ended = false;
    for (; i < argc; ++i) {
        const char *word = argv[i];
        if (strcmp(word, "--") == 0) {
            ++i;
            options_ended = true;
            break;
        }
        if (strcmp(word, "--help") == 0) return args_result::help;
        // "+5" and "now" are words, not options; a lone "-" is not an option either.
        if (word[0] != '-' || word[1] == '\0') break;
        for (const char *c = word + 1; *c; ++c) {
            switch (*c) {
            case 'h':
            case 'P':
                o.kind = end_kind::poweroff;
                break;
            case 'H':
                o.kind = end_kind::halt;
                break;
            case 'r':
                o.kind = end_kind::reboot;
                break;
            case 'k':
                o.warn_only = true;
                break;
            case 'c':
                o.cancel = true;
                break;
            case 't': {
                // The value is the rest of this word or the next word.
                const char *value = c[1] ? c + 1 : (i + 1 < argc ? argv[++i] : nullptr);
                long seconds;
                if (value == nullptr || !whole_number(value, &seconds)) return args_result::usage;
                o.kill_delay = static_cast<int32_t>(seconds);
                c = value + strlen(value) - 1;
                break;
            }
            default:
                return args_result::usage;
            }
        }
    }
    if (o.cancel && o.warn_only) return args_result::usage;
    if (!o.cancel && i < argc) o.when = argv[i++];
    size_t used = 0;
    for (; i < argc; ++i) {
        // An option after TIME ("+5 -r") is a slip, not a message: taken as words it would end
        // the system the other way. "--" lets a message start with "-".
        if (!options_ended && strcmp(argv[i], "--") == 0) {
            options_ended = true;
            continue;
        }
        if (!options_ended && argv[i][0] == '-' && argv[i][1] != '\0') return args_result::usage;
        size_t n = strlen(argv[i]);
        if (used + (used ? 1 : 0) + n > SHUTDOWN_MESSAGE_MAX) return args_result::usage;
        if (used) o.message[used++] = ' ';
        memcpy(o.message + used, argv[i], n);
        used += n;
    }
    o.message[used] = '\0';
    *out = o;
    return args_result::ok;
}
