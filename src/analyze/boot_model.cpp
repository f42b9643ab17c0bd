#include "analyze/boot_model.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utmp.h>

#include "table/table.h"

namespace {

constexpr int64_t USEC = 1000000;
// The respawn limit of process 1: more than this many launches after the first one within the
// window disables the entry until the window's start plus the pause.
constexpr int64_t RESPAWN_WINDOW = 120 * USEC;
constexpr int32_t RESPAWN_LIMIT = 9;
constexpr int64_t THROTTLE_PAUSE = 300 * USEC;
// Between the end of one sysinit entry and the next record process 1 writes at most this passes;
// between the last record of a crashed boot and the next boot's first, a firmware and a kernel.
constexpr int64_t SYSINIT_GAP = 1 * USEC;

bool is_shutdown_record(const wtmp_record &r) {
    return r.type == RUN_LVL && strcmp(r.user, "shutdown") == 0 && strcmp(r.id, "~~") == 0;
}

bool is_level_record(const wtmp_record &r) { return r.type == RUN_LVL && strcmp(r.user, "runlevel") == 0; }

bool is_process_record(const wtmp_record &r) { return r.type == INIT_PROCESS || r.type == DEAD_PROCESS; }

boot_info empty_boot(const wtmp_record &boot) {
    boot_info b{};
    b.origin = boot.usec;
    b.boot_record = boot.usec;
    b.sysinit_known = true;
    b.kernel_start = UNKNOWN_TIME;
    b.pid1_start = UNKNOWN_TIME;
    b.level_time = UNKNOWN_TIME;
    b.level = 0;
    b.ready = boot.usec;
    b.end = boot_end::running;
    b.end_begin = UNKNOWN_TIME;
    b.end_time = UNKNOWN_TIME;
    b.last_record = boot.usec;
    b.previous_record = INT64_MIN;
    b.kernel = boot.host;
    return b;
}

// The runs of one boot that have a start and no end yet, by id and pid, so that an end finds its
// start at once: a busy ssh host's wtmp holds a million ends whose starts process 1 never wrote.
// Two open runs of one id and pid (a pid used again after an unrecorded end) stack: the later
// start takes the next end.
struct open_runs {
    std::unordered_map<std::string, size_t> latest; // key: id, a NUL, the pid's digits
    std::vector<size_t> below;                      // per run: the open run of its key before it, or NONE
    static constexpr size_t NONE = SIZE_MAX;

    static std::string key(const wtmp_record &r) { return std::string(r.id) + '\0' + std::to_string(r.pid); }
};

void add_process_record(boot_info *b, open_runs *open, const wtmp_record &r, int32_t action) {
    if (r.type == INIT_PROCESS) {
        auto [at, fresh] = open->latest.try_emplace(open_runs::key(r), b->runs.size());
        open->below.push_back(fresh ? open_runs::NONE : at->second);
        at->second = b->runs.size();
        b->runs.push_back({r.id, action, r.pid, r.usec, UNKNOWN_TIME, false});
        return;
    }
    if (auto at = open->latest.find(open_runs::key(r)); at != open->latest.end()) {
        size_t i = at->second;
        b->runs[i].end = r.usec;
        if (open->below[i] == open_runs::NONE)
            open->latest.erase(at);
        else
            at->second = open->below[i];
        return;
    }
    // Its start went unrecorded (wtmp on a file system still read-only, say).
    open->below.push_back(open_runs::NONE);
    b->runs.push_back({r.id, action, r.pid, UNKNOWN_TIME, r.usec, false});
}

bool counts_for_ready(int32_t action) { return action == ACT_SYSINIT || action == ACT_BOOTWAIT || action == ACT_WAIT; }

void finish_boot(boot_info *b, running_boot running, int64_t earliest_allowed) {
    // The first record: a start, or the end of a sysinit entry whose start went unrecorded.
    for (const entry_run &r : b->runs) {
        if (r.start != UNKNOWN_TIME && r.start < b->origin) b->origin = r.start;
        if (r.start == UNKNOWN_TIME && r.end != UNKNOWN_TIME && r.end < b->origin) b->origin = r.end;
    }
    // A process 1 older than the boot before's last record is no start of this boot.
    if (running.pid1_start != UNKNOWN_TIME && running.pid1_start <= earliest_allowed)
        running = {UNKNOWN_TIME, UNKNOWN_TIME};
    b->kernel_start = running.kernel_start;
    b->pid1_start = running.pid1_start;
    for (entry_run &r : b->runs) {
        if (r.start != UNKNOWN_TIME || r.action != ACT_SYSINIT) continue;
        b->sysinit_known = false;
        bool before = running.pid1_start != UNKNOWN_TIME && running.pid1_start < b->origin;
        r.start = before ? running.pid1_start : b->origin;
        r.start_assumed = true;
    }
    // The level's own wait entries end the boot: those started before the next change of level.
    int64_t next_change = INT64_MAX;
    for (const level_change &c : b->levels)
        if (b->level_time != UNKNOWN_TIME && c.usec > b->level_time) {
            next_change = c.usec;
            break;
        }
    b->ready = b->level_time != UNKNOWN_TIME ? b->level_time : b->boot_record;
    for (const entry_run &r : b->runs) {
        if (!counts_for_ready(r.action) || r.end == UNKNOWN_TIME || r.start == UNKNOWN_TIME) continue;
        if (r.action == ACT_WAIT &&
            (b->level_time == UNKNOWN_TIME || r.start < b->level_time || r.start >= next_change))
            continue;
        if (r.end > b->ready) b->ready = r.end;
    }
}

} // namespace

int32_t action_of(const std::vector<table_entry> &table, const char *id) {
    for (const table_entry &e : table)
        if (e.id == id) return e.action;
    return 0;
}

const table_entry *table_entry_of(const std::vector<table_entry> &table, const std::string &id) {
    for (const table_entry &e : table)
        if (e.id == id) return &e;
    return nullptr;
}

// Whether the id ran after the boot record at boot (the index of the previous boot's record) and
// before position k otherwise than as the start of the run ending at k: then it is no sysinit
// entry, which runs only before a boot record.
static bool ran_after_boot_record(const std::vector<wtmp_record> &records, size_t boot, size_t k) {
    const wtmp_record &r = records[k];
    for (size_t j = boot + 1; j < k; j++) {
        const wtmp_record &x = records[j];
        if (!is_process_record(x) || strcmp(x.id, r.id) != 0) continue;
        bool partner = r.type == DEAD_PROCESS && x.type == INIT_PROCESS && x.pid == r.pid;
        if (!partner) return true;
    }
    return false;
}

// For an id the table does not know: sysinit entries all end before the boot record, one right
// after the other, and do not run after a boot record.
static bool looks_like_sysinit(const std::vector<wtmp_record> &records, size_t previous_boot, size_t k,
                               const std::vector<bool> &pre) {
    const wtmp_record &r = records[k];
    const wtmp_record &next = records[k + 1];
    bool partner_next = r.type == INIT_PROCESS && next.type == DEAD_PROCESS && next.pid == r.pid &&
                        strcmp(next.id, r.id) == 0 && pre[k + 1];
    if (r.type == INIT_PROCESS && !partner_next) return false;
    if (!partner_next && next.usec - r.usec > SYSINIT_GAP) return false;
    return previous_boot == SIZE_MAX || !ran_after_boot_record(records, previous_boot, k);
}

// The sysinit entries of a boot run before its boot record: the records right before it, after
// the last shutdown record, of sysinit entries or of ids the table does not know that did not
// also run in the boot before.
static std::vector<bool> sysinit_records(const std::vector<wtmp_record> &records,
                                         const std::vector<table_entry> &table) {
    std::vector<bool> pre(records.size(), false);
    size_t boundary = 0;
    size_t previous_boot = SIZE_MAX;
    for (size_t i = 0; i < records.size(); i++) {
        if (is_shutdown_record(records[i])) {
            boundary = i + 1;
            previous_boot = SIZE_MAX;
        }
        if (records[i].type != BOOT_TIME) continue;
        for (size_t k = i; k > boundary && is_process_record(records[k - 1]); k--) {
            int32_t action = action_of(table, records[k - 1].id);
            if (action != ACT_SYSINIT && action != 0) break;
            if (action == 0 && !looks_like_sysinit(records, previous_boot, k - 1, pre)) break;
            pre[k - 1] = true;
        }
        boundary = i + 1;
        previous_boot = i;
    }
    return pre;
}

std::vector<boot_info> build_boots(const std::vector<wtmp_record> &records, const std::vector<table_entry> &table,
                                   running_boot running) {
    std::vector<boot_info> boots;
    std::vector<bool> pre = sysinit_records(records, table);
    bool open = false;
    open_runs open_now;   // of the boot being read
    size_t first_pre = 0; // the first record of the next boot's sysinit run
    bool in_pre = false;
    for (size_t i = 0; i < records.size(); i++) {
        const wtmp_record &r = records[i];
        if (pre[i]) {
            if (!in_pre) first_pre = i;
            in_pre = true;
            continue;
        }
        if (r.type == BOOT_TIME) {
            size_t first = in_pre ? first_pre : i;
            in_pre = false;
            if (open) {
                boot_info &prev = boots.back();
                prev.end = boot_end::crash;
                prev.end_time = prev.last_record;
                finish_boot(&prev, {UNKNOWN_TIME, UNKNOWN_TIME}, prev.previous_record);
            }
            boots.push_back(empty_boot(r));
            open_now = open_runs{};
            boot_info &b = boots.back();
            b.previous_record = first > 0 ? records[first - 1].usec : INT64_MIN;
            for (size_t k = first; k < i; k++) add_process_record(&b, &open_now, records[k], ACT_SYSINIT);
            open = true;
            continue;
        }
        in_pre = false;
        if (!open) continue;
        boot_info &b = boots.back();
        if (r.usec > b.last_record) b.last_record = r.usec;
        if (is_process_record(r)) {
            add_process_record(&b, &open_now, r, action_of(table, r.id));
        } else if (is_level_record(r)) {
            char from = static_cast<char>((r.pid >> 8) & 0xff);
            char to = static_cast<char>(r.pid & 0xff);
            b.levels.push_back({r.usec, from, to});
            if (b.level_time == UNKNOWN_TIME) {
                b.level_time = r.usec;
                b.level = to;
            }
        } else if (is_shutdown_record(r)) {
            int64_t begin = UNKNOWN_TIME;
            for (const level_change &c : b.levels)
                if (c.to == '0' || c.to == '6') begin = c.usec;
            b.end_begin = begin;
            b.end = boot_end::clean;
            b.end_time = r.usec;
            finish_boot(&b, {UNKNOWN_TIME, UNKNOWN_TIME}, b.previous_record);
            open = false;
        }
    }
    if (open) {
        boot_info &b = boots.back();
        finish_boot(&b, running, b.previous_record);
    }
    return boots;
}

bool is_boot_run(const boot_info &b, const entry_run &r) {
    switch (r.action) {
    case ACT_SYSINIT:
    case ACT_BOOT:
    case ACT_BOOTWAIT:
        return true;
    case ACT_WAIT:
    case ACT_ONCE:
        return r.start != UNKNOWN_TIME && r.start <= b.ready;
    default:
        return false;
    }
}

std::vector<respawn_state> respawn_states(const boot_info &b, int64_t now,
                                          const std::vector<std::string> &running_ids) {
    std::vector<respawn_state> out;
    for (const entry_run &r : b.runs) {
        if (r.action != ACT_RESPAWN) continue;
        bool seen = false;
        for (const respawn_state &s : out) seen = seen || s.id == r.id;
        if (seen) continue;
        respawn_state s{r.id, 0, false, false};
        // The launches replayed through the respawn limit, then the next one at the last end.
        int64_t window_start = UNKNOWN_TIME;
        int32_t count = 0;
        int64_t last_end = UNKNOWN_TIME;
        bool last_open = false;
        auto launch = [&](int64_t t) {
            if (window_start == UNKNOWN_TIME || window_start + RESPAWN_WINDOW <= t) {
                window_start = t;
                count = 0;
            } else {
                count++;
            }
            return count > RESPAWN_LIMIT;
        };
        for (const entry_run &x : b.runs) {
            if (x.id != r.id) continue;
            if (x.start != UNKNOWN_TIME) {
                s.starts++;
                (void)launch(x.start);
            }
            last_end = x.end;
            last_open = x.end == UNKNOWN_TIME;
        }
        for (const std::string &id : running_ids) s.running = s.running || id == r.id;
        if (!s.running && b.end == boot_end::running && !last_open && last_end != UNKNOWN_TIME)
            s.throttled = launch(last_end) && now < window_start + THROTTLE_PAUSE;
        out.push_back(s);
    }
    return out;
}
