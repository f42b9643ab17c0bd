#include "accounting/record_queue.h"

#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "accounting/accounting.h"
#include "accounting/record_file.h"
#include "log/log.h"

namespace {

// A ring: `head` is the oldest, `count` records follow it.
queued_record ring[RECORD_QUEUE_SIZE];
size_t head = 0;
size_t count = 0;
uint32_t next_ticket = 1;
uint32_t lost = 0;
int64_t next_try_ns = 0;
// While submit_record drains the line: the record it queued, and where that record goes should
// it be settled at once (a DEAD_PROCESS's caller needs the line it found).
uint32_t watched_ticket = 0;
utmp *watched_rec = nullptr;

int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

queued_record &at(size_t i) { return ring[(head + i) % RECORD_QUEUE_SIZE]; }

uint32_t take_ticket() {
    uint32_t t = next_ticket++;
    if (next_ticket == 0) next_ticket = 1;
    return t;
}

// The wtmp record that takes its line from the utmp record `ticket` gets it, waiting or not.
void hand_on_line(uint32_t ticket, const utmp &rec) {
    for (size_t i = 0; i < count; i++) {
        queued_record &q = at(i);
        if (q.line_of != ticket) continue;
        memcpy(q.rec.ut_line, rec.ut_line, sizeof q.rec.ut_line);
        q.line_of = 0;
    }
}

void drop_oldest() {
    queued_record &q = at(0);
    // Its wtmp partner then shows no line, as when utmp is missing.
    if (q.file == record_file::utmp) hand_on_line(q.ticket, q.rec);
    head = (head + 1) % RECORD_QUEUE_SIZE;
    count--;
}

void push(const queued_record &q) {
    if (count == RECORD_QUEUE_SIZE) {
        drop_oldest();
        lost++;
    }
    at(count) = q;
    count++;
}

put_result put(record_file file, utmp *rec) {
    return file == record_file::utmp ? put_utmp_record(path_utmp, rec) : append_wtmp_record(path_wtmp, *rec);
}

bool is_regular(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A boot record that waited for a file which has gone meanwhile was never written: the boot is
// owed to that file again, as when it was missing at the boot.
void owe_boot_again(const queued_record &q) {
    if (q.rec.ut_type != BOOT_TIME) return;
    bool utmp_file = q.file == record_file::utmp;
    if (is_regular(utmp_file ? path_utmp : path_wtmp)) return;
    int32_t &counted = utmp_file ? utmp_reboot_count : wtmp_reboot_count;
    if (counted > 0) counted--;
}

// Writes the waiting records, the oldest first, until one is held back again.
void drain() {
    while (count > 0) {
        queued_record &q = at(0);
        put_result r = put(q.file, &q.rec);
        if (r == put_result::busy) {
            next_try_ns = monotonic_ns() + RECORD_RETRY_NS;
            return;
        }
        if (r == put_result::failed) owe_boot_again(q);
        if (q.file == record_file::utmp) hand_on_line(q.ticket, q.rec);
        if (q.ticket == watched_ticket && watched_rec != nullptr) {
            *watched_rec = q.rec;
            watched_rec = nullptr;
        }
        head = (head + 1) % RECORD_QUEUE_SIZE;
        count--;
    }
    head = 0;
    if (lost > 0) {
        log_event(LOG_CONSOLE | LOG_SYSLOG, "%u utmp/wtmp records lost while another program held the files",
                  static_cast<unsigned>(lost));
        lost = 0;
    }
}

} // namespace

uint32_t submit_record(record_file file, utmp *rec, uint32_t line_of) {
    if (count == 0) {
        put_result r = put(file, rec);
        if (r != put_result::busy) return 0;
        next_try_ns = monotonic_ns() + RECORD_RETRY_NS;
        queued_record q{*rec, take_ticket(), line_of, file};
        push(q);
        return q.ticket;
    }
    // Behind those that wait, whatever its own file: the order of the events stays.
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

size_t queued_record_count() { return count; }

const queued_record &queued_record_at(size_t i) { return at(i); }

bool requeue_record(const queued_record &q) {
    if (count == RECORD_QUEUE_SIZE) return false;
    at(count) = q;
    count++;
    // Tickets stay unique past the ones carried over.
    if (q.ticket >= next_ticket) next_ticket = q.ticket + 1 == 0 ? 1 : q.ticket + 1;
    next_try_ns = 0;
    return true;
}

void retry_queued_records_now() { drain(); }

void retry_queued_records() {
    if (count == 0 || monotonic_ns() < next_try_ns) return;
    drain();
}

int64_t record_retry_ns() {
    if (count == 0) return -1;
    int64_t left = next_try_ns - monotonic_ns();
    return left > 0 ? left : 0;
}

void clear_record_queue() {
    head = 0;
    count = 0;
    lost = 0;
    next_try_ns = 0;
}
