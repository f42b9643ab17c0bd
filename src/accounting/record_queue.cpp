#include "accounting/record_queue.h"

#include <cstring>

#include "accounting/accounting.h"
#include "accounting/record_file.h"
#include "console/away_text.h"
#include "console/clock.h"
#include "console/paths.h"
#include "log/log.h"

namespace {

// One line per file, a ring each: `head` is the oldest, `count` records follow it. The files wait
// independently, so that a run of one file's records goes out under one lock.
struct line_of_records {
    queued_record ring[RECORD_QUEUE_SIZE];
    size_t head;
    size_t count;
};

BULK_ZEROED line_of_records lines[2];
uint32_t next_ticket = 1;
uint32_t lost = 0;
int64_t next_try_ns = 0;
// While submit_record drains: the record it queued, and where that record goes should it be
// settled at once (a DEAD_PROCESS's caller needs the line it found).
uint32_t watched_ticket = 0;
utmp *watched_rec = nullptr;

line_of_records &line_for(accounting_file file) { return lines[file == accounting_file::utmp ? 0 : 1]; }

queued_record &at(line_of_records &l, size_t i) { return l.ring[(l.head + i) % RECORD_QUEUE_SIZE]; }

uint32_t take_ticket() {
    uint32_t t = next_ticket++;
    if (next_ticket == 0) next_ticket = 1;
    return t;
}

// The last utmp record handed on, for a wtmp record that comes to wait for it only afterwards.
uint32_t handed_ticket = 0;
char handed_line[UT_LINESIZE];

// The wtmp record that takes its line from the utmp record `ticket` gets it now.
void hand_on_line(uint32_t ticket, const utmp &rec) {
    handed_ticket = ticket;
    memcpy(handed_line, rec.ut_line, sizeof handed_line);
    line_of_records &w = line_for(accounting_file::wtmp);
    for (size_t i = 0; i < w.count; i++) {
        queued_record &q = at(w, i);
        if (q.line_of != ticket) continue;
        memcpy(q.rec.ut_line, rec.ut_line, sizeof q.rec.ut_line);
        q.line_of = 0;
    }
}

// A boot record that waited for a file which has gone meanwhile was never written: the boot is
// owed to that file again, as when it was missing at the boot.
void owe_boot_again(const queued_record &q) {
    if (q.rec.ut_type != BOOT_TIME) return;
    bool utmp_file = q.file == accounting_file::utmp;
    if (is_regular_file(utmp_file ? path_utmp : path_wtmp)) return;
    int32_t &counted = utmp_file ? utmp_reboot_count : wtmp_reboot_count;
    if (counted > 0) counted--;
}

// The oldest record of l leaves its line, written or not (r tells which).
void settle_oldest(line_of_records &l, put_result r) {
    queued_record &q = at(l, 0);
    if (r == put_result::failed || r == put_result::missing) owe_boot_again(q);
    // A utmp record that goes unwritten still hands on what it has (no line, as with no utmp).
    if (q.file == accounting_file::utmp) hand_on_line(q.ticket, q.rec);
    if (q.ticket == watched_ticket && watched_rec != nullptr) {
        *watched_rec = q.rec;
        watched_rec = nullptr;
    }
    l.head = (l.head + 1) % RECORD_QUEUE_SIZE;
    l.count--;
    if (l.count == 0) l.head = 0;
}

bool utmp_waits(uint32_t ticket) {
    line_of_records &u = line_for(accounting_file::utmp);
    for (size_t i = 0; i < u.count; i++)
        if (at(u, i).ticket == ticket) return true;
    return false;
}

void push(queued_record q) {
    if (q.line_of != 0 && !utmp_waits(q.line_of)) {
        // Its utmp record went meanwhile.
        if (q.line_of == handed_ticket) memcpy(q.rec.ut_line, handed_line, sizeof q.rec.ut_line);
        q.line_of = 0;
    }
    line_of_records &l = line_for(q.file);
    if (l.count == RECORD_QUEUE_SIZE) {
        // The oldest goes unwritten: the newest tell the current state.
        settle_oldest(l, put_result::failed);
        lost++;
    }
    at(l, l.count) = q;
    l.count++;
}

// Writes the waiting records of one file, the oldest first, under one lock, until the lock is
// another writer's or an end still waits for the line its utmp record will find.
void drain_file(accounting_file file) {
    line_of_records &l = line_for(file);
    if (l.count == 0 || at(l, 0).line_of != 0) return;
    bool for_utmp = file == accounting_file::utmp;
    const char *path = for_utmp ? path_utmp : path_wtmp;
    open_record f;
    put_result why_not = put_result::failed;
    bool opened = open_record_file(path, for_utmp, &f, &why_not);
    if (!opened && why_not == put_result::busy) return;
    while (l.count > 0 && at(l, 0).line_of == 0) {
        queued_record &q = at(l, 0);
        // A file that cannot be opened settles every record as it does the first.
        put_result r = !opened ? why_not : for_utmp ? put_utmp_in(&f, &q.rec) : append_wtmp_in(&f, q.rec);
        // A tail that may be another program's record in the making: later, as for a busy file.
        if (r == put_result::busy) break;
        settle_oldest(l, r);
    }
    if (opened) close_record_file(&f);
}

void drain() {
    drain_file(accounting_file::utmp);
    // After utmp: its ends hand their lines on to wtmp's.
    drain_file(accounting_file::wtmp);
    if (queued_record_count() > 0) {
        next_try_ns = monotonic_ns() + RECORD_RETRY_NS;
        return;
    }
    if (lost > 0) {
        log_event(LOG_CONSOLE | LOG_SYSLOG, "%d utmp/wtmp records lost while another program held the files",
                  static_cast<int>(lost));
        lost = 0;
    }
}

put_result put(accounting_file file, utmp *rec) {
    return file == accounting_file::utmp ? put_utmp_record(path_utmp, rec) : append_wtmp_record(path_wtmp, *rec);
}

} // namespace

uint32_t submit_record(accounting_file file, utmp *rec, uint32_t line_of, bool *missing) {
    line_of_records &l = line_for(file);
    if (l.count == 0 && line_of == 0) {
        put_result r = put(file, rec);
        if (missing != nullptr) *missing = r == put_result::missing;
        if (r != put_result::busy) return 0;
        queued_record q{*rec, take_ticket(), 0, file};
        push(q);
        // The first to wait sets the time of the next try; others keep it.
        if (queued_record_count() == 1) next_try_ns = monotonic_ns() + RECORD_RETRY_NS;
        return q.ticket;
    }
    // Behind those of its file that wait: the order of the events stays.
    queued_record q{*rec, take_ticket(), line_of, file};
    push(q);
    watched_ticket = q.ticket;
    watched_rec = rec;
    drain();
    bool settled = watched_rec == nullptr;
    watched_ticket = 0;
    watched_rec = nullptr;
    return settled ? 0 : q.ticket;
}

size_t queued_record_count() { return lines[0].count + lines[1].count; }

const queued_record &queued_record_at(size_t i) {
    if (i < lines[0].count) return at(lines[0], i);
    return at(lines[1], i - lines[0].count);
}

AWAY_TEXT bool requeue_record(const queued_record &q) {
    line_of_records &l = line_for(q.file);
    if (l.count == RECORD_QUEUE_SIZE) return false;
    at(l, l.count) = q;
    l.count++;
    // Tickets stay unique past the ones carried over.
    if (q.ticket >= next_ticket) next_ticket = q.ticket + 1 == 0 ? 1 : q.ticket + 1;
    next_try_ns = 0;
    return true;
}

void retry_queued_records_now() {
    if (queued_record_count() > 0) drain();
}

void retry_queued_records() {
    if (queued_record_count() > 0 && monotonic_ns() >= next_try_ns) drain();
    close_idle_record_files();
}

int64_t record_retry_ns() {
    int64_t idle = record_files_idle_ns();
    if (queued_record_count() == 0) return idle;
    int64_t left = next_try_ns - monotonic_ns();
    if (left < 0) left = 0;
    return idle >= 0 && idle < left ? idle : left;
}

void clear_record_queue() {
    for (line_of_records &l : lines) {
        l.head = 0;
        l.count = 0;
    }
    lost = 0;
    next_try_ns = 0;
    handed_ticket = 0;
}
