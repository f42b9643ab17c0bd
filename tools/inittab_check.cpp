// inittab-check [FILE]: reads an inittab with the very parser process 1 uses, prints the
// diagnostics process 1 would print for it, then which entries run in each phase and level.
// It only reads the file: no control FIFO, no signals, nothing of a running process 1.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "supervise/start.h"
#include "table/default_level.h"
#include "table/inittab.h"
#include "table/paths.h"
#include "table/table.h"

namespace {

constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_BAD = 1;
constexpr int EXIT_USAGE = 2;

int diagnostics = 0;

void print_report(const char *text) {
    printf("%s\n", text);
    diagnostics++;
}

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
        free(table);
        table = next;
    }
}

int usage(FILE *to, int status) {
    fputs("Usage: inittab-check [FILE]\n"
          "Checks FILE (default /etc/inittab) as process 1 would read it and shows which entries\n"
          "run in each phase and runlevel. Exit status: 0 clean, 1 problems found, 2 usage.\n",
          to);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 2) return usage(stderr, EXIT_USAGE);
    const char *file = path_inittab;
    if (argc == 2) {
        if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) return usage(stdout, EXIT_CLEAN);
        if (argv[1][0] == '-' || argv[1][0] == '\0') return usage(stderr, EXIT_USAGE);
        file = argv[1];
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
    if (in != nullptr) fclose(in);

    // Process 1 says this when the boot phases end and it picks the default level.
    int level = initdefault_level(table);
    if (level < 0) {
        char text[64];
        snprintf(text, sizeof text, "Initdefault level '%c' is invalid", static_cast<char>(-level));
        print_report(text);
    }
    print_table(table, level);
    free_table(table);
    return diagnostics > 0 ? EXIT_BAD : EXIT_CLEAN;
}
