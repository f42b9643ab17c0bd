// The simulation follows the rules process 1 keeps: start decisions in table order, the boot and
// single-user phases, the switch-over's test on the old entry's levels, the environment slots.
#include "model.h"

#include <cctype>

namespace {

bool has(const std::string &s, char c) { return s.find(c) != std::string::npos; }

bool one_of(const std::string &action, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (action == n) return true;
    return false;
}

// With these, walk stops at the started entry and leaves the rest of the table alone until ended
// clears its waiting flag.
bool wait_class(const std::string &a) {
    return one_of(a, {"wait", "bootwait", "powerwait", "powerokwait", "ctrlaltdel", "sysinit", "powerfailnow"});
}
bool once_class(const std::string &a) { return one_of(a, {"once", "boot", "powerfail", "kbrequest"}); }
bool always_class(const std::string &a) { return one_of(a, {"respawn", "ondemand"}); }
bool long_running(kind k) { return k != kind::instant; }

} // namespace

bool power_class(const std::string &a) {
    return one_of(a, {"powerfail", "powerwait", "powerokwait", "ctrlaltdel", "powerfailnow"});
}
bool event_triggered(const std::string &a) { return power_class(a) || a == "kbrequest"; }

std::string model::render() const {
    if (file_state != normal) return "";
    std::string text = "id:" + std::string(1, initdefault) + ":initdefault:\n";
    for (const model_def &d : file) {
        std::string cmd;
        switch (d.what) {
        case kind::sleeper:
            cmd = "/bin/sleep " + std::to_string(d.marker);
            break;
        case kind::ignores_term:
            cmd = "/c/ig " + std::to_string(d.marker);
            break;
        case kind::orphans:
            cmd = "/c/orph " + std::to_string(d.marker);
            break;
        case kind::instant:
            cmd = "/bin/true";
            break;
        case kind::shell:
            cmd = "/bin/sh -l";
            break;
        }
        // A "+" sleeper with id a1, levels 3, action once and marker 700 gives
        // "a1:3:once:+/bin/sleep 700".
        text += d.id + ":" + d.levels + ":" + d.action + ":" + (d.plus ? "+" : "") + cmd + "\n";
    }
    for (const std::string &b : bad) text += b + "\n";
    return text;
}

std::vector<model_def> model::read_file() const {
    std::vector<model_def> defs;
    if (file_state == normal) defs = file;
    bool single = false;
    // Entries that never start, and power entries that wait for their event, give level S nothing.
    for (const model_def &d : defs)
        single |= has(d.levels, 'S') && !power_class(d.action) && d.action != "off" && d.action != "initdefault";
    // The shell is long-running and its action waits, so level S holds until it ends; an empty or
    // missing file yields this entry alone.
    if (!single) defs.push_back(model_def{"~~", "S", "wait", kind::shell, false, -1});
    return defs;
}

// Builds the new table beside the old one, then carries running state over by id; an entry not
// carried over starts afresh. runlevel must already hold the new level, since the stop test reads
// it.
void model::load() {
    std::vector<model_entry> next;
    // Power entries go first, in file order, then the rest.
    std::vector<model_def> defs = read_file();
    for (int pass = 0; pass < 2; pass++)
        for (const model_def &d : defs)
            if (power_class(d.action) == (pass == 0)) {
                model_entry e;
                e.def = d;
                e.executed = event_triggered(d.action);
                next.push_back(e);
            }
    for (model_entry &old : table) {
        model_entry *repl = nullptr;
        for (model_entry &n : next)
            if (n.def.id == old.def.id) repl = &n; // ids are unique but for the fallback's
        // A changed command or changed levels alone keep the process; a changed action does not.
        bool stop = repl == nullptr || repl->def.action != old.def.action;
        // An old entry with levels 23 stops at level 5 even if its new line lists 5. Demand spares
        // it outside S, and boot entries are exempt.
        if (old.def.action != "boot" && !has(old.def.levels, runlevel) && (runlevel == 'S' || !old.demand)) stop = true;
        if (stop) continue; // a running one is stopped and its end recorded
        repl->running = old.running;
        repl->executed = old.executed;
        repl->demand = old.demand;
        repl->waiting = old.waiting;
        repl->throttled = old.throttled;
        repl->run_marker = old.run_marker;
        repl->run_plus = old.run_plus;
        repl->run_what = old.run_what;
    }
    // Positions can change here, so an index for ended must come from the table as it now stands.
    table = next;
}

void model::reset_throttling() {
    for (model_entry &e : table) {
        e.throttled = false;
        e.launches = 0;
    }
}

void model::walk() {
    for (model_entry &e : table) {
        // An unfinished wait blocks the entries after it, not those before, which this pass has
        // already handled.
        if (e.waiting) return;
        if (e.running) continue;
        // Demand from an A, B or C request makes an entry due at levels it does not list, but not
        // in the boot phases or single-user.
        bool due = has(e.def.levels, runlevel) || (e.demand && !has("#*Ss", runlevel));
        if (!due) {
            // Leaving its levels rearms an entry, so a once entry runs again on the next visit.
            if (!event_triggered(e.def.action)) e.executed = false;
            continue;
        }
        if (e.throttled) continue;
        const std::string &a = e.def.action;
        if (!wait_class(a) && !once_class(a) && !always_class(a)) continue;
        if ((wait_class(a) || once_class(a)) && e.executed) continue;
        e.executed = true;
        if (!long_running(e.def.what)) {
            // Ends at once: a run-always entry comes back until its throttling trips.
            if (always_class(a)) {
                e.throttled = true;
                trips[e.def.id]++;
            }
            continue;
        }
        e.running = true;
        e.waiting = wait_class(a);
        // Kept apart from def, since load may replace def while this process still runs its old
        // command.
        e.run_marker = e.def.marker;
        e.run_plus = e.def.plus;
        e.run_what = e.def.what;
        if (always_class(a)) e.launches++;
        if (e.waiting) return;
    }
}

// Moves to the next phase once nothing but boot entries runs, and tells settle whether the level
// changed. With initdefault 3 the level goes from # to * to 3, with one record from N to 3.
bool model::advance() {
    for (const model_entry &e : table)
        if (e.running && e.def.action != "boot") return false;
    auto announce = [this](char from, char to) {
        run_lvl_records++;
        prev_level = from;
        this_level = to;
    };
    if (runlevel == '#') {
        runlevel = initdefault == 'S' ? 'S' : '*';
        return true;
    }
    if (runlevel == '*') {
        boot_done = true;
        runlevel = initdefault;
        announce('N', initdefault);
        return true;
    }
    if (runlevel == 'S' || runlevel == 's') {
        // Without a normal file, or with initdefault S, the level stays S. Else a finished boot
        // leads to initdefault, and an unfinished one first goes through *, whose own step writes
        // the record.
        char old = runlevel, level = file_state == normal ? initdefault : 'S';
        if (boot_done || level == 'S') {
            runlevel = level;
        } else {
            runlevel = '*';
        }
        // Rearms the fallback shell, so the next walk starts it again if the level remains S; an
        // entry with levels S3 keeps its mark.
        for (model_entry &e : table)
            if (e.def.levels == "S") e.executed = e.waiting = false; // throttling holds
        if ((boot_done || level == 'S') && level != old) announce('S', level);
        return runlevel != old;
    }
    return false;
}

// Walks again after each level change, since the new level has its own due entries. The bound ends
// the loop even if the level kept moving.
void model::settle() {
    for (int pass = 0; pass < 64; pass++) {
        walk();
        if (!advance()) return;
    }
}

void model::boot() {
    runlevel = '#';
    load();
    settle();
}

// Starts nothing itself: newly due entries wait for the next settle. The same goes for request and
// ended.
void model::reload() {
    load();
    reset_throttling();
}

void model::request(char raw) {
    if (raw == runlevel) return;
    char c = static_cast<char>(toupper(static_cast<unsigned char>(raw)));
    if (raw == 0) c = 'X';
    char next = runlevel;
    if (!has("QS0123456789ABCU", c)) {
        // refused, and the table is read again all the same
    } else if (c == 'A' || c == 'B' || c == 'C') {
        if (runlevel != 'S') {
            // The file is read first so that the letters are looked up in its present entries; the
            // load below carries the demand over.
            load();
            char lower = static_cast<char>(tolower(c));
            for (model_entry &e : table)
                if (has(e.def.levels, c) || has(e.def.levels, lower)) {
                    e.demand = true;
                    e.executed = false;
                }
        }
    } else if (c == 'U') {
        if (runlevel == 'S' || (runlevel >= '1' && runlevel <= '5')) {
            // The new image finds the texts in its own environment and takes them back into the
            // slots, the newest text of a name winning; what finds no slot stays inherited.
            reexecs++;
            std::vector<std::string> texts = child_env();
            inherited.clear();
            for (std::string &s : slots) s.clear();
            auto name_of = [](const std::string &t) { return t.substr(0, t.find('=')); };
            // child_env lists inherited texts before slots, so with INIT_A=1 inherited and
            // INIT_A=2 in a slot the first is outdated and the second survives.
            for (size_t i = 0; i < texts.size(); i++) {
                bool outdated = false;
                for (size_t j = i + 1; j < texts.size(); j++) outdated |= name_of(texts[j]) == name_of(texts[i]);
                if (outdated) continue;
                bool stored = false;
                for (std::string &s : slots)
                    if (!stored && s.empty()) s = texts[i], stored = true;
                if (!stored) inherited.push_back(texts[i]);
            }
            reset_throttling();
        }
        return;
    } else if (c != 'Q') {
        run_lvl_records++;
        this_level = c;
        prev_level = runlevel;
        next = c;
    }
    // Set before load, which stops old entries by the level being entered.
    runlevel = next;
    load();
    reset_throttling();
}

void model::set_env(const std::vector<std::string> &texts) {
    for (const std::string &t : texts) {
        if (t.empty()) return;
        if (t.compare(0, 5, "INIT_") != 0) continue;
        size_t eq = t.find('=');
        std::string name = t.substr(0, eq);
        for (std::string &s : slots)
            if (s.compare(0, name.size() + 1, name + "=") == 0) s.clear();
        // A bare name has cleared its slot above and stores nothing: INIT_A=1 followed by INIT_A
        // leaves the slot empty.
        if (eq == std::string::npos) continue;
        for (std::string &s : slots)
            if (s.empty()) {
                s = t;
                break;
            }
    }
}

// executed stays set, so a once or wait entry does not start again at this level, while a respawn
// entry does.
void model::ended(size_t index) {
    table[index].running = false;
    table[index].waiting = false;
}

std::vector<std::string> model::child_env() const {
    std::vector<std::string> out = inherited;
    for (const std::string &s : slots)
        if (!s.empty()) out.push_back(s);
    return out;
}
