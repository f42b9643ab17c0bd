#include "table/inittab.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/away_text.h"
#include "console/paths.h"
#include "console/text_copy.h"
#include "log/alloc.h"
#include "log/log.h"
#include "table/entry_store.h"
#include "table/id_index.h"
#include "table/levels.h"
#include "table/switch_over.h"

namespace {

constexpr size_t LINE_SIZE = 256; // a longer line goes on as a line of its own
constexpr size_t MESSAGE_SIZE = 64;
constexpr size_t ID_MAX = 4;
constexpr size_t LEVELS_MAX = LEVELS_SIZE - 1;
constexpr size_t COMMAND_MAX = COMMAND_SIZE - 1;
constexpr size_t ACTION_MAX = 32;
// A typical line ("1:2345:respawn:/sbin/getty 38400 tty1") is longer; comments make it more so.
constexpr size_t BYTES_PER_LINE_GUESS = 32;

// The four fields of a line, each a text of its own inside the line buffer, with its length
// (0 when absent).
struct fields {
    char *id;
    char *levels;
    char *action;
    char *process;
    size_t id_len, levels_len, action_len, process_len;
};

// Cuts the text at the first delim and returns what follows it, or nullptr when there is none
// (the field in progress then keeps all the rest).
char *cut_at(char *text, char delim) {
    char *end = strchr(text, delim);
    if (end == nullptr) return nullptr;
    *end = '\0';
    return end + 1;
}

void split(char *text, fields *f) {
    *f = fields{text, nullptr, nullptr, nullptr, 0, 0, 0, 0};
    f->levels = cut_at(f->id, ':');
    if (f->levels) f->action = cut_at(f->levels, ':');
    if (f->action) f->process = cut_at(f->action, ':');
    char *process_end = f->process ? cut_at(f->process, '\n') : nullptr;
    // Each cut field ends one before the next one begins; the last present one runs to the end.
    if (f->levels) f->id_len = static_cast<size_t>(f->levels - f->id) - 1;
    if (f->action) f->levels_len = static_cast<size_t>(f->action - f->levels) - 1;
    if (f->process) f->action_len = static_cast<size_t>(f->process - f->action) - 1;
    if (process_end) f->process_len = static_cast<size_t>(process_end - f->process) - 1;
    if (!f->levels)
        f->id_len = strlen(f->id);
    else if (!f->action)
        f->levels_len = strlen(f->levels);
    else if (!f->process)
        f->action_len = strlen(f->action);
    else if (!process_end)
        f->process_len = strlen(f->process);
}

// The message of the last failing check, or "" when the line is sound.
void validate(const fields &f, char *message) {
    message[0] = '\0';
    if (f.id_len == 0) snprintf(message, MESSAGE_SIZE, "missing id field");
    if (f.levels == nullptr) snprintf(message, MESSAGE_SIZE, "missing runlevel field");
    if (f.process == nullptr) snprintf(message, MESSAGE_SIZE, "missing process field");
    if (f.action_len == 0) snprintf(message, MESSAGE_SIZE, "missing action field");
    if (f.id_len > ID_MAX)
        snprintf(message, MESSAGE_SIZE, "id field too long (max %d characters)", static_cast<int>(ID_MAX));
    if (f.levels_len > LEVELS_MAX) snprintf(message, MESSAGE_SIZE, "rlevel field too long (max 11 characters)");
    if (f.process_len > COMMAND_MAX) snprintf(message, MESSAGE_SIZE, "process field too long");
    if (f.action_len > ACTION_MAX) snprintf(message, MESSAGE_SIZE, "action field too long");
}

// e is zeroed, and the field fits (validated): a plain copy leaves it terminated.
void store_levels(proc_entry *e, const char *field, size_t len) {
    if (e->action == ACT_SYSINIT) {
        copy_text(e->levels, sizeof e->levels, "#");
    } else if (e->action == ACT_BOOT || e->action == ACT_BOOTWAIT) {
        copy_text(e->levels, sizeof e->levels, "*");
    } else if (len == 0) {
        copy_text(e->levels, sizeof e->levels,
                  is_power_class(e->action) ? LEVELS_OF_POWER_ENTRY : LEVELS_OF_PLAIN_ENTRY);
    } else {
        memcpy(e->levels, field, len);
        for (char *c = e->levels; *c; c++)
            if (*c == 's') *c = 'S';
    }
}

// Entries that never start (off, initdefault) give level S nothing to run, nor do the power-class
// entries, which wait for their event.
bool serves_single_user(const proc_entry *e) {
    return strchr(e->levels, 'S') && !is_power_class(e->action) && e->action != ACT_OFF && e->action != ACT_INITDEFAULT;
}

struct table_builder {
    proc_entry *head = nullptr;
    proc_entry *tail = nullptr;       // for appending ordinary entries
    proc_entry *last_power = nullptr; // end of the power-class run at the head
    id_index ids;                     // the ids of the current table and of the new one
    bool single_user_served = false;  // an entry so far gives level S something to run
};

// Power-class entries form a run at the head, in file order; all others follow in file order.
void insert(table_builder *t, proc_entry *e) {
    if (is_power_class(e->action)) {
        if (t->last_power == nullptr) {
            e->next = t->head;
            t->head = e;
        } else {
            e->next = t->last_power->next;
            t->last_power->next = e;
        }
        t->last_power = e;
        if (e->next == nullptr) t->tail = e;
        return;
    }
    if (t->tail == nullptr) {
        t->head = e;
    } else {
        t->tail->next = e;
    }
    t->tail = e;
}

// The reaper follows replacement links at any moment, so the entry is complete before it is
// published, and the link is one store. A later new entry of a repeated id ("~~") takes the link
// over.
void link_replacement(const id_slot *s, proc_entry *e) {
    if (s->current != nullptr) __atomic_store_n(&s->current->replacement, e, __ATOMIC_RELEASE);
}

// Formats one diagnostic; fmt begins with the "%s[%d]: " of file name and line number.
void report_line(void (*report)(const char *), const char *fmt, ...) __attribute__((format(printf, 2, 3)));
RARE_TEXT void report_line(void (*report)(const char *), const char *fmt, ...) {
    if (report == nullptr) return;
    char text[LOG_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    report(text);
}

// One line of the file: skipped with a report, or made into an entry of the new table.
void parse_line(char *buf, int line_no, table_builder *t, void (*report)(const char *)) {
    char *text = buf;
    while (*text == ' ' || *text == '\t') text++;
    if (*text == '#' || *text == '\n') return;

    fields f;
    split(text, &f);

    char message[MESSAGE_SIZE];
    validate(f, message);
    if (message[0] != '\0') {
        report_line(report, "%s[%d]: %s", path_inittab, line_no, message);
        return;
    }
    int32_t code = find_action(f.action);
    if (code == 0) {
        report_line(report, "%s[%d]: %s: unknown action field", path_inittab, line_no, f.action);
        return;
    }
    const uint64_t key = id_key(f.id, f.id_len);
    const bool repeatable = strcmp(f.id, "~~") == 0;
    id_slot *slot = id_index_slot(&t->ids, key);
    if (!repeatable && slot->fresh != nullptr) {
        report_line(report, "%s[%d]: duplicate ID field \"%s\"", path_inittab, line_no, f.id);
        return;
    }

    proc_entry *e = new_entry();
    e->action = code;
    // A new entry is zeroed, and the fields fit: plain copies leave them terminated.
    memcpy(e->id, f.id, f.id_len);
    memcpy(e->command, f.process, f.process_len);
    store_levels(e, f.levels, f.levels_len);
    if (is_event_triggered(code)) e->flags = F_EXECUTED;
    insert(t, e);
    if (!repeatable) slot->fresh = e;
    if (serves_single_user(e)) t->single_user_served = true;
    link_replacement(slot, e);
}

// The fallback line's command, and the line itself with its newline.
void fallback_command(char *buf, size_t size) { snprintf(buf, size, "%s -l", path_shell); }
void fallback_line(char *buf, size_t size) {
    char command[COMMAND_SIZE];
    fallback_command(command, sizeof command);
    snprintf(buf, size, "~~:S:wait:%s\n", command);
}

} // namespace

bool is_fallback_table(const proc_entry *list) {
    if (list == nullptr || list->next != nullptr) return false;
    char command[COMMAND_SIZE];
    fallback_command(command, sizeof command);
    return strcmp(list->id, "~~") == 0 && strcmp(list->levels, "S") == 0 && list->action == ACT_WAIT &&
           strcmp(list->command, command) == 0;
}

proc_entry *read_inittab(FILE *in, proc_entry *current, void (*report)(const char *), size_t file_size) {
    table_builder t;
    size_t current_count = 0;
    for (const proc_entry *e = current; e; e = e->next) current_count++;
    // Room from the start for the ids of the table in force and a new one like it (a reload
    // mostly reads that table again), or for as many as the file's size suggests at the first
    // load: growing an index of thousands costs more than the whole read.
    size_t expected = current_count != 0 ? current_count : file_size / BYTES_PER_LINE_GUESS;
    id_index_init(&t.ids, expected);
    expect_entries(expected);
    for (proc_entry *e = current; e; e = e->next) {
        uint64_t key = id_key(e->id);
        if (key == 0) continue; // no line has an empty id
        id_slot *slot = id_index_slot(&t.ids, key);
        if (slot->current == nullptr) slot->current = e;
    }
    char buf[LINE_SIZE];
    int line_no = 0;

    while (in != nullptr && fgets(buf, sizeof buf, in) != nullptr) {
        line_no++;
        parse_line(buf, line_no, &t, report);
    }
    // Level S always has something to run.
    if (!t.single_user_served) {
        fallback_line(buf, sizeof buf);
        line_no++;
        parse_line(buf, line_no, &t, report);
    }
    id_index_free(&t.ids);
    expect_entries(0);
    return t.head;
}

namespace {

void report_both(const char *text) { log_event(LOG_CONSOLE | LOG_SYSLOG, "%s", text); }

} // namespace

void load_inittab() {
    FILE *in = nullptr;
    size_t size = 0;
    int fd = open(path_inittab, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > 0) size = static_cast<size_t>(st.st_size);
        in = fdopen(fd, "r");
        if (in == nullptr) (void)close(fd);
    }
    if (in == nullptr) log_event(LOG_CONSOLE | LOG_SYSLOG, "No inittab file found");
    incoming_entries = read_inittab(in, active_entries, report_both, size);
    if (in != nullptr) fclose(in);
    switch_over();
}
