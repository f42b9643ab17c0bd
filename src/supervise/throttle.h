// Respawn throttling: counting the launches of respawn and ondemand entries, disabling one that
// launches too fast, lifting that once its time is over or the table is read again, and the
// process-wide alarm that wakes the loop for it.
#pragma once

#include <cstdint>

#include "table/table.h"

// How long an entry refused for respawning too fast stays disabled.
constexpr int64_t THROTTLE_SECONDS = 300;

// Counts this launch in the entry's window (a new window once 120 seconds have passed) and tells
// whether it is one too many. now: seconds of boot_clock_seconds(), so that a wall clock stepped
// back cannot keep an entry disabled.
bool respawn_too_fast(proc_entry *e, int32_t now);

// Disables an entry that launched too fast (the caller says why) from now on, and has the alarm
// wake the loop in time to lift it.
void throttle_entry(proc_entry *e, int32_t now);

// The process-wide alarm is set and cancelled here only: its one use in process 1 is to wake the
// main loop when throttling is due to be lifted (the client's time-out runs in another process).
// The rule: the alarm rings in `seconds`, unless the one already pending rings within
// `keep_within` seconds, which then stays (0: never kept).
void set_throttle_alarm(unsigned seconds, unsigned keep_within);
// Cancels the alarm; returns the seconds it had left (0: none pending), for set_throttle_alarm
// to put back.
unsigned cancel_throttle_alarm();

// Every entry of the table in force starts a clean respawn history: none throttled, no window,
// no count. Run after each reading of the table and before a re-execution, which carries none.
void reset_throttling();

// Lifts the throttling of every entry disabled for longer than THROTTLE_SECONDS (its counters
// start afresh) and, while some entry stays throttled, aims the alarm at the latest expiry. The
// name says "rearm": it re-arms respawning; it also sets the alarm.
void rearm_throttled();
// rearm_throttled with the current time given, in seconds of boot_clock_seconds().
void rearm_throttled_at(int64_t now);
