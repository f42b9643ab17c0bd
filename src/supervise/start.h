// Which entries start in this pass, and lifting respawn throttling.
#pragma once

#include <cstdint>

#include "table/table.h"

constexpr uint16_t CLASS_WAIT_MASK = 0x63a4;   // run once and wait
constexpr uint16_t CLASS_ONCE_MASK = 0x8058;   // run once
constexpr uint16_t CLASS_ALWAYS_MASK = 0x802;  // run always

void start_due_entries();
void start_entry(proc_entry *e);
void rearm_throttled();
