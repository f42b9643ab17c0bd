/*
 * Finds which program a command, an init script or a process's own data names, working on text
 * alone; the one stream it reads is opened by the caller. command_program_word is the centre: it
 * peels wrappers off a command and gives the program word as an offset and a length into the
 * original string. command_program copies that word, while cmdline_is uses the same offsets to
 * compare what follows it with a process's arguments. Words are pointer and length pairs that are
 * not NUL-ended, hence the small helpers that take both.
 */
#include <cstring>

#include "services/services.h"

namespace {

constexpr size_t COMM_LENGTH = 15; // the kernel keeps 16 bytes of a process's name, its NUL included

bool blank(char c) { return c == ' ' || c == '\t'; }

const char *skip_blanks(const char *p) {
    while (blank(*p)) p++;
    return p;
}

size_t word_length(const char *p) {
    size_t n = 0;
    while (p[n] != '\0' && !blank(p[n])) n++;
    return n;
}

// The length is compared first, so neither a prefix nor a longer word passes for the whole.
bool word_is(const char *p, size_t n, const char *word) { return n == strlen(word) && strncmp(p, word, n) == 0; }

// The last part of the word p..p+n.
bool word_ends_in(const char *p, size_t n, const char *name) {
    size_t start = n;
    while (start > 0 && p[start - 1] != '/') start--;
    return word_is(p + start, n - start, name);
}

// A NAME=VALUE word of env: a name of letters, digits and underscores, then "=".
bool assignment(const char *p, size_t n) {
    // A digit cannot come first, and i must stop at "=" inside the word: "A1=x" passes, "1A=x" and
    // "=x" do not.
    size_t i = 0;
    while (i < n && (p[i] == '_' || (p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z') ||
                     (i > 0 && p[i] >= '0' && p[i] <= '9')))
        i++;
    return i > 0 && i < n && p[i] == '=';
}

// env's options as GNU coreutils' env has them: those that take the next word, and those that
// stand alone. -S (a split string) hides the program inside one word: not followed.
bool env_option(const char *p, size_t n, bool *takes_next) {
    static const char *const with_value[] = {"-u", "--unset", "-C", "--chdir"};
    static const char *const alone[] = {"-i", "-",       "--ignore-environment",  "-0", "--null",
                                        "-v", "--debug", "--list-signal-handling"};
    static const char *const joined[] = {"--unset=", "--chdir=", "--default-signal", "--ignore-signal",
                                         "--block-signal"};
    *takes_next = false;
    // The assignment is also the returned value: the option is known, and the caller must skip one
    // more word.
    for (const char *o : with_value)
        if (word_is(p, n, o)) return *takes_next = true;
    for (const char *o : alone)
        if (word_is(p, n, o)) return true;
    // Matched as prefixes, so "--default-signal" passes alone or with "=" and a value.
    for (const char *o : joined)
        if (n >= strlen(o) && strncmp(p, o, strlen(o)) == 0) return true;
    // -uNAME and -CDIR in one word.
    return n > 2 && (strncmp(p, "-u", 2) == 0 || strncmp(p, "-C", 2) == 0);
}

} // namespace

service_verb verb_of(const char *action) {
    char word[32];
    size_t n = strlen(action);
    // "(restart)" has n = 9; stepping past the bracket and taking 2 off leaves the 7 characters of
    // "restart". The length test keeps a lone "(" from being stripped.
    if (n >= 2 && action[0] == '(' && action[n - 1] == ')') {
        action++;
        n -= 2;
    }
    if (n >= sizeof word) return service_verb::other;
    memcpy(word, action, n);
    word[n] = '\0';
    struct row {
        const char *word;
        service_verb verb;
    };
    static const row rows[] = {
        {"restart", service_verb::restart},     {"force-reload", service_verb::restart},
        {"try-restart", service_verb::restart}, {"reload", service_verb::reload},
        {"rotate", service_verb::reload},       {"start", service_verb::start},
        {"stop", service_verb::stop},           {"force-stop", service_verb::stop},
        {"status", service_verb::status},
    };
    // A word without a row, the empty one included, becomes other, which leaves the action to the
    // script.
    for (const row &r : rows)
        if (strcmp(word, r.word) == 0) return r.verb;
    return service_verb::other;
}

// Gives a pointer into path, valid as long as path is; a path that ends in a slash gives "".
const char *last_part(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

size_t exe_path_length(const char *exe_link) {
    static const char deleted[] = " (deleted)";
    size_t n = strlen(exe_link);
    size_t tail = sizeof deleted - 1;
    // "/usr/sbin/cron (deleted)" has 24 characters and the mark 10, which leaves 14, the path
    // alone.
    if (n > tail && strcmp(exe_link + n - tail, deleted) == 0) n -= tail;
    return n;
}

bool exe_replaced(const char *exe_link) { return exe_path_length(exe_link) != strlen(exe_link); }

bool exe_is(const char *exe_link, const char *program) {
    size_t n = exe_path_length(exe_link);
    // The search for the slash starts at the path's end, not the string's; last_part would give
    // "cron (deleted)" for a replaced program.
    const char *name = exe_link + n;
    while (name > exe_link && name[-1] != '/') name--;
    return word_is(name, static_cast<size_t>(exe_link + n - name), last_part(program));
}

bool script_daemon(FILE *script, char *out, size_t size) {
    char line[512];
    while (fgets(line, sizeof line, script)) {
        const char *p = skip_blanks(line);
        // The "=" is part of the match, so DAEMON_OPTS= is passed over.
        if (strncmp(p, "DAEMON=", 7) != 0) continue;
        p += 7;
        char quote = (*p == '"' || *p == '\'') ? *p++ : '\0';
        size_t n = 0;
        while (p[n] != '\0' && p[n] != '\n' && (quote ? p[n] != quote : !blank(p[n]) && p[n] != ';')) n++;
        // The first DAEMON= decides: if its value is empty, too long for out or needs the shell,
        // later assignments are not tried.
        if (n == 0 || n >= size || memchr(p, '$', n) != nullptr || memchr(p, '`', n) != nullptr) return false;
        memcpy(out, p, n);
        out[n] = '\0';
        return true;
    }
    return false;
}

bool command_program_word(const char *command, size_t *at, size_t *length) {
    const char *p = command;
    if (*p == '+') p++;
    p = skip_blanks(p);
    bool quoted = false; // inside sh -c '...': the word ends at the quote too
    // Each turn either peels one wrapper and goes round again, or settles on the word at p. That
    // lets wrappers nest, such as exec before env.
    for (;;) {
        size_t n = word_length(p);
        // In "sh -c 'exec foo'" the last word reads as "foo'", 4 characters; cutting at the quote
        // leaves 3.
        if (quoted && memchr(p, '\'', n) != nullptr)
            n = static_cast<size_t>(static_cast<const char *>(memchr(p, '\'', n)) - p);
        if (n == 0) return false;
        if (word_is(p, n, "exec")) {
            p = skip_blanks(p + n);
            continue;
        }
        if (word_ends_in(p, n, "env")) {
            p = skip_blanks(p + n);
            for (;;) {
                size_t m = word_length(p);
                bool takes_next = false;
                if (word_is(p, m, "--")) {
                    p = skip_blanks(p + m);
                    break;
                }
                if (m > 0 && p[0] == '-') {
                    // With an unknown option it is unclear whether the next word is its value, so
                    // the command counts as naming no program.
                    if (!env_option(p, m, &takes_next)) return false;
                    p = skip_blanks(p + m);
                    if (takes_next) p = skip_blanks(p + word_length(p));
                    continue;
                }
                // In "/usr/bin/env -u LANG A=1 /sbin/foo", -u takes LANG with it and A=1 is
                // skipped; the loop stops at /sbin/foo, giving at 25 and length 9.
                if (!assignment(p, m)) break;
                p = skip_blanks(p + m);
            }
            continue;
        }
        // sh -c 'exec PROGRAM ...': the shell becomes the program.
        const char *next = skip_blanks(p + n);
        if (!quoted && (word_ends_in(p, n, "sh") || word_ends_in(p, n, "dash") || word_ends_in(p, n, "bash")) &&
            strncmp(next, "-c ", 3) == 0) {
            const char *script = skip_blanks(next + 3);
            // Without exec the shell stays as the process, so the shell's own word is then the
            // answer.
            if (*script == '\'' && strncmp(skip_blanks(script + 1), "exec ", 5) == 0) {
                // p is left on "exec" for the next turn to peel: "sh -c 'exec foo -x'" goes from 7
                // to 12, where foo starts.
                p = skip_blanks(script + 1);
                quoted = true;
                continue;
            }
        }
        *at = static_cast<size_t>(p - command);
        *length = n;
        return true;
    }
}

void command_program(const char *command, char *out, size_t size) {
    size_t at = 0, n = 0;
    if (!command_program_word(command, &at, &n)) n = 0;
    // A longer word is cut to fit with its NUL; size must be at least 1.
    if (n >= size) n = size - 1;
    memcpy(out, command + at, n);
    out[n] = '\0';
}

bool comm_is(const char *comm, const char *name) {
    const char *wanted = last_part(name);
    // The wanted name is cut as the kernel cuts it: "inittab-supervisor" is compared as
    // "inittab-supervi". Names that share their first 15 characters are not told apart here.
    size_t n = strnlen(wanted, COMM_LENGTH);
    size_t have = strlen(comm);
    if (have > 0 && comm[have - 1] == '\n') have--;
    return have == n && strncmp(comm, wanted, n) == 0;
}

// The first word of the process is skipped without comparison; from there both sides are walked
// together and must end together. An empty cmdline has no NUL to find and gives false.
bool cmdline_is(const char *cmdline, size_t size, const char *command) {
    size_t at = 0, n = 0;
    if (!command_program_word(command, &at, &n)) return false;
    // The process's first word is its program as it was started; the rest must be the command's.
    const char *end = cmdline + size;
    const char *word = static_cast<const char *>(memchr(cmdline, '\0', size));
    if (word == nullptr) return false;
    word++;
    // Inside a sh -c '...' wrapper the words end at its closing quote.
    char rest[512];
    size_t rest_length = strlen(command + at + n);
    // Too long a rest is no match, rather than a comparison of only its beginning.
    if (rest_length >= sizeof rest) return false;
    memcpy(rest, command + at + n, rest_length + 1);
    // A single quote before the program word is taken as the wrapper's opening one. Its closing
    // quote must be the last thing but blanks, and is cut off so that it does not count as part of
    // an argument.
    if (memchr(command, '\'', at) != nullptr) {
        char *close = strrchr(rest, '\'');
        if (close == nullptr || *skip_blanks(close + 1) != '\0') return false;
        *close = '\0';
    }
    const char *p = rest;
    for (;;) {
        p = skip_blanks(p);
        if (*p == '\0') return word == end;
        if (word >= end) return false;
        // One word of the command, its quotes removed, against one of the process.
        char quote = '\0';
        const char *w = word;
        // Blanks inside quotes belong to the word, and the other kind of quote is literal there.
        // The command's "a b" in double quotes thus matches the single process word a b.
        while (*p != '\0' && (quote || !blank(*p))) {
            if (quote == '\0' && (*p == '\'' || *p == '"')) {
                quote = *p++;
                continue;
            }
            if (quote != '\0' && *p == quote) {
                quote = '\0';
                p++;
                continue;
            }
            if (w >= end || *w != *p) return false;
            w++;
            p++;
        }
        // The process's word must end here too, or "-v" would match "-vv". The bound also stops at
        // a last word that was cut short and has no NUL.
        if (w >= end || *w != '\0') return false;
        word = w + 1;
    }
}

bool list_line_is(const char *line, const char *path) {
    size_t n = strlen(line);
    // Takes a line with or without its newline, so both raw and already trimmed lines compare
    // alike.
    if (n > 0 && line[n - 1] == '\n') n--;
    return n == strlen(path) && strncmp(line, path, n) == 0;
}
