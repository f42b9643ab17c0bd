// Reading and writing the records of utmp and wtmp without waiting for anyone's lock. Anyone may
// read these files and so hold a read lock on them for as long as they like; the C library's
// writers wait up to 10 seconds for such a lock, per record. Another writer (login, getty, sshd)
// holds the write lock across its search and write for a moment: a record written then would
// take the same place as its own, so it waits instead (see record_queue.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <utmp.h>

#include "accounting/record_match.h"

// The index of the first of n records that rec takes the place of, or -1.
long find_place(const utmp *records, size_t n, const utmp &rec);

enum class put_result {
    written,
    failed,  // it could not be read or written: the record is not kept
    missing, // no regular file at the path (wtmp: none that can be written): nothing recorded there
    busy,    // another writer holds the write lock: nothing read or written, try again soon
};

// Writes rec over the utmp record it takes the place of, or after the last whole record. For a
// DEAD_PROCESS the line of the record it replaces goes into rec first (also when the file can only
// be read). An added record cut short is taken back.
put_result put_utmp_record(const char *path, utmp *rec);
// Appends rec to the wtmp file at path. A tail cut short is cut off only once it has stayed so for
// TAIL_SETTLE_NS (busy until then: it may be another program's record in the making); a record of
// ours cut short is taken back.
put_result append_wtmp_record(const char *path, const utmp &rec);
// Longer than any one write of a record takes, even one the kernel pauses between its two pages
// for dirty pages (at most 200 ms).
constexpr int64_t TAIL_SETTLE_NS = 250 * 1000000LL;
// One file opened for a run of records under one lock, so that a line of waiting records goes out
// at once whenever the other writer lets go.
enum class lock_state {
    held,    // ours until the descriptor is closed
    readers, // only readers hold it (or the file system has no locks): written past them
    writer,  // another writer is at work
};
struct open_record {
    int fd;
    lock_state lock;
    bool writable;  // false: a utmp that can only be read, for the lines of ends
    struct stat st; // the file as it is under the lock, kept up to date by the writes of the run
};
// True when *out is open (close it with close_record_file); otherwise *why_not says why (failed,
// missing or busy, as above). The descriptor stays open for the next run while the path names the
// same file on the same mount, records follow closely and keep_record_files allows.
bool open_record_file(const char *path, bool for_utmp, open_record *out, put_result *why_not);
// Lets the lock go; the descriptor itself stays when it is kept.
void close_record_file(open_record *f);
put_result put_utmp_in(open_record *f, utmp *rec);
put_result append_wtmp_in(open_record *f, const utmp &rec);
// Whether descriptors are kept between runs (not until told so); false closes them
// at once. A descriptor open for writing keeps its file system from being remounted read-only.
void keep_record_files(bool keep);
// A kept descriptor serves only while records follow each other closely: one unused this long is
// closed, so that the file system is held only for moments.
constexpr int64_t KEPT_IDLE_NS = 1000 * 1000000LL;
// Closes the kept descriptors that have been idle for KEPT_IDLE_NS; record_files_idle_ns is how
// soon the next one will be, in nanoseconds, or -1 when none is kept.
void close_idle_record_files();
int64_t record_files_idle_ns();

// Opens path, a regular file, with flags and without waiting (a FIFO there would block the open);
// -1 when it cannot be opened or is no regular file.
int open_regular(const char *path, int flags);
// Whether path names a regular file (following links), without opening it.
bool is_regular_file(const char *path);
