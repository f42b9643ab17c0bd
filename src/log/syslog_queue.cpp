#include "log/log.h"

void flush_syslog_queue() {}

int syslog_wait_fd() { return -1; }
