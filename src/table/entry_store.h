// Where the records of the process table live: pages that a forked child does not get.
#pragma once

#include <cstddef>

#include "table/table.h"

// A zeroed entry; like alloc_zeroed it never fails (it logs "out of memory" and retries every 5
// seconds). Its page is marked not to be copied by fork: a child of process 1 must never touch an
// entry, so the fork's cost does not grow with the table.
proc_entry *new_entry();
// Gives the entry back; a page whose entries are all given back is unmapped.
void free_entry(proc_entry *e);
// Frees every entry of a list.
void free_entries(proc_entry *list);
// Whether the next fork copies the table: only for a child that must read it (the writer of the
// state stream of a re-execution), and undone at once after that fork.
void entry_pages_forked(bool copied);
// Entries handed out and not yet given back.
size_t entries_in_use();
// About n entries are to be made now (0: none known); new chunks they will fill are made
// resident at once.
void expect_entries(size_t n);
