/*
 * Turns a time argument into a delay in seconds and picks the marks for warnings on the way there;
 * the caller supplies the clock's values.
 */
#include <cstdlib>
#include <cstring>

#include "ends/ends.h"

constexpr long SECONDS_PER_DAY = 24 * 3600;
// A delay beyond a few weeks is a typing error rather than a plan.
constexpr long MAX_MINUTES = 60 * 24 * 31;

static bool digits(const char *text, size_t n) { return n > 0 && strspn(text, "0123456789") >= n; }

bool parse_when(const char *text, long now_of_day, long *seconds) {
    if (strcmp(text, "now") == 0) {
        *seconds = 0;
        return true;
    }
    const char *minutes = text[0] == '+' ? text + 1 : text;
    size_t n = strlen(minutes);
    // Six digits at most keep strtol far from overflow; a lone "+" has n = 0 and is refused below.
    if (n > 0 && n <= 6 && digits(minutes, n)) {
        long m = strtol(minutes, nullptr, 10);
        if (m > MAX_MINUTES) return false;
        *seconds = m * 60;
        return true;
    }
    if (text[0] == '+') return false;
    // H:MM or HH:MM, local time.
    const char *colon = strchr(text, ':');
    if (colon == nullptr) return false;
    size_t hour_len = static_cast<size_t>(colon - text);
    if (hour_len < 1 || hour_len > 2 || !digits(text, hour_len)) return false;
    if (strlen(colon + 1) != 2 || !digits(colon + 1, 2)) return false;
    long hour = strtol(text, nullptr, 10), minute = strtol(colon + 1, nullptr, 10);
    if (hour > 23 || minute > 59) return false;
    long target = hour * 3600 + minute * 60;
    long now_minute = now_of_day - now_of_day % 60;
    // The current minute means now: at 14:30:20, "14:30" would otherwise give -20 and wait until
    // tomorrow.
    if (target == now_minute) {
        *seconds = 0;
        return true;
    }
    long diff = target - now_of_day;
    if (diff <= 0) diff += SECONDS_PER_DAY;
    *seconds = diff;
    return true;
}

long next_warning(long remaining) {
    if (remaining <= 0) return -1;
    // The next whole hour strictly below: 7201 gives 7200, but 7200 gives 3600.
    if (remaining > 3600) return (remaining - 1) / 3600 * 3600;
    static const long marks[] = {3600, 1800, 900, 600, 300, 240, 180, 120, 60};
    for (long mark : marks) {
        // Strictly below, so a wait that has reached a mark moves on to the next.
        if (mark < remaining) return mark;
    }
    return 0;
}
