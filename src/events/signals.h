// Signals noted by handlers and acted on by the main loop; power events.
#pragma once

void note_signal(int sig);
void handle_signals();
void trigger_power_entries(int status);
void on_stop(int sig);
void on_continue(int sig);
