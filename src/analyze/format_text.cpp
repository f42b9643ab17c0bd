/*
 * Turns a finished analysis into three plain-text reports: a paragraph on the last boot, a table
 * of its runs by time taken, and a table with one row per boot. Each report builds and returns a
 * string; printing is left to the caller. Times are microseconds and go through the duration and
 * date formatters here, while ids, levels, kernel releases and commands pass through printable
 * before they are laid out. The first two reports read the back of a.boots, so they return early
 * when it is empty.
 */
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "analyze/format.h"
#include "table/table.h"

namespace {

// Both units count microseconds, so SEC is 1000000.
constexpr int64_t MS = 1000;
constexpr int64_t SEC = 1000 * MS;
constexpr int MIN_WIDTH = 48; // the fixed columns of blame and a little

std::string printf_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // Output beyond 511 bytes is cut. Commands, which may be long, are appended by the callers
    // outside this buffer.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// The columns to fill: the terminal's, at least MIN_WIDTH; without a terminal no limit.
size_t columns(int width) { return width <= 0 ? SIZE_MAX / 2 : static_cast<size_t>(std::max(width, MIN_WIDTH)); }

// Breaks a paragraph at spaces so that no line is wider than width.
std::string wrap(const std::string &text, int width) {
    size_t limit = columns(width);
    std::string out;
    size_t column = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t space = text.find(' ', at);
        if (space == std::string::npos) space = text.size();
        std::string word = text.substr(at, space - at);
        // The extra 1 is the space before the word: with a limit of 48 and column at 45, a word of
        // two bytes still fits and one of three starts a new line. Words are not split, so one
        // longer than the limit gets a line to itself.
        if (column > 0 && column + 1 + word.size() > limit) {
            out += '\n';
            column = 0;
        } else if (column > 0) {
            out += ' ';
            column++;
        }
        out += word;
        column += word.size();
        at = space + 1;
    }
    return out + "\n";
}

// Record fields are any bytes: none of them may reach the terminal as a control sequence.
std::string printable(const std::string &text) {
    std::string out = text;
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20
    // and turn UTF-8 text into question marks.
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// The sign is taken off first because format_duration would print any negative value as plain
// microseconds: -1500000 gives "-1.50s" here, not "-1500000us".
std::string offset_text(int64_t usec) { return usec < 0 ? "-" + format_duration(-usec) : "+" + format_duration(usec); }

// A table row without the spaces an empty last column leaves.
std::string row_end(std::string row) {
    while (!row.empty() && row.back() == ' ') row.pop_back();
    return row + "\n";
}

// The dots count towards the width: 20 bytes in a width of 10 become 7 bytes and "...". Below 4
// there is no room for text beside the dots, so a text that does not fit is dropped whole.
std::string fit(const std::string &text, size_t width) {
    if (text.size() <= width) return text;
    if (width < 4) return "";
    return text.substr(0, width - 3) + "...";
}

const char *action_name(int32_t action) {
    const char *k = action ? action_keyword(action) : nullptr;
    return k ? k : "?";
}

// An id that the table does not hold gives an empty command, and row_end then trims the row after
// its fixed columns.
std::string command_of(const analysis &a, const std::string &id) {
    const table_entry *e = table_entry_of(a.table, id);
    return e ? printable(e->command) : "";
}

} // namespace

// The tests rise, each relying on the ones before it. Whole units are truncated, so 1500 gives
// "1ms"; 12345678 gives "12.3s", 3725 seconds "1h 02min" and 90000 seconds "1d 01h". Expects a
// value that is not negative.
std::string format_duration(int64_t usec) {
    if (usec < MS) return printf_text("%" PRId64 "us", usec);
    if (usec < SEC) return printf_text("%" PRId64 "ms", usec / MS);
    if (usec < 10 * SEC) return printf_text("%.2fs", static_cast<double>(usec) / SEC);
    if (usec < 60 * SEC) return printf_text("%.1fs", static_cast<double>(usec) / SEC);
    int64_t s = usec / SEC;
    if (s < 3600) return printf_text("%" PRId64 "min %02" PRId64 "s", s / 60, s % 60);
    if (s < 86400) return printf_text("%" PRId64 "h %02" PRId64 "min", s / 3600, s % 3600 / 60);
    return printf_text("%" PRId64 "d %02" PRId64 "h", s / 86400, s % 86400 / 3600);
}

std::string format_date(int64_t usec, bool local_time) {
    time_t t = static_cast<time_t>(usec / SEC);
    tm parts;
    // The conversion fails when the year does not fit in tm; parts must not be read then.
    if ((local_time ? localtime_r(&t, &parts) : gmtime_r(&t, &parts)) == nullptr) return "?";
    char buf[64];
    strftime(buf, sizeof buf, local_time ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M:%S UTC", &parts);
    return buf;
}

// An assumed start still counts as known when it equals process 1's start; blame_text marks that
// case with "~" and the others with "?".
bool start_unknown(const boot_info &b, const entry_run &r) {
    return r.start_assumed && (b.pid1_start == UNKNOWN_TIME || r.start != b.pid1_start);
}

// A run without an end is measured up to now while the boot is running, otherwise up to the boot's
// end. A missing time, or an end before the start, gives 0, which sorts such a run last in
// blame_runs.
int64_t run_duration(const analysis &a, const boot_info &b, const entry_run &r) {
    int64_t end = r.end;
    if (end == UNKNOWN_TIME) end = b.end == boot_end::running ? a.now : b.end_time;
    if (r.start == UNKNOWN_TIME || end == UNKNOWN_TIME || end < r.start) return 0;
    return end - r.start;
}

std::vector<entry_run> blame_runs(const analysis &a) {
    std::vector<entry_run> out;
    if (a.boots.empty()) return out;
    const boot_info &b = a.boots.back();
    for (const entry_run &r : b.runs)
        if (is_boot_run(b, r)) out.push_back(r);
    // Stable, so runs of equal duration keep their order from b.runs.
    std::stable_sort(out.begin(), out.end(), [&](const entry_run &x, const entry_run &y) {
        return run_duration(a, b, x) > run_duration(a, b, y);
    });
    return out;
}

std::string summary_text(const analysis &a) {
    if (a.boots.empty()) return "No boot recorded.\n";
    const boot_info &b = a.boots.back();
    std::string s = "The last boot began " + format_date(b.origin, a.local_time);
    if (!b.kernel.empty()) s += " (kernel " + printable(b.kernel) + ")";
    s += ".";
    // main.cpp derives these starts from the present wall clock less the time since boot, so a
    // clock set after the boot can move them past the first record. The sentence is then left out
    // rather than giving a negative span.
    if (b.kernel_start != UNKNOWN_TIME && b.pid1_start != UNKNOWN_TIME && b.pid1_start <= b.origin)
        s += " The kernel started process 1 " + format_duration(b.pid1_start - b.kernel_start) +
             " after its own start, and process 1's first record came " + format_duration(b.origin - b.pid1_start) +
             " later (an initramfs runs in between).";
    // Every phase from the boot record on, the one point each boot has.
    std::string after;
    // Built ahead because both branches below use it. With origin at 0s, boot_record at 2s,
    // level_time at 3s and ready at 8s, the boot phase is 1.00s, the wait entries are done after
    // 6.00s and the whole boot took 8.00s.
    if (b.level_time != UNKNOWN_TIME) {
        after = "the boot phase " + format_duration(b.level_time - b.boot_record) + ", up to level " +
                printable(std::string(1, b.level));
        if (b.ready > b.level_time)
            after += ", whose wait entries were done " + format_duration(b.ready - b.boot_record) +
                     " after the sysinit phase";
    }
    if (b.sysinit_known) {
        s += " The sysinit phase took " + format_duration(b.boot_record - b.origin);
        s += b.level_time != UNKNOWN_TIME
                 ? " and " + after + ": the boot took " + format_duration(b.ready - b.origin) + "."
                 : "; no level has been entered yet.";
    } else {
        // The total is left out too, as it would count from b.origin; the part in after counts
        // from boot_record and still holds.
        s += " How long the sysinit phase took is not known (a sysinit entry's start went unrecorded)";
        s += b.level_time != UNKNOWN_TIME ? "; " + after + "." : "; no level has been entered yet.";
    }
    if (a.boots.size() >= 2) {
        const boot_info &p = a.boots[a.boots.size() - 2];
        if (p.end == boot_end::clean && p.end_begin != UNKNOWN_TIME)
            s += " The shutdown before it took " + format_duration(p.end_time - p.end_begin) + ".";
        else if (p.end == boot_end::clean)
            s += " The boot before it ended cleanly.";
        else
            s += " The boot before it crashed: no shutdown record.";
    }
    return wrap(s, a.width);
}

std::string blame_text(const analysis &a) {
    if (a.boots.empty()) return "No boot recorded.\n";
    const boot_info &b = a.boots.back();
    std::string out;
    size_t width = columns(a.width);
    // id 4, action 8, start 10, duration 10, exit 8, then the command in what is left.
    const char *head = "%-4s %-8s %10s %10s %-8s ";
    // Must equal the widths and spaces in head, 45 in all. A terminal of 80 leaves 35 for the
    // command; the minimum of 48 leaves 3, too few for fit to shorten anything.
    size_t fixed = 4 + 1 + 8 + 1 + 10 + 1 + 10 + 1 + 8 + 1;
    size_t room = width > fixed ? width - fixed : 0;
    out += row_end(printf_text(head, "ID", "ACTION", "START", "TOOK", "END") + fit("COMMAND", room));
    for (const entry_run &r : blame_runs(a)) {
        bool known = !start_unknown(b, r);
        // Process 1 starts before the first record, so an assumed start normally shows a negative
        // offset, such as "~-2.10s".
        std::string start = !known ? "?" : (r.start_assumed ? "~" : "") + offset_text(r.start - b.origin);
        std::string took = known ? format_duration(run_duration(a, b, r)) : "?";
        // An open run in a boot that is over has no recorded end, hence "lost".
        const char *end = r.end != UNKNOWN_TIME ? "ended" : (b.end == boot_end::running ? "running" : "lost");
        out += row_end(
            printf_text(head, printable(r.id).c_str(), action_name(r.action), start.c_str(), took.c_str(), end) +
            fit(command_of(a, r.id), room));
    }
    std::vector<respawn_state> rs = respawn_states(b, a.now, a.running_ids);
    if (!rs.empty()) {
        // This table lacks the last fixed column, so its sum is 36 and the command gets 44 of 80
        // columns.
        size_t rfixed = 4 + 1 + 8 + 1 + 10 + 1 + 10 + 1;
        size_t rroom = width > rfixed ? width - rfixed : 0;
        out += "\n" +
               row_end(printf_text("%-4s %-8s %10s %-10s ", "ID", "ACTION", "STARTS", "NOW") + fit("COMMAND", rroom));
        for (const respawn_state &s : rs) {
            // Running is tested first and wins when an entry is also marked throttled.
            const char *now = s.running ? "running" : (s.throttled ? "throttled" : "stopped");
            out += row_end(printf_text("%-4s %-8s %10d %-10s ", printable(s.id).c_str(), "respawn", s.starts, now) +
                           fit(command_of(a, s.id), rroom));
        }
    }
    if (b.runs.empty()) out += "(no entry recorded)\n";
    out += wrap("START is the offset from the boot's first record (~: no start record, process 1's start taken, "
                "which comes before an initramfs ends; ?: no start record).",
                a.width);
    return out;
}

std::string boots_text(const analysis &a) {
    // SYSINIT: the phase, where every start was recorded; AFTER IT: from the boot record (the point
    // every boot has) to the level's wait entries' end; KERNEL, shown where a boot knows it: from
    // the kernel's start to process 1's.
    bool kernel_known = false;
    // One boot with a known kernel start adds the column to the whole table; boots without one
    // show "-".
    for (const boot_info &b : a.boots) kernel_known = kernel_known || b.kernel_start != UNKNOWN_TIME;
    // The length of format_date's output: 19 characters, and 4 more for " UTC".
    int date_width = a.local_time ? 19 : 23;
    // Shared by the heading and the rows, so the optional column cannot put them out of line.
    auto head = [&](const std::string &date, const std::string &level, const std::string &kernel,
                    const std::string &sysinit, const std::string &after) {
        std::string row = printf_text("%-*s %5s ", date_width, date.c_str(), level.c_str());
        if (kernel_known) row += printf_text("%-8s ", kernel.c_str());
        return row + printf_text("%-8s %-9s ", sysinit.c_str(), after.c_str());
    };
    size_t width = columns(a.width);
    std::string top = head("BOOT", "LEVEL", "KERNEL", "SYSINIT", "AFTER IT");
    // Room is measured from the built text because the kernel column changes it: in local time the
    // heading takes 45 columns without it and 54 with it.
    std::string out = row_end(top + fit("END", width > top.size() ? width - top.size() : 0));
    for (const boot_info &b : a.boots) {
        // A zero level means none was entered; passed on as a character it would print as "?".
        std::string level = b.level ? printable(std::string(1, b.level)) : "-";
        std::string kernel = b.kernel_start != UNKNOWN_TIME && b.pid1_start != UNKNOWN_TIME
                                 ? format_duration(b.pid1_start - b.kernel_start)
                                 : "-";
        std::string sysinit = b.sysinit_known ? format_duration(b.boot_record - b.origin) : "?";
        std::string after = b.level_time != UNKNOWN_TIME ? format_duration(b.ready - b.boot_record) : "-";
        std::string end;
        switch (b.end) {
        case boot_end::running:
            end = "still running";
            break;
        case boot_end::crash:
            end = "crash (last record " + format_date(b.end_time, a.local_time) + ")";
            break;
        case boot_end::clean:
            end = "clean shutdown " + format_date(b.end_time, a.local_time);
            if (b.end_begin != UNKNOWN_TIME) end += " in " + format_duration(b.end_time - b.end_begin);
            break;
        }
        std::string row = head(format_date(b.origin, a.local_time), level, kernel, sysinit, after);
        // Measured afresh for this row, since a cell longer than its column pushes the rest to the
        // right.
        out += row_end(row + fit(end, width > row.size() ? width - row.size() : 0));
    }
    if (a.boots.empty()) out += "(no boot recorded)\n";
    return out;
}
