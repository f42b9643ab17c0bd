#include <cstring>

#include "console/away_text.h"
#include "console/paths.h"
#include "supervise/launch.h"

static const char SHELL_METACHARS[] = "~`!$^&*()=|\\{}[];\"'<>?";

const char *command_text(const proc_entry *e) { return e->command[0] == '+' ? e->command + 1 : e->command; }

// A plain loop rather than strpbrk: the C library's tuned variants of strpbrk, strspn and
// strcasecmp live in pages that nothing else in process 1 touches, and would stay resident.
bool has_shell_metachar(const char *text) {
    for (; *text; text++)
        if (strchr(SHELL_METACHARS, *text)) return true;
    return false;
}

void build_shell_vector(arg_vector *out, const char *text) {
    memset(out, 0, sizeof *out);
    static const char prefix[] = "exec ";
    size_t room = ARG_BUFFER_SIZE - 1;
    size_t n = strlen(prefix);
    memcpy(out->buffer, prefix, n);
    size_t len = strnlen(text, room - n);
    memcpy(out->buffer + n, text, len);
    out->buffer[n + len] = '\0';
    out->argv[0] = const_cast<char *>(path_shell);
    out->argv[1] = const_cast<char *>("-c");
    out->argv[2] = out->buffer;
    out->argv[3] = nullptr;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits the buffer in place: words end at a blank, a tab, "#" or the end; "#" starts a comment.
static void split_words(arg_vector *out) {
    char *p = out->buffer;
    int words = 0;
    for (;;) {
        while (is_blank(*p)) p++;
        if (*p == '\0' || *p == '#') break;
        out->argv[words++] = p;
        while (*p != '\0' && !is_blank(*p) && *p != '#') p++;
        char ended_by = *p;
        if (ended_by == '\0') break;
        *p = '\0';
        if (ended_by == '#' || words == MAX_WORDS) break;
        p++;
    }
    if (words == 0) {
        // Nothing to run: the empty text alone, whose exec fails and is reported by the child.
        out->buffer[0] = '\0';
        out->argv[0] = out->buffer;
        words = 1;
    }
    out->argv[words] = nullptr;
}

void build_arg_vector(arg_vector *out, const proc_entry *e, const char *text, bool script_form) {
    if (script_form) {
        memset(out, 0, sizeof *out);
        const char *keyword = action_keyword(e->action);
        out->script_args[0] = path_shell;
        out->script_args[1] = path_initscript;
        out->script_args[2] = e->id;
        out->script_args[3] = e->levels;
        out->script_args[4] = keyword ? keyword : "unknown";
        out->script_args[5] = text;
        out->script_args[6] = nullptr;
        return;
    }
    if (has_shell_metachar(text)) {
        build_shell_vector(out, text);
        return;
    }
    memset(out, 0, sizeof *out);
    size_t len = strnlen(text, ARG_BUFFER_SIZE - 1);
    memcpy(out->buffer, text, len);
    out->buffer[len] = '\0';
    split_words(out);
}

AWAY_TEXT char *const *vector_words(const arg_vector *v) {
    if (v->script_args[0]) return const_cast<char *const *>(v->script_args);
    return v->argv;
}
