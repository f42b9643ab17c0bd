/*
 * Lifts respawn throttling that has run out and points the process alarm at the latest expiry
 * among the entries still throttled.
 */
#include <unistd.h>

#include "log/clock.h"
#include "supervise/start.h"

constexpr int64_t THROTTLE_SECONDS = 300;

void rearm_throttled_at(int64_t now) {
    bool still_throttled = false;
    int64_t latest = 0;
    for (proc_entry *e = active_entries; e; e = e->next) {
        if (!has_flag(e, F_THROTTLED)) continue;
        int64_t expiry = static_cast<int64_t>(e->window_start) + THROTTLE_SECONDS;
        // Strictly less: with window_start 1000, the entry is still throttled at 1300 and lifted
        // at 1301.
        if (expiry < now) {
            flag_clear(e, F_THROTTLED);
            e->spawn_count = 0;
            e->window_start = 0;
        } else if (!still_throttled || expiry > latest) {
            still_throttled = true;
            latest = expiry;
        }
    }
    // Aimed at the latest expiry; an earlier one is lifted by whichever later pass finds it due.
    if (still_throttled) {
        int64_t wait = latest - now;
        // alarm(0) would cancel the alarm, so an expiry equal to now waits 1 second.
        alarm(static_cast<unsigned>(wait < 1 ? 1 : wait));
    }
}

void rearm_throttled() { rearm_throttled_at(boot_clock_seconds()); }
