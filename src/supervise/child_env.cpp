#include "supervise/child_env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "console/away_text.h"
#include "log/alloc.h"
#include "table/table.h"
#include "table/version.h"

char *extra_env[EXTRA_ENV_SLOTS] = {};

// RUNLEVEL, PREVLEVEL, CONSOLE and INIT_VERSION.
constexpr size_t ENV_STATE_VARS = 4;
// Room beyond the inherited texts: the INIT_ slots, the state variables and the terminating null.
constexpr size_t ENV_SPARE = EXTRA_ENV_SLOTS + ENV_STATE_VARS + 1;

AWAY_TEXT size_t child_env_room() {
    size_t inherited = 0;
    if (environ)
        while (environ[inherited]) inherited++;
    return inherited + ENV_SPARE;
}

AWAY_TEXT void list_child_env(char **out, child_env_texts *texts, bool with_state_vars) {
    size_t n = 0;
    for (size_t i = 0; environ && environ[i]; i++) out[n++] = environ[i];
    for (char *slot : extra_env)
        if (slot) out[n++] = slot;
    if (with_state_vars) {
        snprintf(texts->runlevel, sizeof texts->runlevel, "RUNLEVEL=%c", this_level);
        snprintf(texts->prevlevel, sizeof texts->prevlevel, "PREVLEVEL=%c", prev_level);
        snprintf(texts->console, sizeof texts->console, "CONSOLE=%s", console_path ? console_path : "");
        out[n++] = texts->runlevel;
        out[n++] = texts->prevlevel;
        out[n++] = texts->console;
        out[n++] = const_cast<char *>("INIT_VERSION=tarnwick-" TARNWICK_VERSION);
    }
    out[n] = nullptr;
}

AWAY_TEXT char **build_child_env(bool with_state_vars) {
    size_t room = child_env_room();
    char **block = static_cast<char **>(alloc_zeroed(room * sizeof(char *)));
    child_env_texts texts;
    list_child_env(block, &texts, with_state_vars);
    for (char **p = block; *p; p++) *p = dup_string(*p);
    return block;
}

AWAY_TEXT void free_env(char **block) {
    if (!block) return;
    for (char **p = block; *p; p++) free(*p);
    free(block);
}

RARE_TEXT static void remove_extra(const char *name, size_t name_len) {
    for (char *&slot : extra_env) {
        if (slot && strncmp(slot, name, name_len) == 0 && slot[name_len] == '=') {
            free(slot);
            slot = nullptr;
        }
    }
}

// False when all slots are in use: the text is not stored.
RARE_TEXT static bool store_extra(const char *text) {
    for (char *&slot : extra_env) {
        if (!slot) {
            slot = dup_string(text);
            return true;
        }
    }
    return false;
}

RARE_TEXT void set_extra_env(const char *payload, size_t size) {
    size_t pos = 0;
    while (pos < size && payload[pos] != '\0') {
        const char *text = payload + pos;
        size_t len = strnlen(text, size - pos);
        if (len == size - pos) return; // runs past the payload: ignored with everything after it
        pos += len + 1;
        if (strncmp(text, "INIT_", 5) != 0) continue;
        // The name ends at the first "=", as in any environment.
        const char *eq = strchr(text, '=');
        size_t name_len = eq ? static_cast<size_t>(eq - text) : len;
        remove_extra(text, name_len);
        if (eq) (void)store_extra(text); // all slots in use: dropped
    }
}

// The length of the name of an inherited "INIT_NAME=value" text; 0 for any other text.
AWAY_TEXT static size_t init_name_length(const char *text) {
    if (strncmp(text, "INIT_", 5) != 0) return 0;
    const char *eq = strchr(text, '=');
    return eq ? static_cast<size_t>(eq - text) : 0;
}

// Takes the text at place i out of process 1's environment; the later ones move down. Only this
// one text goes, whatever the length of its name, and no other text of the same name.
AWAY_TEXT static void drop_environ_at(size_t i) {
    for (; environ[i]; i++) environ[i] = environ[i + 1];
}

AWAY_TEXT void adopt_inherited_init_vars() {
    if (!environ) return;
    for (size_t i = 0; environ[i];) {
        const char *text = environ[i];
        size_t name_len = init_name_length(text);
        if (name_len == 0) {
            i++;
            continue;
        }
        // The request slots come behind the inherited texts, so a later text of the same name is
        // the newer value: this one is outdated and goes.
        bool outdated = false;
        for (size_t j = i + 1; environ[j] && !outdated; j++)
            outdated = strncmp(environ[j], text, name_len) == 0 && environ[j][name_len] == '=';
        if (!outdated) {
            remove_extra(text, name_len);
            // No slot left: it stays inherited, still reaching every child.
            if (!store_extra(text)) {
                i++;
                continue;
            }
        }
        drop_environ_at(i);
    }
}
