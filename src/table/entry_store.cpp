#include "table/entry_store.h"

#include <cstdint>
#include <cstring>
#include <sys/mman.h>

#include "log/alloc.h"
#include "log/log.h"
#include "log/wait.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// The sanitizer does not know these pages: a slot given back is poisoned, so that a use after
// free_entry is still reported.
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// A chunk is aligned to its size, so that the chunk of an entry is found from its address.
constexpr size_t CHUNK_SIZE = 64 * 1024;
constexpr int RETRY_SECONDS = 5;

struct free_slot {
    free_slot *next;
};

struct chunk {
    chunk *next;
    free_slot *free_list; // slots given back
    size_t carved;        // slots handed out at least once, from the front
    size_t used;
};

constexpr size_t SLOT_SIZE = (sizeof(proc_entry) + alignof(proc_entry) - 1) & ~(alignof(proc_entry) - 1);
constexpr size_t FIRST_SLOT = (sizeof(chunk) + alignof(proc_entry) - 1) & ~(alignof(proc_entry) - 1);
constexpr size_t SLOTS_PER_CHUNK = (CHUNK_SIZE - FIRST_SLOT) / SLOT_SIZE;
static_assert(sizeof(free_slot) <= SLOT_SIZE);

chunk *chunks;
size_t in_use;
size_t coming = 0; // entries a caller said are about to be made
size_t made = 0;   // entries made since then

char *slot_at(chunk *c, size_t i) { return reinterpret_cast<char *>(c) + FIRST_SLOT + i * SLOT_SIZE; }

chunk *chunk_of(const proc_entry *e) {
    return reinterpret_cast<chunk *>(reinterpret_cast<uintptr_t>(e) & ~(uintptr_t{CHUNK_SIZE} - 1));
}

// Where the next chunk goes: right below the last one mapped. Chunks side by side, of the same
// kind, are one mapping, and a fork walks every mapping even though it copies none of these.
uintptr_t next_below = 0;

chunk *set_up_chunk(uintptr_t aligned) {
    // Should the mark be refused, the child gets a copy it does not use: only slower.
    (void)madvise(reinterpret_cast<void *>(aligned), CHUNK_SIZE, MADV_DONTFORK);
    next_below = aligned - CHUNK_SIZE;
    auto *c = reinterpret_cast<chunk *>(aligned);
    POISON(slot_at(c, 0), SLOTS_PER_CHUNK * SLOT_SIZE);
    return c;
}

// Below the last chunk when that place is free, else twice the size mapped and the aligned middle
// kept. Fresh anonymous pages are zero, and untouched ones cost nothing: a chunk holding a few
// entries is one resident page.
chunk *map_chunk() {
    for (;;) {
        if (next_below != 0) {
            void *want = reinterpret_cast<void *>(next_below);
            void *p = mmap(want, CHUNK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                           -1, 0);
            if (p == want) return set_up_chunk(next_below);
            // A kernel that does not know the flag takes the address as a hint only.
            if (p != MAP_FAILED) (void)munmap(p, CHUNK_SIZE);
        }
        void *p = mmap(nullptr, 2 * CHUNK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            uintptr_t start = reinterpret_cast<uintptr_t>(p);
            uintptr_t aligned = (start + CHUNK_SIZE - 1) & ~(uintptr_t{CHUNK_SIZE} - 1);
            if (aligned > start) (void)munmap(p, aligned - start);
            uintptr_t end = start + 2 * CHUNK_SIZE;
            if (end > aligned + CHUNK_SIZE)
                (void)munmap(reinterpret_cast<void *>(aligned + CHUNK_SIZE), end - aligned - CHUNK_SIZE);
            return set_up_chunk(aligned);
        }
        log_event(LOG_CONSOLE | LOG_SYSLOG, "out of memory");
        wait_plan pause;
        pause.limit_ns = RETRY_SECONDS * 1000000000LL;
        (void)wait_for(pause);
    }
}

char *take_slot(chunk *c) {
    if (c->free_list) {
        free_slot *s = c->free_list;
        UNPOISON(s, SLOT_SIZE);
        c->free_list = s->next;
        return reinterpret_cast<char *>(s);
    }
    char *s = slot_at(c, c->carved++);
    UNPOISON(s, SLOT_SIZE);
    return s;
}

void unlink_chunk(chunk *c) {
    for (chunk **p = &chunks; *p; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            return;
        }
    }
}

} // namespace

proc_entry *new_entry() {
    chunk *c = chunks;
    while (c && c->used == SLOTS_PER_CHUNK) c = c->next;
    if (!c) {
        c = map_chunk();
        // A chunk that the entries about to come fill whole: one call that makes it resident
        // costs far less than a fault for each of its pages. Only once a chunk's worth has been
        // made (the guess came from a file's size, which comments swell), and never for one they
        // may not fill, so that at most one chunk's pages hold no entry.
        if (made >= SLOTS_PER_CHUNK && coming >= SLOTS_PER_CHUNK) (void)madvise(c, CHUNK_SIZE, MADV_POPULATE_WRITE);
        c->next = chunks;
        chunks = c;
    }
    if (coming > 0) coming--;
    made++;
    char *s = take_slot(c);
    c->used++;
    in_use++;
    memset(s, 0, SLOT_SIZE);
    return reinterpret_cast<proc_entry *>(s);
}

void free_entry(proc_entry *e) {
    if (!e) return;
    chunk *c = chunk_of(e);
    in_use--;
    if (--c->used == 0) {
        // A dropped table gives its pages back to the system.
        unlink_chunk(c);
        (void)munmap(c, CHUNK_SIZE);
        return;
    }
    auto *s = reinterpret_cast<free_slot *>(e);
    s->next = c->free_list;
    c->free_list = s;
    POISON(s, SLOT_SIZE);
}

void free_entries(proc_entry *list) {
    while (list) {
        proc_entry *next = list->next;
        free_entry(list);
        list = next;
    }
}

void entry_pages_forked(bool copied) {
    for (chunk *c = chunks; c; c = c->next) (void)madvise(c, CHUNK_SIZE, copied ? MADV_DOFORK : MADV_DONTFORK);
}

size_t entries_in_use() { return in_use; }

void expect_entries(size_t n) {
    coming = n;
    made = 0;
}
