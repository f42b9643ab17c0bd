#include "supervise/throttle.h"

#include <unistd.h>

#include "console/clock.h"

constexpr int64_t RESPAWN_WINDOW = 120; // seconds in which launches are counted
constexpr int32_t RESPAWN_LIMIT = 9;    // counted launches allowed after the first of a window

// The one place where throttling is lifted and a respawn history forgotten.
static void forget_respawn_history(proc_entry *e) {
    flag_clear(e, F_THROTTLED);
    e->spawn_count = 0;
    e->window_start = 0;
    e->throttled_since = 0;
}

bool respawn_too_fast(proc_entry *e, int32_t now) {
    // window_start 0: no window yet (the clock counts from boot, so "now" may itself be small).
    if (e->window_start == 0 || static_cast<int64_t>(e->window_start) + RESPAWN_WINDOW <= now) {
        e->spawn_count = 0;
        e->window_start = now;
    } else {
        e->spawn_count++;
    }
    return e->spawn_count > RESPAWN_LIMIT;
}

void throttle_entry(proc_entry *e, int32_t now) {
    flag_set(e, F_THROTTLED);
    e->throttled_since = now;
    // Wake the loop in time to lift it, without delaying an alarm already due sooner.
    set_throttle_alarm(static_cast<unsigned>(THROTTLE_SECONDS), static_cast<unsigned>(THROTTLE_SECONDS));
}

void set_throttle_alarm(unsigned seconds, unsigned keep_within) {
    unsigned left = alarm(0);
    alarm(left >= 1 && left <= keep_within ? left : seconds);
}

unsigned cancel_throttle_alarm() { return alarm(0); }

void reset_throttling() {
    for (proc_entry *e = active_entries; e; e = e->next) forget_respawn_history(e);
}

void rearm_throttled_at(int64_t now) {
    bool still_throttled = false;
    int64_t latest = 0;
    for (proc_entry *e = active_entries; e; e = e->next) {
        if (!has_flag(e, F_THROTTLED)) continue;
        int64_t expiry = static_cast<int64_t>(e->throttled_since) + THROTTLE_SECONDS;
        if (expiry < now) {
            forget_respawn_history(e);
        } else if (!still_throttled || expiry > latest) {
            still_throttled = true;
            latest = expiry;
        }
    }
    // Aimed at the latest expiry, whatever is pending; an earlier one is lifted by whichever later
    // pass finds it due.
    if (still_throttled) {
        int64_t wait = latest - now;
        set_throttle_alarm(static_cast<unsigned>(wait < 1 ? 1 : wait), 0);
    }
}

void rearm_throttled() { rearm_throttled_at(boot_clock_seconds()); }
