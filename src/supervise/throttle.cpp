#include "supervise/launch.h"

constexpr int64_t RESPAWN_WINDOW = 120; // seconds in which launches are counted
constexpr int32_t RESPAWN_LIMIT = 9;    // counted launches allowed after the first of a window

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
