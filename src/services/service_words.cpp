/*
 * Turns the words that service tools and scripts use into values that can be compared: an action
 * becomes a verb, while a script line or a table command becomes one program path. exe_is then
 * matches such a path against a process's link by last part. Everything works on the text it is
 * given and an already open script.
 */
#include <cstring>

#include "services/services.h"

service_verb verb_of(const char *action) {
    char word[32];
    size_t n = strlen(action);
    // "(restart)" has 9 characters; skipping the first and dropping 2 leaves "restart". "()"
    // leaves an empty word, which matches no row and gives other.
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
    for (const row &r : rows)
        if (strcmp(word, r.word) == 0) return r.verb;
    return service_verb::other;
}

const char *last_part(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool exe_is(const char *exe_link, const char *program) {
    static const char deleted[] = " (deleted)";
    const char *name = last_part(exe_link);
    size_t n = strlen(name);
    size_t tail = sizeof deleted - 1;
    // "cron (deleted)" is 14 characters; without the 10 of the suffix, 4 remain to compare with
    // "cron".
    if (n > tail && strcmp(name + n - tail, deleted) == 0) n -= tail;
    const char *wanted = last_part(program);
    return n == strlen(wanted) && strncmp(name, wanted, n) == 0;
}

bool script_daemon(FILE *script, char *out, size_t size) {
    char line[512];
    while (fgets(line, sizeof line, script)) {
        const char *p = line;
        while (*p == ' ' || *p == '\t') p++;
        if (strncmp(p, "DAEMON=", 7) != 0) continue;
        p += 7;
        char quote = (*p == '"' || *p == '\'') ? *p++ : '\0';
        size_t n = 0;
        while (p[n] != '\0' && p[n] != '\n' && (quote ? p[n] != quote : p[n] != ' ' && p[n] != '\t' && p[n] != ';'))
            n++;
        // The first DAEMON= line decides: an unusable value ends the search instead of trying
        // later lines.
        if (n == 0 || n >= size || memchr(p, '$', n) != nullptr || memchr(p, '`', n) != nullptr) return false;
        memcpy(out, p, n);
        out[n] = '\0';
        return true;
    }
    return false;
}

void command_program(const char *command, char *out, size_t size) {
    const char *p = command;
    if (*p == '+') p++;
    for (int word = 0; word < 2; word++) {
        while (*p == ' ' || *p == '\t') p++;
        size_t n = strcspn(p, " \t");
        // Only a first word "exec" is skipped, so "+exec /sbin/getty 38400" gives "/sbin/getty".
        if (word == 0 && n == 4 && strncmp(p, "exec", 4) == 0) {
            p += n;
            continue;
        }
        if (n >= size) n = size - 1;
        memcpy(out, p, n);
        out[n] = '\0';
        return;
    }
    out[0] = '\0';
}
