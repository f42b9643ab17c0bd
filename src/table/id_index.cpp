#include "table/id_index.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/alloc.h"

namespace {

constexpr size_t MIN_SLOTS = 64;

// FNV-1a over the id's bytes: ids are a few letters, and the file is root's own.
size_t hash_id(const char *id) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < ID_SIZE && id[i] != '\0'; i++) h = (h ^ static_cast<unsigned char>(id[i])) * 16777619u;
    return h;
}

bool same_id(const proc_entry *e, const char *id) { return strncmp(e->id, id, ID_SIZE) == 0; }

// The slot holding the id, or the empty one where it would go.
size_t slot_of(const id_index *x, const char *id) {
    size_t i = hash_id(id) & x->mask;
    while (x->slots[i] != nullptr && !same_id(x->slots[i], id)) i = (i + 1) & x->mask;
    return i;
}

void allocate(id_index *x, size_t slots) {
    x->slots = static_cast<proc_entry **>(alloc_zeroed(slots * sizeof *x->slots));
    x->mask = slots - 1;
    x->used = 0;
}

} // namespace

void id_index_init(id_index *x, size_t expected) {
    size_t slots = MIN_SLOTS;
    while (slots < expected * 2) slots *= 2;
    allocate(x, slots);
}

void id_index_add(id_index *x, proc_entry *e) {
    // At most half full, so that a search ends after a few slots.
    if ((x->used + 1) * 2 > x->mask + 1) {
        id_index old = *x;
        allocate(x, (old.mask + 1) * 2);
        for (size_t i = 0; i <= old.mask; i++)
            if (old.slots[i] != nullptr) id_index_add(x, old.slots[i]);
        free(old.slots);
    }
    size_t i = slot_of(x, e->id);
    if (x->slots[i] != nullptr) return;
    x->slots[i] = e;
    x->used++;
}

proc_entry *id_index_find(const id_index *x, const char *id) { return x->slots[slot_of(x, id)]; }

void id_index_free(id_index *x) {
    free(x->slots);
    *x = id_index{};
}
