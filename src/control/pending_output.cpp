/*
 * Joins two separate queues, so that the wait loop flushes and queries them together.
 */
#include "control/pending_output.h"

#include "accounting/accounting.h"
#include "log/log.h"

void flush_pending_output() {
    flush_syslog_queue();
    retry_queued_records();
}

output_wait pending_output_wait() { return {syslog_wait_fd(), record_retry_ns()}; }
