#include "accounting/accounting.h"

void retry_queued_records() {}

int64_t record_retry_ns() { return -1; }
