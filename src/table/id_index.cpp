#include "table/id_index.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "log/alloc.h"

namespace {

constexpr size_t MIN_SLOTS = 64;
static_assert(ID_SIZE == sizeof(uint64_t), "an id and its terminator fill one key");

// Multiplicative hashing: the product's high bits mix every byte of the key.
size_t first_slot(const id_index *x, uint64_t key) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> 32) & x->mask;
}

// The slot holding the key, or the free one where it would go.
size_t slot_of(const id_index *x, uint64_t key) {
    size_t i = first_slot(x, key);
    while (x->slots[i].entry != nullptr && x->slots[i].key != key) i = (i + 1) & x->mask;
    return i;
}

constexpr uintptr_t PAGE = 4096;

void allocate(id_index *x, size_t slots) {
    size_t bytes = slots * sizeof(id_slot);
    x->slots = static_cast<id_slot *>(alloc_zeroed(bytes));
    // A large index is fresh zero pages that a hash touches all over: making them resident in
    // one call is cheaper than a fault for each.
    auto start = (reinterpret_cast<uintptr_t>(x->slots) + PAGE - 1) & ~(PAGE - 1);
    auto end = (reinterpret_cast<uintptr_t>(x->slots) + bytes) & ~(PAGE - 1);
    if (end > start + 4 * PAGE) (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
    x->mask = slots - 1;
    x->used = 0;
}

void put(id_index *x, uint64_t key, proc_entry *e) {
    size_t i = slot_of(x, key);
    if (x->slots[i].entry != nullptr) return;
    x->slots[i] = id_slot{key, e};
    x->used++;
}

} // namespace

uint64_t id_key(const char *id, size_t len) {
    uint64_t key = 0;
    memcpy(&key, id, len < ID_SIZE ? len : ID_SIZE - 1);
    return key;
}

void id_index_init(id_index *x, size_t expected) {
    size_t slots = MIN_SLOTS;
    while (slots < expected * 2) slots *= 2;
    allocate(x, slots);
}

void id_index_add(id_index *x, uint64_t key, proc_entry *e) {
    // At most half full, so that a search ends after a few slots.
    if ((x->used + 1) * 2 > x->mask + 1) {
        id_index old = *x;
        allocate(x, (old.mask + 1) * 2);
        for (size_t i = 0; i <= old.mask; i++)
            if (old.slots[i].entry != nullptr) put(x, old.slots[i].key, old.slots[i].entry);
        free(old.slots);
    }
    put(x, key, e);
}

proc_entry *id_index_find(const id_index *x, uint64_t key) {
    if (x->used == 0) return nullptr;
    return x->slots[slot_of(x, key)].entry;
}

void id_index_free(id_index *x) {
    free(x->slots);
    *x = id_index{};
}
