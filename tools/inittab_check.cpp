// inittab-check [FILE]: reads an inittab with the very parser process 1 uses, prints the
// diagnostics process 1 would print for it, then which entries run in each phase and level.
// It only reads the file: no control FIFO, no signals, nothing of a running process 1.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/paths.h"
#include "supervise/start.h"
#include "table/default_level.h"
#include "table/entry_store.h"
#include "table/inittab.h"
#include "table/table.h"

namespace {

constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_BAD = 1;
constexpr int EXIT_USAGE = 2;

int diagnostics = 0;
int warnings = 0;

// The line numbers the parser reported, so that a refused line gets no warnings on top.
constexpr int MAX_BAD_LINES = 4096;
int bad_lines[MAX_BAD_LINES];
int bad_line_count = 0;

void print_report(const char *text) {
    printf("%s\n", text);
    diagnostics++;
    int line = 0;
    const char *open = strchr(text, '[');
    if (open && sscanf(open, "[%d]", &line) == 1 && bad_line_count < MAX_BAD_LINES) bad_lines[bad_line_count++] = line;
}

bool reported(int line) {
    for (int i = 0; i < bad_line_count; i++)
        if (bad_lines[i] == line) return true;
    return false;
}

void ignore_report(const char *) {}

// off, initdefault and unknown codes are never launched.
bool is_startable(int32_t action) { return class_of(action) != CLASS_NEVER; }

bool levels_have(const proc_entry *e, char c) { return levels_contain(e->levels, c); }

bool levels_have_letter(const proc_entry *e, char upper) {
    return levels_have(e, upper) || levels_have(e, static_cast<char>(tolower(upper)));
}

void print_token(const proc_entry *e, bool with_levels) {
    printf(" %s:%s", e->id, action_keyword(e->action));
    if (with_levels) printf("[%s]", e->levels);
}

void print_row_end(bool any) { printf(any ? "\n" : " -\n"); }

// Entries the start walk takes in state c, in table order.
void print_level_row(const char *label, char c, const proc_entry *table) {
    printf("%-13s", label);
    bool any = false;
    for (const proc_entry *e = table; e; e = e->next) {
        if (!is_startable(e->action) || is_event_triggered(e->action) || !levels_have(e, c)) continue;
        print_token(e, false);
        any = true;
    }
    print_row_end(any);
}

// Entries an event re-arms; they run only while the runlevel is one of their levels.
void print_event_row(int32_t action, const proc_entry *table) {
    printf("%-13s", action_keyword(action));
    bool any = false;
    for (const proc_entry *e = table; e; e = e->next) {
        if (e->action != action) continue;
        print_token(e, true);
        any = true;
    }
    print_row_end(any);
}

// Entries an ondemand request for the letter activates; they then run in levels 0 to 9.
void print_demand_row(char letter, const proc_entry *table) {
    printf("demand %-6c", letter);
    bool any = false;
    for (const proc_entry *e = table; e; e = e->next) {
        if (!is_startable(e->action) || !levels_have_letter(e, letter)) continue;
        print_token(e, false);
        any = true;
    }
    print_row_end(any);
}

bool ever_started(const proc_entry *e) {
    if (!is_startable(e->action)) return false;
    if (is_event_triggered(e->action)) return true;
    for (const char *c = "#*S0123456789"; *c; c++)
        if (levels_have(e, *c)) return true;
    return levels_have_letter(e, 'A') || levels_have_letter(e, 'B') || levels_have_letter(e, 'C');
}

void print_never_row(const proc_entry *table) {
    printf("%-13s", "never");
    bool any = false;
    for (const proc_entry *e = table; e; e = e->next) {
        if (ever_started(e)) continue;
        print_token(e, true);
        any = true;
    }
    print_row_end(any);
}

// The level process 1 takes from the first initdefault entry, by its own rule: 0 when it would
// ask on the console without a message, or the invalid character it would complain about (negated).
int initdefault_level(const proc_entry *table) {
    int c = initdefault_char(table);
    if (c == 0 || is_default_level(c)) return c;
    return -c;
}

void print_table(const proc_entry *table, int level) {
    printf("%-13s %s\n", "phase/level", "entries in start order");
    print_level_row("sysinit", '#', table);
    print_level_row("boot", '*', table);
    print_level_row("S", 'S', table);
    for (char c = '0'; c <= '9'; c++) {
        char label[2] = {c, '\0'};
        print_level_row(label, c, table);
    }
    printf("%-13s %s\n", "event", "entries [levels in which the event starts them]");
    const int32_t events[] = {ACT_CTRLALTDEL, ACT_KBREQUEST,    ACT_POWERFAIL,
                              ACT_POWERWAIT,  ACT_POWERFAILNOW, ACT_POWEROKWAIT};
    for (int32_t action : events) print_event_row(action, table);
    for (char letter = 'A'; letter <= 'C'; letter++) print_demand_row(letter, table);
    print_never_row(table);
    if (level > 0)
        printf("%-13s %c\n", "initdefault", level);
    else
        printf("%-13s %s\n", "initdefault", level == 0 ? "none: asks on the console" : "invalid: asks on the console");
}

void free_table(proc_entry *table) {
    while (table) {
        proc_entry *next = table->next;
        free_entry(table);
        table = next;
    }
}

void print_warning(int line, const char *text) {
    printf("%s[%d]: warning: %s\n", path_inittab, line, text);
    warnings++;
}

// What process 1 accepts but hardly anyone means: a command that is empty, level characters that
// never match a level or an ondemand letter, a default level that halts or reboots at every boot.
void warn_about(const proc_entry *e, int line, bool *initdefault_seen) {
    if (is_startable(e->action) && e->command[0] == '\0') print_warning(line, "empty process field");
    // sysinit and boot entries get their phase as levels whatever the field says.
    if (e->action != ACT_SYSINIT && e->action != ACT_BOOT && e->action != ACT_BOOTWAIT) {
        for (const char *c = e->levels; *c; c++) {
            if (strchr("0123456789SABCabc", *c)) continue;
            char text[96];
            snprintf(text, sizeof text, "level character '%c' is no runlevel (0-9, S) or ondemand letter (A-C)", *c);
            print_warning(line, text);
        }
    }
    if (e->action == ACT_INITDEFAULT && !*initdefault_seen) {
        *initdefault_seen = true;
        int level = initdefault_char(e);
        if (level == '0') print_warning(line, "initdefault level '0': every boot goes straight to the halt level");
        if (level == '6') print_warning(line, "initdefault level '6': every boot goes straight to the reboot level");
    }
}

// Each line that the parser accepted, parsed on its own once more (the same reader, the same line
// breaks at 255 characters), so that a warning can name its line.
void warn_by_line(FILE *in) {
    char buf[256];
    int line = 0;
    bool initdefault_seen = false;
    while (fgets(buf, sizeof buf, in)) {
        line++;
        if (reported(line)) continue;
        FILE *one = fmemopen(buf, strlen(buf), "r");
        if (one == nullptr) continue;
        proc_entry *entry = read_inittab(one, nullptr, ignore_report);
        fclose(one);
        // A comment or empty line gives the fallback entry alone; the line's own entry comes first.
        bool own = entry && !(is_fallback_table(entry) && strstr(buf, "~~") == nullptr);
        if (own) warn_about(entry, line, &initdefault_seen);
        free_table(entry);
    }
}

int usage(FILE *to, int status) {
    fputs("Usage: inittab-check [--strict] [FILE]\n"
          "Checks FILE (default /etc/inittab) as process 1 would read it and shows which entries\n"
          "run in each phase and runlevel. Exit status: 0 clean, 1 problems found (with --strict,\n"
          "warnings too), 2 usage.\n",
          to);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    const char *file = path_inittab;
    bool strict = false;
    bool named = false;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        if (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0) return usage(stdout, EXIT_CLEAN);
        if (strcmp(word, "--strict") == 0 && !strict) {
            strict = true;
        } else if (word[0] != '-' && word[0] != '\0' && !named) {
            file = word;
            named = true;
        } else {
            return usage(stderr, EXIT_USAGE);
        }
    }
    // The messages keep the name process 1 gives them ("/etc/inittab[3]: ..."): the file being
    // checked is meant to become that one, and the texts stay comparable with the console's.

    // Opened exactly as process 1 opens it, so the same files count as missing.
    FILE *in = fopen(file, "re");
    if (in == nullptr) {
        int err = errno;
        print_report("No inittab file found");
        fprintf(stderr, "inittab-check: %s: %s\n", file, strerror(err));
    }
    proc_entry *table = read_inittab(in, nullptr, print_report);
    if (in != nullptr) {
        rewind(in);
        warn_by_line(in);
        fclose(in);
    }

    // Process 1 says this when the boot phases end and it picks the default level.
    int level = initdefault_level(table);
    if (level < 0) {
        char text[64];
        snprintf(text, sizeof text, "Initdefault level '%c' is invalid", static_cast<char>(-level));
        print_report(text);
    }
    print_table(table, level);
    free_table(table);
    // Warnings alone leave the status clean unless asked otherwise.
    return diagnostics > 0 || (strict && warnings > 0) ? EXIT_BAD : EXIT_CLEAN;
}
