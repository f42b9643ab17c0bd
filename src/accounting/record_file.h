// Reading and writing the records of utmp and wtmp without waiting for anyone's lock. Anyone may
// read these files and so hold a read lock on them for as long as they like; the C library's
// writers wait up to 10 seconds for such a lock, per record.
#pragma once

#include <cstddef>
#include <utmp.h>

// Whether rec takes the place of old in utmp: a runlevel or boot record takes the place of one of
// its own type, a process record that of any process record with the same id.
bool takes_place_of(const utmp &rec, const utmp &old);
// The index of the first of n records that rec takes the place of, or -1.
long find_place(const utmp *records, size_t n, const utmp &rec);

// Writes rec over the utmp record it takes the place of, or after the last whole record. For a
// DEAD_PROCESS the line of the record it replaces goes into rec first. False when the file could
// not be opened or written; an added record cut short is taken back.
bool put_utmp_record(const char *path, utmp *rec);
// Appends rec to fd, the wtmp file opened for appending, after its last whole record; a record cut
// short is taken back.
bool append_wtmp_record(int fd, const utmp &rec);
