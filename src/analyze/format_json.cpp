/*
 * Builds JSON text for scripts from an analysis by plain string concatenation. Each helper returns
 * one complete JSON value, so the callers add only keys, commas and brackets, and a fact that is
 * not known becomes null instead of a missing key. The summary and the list of boots share one
 * object layout; the blame report takes its runs from blame_runs and its limits from
 * respawn_states, for the last boot alone. No state is kept between calls, and each document ends
 * in a newline.
 */
#include <cinttypes>
#include <cstdio>

#include "analyze/format.h"
#include "table/table.h"

namespace {

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char byte : text) {
        auto c = static_cast<unsigned char>(byte);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Record fields are bytes of any kind: outside ASCII each is its own escape.
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string number(int64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRId64, v);
    return buf;
}

// Seconds with microseconds since the epoch, or null.
std::string time_value(int64_t usec) {
    if (usec == UNKNOWN_TIME) return "null";
    char buf[40];
    // The fraction is padded to six digits: 5000042 gives 5.000042, not 5.42.
    snprintf(buf, sizeof buf, "%" PRId64 ".%06" PRId64, usec / 1000000, usec % 1000000);
    return buf;
}

std::string seconds(int64_t usec) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.6f", static_cast<double>(usec) / 1e6);
    return buf;
}

std::string level_value(char c) { return c ? quoted(std::string(1, c)) : "null"; }

const char *end_name(boot_end e) {
    switch (e) {
    case boot_end::clean:
        return "clean";
    case boot_end::crash:
        return "crash";
    case boot_end::running:
        break;
    }
    return "running";
}

// Action 0 marks an id the table does not know, so it is never looked up.
std::string action_value(int32_t action) {
    const char *k = action ? action_keyword(action) : nullptr;
    return k ? quoted(k) : "null";
}

std::string boot_object(const boot_info &b) {
    bool level = b.level_time != UNKNOWN_TIME;
    // Both times or neither: with one of them missing, all three kernel fields are null.
    bool kernel = b.kernel_start != UNKNOWN_TIME && b.pid1_start != UNKNOWN_TIME;
    std::string s = "{\"begin\":" + time_value(b.origin) + ",\"boot_record\":" + time_value(b.boot_record) +
                    ",\"sysinit_seconds\":" + (b.sysinit_known ? seconds(b.boot_record - b.origin) : "null") +
                    ",\"level\":" + level_value(b.level) + ",\"level_entered\":" + time_value(b.level_time);
    // Needs the true beginning as well as a level, while the next field counts from the boot
    // record and needs only the level. With origin 10 s, boot record 12 s and ready 20 s they are
    // 10 and 8; if a sysinit start went unrecorded, only the 8 is given.
    s += ",\"boot_seconds\":" + (level && b.sysinit_known ? seconds(b.ready - b.origin) : std::string("null"));
    s += ",\"after_sysinit_seconds\":" + (level ? seconds(b.ready - b.boot_record) : std::string("null"));
    s += ",\"kernel_started\":" + time_value(kernel ? b.kernel_start : UNKNOWN_TIME) +
         ",\"process1_started\":" + time_value(kernel ? b.pid1_start : UNKNOWN_TIME) +
         ",\"kernel_seconds\":" + (kernel ? seconds(b.pid1_start - b.kernel_start) : std::string("null"));
    s += ",\"end\":" + quoted(end_name(b.end)) + ",\"ended\":" + time_value(b.end_time);
    // A crashed boot still has an end time, its last record, but no duration.
    s += ",\"shutdown_seconds\":" + (b.end == boot_end::clean && b.end_begin != UNKNOWN_TIME
                                         ? seconds(b.end_time - b.end_begin)
                                         : std::string("null"));
    s += ",\"kernel\":" + quoted(b.kernel) + "}";
    return s;
}

} // namespace

std::string summary_json(const analysis &a) {
    if (a.boots.empty()) return "{\"boot\":null,\"previous\":null}\n";
    std::string s = "{\"boot\":" + boot_object(a.boots.back());
    s += ",\"previous\":" + (a.boots.size() >= 2 ? boot_object(a.boots[a.boots.size() - 2]) : std::string("null"));
    return s + "}\n";
}

std::string boots_json(const analysis &a) {
    std::string s = "[";
    for (size_t i = 0; i < a.boots.size(); i++) s += (i ? "," : "") + boot_object(a.boots[i]);
    return s + "]\n";
}

std::string blame_json(const analysis &a) {
    if (a.boots.empty()) return "{\"entries\":[],\"respawn\":[]}\n";
    const boot_info &b = a.boots.back();
    std::string s = "{\"entries\":[";
    bool first = true;
    for (const entry_run &r : blame_runs(a)) {
        s += first ? "" : ",";
        first = false;
        // An assumed start can lie before the origin, which it never moves: process 1 started at
        // 9.5 s with the origin at 10 s gives an offset of -0.500000.
        s += "{\"id\":" + quoted(r.id) + ",\"action\":" + action_value(r.action) + ",\"pid\":" + number(r.pid) +
             ",\"start_offset\":" + (start_unknown(b, r) ? "null" : seconds(r.start - b.origin)) +
             ",\"start_recorded\":" + (r.start_assumed ? "false" : "true") +
             ",\"seconds\":" + (start_unknown(b, r) ? "null" : seconds(run_duration(a, b, r))) +
             ",\"ended\":" + (r.end != UNKNOWN_TIME ? "true" : "false") + "}";
    }
    s += "],\"respawn\":[";
    // Set again, or the second array would open with a comma.
    first = true;
    for (const respawn_state &r : respawn_states(b, a.now, a.running_ids)) {
        s += first ? "" : ",";
        first = false;
        s += "{\"id\":" + quoted(r.id) + ",\"starts\":" + number(r.starts) +
             ",\"running\":" + (r.running ? "true" : "false") + ",\"throttled\":" + (r.throttled ? "true" : "false") +
             "}";
    }
    return s + "]}\n";
}
