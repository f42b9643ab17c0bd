#include "events/boot_state.h"
#include "control/fifo_server.h"
#include "table/table.h"
void advance_boot_state() { if (pending_signals.load() == 0) serve_control_fifo(); }
