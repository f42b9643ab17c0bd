#include "supervise/child_env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "log/alloc.h"
#include "table/table.h"

// Room beyond the inherited texts: 16 INIT_ slots, 4 state variables and the terminating null.
constexpr size_t ENV_SPARE = 24;

size_t child_env_room() {
    size_t inherited = 0;
    if (environ)
        while (environ[inherited]) inherited++;
    return inherited + ENV_SPARE;
}

void list_child_env(char **out, child_env_texts *texts, bool with_state_vars) {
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
        out[n++] = const_cast<char *>("INIT_VERSION=tarnwick-2.86");
    }
    out[n] = nullptr;
}

char **build_child_env(bool with_state_vars) {
    size_t room = child_env_room();
    char **block = static_cast<char **>(alloc_zeroed(room * sizeof(char *)));
    child_env_texts texts;
    list_child_env(block, &texts, with_state_vars);
    for (char **p = block; *p; p++) *p = dup_string(*p);
    return block;
}

void free_env(char **block) {
    if (!block) return;
    for (char **p = block; *p; p++) free(*p);
    free(block);
}

static void remove_extra(const char *name, size_t name_len) {
    for (char *&slot : extra_env) {
        if (slot && strncmp(slot, name, name_len) == 0 && slot[name_len] == '=') {
            free(slot);
            slot = nullptr;
        }
    }
}

static void store_extra(const char *text) {
    for (char *&slot : extra_env) {
        if (!slot) {
            slot = dup_string(text);
            return;
        }
    }
    // All slots in use: the text is dropped.
}

void set_extra_env(const char *payload, size_t size) {
    size_t pos = 0;
    while (pos < size && payload[pos] != '\0') {
        const char *text = payload + pos;
        const char *nul = static_cast<const char *>(memchr(text, '\0', size - pos));
        if (!nul) return; // runs past the payload: ignored with everything after it
        size_t len = static_cast<size_t>(nul - text);
        pos += len + 1;
        if (strncmp(text, "INIT_", 5) != 0) continue;
        // The name ends at the first "=", as in any environment.
        const char *eq = strchr(text, '=');
        size_t name_len = eq ? static_cast<size_t>(eq - text) : len;
        remove_extra(text, name_len);
        if (eq) store_extra(text);
    }
}

void adopt_inherited_init_vars() {
    for (size_t i = 0; environ && environ[i];) {
        const char *text = environ[i];
        const char *eq = strchr(text, '=');
        if (strncmp(text, "INIT_", 5) != 0 || eq == nullptr) {
            i++;
            continue;
        }
        set_extra_env(text, strlen(text) + 1);
        char name[64];
        size_t name_len = static_cast<size_t>(eq - text);
        if (name_len >= sizeof name) {
            i++;
            continue;
        }
        memcpy(name, text, name_len);
        name[name_len] = '\0';
        // Removing the variable shifts the later ones down into place i.
        unsetenv(name);
    }
}
