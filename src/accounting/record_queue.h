// Records that another writer's lock holds back. Each file's records wait in a line of their
// own, in the order of their events, so that the file gets them in that order and a run of them
// goes out under one lock; an end's wtmp record waits for the line its utmp record finds. The main
// loop's waits try them again (retry_queued_records in accounting.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utmp.h>

enum class accounting_file : uint8_t { utmp, wtmp };

struct queued_record {
    utmp rec;
    uint32_t ticket;  // its place in the line; never 0
    uint32_t line_of; // a wtmp DEAD_PROCESS: the ticket of the waiting utmp record that gives it its
                      // line, or 0
    accounting_file file;
};

// Room in each file's line for a burst of ends and starts while a login program holds the file
// for a moment; beyond it the oldest record goes (the newest tell the current state), and the loss
// is reported once nothing waits any more. A record costs process 1 a few system calls only, so a
// burst of respawns outruns a writer that scans utmp under its lock record by record; the ring's
// pages are touched only as far as records wait.
constexpr size_t RECORD_QUEUE_SIZE = 512;
// The C library's writers hold the lock for a few milliseconds.
constexpr int64_t RECORD_RETRY_NS = 20 * 1000000;

// Writes rec into its file now or, while a writer holds that file or records wait already, puts it
// at the end of the line. 0 when it is settled (written, or not writable for good: for a utmp
// DEAD_PROCESS the line it found is in rec), else its ticket. line_of as in queued_record.
// *missing (when given) tells whether it was settled at once because the file is missing.
uint32_t submit_record(accounting_file file, utmp *rec, uint32_t line_of, bool *missing = nullptr);

size_t queued_record_count();
// The i-th waiting record, the oldest first; i < queued_record_count().
const queued_record &queued_record_at(size_t i);
// Puts a record carried over from the image before a re-execution at the end of the line, ticket
// and all. False when the line is full.
bool requeue_record(const queued_record &q);
// A waiting record as one line of text ("U|W ticket line_of" and the record in hex) without line
// feed, and the way back. The text needs QUEUED_RECORD_TEXT_SIZE bytes (0 when size is less);
// requeue_record_text is false for a text that is no such record or when the line is full.
constexpr size_t QUEUED_RECORD_TEXT_SIZE = 2 + 2 * 11 + 2 * sizeof(utmp) + 1;
size_t queued_record_text(const queued_record &q, char *out, size_t size);
bool requeue_record_text(const char *text);
// Tries the waiting records now, whatever the timer says: the last chance before a re-execution.
void retry_queued_records_now();
// Forgets every waiting record and loss, for tests.
void clear_record_queue();
