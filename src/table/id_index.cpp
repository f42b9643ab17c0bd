#include "table/id_index.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "log/alloc.h"

namespace {

constexpr size_t MIN_SLOTS = 64;
constexpr uintptr_t PAGE = 4096;
static_assert(ID_SIZE == sizeof(uint64_t), "an id and its terminator fill one key");

// Multiplicative hashing: the product's high bits mix every byte of the key.
size_t first_slot(const id_index *x, uint64_t key) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> 32) & x->mask;
}

// The slot holding the key, or the free one where it would go.
id_slot *slot_of(const id_index *x, uint64_t key) {
    size_t i = first_slot(x, key);
    while (x->slots[i].key != 0 && x->slots[i].key != key) i = (i + 1) & x->mask;
    return &x->slots[i];
}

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

// At most three quarters full: a search ends after a few slots.
bool too_full(size_t used, size_t slots) { return used * 4 > slots * 3; }

} // namespace

uint64_t id_key(const char *id, size_t len) {
    uint64_t key = 0;
    memcpy(&key, id, len < ID_SIZE ? len : ID_SIZE - 1);
    return key;
}

void id_index_init(id_index *x, size_t expected) {
    size_t slots = MIN_SLOTS;
    while (too_full(expected, slots)) slots *= 2;
    allocate(x, slots);
}

id_slot *id_index_slot(id_index *x, uint64_t key) {
    id_slot *s = slot_of(x, key);
    if (s->key == key) return s;
    if (too_full(x->used + 1, x->mask + 1)) {
        id_index old = *x;
        allocate(x, (old.mask + 1) * 2);
        for (size_t i = 0; i <= old.mask; i++)
            if (old.slots[i].key != 0) *slot_of(x, old.slots[i].key) = old.slots[i];
        x->used = old.used;
        free(old.slots);
        s = slot_of(x, key);
    }
    s->key = key;
    x->used++;
    return s;
}

void id_index_free(id_index *x) {
    free(x->slots);
    *x = id_index{};
}
