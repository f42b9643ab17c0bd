#include "accounting/utmp_places.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "accounting/record_match.h"
#include "console/away_text.h"

namespace {

constexpr off_t RECORD = sizeof(utmp);
// Records without id are matched by their line; login programs rarely leave any. Beyond this many
// the places answer "unknown" and the file is searched instead.
constexpr size_t ANON_MAX = 32;
constexpr uint32_t NO_SLOT = UINT32_MAX;

struct id_slot {
    uint32_t id;    // the id's four bytes, cut at the first NUL
    uint32_t index; // record number + 1; 0: a free cell
};

struct anon_slot {
    uint32_t index; // record number
    char line[UT_LINESIZE];
};

bool known = false;
file_identity left = {};
uint32_t whole_records = 0;
uint32_t clock_first[4]; // RUN_LVL, BOOT_TIME, NEW_TIME, OLD_TIME
anon_slot anon[ANON_MAX];
size_t anon_count = 0;
bool anon_overflow = false;
// Open addressing, at most half full; grown by doubling. Each read of the file sizes it for the
// file as it is then, so that a utmp emptied after a flood of ids holds none of the flood's memory.
constexpr size_t ID_CAP_FIRST = 64;
id_slot *ids = nullptr;
size_t id_cap = 0;
size_t id_count = 0;
bool ids_stale = false; // holds the ids of what was forgotten: cleared before the next read

int clock_row(short type) {
    if (type >= RUN_LVL && type <= OLD_TIME) return type - RUN_LVL;
    return -1;
}

uint32_t id_key(const char *id) {
    char bytes[4] = {};
    memcpy(bytes, id, strnlen(id, sizeof bytes));
    uint32_t k;
    memcpy(&k, bytes, sizeof k);
    return k;
}

size_t cell_of(uint32_t key, size_t cap) {
    uint32_t h = key * 2654435761u;
    return (h ^ (h >> 15)) & (cap - 1);
}

id_slot *find_id(uint32_t key) {
    if (id_cap == 0) return nullptr;
    for (size_t c = cell_of(key, id_cap);; c = (c + 1) & (id_cap - 1)) {
        if (ids[c].index == 0) return nullptr;
        if (ids[c].id == key) return &ids[c];
    }
}

void insert_into(id_slot *table, size_t cap, uint32_t key, uint32_t index) {
    for (size_t c = cell_of(key, cap);; c = (c + 1) & (cap - 1)) {
        if (table[c].index == 0) {
            table[c] = {key, index};
            return;
        }
    }
}

// The places are process 1's alone: mapped apart and kept out of every child, whose fork would
// otherwise copy (and mark for copy on write) a table that grows with the ids, 256 kB at 10,000.
id_slot *map_ids(size_t cap) {
    void *p = mmap(nullptr, cap * sizeof(id_slot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    (void)madvise(p, cap * sizeof(id_slot), MADV_DONTFORK);
    return static_cast<id_slot *>(p);
}

// Moves the ids into a table of cap cells (a power of two, more than twice their number). False
// when no room could be had: the table is as it was.
bool resize_ids(size_t cap) {
    id_slot *moved = map_ids(cap);
    if (moved == nullptr) return false;
    for (size_t c = 0; c < id_cap; c++)
        if (ids[c].index != 0) insert_into(moved, cap, ids[c].id, ids[c].index);
    if (ids) (void)munmap(ids, id_cap * sizeof(id_slot));
    ids = moved;
    id_cap = cap;
    return true;
}

// The first record with the id keeps it. False when no room could be had.
bool add_id(uint32_t key, uint32_t record) {
    if (find_id(key) != nullptr) return true;
    if (2 * (id_count + 1) > id_cap && !resize_ids(id_cap == 0 ? ID_CAP_FIRST : 2 * id_cap)) return false;
    insert_into(ids, id_cap, key, record + 1);
    id_count++;
    return true;
}

// Files the record at number `record` under what it can be matched by. False when no room.
bool classify(const utmp &r, uint32_t record) {
    int row = clock_row(r.ut_type);
    if (row >= 0) {
        if (clock_first[row] == NO_SLOT) clock_first[row] = record;
        return true;
    }
    if (!is_process_type(r.ut_type)) return true; // nothing ever takes its place
    if (r.ut_id[0] != '\0') return add_id(id_key(r.ut_id), record);
    if (anon_count == ANON_MAX) {
        anon_overflow = true;
        return true;
    }
    anon[anon_count].index = record;
    memcpy(anon[anon_count].line, r.ut_line, UT_LINESIZE);
    anon_count++;
    return true;
}

// Whether a and b are filed alike: writing one over the other leaves the places as they are.
bool filed_alike(const utmp &a, const utmp &b) {
    int row = clock_row(a.ut_type);
    if (row >= 0 || clock_row(b.ut_type) >= 0) return a.ut_type == b.ut_type;
    bool pa = is_process_type(a.ut_type), pb = is_process_type(b.ut_type);
    if (!pa || !pb) return pa == pb;
    if (a.ut_id[0] != '\0' || b.ut_id[0] != '\0') return id_key(a.ut_id) == id_key(b.ut_id);
    return strncmp(a.ut_line, b.ut_line, UT_LINESIZE) == 0;
}

// Forgets without touching the table of ids: the next read clears it (a forget may come with every
// record another program's change shows, and the read costs far more than the clearing).
void reset() {
    known = false;
    whole_records = 0;
    for (uint32_t &c : clock_first) c = NO_SLOT;
    anon_count = 0;
    anon_overflow = false;
    if (id_count > 0) ids_stale = true;
    id_count = 0;
}

// An empty table with room for every id a file of size bytes can hold, made before the read so
// that it is not grown step by step; one far larger than that is given back. Where no room can be
// had the table grows as the ids come.
void prepare_ids(off_t size) {
    size_t records = static_cast<size_t>(size / RECORD);
    size_t cap = ID_CAP_FIRST;
    while (cap < 2 * (records + 1)) cap *= 2;
    if (id_cap > 4 * cap) {
        (void)munmap(ids, id_cap * sizeof(id_slot));
        ids = nullptr;
        id_cap = 0;
    } else if (ids_stale && ids != nullptr) {
        memset(ids, 0, id_cap * sizeof(id_slot));
    }
    ids_stale = false;
    if (cap > id_cap) (void)resize_ids(cap);
}

} // namespace

file_identity identity_of(const struct stat &st) {
    return {st.st_dev,
            st.st_ino,
            st.st_size,
            static_cast<int64_t>(st.st_ctim.tv_sec),
            static_cast<int64_t>(st.st_ctim.tv_nsec),
            false};
}

file_identity identity_at(const struct stat &st, int64_t coarse_now_ns) {
    file_identity id = identity_of(st);
    // A change stamped with the coarse clock carries exactly its reading; one taken later that
    // shows another value means the tick has passed (or the stamp was finer): a later write moves
    // the change time. Process 1 holds the lock from the stat to the end of its run.
    id.hides_writes = id.ctime_sec * 1000000000 + id.ctime_nsec == coarse_now_ns;
    return id;
}

file_identity identity_left(const struct stat &st) {
    struct timespec t;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &t) != 0) {
        file_identity id = identity_of(st);
        id.hides_writes = true;
        return id;
    }
    return identity_at(st, static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
}

place_trust judge_places(bool is_known, const file_identity &was, const struct stat &now) {
    // Left within a tick of the coarse clock: another program's write since may not show.
    if (!is_known || was.hides_writes) return place_trust::reread;
    file_identity is = identity_of(now);
    bool same = is.dev == was.dev && is.ino == was.ino && is.size == was.size && is.ctime_sec == was.ctime_sec &&
                is.ctime_nsec == was.ctime_nsec;
    return same ? place_trust::trusted : place_trust::reread;
}

place_guess guess_place(const utmp &key, off_t limit) {
    uint32_t bound = limit < 0 ? UINT32_MAX : static_cast<uint32_t>(limit / RECORD);
    uint32_t best = NO_SLOT;
    int row = clock_row(key.ut_type);
    if (row >= 0) {
        best = clock_first[row];
    } else {
        // Matched by line: any process record may hold it, and those with an id are not kept so.
        if (key.ut_id[0] == '\0' || anon_overflow) return {place_answer::unknown, 0};
        if (const id_slot *s = find_id(id_key(key.ut_id))) best = s->index - 1;
        for (size_t i = 0; i < anon_count; i++)
            if (anon[i].index < best && strncmp(anon[i].line, key.ut_line, UT_LINESIZE) == 0) best = anon[i].index;
    }
    if (best != NO_SLOT && best < bound) return {place_answer::slot, static_cast<off_t>(best) * RECORD};
    return {place_answer::free, static_cast<off_t>(whole_records) * RECORD};
}

bool slot_as_expected(const utmp &key, const utmp &found) { return takes_place_of(key, found); }

void forget_places() { reset(); }

AWAY_TEXT void release_places() {
    reset();
    if (ids != nullptr) (void)munmap(ids, id_cap * sizeof(id_slot));
    ids = nullptr;
    id_cap = 0;
    ids_stale = false;
}

bool places_known() { return known; }

const file_identity &places_left() { return left; }

size_t places_memory() { return id_cap * sizeof(id_slot); }

bool learn_places(int fd, const file_identity &identity) {
    reset();
    prepare_ids(identity.size);
    constexpr size_t CHUNK = 4;
    utmp records[CHUNK];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, records, sizeof records, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reset();
            return false;
        }
        size_t whole = static_cast<size_t>(n) / sizeof(utmp);
        for (size_t i = 0; i < whole; i++) {
            if (!classify(records[i], whole_records)) {
                reset();
                return false;
            }
            whole_records++;
        }
        at += static_cast<off_t>(whole) * RECORD;
        if (whole < CHUNK) break; // the end, perhaps with a record cut short
    }
    left = identity;
    known = true;
    return true;
}

void note_written(off_t at, const utmp *old, const utmp &rec, const file_identity &after) {
    if (!known) return;
    uint32_t record = static_cast<uint32_t>(at / RECORD);
    if (old == nullptr && record == whole_records) {
        if (!classify(rec, record)) {
            reset();
            return;
        }
        whole_records++;
    } else if (old == nullptr || !filed_alike(*old, rec)) {
        // A record filed otherwise than the one it replaced: rare, and read again.
        reset();
        return;
    }
    left = after;
}
