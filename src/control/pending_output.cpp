#include "control/pending_output.h"

#include "accounting/accounting.h"
#include "log/log.h"

void flush_pending_output() {
    flush_syslog_queue();
    retry_queued_records();
}

output_wait pending_output_wait() {
    int64_t records = record_retry_ns(), messages = syslog_retry_ns();
    int64_t soonest = records < 0 || (messages >= 0 && messages < records) ? messages : records;
    return {syslog_wait_fd(), soonest};
}
