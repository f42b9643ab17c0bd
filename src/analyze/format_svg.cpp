#include <algorithm>
#include <cstdio>

#include "analyze/format.h"
#include "table/table.h"

namespace {

constexpr int LABEL_WIDTH = 220; // px for the entry names on the left
// The window is scaled to this, so the picture is equally wide for a boot of seconds or of
// minutes.
constexpr int PLOT_WIDTH = 760;
constexpr int ROW_HEIGHT = 22;
constexpr int TOP = 56; // room for the title and the phase names
constexpr int AXIS_ROOM = 40;

// The double quote is escaped too because ids also go into the data-id attribute. Each input byte
// is looked at once, so the entities added here are not escaped again.
std::string escaped(const std::string &text) {
    std::string out;
    for (char byte : text) {
        auto c = static_cast<unsigned char>(byte);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Bytes outside printable ASCII would make the document ill-formed.
            out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

std::string num(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// A step of 1, 2 or 5 times a power of ten that gives about eight ticks.
int64_t tick_step(int64_t span) {
    int64_t step = 1000; // 1 ms
    // At most eight whole steps fit in the span. For 30 s, steps of 1 s and 2 s give 30 and 15, so
    // 5 s is taken with 6; a span below 9 ms keeps the 1 ms step.
    while (span / step > 8) {
        if (span / (step * 2) <= 8) return step * 2;
        if (span / (step * 5) <= 8) return step * 5;
        step *= 10;
    }
    return step;
}

// The pointers lead into the runs of the boot being drawn, which must stay unchanged while rows
// exist. A row gets its first run as soon as it is made, so front() and back() are valid on runs.
struct row {
    std::string id;
    std::vector<const entry_run *> runs;
};

// The timeline's frame: the time it spans (from the boot's beginning to a little after its last
// event), its rows (one per id, each with its runs in order) and where a time lies across it.
struct frame {
    int64_t begin = 0;
    int64_t horizon = 0;
    int64_t span = 1;
    std::vector<row> rows;
    int plot_bottom = TOP; // below the last row

    double x_of(int64_t t) const {
        double f = static_cast<double>(std::clamp<int64_t>(t - begin, 0, span)) / static_cast<double>(span);
        return LABEL_WIDTH + f * PLOT_WIDTH;
    }
};

frame frame_of(const boot_info *b) {
    frame f;
    if (b) {
        f.begin = b->origin;
        f.horizon = std::max(b->ready, b->level_time != UNKNOWN_TIME ? b->level_time : b->boot_record);
        for (const entry_run &r : b->runs)
            if (is_boot_run(*b, r) && r.end != UNKNOWN_TIME) f.horizon = std::max(f.horizon, r.end);
        // A little room after the last event, so that what still runs shows as running on.
        f.horizon += std::max<int64_t>((f.horizon - f.begin) / 10, 100000);
        for (const entry_run &r : b->runs) {
            if (r.start == UNKNOWN_TIME || r.start > f.horizon) continue;
            auto it = std::find_if(f.rows.begin(), f.rows.end(), [&](const row &x) { return x.id == r.id; });
            if (it == f.rows.end()) {
                f.rows.push_back({r.id, {}});
                it = f.rows.end() - 1;
            }
            it->runs.push_back(&r);
        }
    }
    f.span = std::max<int64_t>(f.horizon - f.begin, 1);
    f.plot_bottom = TOP + static_cast<int>(f.rows.size()) * ROW_HEIGHT;
    return f;
}

// The document's start: its size, the style, a white ground and the title.
void put_head(std::string &out, const frame &f, const analysis &a, const boot_info *b) {
    int height = f.plot_bottom + AXIS_ROOM;
    int width = LABEL_WIDTH + PLOT_WIDTH + 20;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
           std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<style>.bar{fill:#4a7ebb}.running{fill:#8fb3de}.sysinit{fill:#c0504d}.phase{fill:#f2f2f2}"
           ".level{stroke:#9bbb59;stroke-width:2}.tick{stroke:#ccc}.label{fill:#222}</style>\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    std::string title = b ? "Boot of " + format_date(b->origin, a.local_time) : "No boot recorded";
    if (b && b->level_time != UNKNOWN_TIME)
        title += ": level " + std::string(1, b->level) + " reached after " + format_duration(b->ready - b->origin);
    out += "<text class=\"title\" x=\"10\" y=\"18\" font-size=\"15\">" + escaped(title) + "</text>\n";
}

// The phases, sysinit up to the boot record, then boot up to the level's record; a line at each
// level change.
void put_phases(std::string &out, const frame &f, const boot_info &b) {
    out += "<rect class=\"phase\" x=\"" + num(f.x_of(b.origin)) + "\" y=\"" + std::to_string(TOP - 16) + "\" width=\"" +
           num(f.x_of(b.boot_record) - f.x_of(b.origin)) + "\" height=\"" + std::to_string(f.plot_bottom - TOP + 16) +
           "\"/>\n";
    out += "<text class=\"phase-name\" x=\"" + num(f.x_of(b.origin) + 2) + "\" y=\"" + std::to_string(TOP - 4) +
           "\">sysinit</text>\n";
    out += "<text class=\"phase-name\" x=\"" + num(f.x_of(b.boot_record) + 2) + "\" y=\"" + std::to_string(TOP - 4) +
           "\">boot</text>\n";
    for (const level_change &c : b.levels) {
        if (c.usec > f.horizon) continue;
        std::string x = num(f.x_of(c.usec));
        out += "<line class=\"level\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + std::to_string(TOP - 16) + "\" y2=\"" +
               std::to_string(f.plot_bottom) + "\"/>\n";
        out += "<text class=\"level-name\" x=\"" + num(f.x_of(c.usec) + 3) + "\" y=\"" + std::to_string(TOP - 20) +
               "\">level " + escaped(std::string(1, c.to)) + "</text>\n";
    }
}

// One id's row at height y: its label (id, action, command), a bar for each run with what it took,
// and an arrow at the end when its last run still runs.
void put_row(std::string &out, const frame &f, const std::vector<table_entry> &table, const row &r, int y) {
    const table_entry *e = table_entry_of(table, r.id);
    const char *action = r.runs.front()->action ? action_keyword(r.runs.front()->action) : nullptr;
    std::string label = r.id + " " + (action ? action : "?");
    if (e) label += " " + e->command;
    if (label.size() > 34) label = label.substr(0, 31) + "...";
    out += "<text class=\"label\" x=\"6\" y=\"" + std::to_string(y + 15) + "\">" + escaped(label) + "</text>\n";
    for (const entry_run *run : r.runs) {
        bool running = run->end == UNKNOWN_TIME;
        int64_t end = running ? f.horizon : run->end;
        double x = f.x_of(run->start);
        double w = std::max(f.x_of(end) - x, 1.0);
        const char *cls = running ? "bar running" : (run->action == ACT_SYSINIT ? "bar sysinit" : "bar");
        out += "<rect class=\"" + std::string(cls) + "\" data-id=\"" + escaped(run->id) + "\" x=\"" + num(x) +
               "\" y=\"" + std::to_string(y + 3) + "\" width=\"" + num(w) + "\" height=\"" +
               std::to_string(ROW_HEIGHT - 6) + "\"><title>" + escaped(run->id) + ": " +
               (running ? "still running" : format_duration(run->end - run->start)) + "</title></rect>\n";
        if (!running && w > 1.0)
            out += "<text class=\"took\" x=\"" + num(x + w + 3) + "\" y=\"" + std::to_string(y + 15) +
                   "\" font-size=\"10\">" + escaped(format_duration(run->end - run->start)) + "</text>\n";
    }
    if (r.runs.back()->end == UNKNOWN_TIME)
        out += "<text class=\"still\" x=\"" + num(LABEL_WIDTH + PLOT_WIDTH + 2.0) + "\" y=\"" + std::to_string(y + 15) +
               "\" font-size=\"10\">&#8594;</text>\n";
}

// The axis: offsets from the boot's beginning.
void put_axis(std::string &out, const frame &f) {
    int64_t step = tick_step(f.span);
    for (int64_t t = 0; t <= f.span; t += step) {
        std::string x = num(f.x_of(f.begin + t));
        out += "<line class=\"tick\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + std::to_string(TOP - 16) + "\" y2=\"" +
               std::to_string(f.plot_bottom + 4) + "\"/>\n";
        out += "<text class=\"axis\" x=\"" + x + "\" y=\"" + std::to_string(f.plot_bottom + 18) +
               "\" text-anchor=\"middle\" font-size=\"10\">" + escaped(t == 0 ? "0" : format_duration(t)) + "</text>\n";
    }
}

} // namespace

std::string plot_svg(const analysis &a) {
    const boot_info *b = a.boots.empty() ? nullptr : &a.boots.back();
    frame f = frame_of(b);
    std::string out;
    put_head(out, f, a, b);
    if (b) put_phases(out, f, *b);
    for (size_t i = 0; i < f.rows.size(); i++)
        put_row(out, f, a.table, f.rows[i], TOP + static_cast<int>(i) * ROW_HEIGHT);
    put_axis(out, f);
    out += "</svg>\n";
    return out;
}
