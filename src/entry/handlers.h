// Process 1's signal dispositions: the handlers of events/signals.cpp's table, and what a fresh
// boot sets up before them.
#pragma once

#include "events/signals.h"

// Ctrl-Alt-Del delivered as SIGINT, the keyboard request as SIGWINCH, every signal ignored, and
// a container engine's terminal given up: a fresh boot only, before install_handlers.
void prepare_fresh_signals();
// Every handler of the table, in its order (the container-only rows in a container only).
void install_handlers();
// One row of it.
void install_handler(const handled_signal &s);
