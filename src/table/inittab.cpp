#include "table/inittab.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/paths.h"
#include "console/text_copy.h"
#include "log/alloc.h"
#include "log/log.h"
#include "table/ascii.h"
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

struct fields {
    char *id;
    char *levels;
    char *action;
    char *process;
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
    *f = fields{text, nullptr, nullptr, nullptr};
    f->levels = cut_at(f->id, ':');
    if (f->levels) f->action = cut_at(f->levels, ':');
    if (f->action) f->process = cut_at(f->action, ':');
    if (f->process) (void)cut_at(f->process, '\n');
}

// The message of the last failing check, or "" when the line is sound.
void validate(const fields &f, char *message) {
    message[0] = '\0';
    if (f.id == nullptr || f.id[0] == '\0') snprintf(message, MESSAGE_SIZE, "missing id field");
    if (f.levels == nullptr) snprintf(message, MESSAGE_SIZE, "missing runlevel field");
    if (f.process == nullptr) snprintf(message, MESSAGE_SIZE, "missing process field");
    if (f.action == nullptr || f.action[0] == '\0') snprintf(message, MESSAGE_SIZE, "missing action field");
    if (f.id && strlen(f.id) > ID_MAX)
        snprintf(message, MESSAGE_SIZE, "id field too long (max %d characters)", static_cast<int>(ID_MAX));
    if (f.levels && strlen(f.levels) > LEVELS_MAX)
        snprintf(message, MESSAGE_SIZE, "rlevel field too long (max 11 characters)");
    if (f.process && strlen(f.process) > COMMAND_MAX) snprintf(message, MESSAGE_SIZE, "process field too long");
    if (f.action && strlen(f.action) > ACTION_MAX) snprintf(message, MESSAGE_SIZE, "action field too long");
}

int32_t find_action(const char *keyword) {
    for (const action_row &row : action_table)
        if (same_word_any_case(row.keyword, keyword)) return row.code;
    return 0;
}

void store_levels(proc_entry *e, const char *field) {
    if (e->action == ACT_SYSINIT) {
        copy_text(e->levels, sizeof e->levels, "#");
    } else if (e->action == ACT_BOOT || e->action == ACT_BOOTWAIT) {
        copy_text(e->levels, sizeof e->levels, "*");
    } else if (field[0] == '\0') {
        copy_text(e->levels, sizeof e->levels,
                  is_power_class(e->action) ? LEVELS_OF_POWER_ENTRY : LEVELS_OF_PLAIN_ENTRY);
    } else {
        copy_text(e->levels, sizeof e->levels, field);
        for (char *c = e->levels; *c; c++)
            if (*c == 's') *c = 'S';
    }
}

struct table_builder {
    proc_entry *head = nullptr;
    proc_entry *tail = nullptr;       // for appending ordinary entries
    proc_entry *last_power = nullptr; // end of the power-class run at the head
    id_index taken;                   // the new table's ids but "~~", which may repeat
    id_index current;                 // the first entry of each id in the current table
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
void link_replacement(const id_index *current, proc_entry *e) {
    if (proc_entry *old = id_index_find(current, e->id)) __atomic_store_n(&old->replacement, e, __ATOMIC_RELEASE);
}

// Formats one diagnostic; fmt begins with the "%s[%d]: " of file name and line number.
void report_line(void (*report)(const char *), const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void report_line(void (*report)(const char *), const char *fmt, ...) {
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
    const bool repeatable = strcmp(f.id, "~~") == 0;
    if (!repeatable && id_index_find(&t->taken, f.id) != nullptr) {
        report_line(report, "%s[%d]: duplicate ID field \"%s\"", path_inittab, line_no, f.id);
        return;
    }

    proc_entry *e = new_entry();
    e->action = code;
    copy_text(e->id, sizeof e->id, f.id);
    copy_text(e->command, sizeof e->command, f.process);
    store_levels(e, f.levels);
    if (is_power_class(code) || code == ACT_KBREQUEST) e->flags = F_EXECUTED;
    insert(t, e);
    if (!repeatable) id_index_add(&t->taken, e);
    link_replacement(&t->current, e);
}

// Entries that never start (off, initdefault) give level S nothing to run, nor do the power-class
// entries, which wait for their event.
bool serves_single_user(const proc_entry *list) {
    for (const proc_entry *e = list; e; e = e->next)
        if (strchr(e->levels, 'S') && !is_power_class(e->action) && e->action != ACT_OFF &&
            e->action != ACT_INITDEFAULT)
            return true;
    return false;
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

proc_entry *read_inittab(FILE *in, proc_entry *current, void (*report)(const char *)) {
    table_builder t;
    size_t current_count = 0;
    for (const proc_entry *e = current; e; e = e->next) current_count++;
    id_index_init(&t.current, current_count);
    for (proc_entry *e = current; e; e = e->next) id_index_add(&t.current, e);
    // A reload mostly reads the table it replaces: room for as many ids from the start.
    id_index_init(&t.taken, current_count);
    char buf[LINE_SIZE];
    int line_no = 0;

    while (in != nullptr && fgets(buf, sizeof buf, in) != nullptr) {
        line_no++;
        parse_line(buf, line_no, &t, report);
    }
    // Level S always has something to run.
    if (!serves_single_user(t.head)) {
        fallback_line(buf, sizeof buf);
        line_no++;
        parse_line(buf, line_no, &t, report);
    }
    id_index_free(&t.taken);
    id_index_free(&t.current);
    return t.head;
}

namespace {

void report_both(const char *text) { log_event(LOG_CONSOLE | LOG_SYSLOG, "%s", text); }

} // namespace

void load_inittab() {
    FILE *in = fopen(path_inittab, "re");
    if (in == nullptr) log_event(LOG_CONSOLE | LOG_SYSLOG, "No inittab file found");
    incoming_entries = read_inittab(in, active_entries, report_both);
    if (in != nullptr) fclose(in);
    switch_over();
}
