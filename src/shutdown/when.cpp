/*
 * Turns the time argument into a delay or a clock time, finds when the wall clock next shows that
 * time, and picks the marks for warnings. shutdown_main calls parse_when first and next_clock_time
 * only when clock_time is set; wait_for_time then takes its next mark from next_warning after a
 * warning.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "shutdown/commands.h"

// A delay beyond a few weeks is a typing error rather than a plan.
constexpr long MAX_MINUTES = 60 * 24 * 31;

static bool digits(const char *text, size_t n) { return n > 0 && strspn(text, "0123456789") >= n; }

bool parse_when(const char *text, when_spec *out) {
    when_spec w;
    if (strcmp(text, "now") == 0) {
        *out = w;
        return true;
    }
    // A bare number means minutes just as "+N" does: "90" and "+90" both give 5400 seconds.
    const char *minutes = text[0] == '+' ? text + 1 : text;
    size_t n = strlen(minutes);
    // Six digits at most keep strtol from overflowing; "+44641" gets this far but is one over
    // MAX_MINUTES.
    if (n > 0 && n <= 6 && digits(minutes, n)) {
        long m = strtol(minutes, nullptr, 10);
        if (m > MAX_MINUTES) return false;
        w.seconds = m * 60;
        *out = w;
        return true;
    }
    if (text[0] == '+') return false;
    // H:MM or HH:MM.
    const char *colon = strchr(text, ':');
    if (colon == nullptr) return false;
    size_t hour_len = static_cast<size_t>(colon - text);
    if (hour_len < 1 || hour_len > 2 || !digits(text, hour_len)) return false;
    if (strlen(colon + 1) != 2 || !digits(colon + 1, 2)) return false;
    long hour = strtol(text, nullptr, 10), minute = strtol(colon + 1, nullptr, 10);
    if (hour > 23 || minute > 59) return false;
    w.clock_time = true;
    w.hour = static_cast<int>(hour);
    w.minute = static_cast<int>(minute);
    *out = w;
    return true;
}

static bool shows(time_t t, int hour, int minute) {
    tm local{};
    return localtime_r(&t, &local) != nullptr && local.tm_hour == hour && local.tm_min == minute;
}

time_t next_clock_time(time_t now, int hour, int minute) {
    tm local{};
    if (localtime_r(&now, &local) == nullptr) return now;
    // The current minute counts as now, giving no delay rather than a whole day.
    if (local.tm_hour == hour && local.tm_min == minute) return now;
    // The wall clock, not a count of seconds: each candidate day goes through mktime. Both
    // readings of the hour the clock repeats in autumn are tried, and the earlier one ahead wins.
    for (int day = 0; day < 2; ++day) {
        time_t best = -1, skipped = -1;
        static const int readings[] = {-1, 0, 1};
        for (int dst : readings) {
            // mktime rewrites its argument, so each reading starts from a fresh copy; it also
            // carries a day past the month's end into the next month.
            tm t = local;
            t.tm_mday += day;
            t.tm_hour = hour;
            t.tm_min = minute;
            t.tm_sec = 0;
            t.tm_isdst = dst;
            time_t at = mktime(&t);
            if (at == -1 || at <= now) continue;
            if (shows(at, hour, minute)) {
                if (best == -1 || at < best) best = at;
            } else if (dst == -1) {
                // In spring the clock may skip this time, so no reading shows it: the shifted
                // result serves only if the day has no match.
                skipped = at;
            }
        }
        if (best != -1) return best;
        if (skipped != -1) return skipped;
    }
    return now;
}

long next_warning(long remaining) {
    if (remaining <= 0) return -1;
    // Strictly below remaining, so the wait moves on: 7201 gives 7200, but 7200 gives 3600.
    if (remaining > 3600) return (remaining - 1) / 3600 * 3600;
    static const long marks[] = {3600, 1800, 900, 600, 300, 240, 180, 120, 60};
    for (long mark : marks) {
        if (mark < remaining) return mark;
    }
    return 0;
}
