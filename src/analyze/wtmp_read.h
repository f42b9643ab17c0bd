// Reading utmp and wtmp files from a buffer: whole records of the C library's layout, checked
// before anything trusts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct wtmp_record {
    int16_t type;
    int32_t pid;
    int64_t usec; // microseconds since the epoch
    char id[5];   // NUL-terminated copies of the fixed-width fields
    char user[33];
    char line[33];
    char host[65]; // the kernel release of the records process 1 writes; longer ones are cut
};

enum class read_status {
    ok,
    empty,    // no byte at all
    cut,      // the last record is cut short
    not_wtmp, // a record no utmp writer makes: type, time or microseconds out of range
};

struct read_result {
    read_status status;
    size_t records; // whole records read before the first fault
    size_t offset;  // byte offset of the fault (the size of the buffer when status is ok)
};

// Appends the records of the buffer to out; on a fault out holds the good records before it.
read_result read_records(const uint8_t *data, size_t size, std::vector<wtmp_record> *out);

// "cut short after record 3 (byte 1152)", "not a utmp or wtmp file: record 2 ..." and so on,
// into text of size bytes.
void describe_read_fault(const read_result &r, char *text, size_t size);
