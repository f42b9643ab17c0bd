// Entries found by their id in constant time: what lets a table read of n lines, with its
// duplicate check and its matching of old entries to new ones, cost n steps instead of n².
#pragma once

#include <cstddef>

#include "table/table.h"

// Open addressing over entry pointers; the id is read from the entry itself.
struct id_index {
    proc_entry **slots = nullptr;
    size_t mask = 0; // slots - 1, a power of two less one
    size_t used = 0;
};

// An empty index with room for about expected entries before it grows.
void id_index_init(id_index *x, size_t expected);
// Adds e unless an entry with its id is there already: the first one stays.
void id_index_add(id_index *x, proc_entry *e);
// The entry with this id, or nullptr.
proc_entry *id_index_find(const id_index *x, const char *id);
void id_index_free(id_index *x);
