// Reading and validating the inittab into a new table.
#pragma once

#include <cstdio>

#include "table/table.h"

// Reads /etc/inittab into incoming_entries and hands over to switch_over().
void load_inittab();

// The pure part of the load: reads lines from in (nullptr: no file, read as empty), reports each
// bad line through report (the full text, e.g. "/etc/inittab[3]: missing id field"), links every
// entry of current to the new entry with the same id, adds the fallback line when nothing serves
// level S, and returns the new list. Nothing else is touched. file_size (0: unknown) only sizes
// the working memory.
proc_entry *read_inittab(FILE *in, proc_entry *current, void (*report)(const char *text), size_t file_size = 0);

// Whether list is the fallback line's entry alone: the table of a missing file, or of one that
// gave no entry (empty, comments only, or nothing but bad lines).
bool is_fallback_table(const proc_entry *list);
