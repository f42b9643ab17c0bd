// Entries found by their id in constant time: what lets a table read of n lines, with its
// duplicate check and its matching of old entries to new ones, cost n steps instead of n².
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "table/table.h"

// Open addressing; each slot keeps the id's bytes as one number beside its entry, so that a
// search compares numbers and touches no entry.
struct id_slot {
    uint64_t key;
    proc_entry *entry; // nullptr: the slot is free
};
struct id_index {
    id_slot *slots = nullptr;
    size_t mask = 0; // the number of slots less one; that number is a power of two
    size_t used = 0;
};

// The id's bytes up to its end (at most ID_SIZE - 1 of them), the rest zero: two ids are equal
// exactly when their keys are.
uint64_t id_key(const char *id, size_t len);
inline uint64_t id_key(const char *id) { return id_key(id, strnlen(id, ID_SIZE - 1)); }

// An empty index with room for about expected entries before it grows.
void id_index_init(id_index *x, size_t expected);
// Adds e under key unless an entry with that key is there already: the first one stays.
void id_index_add(id_index *x, uint64_t key, proc_entry *e);
// The entry with this key, or nullptr.
proc_entry *id_index_find(const id_index *x, uint64_t key);
void id_index_free(id_index *x);
