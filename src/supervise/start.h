// Which entries start in this pass.
#pragma once

#include <cstdint>

#include "table/table.h"

// Bit n of a class mask stands for action code n: a mask holds every code the table can have.
using class_mask = uint16_t;
static_assert(ACTION_CODE_LIMIT <= 8 * static_cast<int32_t>(sizeof(class_mask)));
constexpr class_mask action_bit(int32_t action) { return static_cast<class_mask>(1u << action); }
// Run once and wait.
constexpr class_mask CLASS_WAIT_MASK = action_bit(ACT_WAIT) | action_bit(ACT_BOOTWAIT) | action_bit(ACT_POWERWAIT) |
                                       action_bit(ACT_POWEROKWAIT) | action_bit(ACT_CTRLALTDEL) |
                                       action_bit(ACT_SYSINIT) | action_bit(ACT_POWERFAILNOW);
// Run once.
constexpr class_mask CLASS_ONCE_MASK =
    action_bit(ACT_ONCE) | action_bit(ACT_BOOT) | action_bit(ACT_POWERFAIL) | action_bit(ACT_KBREQUEST);
// Run always.
constexpr class_mask CLASS_ALWAYS_MASK = action_bit(ACT_RESPAWN) | action_bit(ACT_ONDEMAND);
static_assert(CLASS_WAIT_MASK == 0x63a4 && CLASS_ONCE_MASK == 0x8058 && CLASS_ALWAYS_MASK == 0x802);

enum start_class { CLASS_NEVER, CLASS_WAIT, CLASS_ONCE, CLASS_ALWAYS };
// The start class of an action code (codes outside 0 to ACTION_CODE_LIMIT - 1: never).
start_class class_of(int32_t action);

void start_due_entries();
void start_entry(proc_entry *e);
