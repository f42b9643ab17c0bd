// Where each id's record sits in utmp, learned in one read of the file, so that a record for a
// known id or a new one costs no search. The places are trusted only while the file is the one
// process 1 last left (same device, inode, size and change time) and that change time would have
// moved with any later write; the caller checks the record at a place before writing over it.
// Anything else costs one fresh read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <utmp.h>

// The file as process 1 last saw it: after its own write, or when it read the whole file.
struct file_identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t ctime_sec;
    int64_t ctime_nsec;
    // Its change time is the tick the coarse clock shows yet: where the kernel stamps changes with
    // that clock (Linux before multigrain timestamps, and file systems without them), a write of
    // the same size by another program within the tick leaves size and change time as they are.
    bool hides_writes;
};
file_identity identity_of(const struct stat &st);
// identity_of, with hides_writes judged by the coarse clock's reading taken after the stat (ns).
file_identity identity_at(const struct stat &st, int64_t coarse_now_ns);
// identity_at with the coarse clock read now: for the file as process 1 leaves it, under the lock.
file_identity identity_left(const struct stat &st);

enum class place_trust {
    trusted, // the places describe the file as it is
    reread,  // something else was here, or nothing is known: read the whole file again
};
// known: whether places were learned at all; left: the file as process 1 left it; now: what a stat
// of the path shows under the lock.
place_trust judge_places(bool known, const file_identity &left, const struct stat &now);

// What the places say for a record: the slot of a record it takes the place of, the free slot at
// the end, or that they cannot tell (a key without id; too many records without id to keep).
enum class place_answer { slot, free, unknown };
struct place_guess {
    place_answer answer;
    off_t at; // slot: its offset; free: the offset after the last whole record
};
// Only records before offset limit count (all when -1): the second look of an end, for a record
// without id holding its line.
place_guess guess_place(const utmp &key, off_t limit);
// Whether the record read at a guessed slot is the one the places promised: rec takes its place,
// and it holds the id (or type, or line) the slot was learned with.
bool slot_as_expected(const utmp &key, const utmp &found);

// Forgets everything: the next record reads the file afresh. The memory of a large index goes back.
void forget_places();
// Forgets everything and gives the index's memory back at once. The index is process 1's alone
// (kept out of every fork): a forked copy that is to write records itself, as a test's stand-in for
// process 1 is, must start from here, since the pages its inherited pointer names do not exist in it.
void release_places();
// The bytes the index of ids holds now.
size_t places_memory();
bool places_known();
// Learns the places from the whole file on fd (one read from its start); identity is the file as
// a stat under the lock showed it. False, and nothing known, when it cannot be read or no room
// can be had for the places.
bool learn_places(int fd, const file_identity &identity);
// rec went to offset at, over old (nullptr for the free slot at the end); after: the file then.
void note_written(off_t at, const utmp *old, const utmp &rec, const file_identity &after);
// Nothing was written, and the file is as it was.
const file_identity &places_left();
