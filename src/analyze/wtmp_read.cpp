/*
 * Turns a buffer of raw utmp structs into wtmp_record values. read_records steps through it one
 * struct at a time and hands each to decode, which checks type and time before it fills the
 * record. The first bad struct ends the walk, while records already appended stay in out.
 * describe_read_fault then puts the returned result into words.
 */
#include "analyze/wtmp_read.h"

#include <cstdio>
#include <cstring>
#include <utmp.h>

namespace {

// ACCOUNTING is the highest type the C library defines.
constexpr int16_t HIGHEST_TYPE = 9;
constexpr int64_t USEC = 1000000;

// A field filled to its width has no NUL, so width bounds the search; room must be at least 1.
void copy_text(char *to, size_t room, const char *from, size_t width) {
    size_t n = strnlen(from, width);
    if (n >= room) n = room - 1;
    memcpy(to, from, n);
    to[n] = '\0';
}

bool decode(const uint8_t *at, wtmp_record *out) {
    utmp ut;
    // Copied out because data + at need not be aligned for a utmp.
    memcpy(&ut, at, sizeof ut);
    if (ut.ut_type < 0 || ut.ut_type > HIGHEST_TYPE) return false;
    // The times are signed 32-bit fields in this layout; a negative one is no real record.
    if (ut.ut_tv.tv_sec < 0 || ut.ut_tv.tv_usec < 0 || ut.ut_tv.tv_usec >= USEC) return false;
    out->type = ut.ut_type;
    out->pid = ut.ut_pid;
    out->usec = static_cast<int64_t>(ut.ut_tv.tv_sec) * USEC + ut.ut_tv.tv_usec;
    copy_text(out->id, sizeof out->id, ut.ut_id, sizeof ut.ut_id);
    copy_text(out->user, sizeof out->user, ut.ut_user, sizeof ut.ut_user);
    copy_text(out->line, sizeof out->line, ut.ut_line, sizeof ut.ut_line);
    copy_text(out->host, sizeof out->host, ut.ut_host, sizeof ut.ut_host);
    return true;
}

} // namespace

read_result read_records(const uint8_t *data, size_t size, std::vector<wtmp_record> *out) {
    if (size == 0) return {read_status::empty, 0, 0};
    size_t n = 0;
    size_t at = 0;
    for (; at + sizeof(utmp) <= size; at += sizeof(utmp), n++) {
        wtmp_record rec;
        if (!decode(data + at, &rec)) return {read_status::not_wtmp, n, at};
        out->push_back(rec);
    }
    // Less than one struct is left over: with 384-byte structs, 1000 bytes give n = 2 and at =
    // 768.
    if (at != size) return {read_status::cut, n, at};
    return {read_status::ok, n, size};
}

void describe_read_fault(const read_result &r, char *text, size_t size) {
    switch (r.status) {
    case read_status::ok:
        snprintf(text, size, "%zu records", r.records);
        break;
    case read_status::empty:
        snprintf(text, size, "empty: no record at all");
        break;
    case read_status::cut:
        snprintf(text, size, "cut short: %zu whole records, then a piece of one at byte %zu", r.records, r.offset);
        break;
    case read_status::not_wtmp:
        // records counts the good ones before the fault, so 2 good records name the bad one as
        // record 3.
        snprintf(text, size, "not a utmp or wtmp file: record %zu at byte %zu has no valid type or time", r.records + 1,
                 r.offset);
        break;
    }
}
