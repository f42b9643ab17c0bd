#include "events/signals.h"
#include "table/table.h"
void note_signal(int sig) { signal_bit_set(sig); }
void handle_signals() { pending_signals.store(0); }
void trigger_power_entries(int) {}
void on_stop(int) {}
void on_continue(int) { got_continue.store(1); }
