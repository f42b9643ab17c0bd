// Entries found by their id in constant time: what lets a table read of n lines, with its
// duplicate check and its matching of old entries to new ones, cost n steps instead of n².
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "table/table.h"

// One id: the first entry of the table in force that has it, and the entry of the new table that
// has it (the first; for "~~", which may repeat, none is kept).
struct id_slot {
    uint64_t key; // 0: the slot is free (no id is empty)
    proc_entry *current;
    proc_entry *fresh;
};
// Open addressing over the slots; a search compares numbers and touches no entry.
struct id_index {
    id_slot *slots = nullptr;
    size_t mask = 0; // the number of slots less one; that number is a power of two
    size_t used = 0;
};

// The id's bytes up to its end (at most ID_SIZE - 1 of them), the rest zero: two ids are equal
// exactly when their keys are.
uint64_t id_key(const char *id, size_t len);
inline uint64_t id_key(const char *id) { return id_key(id, strnlen(id, ID_SIZE - 1)); }

// An empty index with room for about expected ids before it grows.
void id_index_init(id_index *x, size_t expected);
// The slot of a key other than 0, made (empty) when the key is new. Valid until the next call.
id_slot *id_index_slot(id_index *x, uint64_t key);
void id_index_free(id_index *x);
