// Random sequences against a model: boots process 1 in the sandbox, applies a long seeded sequence
// of what users and the world do to it, and after every step, once things settle, compares it with
// the model. A failing run is cut down to a short sequence that still fails and written as a file
// that -r replays.
//
//   chaos [-n STEPS] [-s SEED] [-r FILE]... [-o DIR] [-q]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "model.h"
#include "sandbox.h"
#include "test_files.h"
#include "test_util.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int settle_ms = 30000; // the longest a step may take to settle: catches a stall
constexpr size_t console_per_step = 32768;
constexpr size_t syslog_per_step = 400;
constexpr long rss_slack_kb = 1024;
constexpr int id_pool = 14;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true; // the sanitizer's quarantine makes memory grow by design
#else
constexpr bool sanitized = false;
#endif

bool quiet = false;
volatile sig_atomic_t stop_asked = 0; // SIGINT or SIGTERM: end the run after this step
void ask_stop(int) { stop_asked = 1; }

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w == "-" ? "" : w);
    return out;
}

kind kind_of(const std::string &n) {
    if (n == "sleeper") return kind::sleeper;
    if (n == "ignterm") return kind::ignores_term;
    if (n == "orphans") return kind::orphans;
    return kind::instant;
}

bool only_instant(const std::string &action) {
    return action != "respawn" && action != "once" && action != "ondemand" && action != "off";
}

// ---- Generation: the next action, from the generator and what the model knows. ----

struct generator {
    std::mt19937_64 rng;
    explicit generator(uint64_t seed) : rng(seed) {}
    int below(int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <class T>
    const T &pick(const std::vector<T> &v) {
        return v[static_cast<size_t>(below(static_cast<int>(v.size())))];
    }

    std::string levels() {
        static const std::string chars = "0123456789SABC";
        std::string out;
        int n = 1 + below(4);
        for (int i = 0; i < n; i++) {
            char c = chars[static_cast<size_t>(below(static_cast<int>(chars.size())))];
            if (out.find(c) == std::string::npos) out += c;
        }
        return out;
    }
    std::string action(bool long_kind) {
        static const std::vector<std::string> longs = {"respawn", "respawn", "once", "ondemand", "off"};
        static const std::vector<std::string> all = {"respawn",      "once",       "wait",      "ondemand",
                                                     "off",          "powerfail",  "powerwait", "powerokwait",
                                                     "powerfailnow", "ctrlaltdel", "kbrequest"};
        return long_kind ? pick(longs) : pick(all);
    }
    std::string kind_for(const std::string &action) {
        if (only_instant(action)) return "instant";
        int r = below(100);
        return r < 55 ? "sleeper" : r < 65 ? "ignterm" : r < 80 ? "orphans" : "instant";
    }
    std::string env_text() {
        std::string name = "INIT_" + std::string(1, static_cast<char>('A' + below(20)));
        int r = below(100);
        if (r < 60) return name + "=" + std::to_string(below(1000));
        if (r < 85) return name;
        if (r < 90) return name + "=";
        if (r < 95) return "PATH=/x";
        return "init_a=1";
    }

    // The steps a row of `operations` makes, for the model as it stands; "" when none fits now, and
    // the draw goes on to the next row.
    std::string level(const model &m) {
        // No 0 or 6: the sandbox is a container, whose process 1 ends once one of those levels is
        // done (the end is tested on its own).
        static const std::string chars = "12345789SQABCU";
        char c = chars[static_cast<size_t>(below(static_cast<int>(chars.size())))];
        if (chance(5)) c = static_cast<char>(tolower(c));
        if (chance(3)) c = 'D';
        // A table with nothing for the single-user level would run a shell on the console.
        if (m.file_state != model::normal && (c == 'S' || c == 's')) c = 'Q';
        // Nor may single-user mode's shell run without a console: each one would end at once.
        if (m.console_gone && (c == 'S' || c == 's')) c = 'Q';
        return std::string("level ") + c + " " + std::to_string(below(3)) + (chance(25) ? " client" : "");
    }
    std::string env(const model &) {
        std::string line = "env";
        int n = 1 + below(5);
        for (int i = 0; i < n; i++) line += " " + env_text();
        if (chance(5)) line += " - INIT_Z=after";
        return line;
    }
    std::string add(const model &m) {
        std::vector<std::string> ids = file_ids(m);
        std::string id;
        for (int tries = 0; tries < 20 && id.empty(); tries++) {
            std::string c = "e" + std::to_string(below(id_pool));
            if (std::find(ids.begin(), ids.end(), c) == ids.end()) id = c;
        }
        if (id.empty()) return "";
        std::string a = action(false);
        return "add " + id + " " + levels() + " " + a + " " + kind_for(a);
    }
    // One entry of the file removed, or given other levels, another action or another command.
    std::string edit(const model &m) {
        std::vector<std::string> ids = file_ids(m);
        if (ids.empty()) return "";
        std::string id = pick(ids);
        const model_def *d = nullptr;
        for (const model_def &x : m.file)
            if (x.id == id) d = &x;
        switch (below(4)) {
        case 0:
            return "remove " + id;
        case 1:
            return "levels " + id + " " + levels();
        case 2:
            return "action " + id + " " + action(d->what != kind::instant);
        default:
            return "cmd " + id + " " + kind_for(d->action);
        }
    }
    // A bad line added, or the file emptied or taken away (in single-user mode a reload instead).
    std::string spoil(const model &m) {
        int e = below(10);
        if (e < 6) return "bad";
        if (m.runlevel == 'S') return "reload q";
        return e < 8 ? "empty" : "missing";
    }
    std::string restore(const model &) { return "restore"; }
    std::string reload(const model &) { return chance(50) ? "reload q" : "reload hup"; }
    std::string kill(const model &m) {
        std::vector<std::string> running;
        for (const model_entry &e : m.table)
            if (e.running && e.def.what != kind::shell && e.launches < 8) running.push_back(e.def.id);
        if (running.empty()) return "";
        static const std::vector<std::string> sigs = {"TERM", "KILL", "STOP"};
        return "kill " + pick(running) + " " + pick(sigs);
    }
    // What the world does: one of these, each as likely.
    std::string world(const model &) {
        static const std::vector<std::string> world = {
            "pwr F",        "pwr O",        "pwr L",     "pwr -",     "power 2", "power 3",   "power 4", "sigint",
            "sigwinch",     "tstp",         "usr1",      "junk",      "fifo rm", "fifo new",  "wtmp",    "utmp",
            "wtmp rm",      "wtmp back",    "utmp rm",   "utmp back", "wtmp ro", "wtmp full", "utmp ro", "utmp full",
            "console gone", "console back", "lock utmp", "lock wtmp", "unlock"};
        std::string w = pick(world);
        if (w == "junk") w += " " + std::to_string(1 + below(800)) + " " + std::to_string(below(1000000));
        return w;
    }

private:
    static std::vector<std::string> file_ids(const model &m) {
        std::vector<std::string> ids;
        for (const model_def &d : m.file) ids.push_back(d.id);
        return ids;
    }
};

// ---- What process 1 shows. ----

struct child_seen {
    pid_t host = -1, ns = -1;
    pid_t env_of = -1; // the process whose environment the entry's command sees
    long marker = 0;   // 0 = transient (not yet exec'd, orphan, zombie)
    std::string what;
};

pid_t ns_pid_of(pid_t host) {
    std::string s = status_field(host, "NSpid");
    size_t at = s.find_last_of(" \t");
    return static_cast<pid_t>(atoi(at == std::string::npos ? s.c_str() : s.c_str() + at + 1));
}

std::vector<child_seen> children(const Sandbox &sb) {
    std::vector<child_seen> out;
    for (pid_t p : children_of(sb.host_pid())) {
        child_seen c;
        c.host = p;
        c.ns = ns_pid_of(p);
        c.env_of = p;
        stat_fields st = stat_of(p);
        std::vector<std::string> w = split_nul(proc_file(p, "cmdline"));
        for (const std::string &x : w) c.what += x + " ";
        if (st.state == 'Z') {
            c.what = "zombie " + c.what;
        } else if (w.size() >= 2 && (w[0] == "/bin/sleep" || w[0] == "sleep") && atol(w[1].c_str()) >= 100000) {
            c.marker = atol(w[1].c_str());
        } else if (w.size() == 2 && w[0] == "/bin/sh" && w[1] == "-l") {
            c.marker = -1;
        } else if (!w.empty() && w[0].rfind("init [", 0) == 0) {
            // The fallback shell runs under a copy of process 1 that keeps the console for it.
            for (pid_t g : children_of(p)) {
                std::vector<std::string> gw = split_nul(proc_file(g, "cmdline"));
                if (gw.size() == 2 && gw[0] == "/bin/sh" && gw[1] == "-l") c.marker = -1, c.env_of = g;
            }
        }
        out.push_back(c);
    }
    return out;
}

struct record_tally {
    std::map<std::string, long> starts, ends;
    long run_lvl = 0;
    std::map<std::string, std::vector<utmp>> by_id;
};

record_tally tally(const std::string &file) {
    record_tally t;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return t;
    utmp rec;
    while (read(fd, &rec, sizeof rec) == static_cast<ssize_t>(sizeof rec)) {
        std::string id(rec.ut_id, strnlen(rec.ut_id, sizeof rec.ut_id));
        if (rec.ut_type == INIT_PROCESS) t.starts[id]++;
        if (rec.ut_type == DEAD_PROCESS) t.ends[id]++;
        if (rec.ut_type == RUN_LVL) t.run_lvl++;
        if (rec.ut_type == INIT_PROCESS || rec.ut_type == DEAD_PROCESS) t.by_id[id].push_back(rec);
    }
    close(fd);
    return t;
}

long cpu_ms(pid_t pid) {
    long ticks = process_cpu_ticks(pid);
    return ticks < 0 ? -1 : ticks * 1000 / sysconf(_SC_CLK_TCK);
}

long rss_anon_kb(pid_t pid) { return atol(status_field(pid, "RssAnon").c_str()); }

// ---- One run. ----

struct run_outcome {
    bool failed = false;
    size_t step = 0; // the step after which the check failed
    std::string why;
    std::vector<std::string> actions;
    double seconds = 0;
};

struct runner {
    Sandbox sb;
    model m;
    long next_marker = 100000;
    // Readers that hold a read lock on utmp or wtmp, as anyone may, until "unlock".
    std::map<std::string, pid_t> lock_holders;
    ~runner() { unlock(); }
    void unlock() {
        for (const auto &kv : lock_holders) release_read_locks(kv.second);
        lock_holders.clear();
    }
    void lock(const std::string &file) {
        if (lock_holders.count(file)) return;
        pid_t holder = hold_read_locks({sb.path(file)});
        if (holder > 0) lock_holders[file] = holder;
    }
    std::set<pid_t> seen;
    std::map<std::string, long> wtmp_offset; // per id: processes running when wtmp was made anew
    bool utmp_fresh = false;
    bool wtmp_absent = false, utmp_absent = false; // utmp made anew: records of older processes are gone
    std::string wtmp_mounted, utmp_mounted;        // "ro" or "full" while so (counted as absent)
    std::string torn;                              // a file found holding a record cut short

    // Whether the file process 1 sees at this path holds whole records only.
    bool whole_records(const std::string &f) const {
        return sb.in_mounts([&] {
            struct stat st;
            return stat(f.c_str(), &st) == 0 && st.st_size % static_cast<off_t>(sizeof(utmp)) == 0;
        });
    }
    std::set<std::string> utmp_missing; // ids whose running process has no utmp record
    std::vector<int> base_fds;
    std::map<int, std::string> base_fd_targets;
    // Process 1 keeps utmp and wtmp open between records in levels 2 to 5, one descriptor each,
    // and lets them go in the other levels or at its next record once another file (or none)
    // takes their path: those come and go, the rest stay put. Held past its path, such a file
    // reads as deleted, or as "/" when the mount it sat on was detached. More than two is a leak.
    std::vector<int> steady_fds() const {
        std::vector<int> out;
        int accounting = 0;
        for (int fd : open_fds(sb.host_pid())) {
            std::string target = fd_target(sb.host_pid(), fd);
            bool at_path =
                target.find("/var/run/utmp") != std::string::npos || target.find("/var/log/wtmp") != std::string::npos;
            bool past_path = target == "/" || target.find(" (deleted)") != std::string::npos;
            if (at_path || (fd >= 16 && past_path))
                accounting++;
            else
                out.push_back(fd);
        }
        if (accounting > 2) out.push_back(-1);
        return out;
    }
    // Process 1 opens the console for each message and closes it again: the descriptors it keeps
    // are those that stay put for a while.
    void take_fds() {
        std::vector<int> last;
        int same = 0;
        Sandbox::wait_until(
            [&] {
                std::vector<int> now = steady_fds();
                same = now == last ? same + 1 : 0;
                last = now;
                return same >= 3;
            },
            5000);
        base_fds = last;
        base_fd_targets.clear();
        for (int fd : base_fds) base_fd_targets[fd] = fd_target(sb.host_pid(), fd);
    }
    long base_rss = 0;

    void write_table() {
        if (m.file_state == model::missing) {
            sb.remove_file("/etc/inittab");
        } else {
            sb.write_inittab(m.render());
        }
    }

    // A signal is acted on before process 1 next reads its FIFO, once it has been let in: an
    // empty environment request that has been read shows that the signals sent before it were
    // handled. One request is not enough: a wait that finds the request already there returns
    // without taking the signal sent before it, which only comes in as the wait ends, so that
    // request is read first; a second one is read only after the signal's work.
    void barrier() {
        ctl_request r = make_request(CTL_SET_ENV);
        for (int i = 0; i < 2; i++) {
            Sandbox::wait_until([&] { return send_request(sb, r) || !sb.running(); }, settle_ms);
            Sandbox::wait_until([&] { return fifo_drained(sb) || !sb.running(); }, settle_ms);
        }
    }

    model_def *find_def(const std::string &id) {
        for (model_def &d : m.file)
            if (d.id == id) return &d;
        return nullptr;
    }

    void initial_table(generator &g) {
        m.initdefault = static_cast<char>('2' + g.below(4));
        int n = 5 + g.below(6);
        for (int i = 0; i < n; i++) {
            std::string a = g.action(false);
            model_def d{"e" + std::to_string(i), g.levels(), a, kind_of(g.kind_for(a)), i % 7 == 6, next_marker++};
            m.file.push_back(d);
        }
    }

    // INIT_ variables the kernel hands process 1 at boot: its children inherit them in front of
    // the slots, and a hand-over must fit them in beside the slots' own.
    std::vector<std::string> boot_env;

    bool boot() {
        sb.write_script("/c/ig", "trap '' TERM\nexec sleep \"$1\"");
        sb.write_script("/c/orph", "(sleep 0.2 &)\nexec sleep \"$1\"");
        write_table();
        std::vector<std::string> env = {"HOME=/", "TERM=linux"};
        env.insert(env.end(), boot_env.begin(), boot_env.end());
        if (!sb.boot({}, env)) return false;
        m.inherited = boot_env;
        m.boot();
        return true;
    }

    // The running processes and the model agree, nothing is left over, the FIFO is served.
    std::string settled_diff() {
        std::multiset<long> want, have;
        for (const model_entry &e : m.table)
            if (e.running) want.insert(e.run_marker);
        std::string odd;
        for (const child_seen &c : children(sb)) {
            if (c.marker == 0)
                odd += " [" + c.what + "]";
            else
                have.insert(c.marker);
        }
        std::string diff;
        if (want != have) {
            diff += "model runs";
            for (long x : want) diff += " " + std::to_string(x);
            diff += "; process 1 runs";
            for (long x : have) diff += " " + std::to_string(x);
        }
        if (!odd.empty()) diff += "; unknown or ended:" + odd;
        if (!serving(sb))
            diff += "; FIFO not served";
        else if (!fifo_drained(sb))
            diff += "; FIFO not drained";
        return diff;
    }

    // utmp and wtmp agree with the processes the model runs.
    std::string records_diff() {
        if (!torn.empty()) return torn + " holds a record cut short";
        for (const std::string *file : {&wtmp_mounted, &utmp_mounted}) {
            if (*file != "full") continue;
            std::string name = file == &wtmp_mounted ? "wtmp" : "utmp";
            if (!whole_records(sb.path(name == "wtmp" ? "/var/log/wtmp" : "/var/run/utmp")))
                return name + " holds a record cut short";
        }
        std::vector<child_seen> kids = children(sb);
        std::map<long, child_seen> by_marker;
        for (const child_seen &c : kids) by_marker[c.marker] = c;

        record_tally u = tally(sb.path("/var/run/utmp"));
        if (utmp_absent) u = record_tally();
        for (const auto &kv : u.by_id)
            if (kv.second.size() > 1)
                return "utmp holds " + std::to_string(kv.second.size()) + " records of " + kv.first;
        for (const model_entry &e : m.table) {
            if (!e.running || e.run_plus || utmp_absent || utmp_missing.count(e.def.id)) continue;
            auto it = u.by_id.find(e.def.id);
            pid_t ns = by_marker[e.run_marker].ns;
            if (it == u.by_id.end() || it->second[0].ut_type != INIT_PROCESS || it->second[0].ut_pid != ns)
                return "utmp has no start record of " + e.def.id + " with pid " + std::to_string(ns);
        }

        // A utmp made anew holds no runlevel record until the next change.
        if (!utmp_absent && (u.run_lvl > 0 || !utmp_fresh)) {
            run_result who = sb.run({"who", "-r"});
            if (who.out.find(std::string("run-level ") + m.runlevel) == std::string::npos)
                return "who -r says \"" + who.out + "\", the model " + m.runlevel;
        }

        if (wtmp_absent) return "";
        record_tally t = tally(sb.path("/var/log/wtmp"));
        std::set<std::string> ids;
        for (const auto &kv : t.starts) ids.insert(kv.first);
        for (const auto &kv : t.ends) ids.insert(kv.first);
        for (const model_entry &e : m.table) ids.insert(e.def.id);
        for (const std::string &id : ids) {
            long running = 0;
            for (const model_entry &e : m.table)
                if (e.def.id == id && e.running && !e.run_plus) running++;
            long want = running - wtmp_offset[id];
            long have = t.starts[id] - t.ends[id];
            if (want != have)
                return "wtmp holds " + std::to_string(t.starts[id]) + " starts and " + std::to_string(t.ends[id]) +
                       " ends of " + id + " (" + std::to_string(running) + " running)";
        }
        if (t.run_lvl != m.run_lvl_records)
            return "wtmp holds " + std::to_string(t.run_lvl) + " runlevel records, the model " +
                   std::to_string(m.run_lvl_records);

        return "";
    }

    // An entry that ends at once comes back until its throttling trips; between two of its
    // processes nothing may show, so only the refusal's message shows that the round is over.
    std::string trips_diff(const std::map<std::string, long> &trips_before, size_t syslog_before) {
        std::vector<syslog_message> log = sb.syslog();
        for (const auto &kv : m.trips) {
            auto was = trips_before.find(kv.first);
            long want = kv.second - (was == trips_before.end() ? 0 : was->second);
            if (want <= 0) continue;
            std::string needle = "Id \"" + kv.first + "\" respawning too fast";
            long have = 0;
            for (size_t i = std::min(syslog_before, log.size()); i < log.size(); i++)
                have += log[i].text.find(needle) != std::string::npos;
            if (have < want) return "throttling of " + kv.first + " not reported";
        }
        return "";
    }

    std::string check(long cpu_before, clock_type::time_point wall_before, size_t console_before, size_t syslog_before,
                      const std::map<std::string, long> &trips_before) {
        std::string diff;
        if (!Sandbox::wait_until(
                [&] {
                    diff = trips_diff(trips_before, syslog_before);
                    if (diff.empty()) diff = settled_diff();
                    if (diff.empty()) diff = records_diff();
                    return diff.empty() || !sb.running();
                },
                settle_ms))
            return "did not settle: " + diff;
        if (!sb.running()) return "process 1 is gone";
        std::vector<child_seen> kids = children(sb);
        record_tally u = tally(sb.path("/var/run/utmp"));
        // The environment of every child started since the last step.
        std::vector<std::string> env_want = m.child_env();
        for (const child_seen &c : kids) {
            if (seen.count(c.ns) || c.marker == 0) continue; // gone, or not yet the program
            std::vector<std::string> env_have;
            std::string runlevel, prevlevel;
            for (const std::string &v : split_nul(proc_file(c.env_of, "environ"))) {
                if (v.rfind("INIT_", 0) == 0 && v.rfind("INIT_VERSION=", 0) != 0) env_have.push_back(v);
                if (v.rfind("RUNLEVEL=", 0) == 0) runlevel = v.substr(9);
                if (v.rfind("PREVLEVEL=", 0) == 0) prevlevel = v.substr(10);
            }
            std::vector<std::string> want = env_want;
            if (c.what.rfind("sleep ", 0) == 0) {
                // A shell script ran before its exec and passed the environment on in its own
                // order, one text per name.
                std::map<std::string, std::string> last;
                for (const std::string &v : want) last[v.substr(0, v.find('='))] = v;
                want.clear();
                for (const auto &kv : last) want.push_back(kv.second);
                std::sort(env_have.begin(), env_have.end());
                std::sort(want.begin(), want.end());
            }
            if (env_have != want) {
                std::string text = "child " + c.what + "has INIT_ variables";
                for (const std::string &v : env_have) text += " " + v;
                text += "; the model";
                for (const std::string &v : env_want) text += " " + v;
                return text;
            }
            if (runlevel != std::string(1, m.this_level) || prevlevel != std::string(1, m.prev_level))
                return "child " + c.what + "has RUNLEVEL=" + runlevel + " PREVLEVEL=" + prevlevel + ", the model " +
                       m.this_level + " " + m.prev_level;
        }
        seen.clear();
        for (const child_seen &c : kids) seen.insert(c.ns);
        for (auto it = utmp_missing.begin(); it != utmp_missing.end();) {
            bool still = false;
            for (const model_entry &e : m.table) still |= e.def.id == *it && e.running;
            it = still ? std::next(it) : utmp_missing.erase(it);
        }

        long cpu = cpu_ms(sb.host_pid()) - cpu_before;
        long wall = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - wall_before).count();
        if (cpu > 500 + wall / 2)
            return "process 1 spent " + std::to_string(cpu) + " ms of CPU in " + std::to_string(wall) + " ms";
        if (sb.console_size() - console_before > console_per_step)
            return "the console grew by " + std::to_string(sb.console_size() - console_before) + " bytes";
        if (sb.syslog().size() - syslog_before > syslog_per_step)
            return "the system log grew by " + std::to_string(sb.syslog().size() - syslog_before) + " messages";
        if (!base_fds.empty() && !Sandbox::wait_until([&] { return steady_fds() == base_fds; }, 3000)) {
            std::string text = "process 1's descriptors changed from";
            for (const auto &kv : base_fd_targets) text += " " + std::to_string(kv.first) + "=" + kv.second;
            text += " to";
            for (int fd : open_fds(sb.host_pid()))
                text += " " + std::to_string(fd) + "=" + fd_target(sb.host_pid(), fd);
            return text;
        }
        if (!sanitized && base_rss > 0 && rss_anon_kb(sb.host_pid()) > base_rss + rss_slack_kb)
            return "process 1's memory grew from " + std::to_string(base_rss) + " to " +
                   std::to_string(rss_anon_kb(sb.host_pid())) + " kB";
        return "";
    }
};

// ---- The steps: each kind is one row of `operations`. ----

using step_words = std::vector<std::string>; // the words of a step, its name first

char level_of(const step_words &w) { return w[1].empty() ? 0 : w[1][0]; }

bool act_level(runner &r, const step_words &w) {
    char c = level_of(w);
    int t = atoi(w[2].c_str());
    if (r.m.console_gone && (c == 'S' || c == 's')) return false;
    if (w.size() >= 4) {
        (void)r.sb.run({"/sbin/init", "-t", std::to_string(t), std::string(1, c)});
        // The client sends nothing for a level it does not know.
        if (c == 0 || strchr("0123456789SsQqAaBbCcUu", c) == nullptr) return false;
    } else {
        (void)send_request(r.sb, make_request(CTL_SET_LEVEL, c, t));
    }
    r.barrier(); // read only once the change, with its waits and records, is done
    return true;
}

bool act_env(runner &r, const step_words &w) {
    ctl_request req = make_request(CTL_SET_ENV);
    size_t at = 0;
    for (size_t i = 1; i < w.size(); i++) {
        const std::string &t = w[i];
        if (at + t.size() + 1 > sizeof req.payload) break;
        memcpy(req.payload + at, t.c_str(), t.size() + 1);
        at += t.size() + 1;
    }
    (void)send_request(r.sb, req);
    return true;
}

bool expect_add(runner &r, const step_words &w) {
    if (r.find_def(w[1]) != nullptr) return false;
    bool plus = w[1].back() == '6'; // plus-ness stays with an id: its records must balance
    r.m.file.push_back(model_def{w[1], w[2], w[3], kind_of(w[4]), plus, r.next_marker++});
    r.m.file_state = model::normal;
    return true;
}

bool expect_edit(runner &r, const step_words &w) {
    const std::string &op = w[0];
    model_def *d = r.find_def(w[1]);
    if (d == nullptr) return false;
    if (op == "levels") d->levels = w[2];
    if (op == "action") {
        if (d->what != kind::instant && only_instant(w[2])) return false;
        d->action = w[2];
    }
    if (op == "cmd") {
        if (only_instant(d->action) && w[2] != "instant") return false;
        d->what = kind_of(w[2]);
        d->marker = r.next_marker++;
    }
    r.m.file_state = model::normal;
    return true;
}

bool expect_bad(runner &r, const step_words &) {
    static const char *lines[] = {"zz:3:bogus:/bin/true", "toolong:3:once:/bin/true", "nocolons",
                                  "e0:3:once:/bin/true duplicate-or-not", "y:2"};
    std::string b = lines[r.m.bad.size() % 5];
    if (b.rfind("e0:", 0) == 0 && r.find_def("e0") == nullptr) b = "yy::";
    if (r.m.bad.size() < 5) r.m.bad.push_back(b);
    r.m.file_state = model::normal;
    return true;
}

bool expect_file_gone(runner &r, const step_words &w) {
    if (r.m.runlevel == 'S') return false;
    r.m.file_state = w[0] == "empty" ? model::empty : model::missing;
    return true;
}

bool act_reload(runner &r, const step_words &w) {
    if (w[1] == "hup") {
        r.sb.signal(SIGHUP);
    } else {
        (void)send_request(r.sb, make_request(CTL_SET_LEVEL, 'Q', 5));
    }
    r.barrier();
    return true;
}

bool expect_reload(runner &r, const step_words &w) {
    if (w[1] == "hup") {
        r.m.reload();
    } else {
        r.m.request('Q');
    }
    return true;
}

// The entry of the table whose process a "kill" step aims at, -1 when none runs.
int kill_target(const model &m, const std::string &id) {
    for (size_t i = 0; i < m.table.size(); i++) {
        const model_entry &e = m.table[i];
        if (e.def.id == id && e.running && e.run_what != kind::shell) return static_cast<int>(i);
    }
    return -1;
}

// A signal that ends the process: KILL, and TERM unless it ignores it (STOP is followed by CONT).
bool kill_ends(const model_entry &e, const std::string &sig) {
    return sig == "KILL" || (sig != "STOP" && e.run_what != kind::ignores_term);
}

bool act_kill(runner &r, const step_words &w) {
    int i = kill_target(r.m, w[1]);
    if (i < 0) return true;
    const model_entry &e = r.m.table[static_cast<size_t>(i)];
    pid_t host = -1;
    for (const child_seen &c : children(r.sb))
        if (c.marker == e.run_marker) host = c.host;
    if (host <= 0) return false;
    if (w[2] == "STOP") {
        kill(host, SIGSTOP);
        kill(host, SIGCONT);
    } else {
        kill(host, w[2] == "KILL" ? SIGKILL : SIGTERM);
    }
    if (kill_ends(e, w[2])) {
        Sandbox::wait_until(
            [&] {
                std::vector<pid_t> now = children_of(r.sb.host_pid());
                return std::find(now.begin(), now.end(), host) == now.end();
            },
            settle_ms);
    }
    return true;
}

bool expect_kill(runner &r, const step_words &w) {
    int i = kill_target(r.m, w[1]);
    if (i >= 0 && kill_ends(r.m.table[static_cast<size_t>(i)], w[2])) r.m.ended(static_cast<size_t>(i));
    return true;
}

bool act_pwr(runner &r, const step_words &w) {
    if (w[1].empty()) {
        r.sb.remove_file("/etc/powerstatus");
    } else {
        r.sb.write_file("/etc/powerstatus", w[1]);
    }
    r.sb.signal(SIGPWR);
    r.barrier();
    return true;
}

bool act_junk(runner &r, const step_words &w) {
    std::mt19937 bytes(static_cast<unsigned>(atol(w[2].c_str())));
    std::string data(static_cast<size_t>(atol(w[1].c_str())), '\0');
    for (char &c : data) c = static_cast<char>(bytes());
    (void)send_raw(r.sb, data.data(), data.size());
    return true;
}

// The console's device taken away and given back. Single-user mode, whose shell needs it, is left
// out meanwhile. Whether it is away is the world's state, which the model reads.
bool act_console(runner &r, const step_words &w) {
    model &m = r.m;
    std::string dev = r.sb.path("/dev/console"), pty = r.sb.console_device();
    bool shell = false;
    for (const model_entry &e : m.table) shell |= e.running && e.run_what == kind::shell;
    if (w[1] == "gone") {
        if (m.console_gone || m.runlevel == 'S' || m.runlevel == 's' || shell) return false;
        m.console_gone = r.sb.in_mounts([&] { return umount2(dev.c_str(), MNT_DETACH) == 0; });
        (void)unlink(dev.c_str());
    } else if (w[1] == "back") {
        if (!m.console_gone) return false;
        int fd = open(dev.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        m.console_gone =
            !r.sb.in_mounts([&] { return mount(pty.c_str(), dev.c_str(), nullptr, MS_BIND, nullptr) == 0; });
    }
    r.barrier();
    return true;
}

bool records_lost(const step_words &w) { return w.size() == 2 && (w[1] == "ro" || w[1] == "full"); }

// Made read-only, or put on a file system with no room left: records are lost, none is ever left
// cut short.
bool act_records_lost(runner &r, const step_words &w) {
    const std::string &op = w[0];
    std::string file = r.sb.path(op == "wtmp" ? "/var/log/wtmp" : "/var/run/utmp");
    bool &absent = op == "wtmp" ? r.wtmp_absent : r.utmp_absent;
    std::string &mounted = op == "wtmp" ? r.wtmp_mounted : r.utmp_mounted;
    if (absent) return false;
    std::string dir = r.sb.path("/" + op + "-full");
    bool ok;
    if (w[1] == "ro") {
        ok = r.sb.in_mounts([&] {
            return mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                   mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        });
    } else {
        (void)mkdir(dir.c_str(), 0755);
        ok = r.sb.in_mounts([&] {
            if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k") != 0) return false;
            // Seven empty records in the first page: the eleventh record to come crosses into a
            // page that the full file system cannot give.
            std::string inner = dir + "/records", filler = dir + "/filler";
            int fd = open(inner.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0664);
            std::string empty(7 * sizeof(utmp), '\0');
            bool written = fd >= 0 && write(fd, empty.data(), empty.size()) == static_cast<ssize_t>(empty.size());
            if (fd >= 0) close(fd);
            fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            char block[512] = {};
            while (fd >= 0 && write(fd, block, sizeof block) > 0) {}
            if (fd >= 0) close(fd);
            return written && mount(inner.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
        });
    }
    if (ok) {
        mounted = w[1];
        absent = true;
    }
    return true;
}

// Removed and made anew at once, removed for a while ("rm"), or made anew ("back"); or lost
// (above).
bool act_records_file(runner &r, const step_words &w) {
    if (records_lost(w)) return act_records_lost(r, w);
    const std::string &op = w[0];
    std::string file = op == "wtmp" ? "/var/log/wtmp" : "/var/run/utmp";
    std::string how = w.size() > 1 ? w[1] : "";
    bool &absent = op == "wtmp" ? r.wtmp_absent : r.utmp_absent;
    std::string &mounted = op == "wtmp" ? r.wtmp_mounted : r.utmp_mounted;
    if (how == "back" && !absent) return false;
    if (!mounted.empty()) {
        // Only "back" ends a read-only or full file: made anew, as after a removal.
        if (how != "back") return false;
        std::string f = r.sb.path(file), dir = r.sb.path("/" + op + "-full");
        if (mounted == "full" && !Sandbox::wait_until([&] { return r.whole_records(f); }, 2000)) r.torn = op;
        (void)r.sb.in_mounts([&] {
            (void)umount2(f.c_str(), MNT_DETACH);
            (void)umount2(dir.c_str(), MNT_DETACH);
            return true;
        });
        mounted.clear();
        r.sb.remove_file(file);
    }
    if (how != "back") r.sb.remove_file(file);
    absent = how == "rm";
    if (how != "rm" && !r.sb.exists(file)) r.sb.write_file(file, "", 0664);
    return true;
}

// A file made anew holds none of the records written so far.
bool expect_records_file(runner &r, const step_words &w) {
    if (records_lost(w) || (w.size() > 1 && w[1] == "rm")) return true;
    if (w[0] == "wtmp") {
        r.wtmp_offset.clear();
        for (const model_entry &e : r.m.table)
            if (e.running && !e.run_plus) r.wtmp_offset[e.def.id]++;
        r.m.run_lvl_records = 0;
    } else {
        r.utmp_fresh = true;
        for (const model_entry &e : r.m.table)
            if (e.running) r.utmp_missing.insert(e.def.id);
    }
    return true;
}

bool expect_level(runner &r, const step_words &w) {
    r.m.request(level_of(w));
    return true;
}

bool expect_env(runner &r, const step_words &w) {
    r.m.set_env(step_words(w.begin() + 1, w.end()));
    return true;
}

bool expect_remove(runner &r, const step_words &w) {
    std::vector<model_def> &f = r.m.file;
    f.erase(std::remove_if(f.begin(), f.end(), [&](const model_def &d) { return d.id == w[1]; }), f.end());
    r.m.file_state = model::normal;
    return true;
}

bool expect_restore(runner &r, const step_words &) {
    r.m.file_state = model::normal;
    r.m.bad.clear();
    return true;
}

// Every entry out of the file (a saved sequence starts from a table of its own).
bool expect_clear(runner &r, const step_words &) {
    r.m.file.clear();
    r.m.bad.clear();
    r.m.file_state = model::normal;
    return true;
}

bool expect_default(runner &r, const step_words &w) {
    if (w[1].empty()) return false;
    r.m.initdefault = w[1][0];
    return true;
}

// A window in which process 1 is left alone: its CPU time shows whether it rests.
bool act_idle(runner &, const step_words &w) {
    usleep(static_cast<useconds_t>(atoi(w[1].c_str())) * 1000);
    return true;
}

bool act_power(runner &r, const step_words &w) {
    (void)send_request(r.sb, make_request(atoi(w[1].c_str())));
    r.barrier(); // the entries it re-arms have started by then
    return true;
}

bool signalled(runner &r, int sig) {
    r.sb.signal(sig);
    r.barrier();
    return true;
}
bool act_sigint(runner &r, const step_words &) { return signalled(r, SIGINT); }
bool act_sigwinch(runner &r, const step_words &) { return signalled(r, SIGWINCH); }
bool act_usr1(runner &r, const step_words &) { return signalled(r, SIGUSR1); }
bool act_tstp(runner &r, const step_words &) {
    r.sb.signal(SIGTSTP);
    return signalled(r, SIGCONT);
}

bool act_fifo(runner &r, const step_words &w) {
    r.sb.remove_file("/dev/initctl");
    if (w[1] == "new") (void)mkfifo(r.sb.path("/dev/initctl").c_str(), 0600);
    return true;
}

bool act_lock(runner &r, const step_words &w) {
    r.lock(w[1] == "wtmp" ? "/var/log/wtmp" : "/var/run/utmp");
    return true;
}

bool act_unlock(runner &r, const step_words &) {
    r.unlock();
    return true;
}

// How many words a step has after its name.
struct word_count {
    size_t min = 0, max = SIZE_MAX;
};
using gen = generator;

// One kind of step: its name, how many words follow it (any number when not given; a step that
// fits no row only lets the model settle), and its parts, each optional:
//   weight, make  the row's share of the generator's draws (of their sum) and the step it makes
//                 then, "" when none fits now: the draw goes on to the next row. A make may give
//                 steps of other rows; a row of weight 0 comes only from those, or from saved
//                 sequences.
//   act           what is done to process 1 and its world;
//   expect        the model's side, after the act;
//                 either returns false when the step no longer fits (a step of a shortened sequence
//                 naming an entry that is gone): then nothing more happens, and nothing settles.
//   rewrites      the inittab is written anew from the model, after both.
// The model then settles, and the run compares it with process 1.
struct operation {
    const char *name = nullptr;
    word_count words{};
    int weight = 0;
    std::string (generator::*make)(const model &) = nullptr;
    bool (*act)(runner &, const step_words &) = nullptr;
    bool (*expect)(runner &, const step_words &) = nullptr;
    bool rewrites = false;
};

// clang-format off
const operation operations[] = {
    // Requests to process 1.
    {.name = "level", .words = {.min = 2}, .weight = 16, .make = &gen::level, .act = act_level, .expect = expect_level},
    {.name = "env", .weight = 8, .make = &gen::env, .act = act_env, .expect = expect_env},
    // The file. The make of "remove" gives the next three too, that of "bad" the next two.
    {.name = "add", .words = {4, 4}, .weight = 14, .make = &gen::add, .expect = expect_add, .rewrites = true},
    {.name = "remove", .words = {1, 1}, .weight = 14, .make = &gen::edit, .expect = expect_remove, .rewrites = true},
    {.name = "levels", .words = {2, 2}, .expect = expect_edit, .rewrites = true},
    {.name = "action", .words = {2, 2}, .expect = expect_edit, .rewrites = true},
    {.name = "cmd", .words = {2, 2}, .expect = expect_edit, .rewrites = true},
    {.name = "bad", .weight = 3, .make = &gen::spoil, .expect = expect_bad, .rewrites = true},
    {.name = "empty", .expect = expect_file_gone, .rewrites = true},
    {.name = "missing", .expect = expect_file_gone, .rewrites = true},
    {.name = "restore", .weight = 3, .make = &gen::restore, .expect = expect_restore, .rewrites = true},
    {.name = "reload", .words = {1, 1}, .weight = 8, .make = &gen::reload, .act = act_reload, .expect = expect_reload},
    // Only in saved sequences.
    {.name = "clear", .expect = expect_clear, .rewrites = true},
    {.name = "default", .words = {1, 1}, .expect = expect_default, .rewrites = true},
    {.name = "idle", .words = {1, 1}, .act = act_idle},
    // Processes of the table.
    {.name = "kill", .words = {2, 2}, .weight = 16, .make = &gen::kill, .act = act_kill, .expect = expect_kill},
    // The world. The make of "pwr" gives every step of the rows below.
    {.name = "pwr", .words = {1, 1}, .weight = 18, .make = &gen::world, .act = act_pwr},
    {.name = "power", .words = {1, 1}, .act = act_power},
    {.name = "sigint", .act = act_sigint},
    {.name = "sigwinch", .act = act_sigwinch},
    {.name = "tstp", .act = act_tstp},
    {.name = "usr1", .act = act_usr1},
    {.name = "junk", .words = {2, 2}, .act = act_junk},
    {.name = "fifo", .words = {1, 1}, .act = act_fifo},
    {.name = "lock", .words = {1, 1}, .act = act_lock},
    {.name = "unlock", .act = act_unlock},
    {.name = "console", .words = {1, 1}, .act = act_console},
    {.name = "wtmp", .act = act_records_file, .expect = expect_records_file},
    {.name = "utmp", .act = act_records_file, .expect = expect_records_file},
};
// clang-format on

// The next generated step: a draw among the rows by weight.
std::string next_step(generator &g, const model &m) {
    int total = 0;
    for (const operation &op : operations) total += op.weight;
    int drawn = g.below(total);
    int upto = 0;
    for (const operation &op : operations) {
        upto += op.weight;
        if (op.weight == 0 || drawn >= upto) continue;
        std::string step = (g.*op.make)(m);
        if (!step.empty()) return step;
    }
    return ""; // the last row with a weight always makes one
}

// Applies one step to process 1 and to the model.
void apply_step(runner &r, const std::string &line) {
    step_words w = words(line);
    if (w.empty()) return;
    for (const operation &op : operations) {
        if (w[0] != op.name || w.size() - 1 < op.words.min || w.size() - 1 > op.words.max) continue;
        if (op.act != nullptr && !op.act(r, w)) return;
        if (op.expect != nullptr && !op.expect(r, w)) return;
        if (op.rewrites) r.write_table();
        break;
    }
    r.m.settle();
}

// Runs a sequence: the given actions, or `steps` generated ones from the seed.
run_outcome run(uint64_t seed, const std::vector<std::string> *replay, size_t steps,
                const std::vector<std::string> *boot_env = nullptr) {
    run_outcome out;
    auto started = clock_type::now();
    runner r;
    generator g(seed);
    r.initial_table(g);
    for (int i = g.below(4) == 0 ? 1 + g.below(4) : 0; i > 0; i--) {
        std::string name = "INIT_" + std::string(1, static_cast<char>('A' + g.below(20)));
        bool taken = false;
        for (const std::string &v : r.boot_env) taken |= v.rfind(name + "=", 0) == 0;
        if (!taken) r.boot_env.push_back(name + "=boot" + std::to_string(i));
    }
    if (boot_env != nullptr) r.boot_env = *boot_env;
    if (!r.boot()) {
        out.failed = true;
        out.why = "process 1 did not start";
        return out;
    }
    std::string why = r.check(cpu_ms(r.sb.host_pid()), clock_type::now(), 0, 0, {});
    if (!why.empty()) {
        out.failed = true;
        out.why = "after boot: " + why;
        return out;
    }
    r.take_fds();
    r.base_rss = rss_anon_kb(r.sb.host_pid());
    size_t n = replay ? replay->size() : steps;
    for (size_t i = 0; i < n && !stop_asked; i++) {
        std::string action = replay ? (*replay)[i] : next_step(g, r.m);
        out.actions.push_back(action);
        long cpu = cpu_ms(r.sb.host_pid());
        auto wall = clock_type::now();
        size_t console = r.sb.console_size(), syslog = r.sb.syslog().size();
        if (!quiet) fprintf(stderr, "%zu: %s\n", i, action.c_str());
        long reexecs = r.m.reexecs;
        std::map<std::string, long> trips = r.m.trips;
        apply_step(r, action);
        if (r.m.reexecs != reexecs) {
            // The new image shows itself on the console; until then the old one may look settled.
            Sandbox::wait_until([&] { return r.sb.console_count("reloading") >= r.m.reexecs; }, settle_ms);
        }
        if (action.rfind("fifo", 0) == 0 || action == "usr1" || r.m.reexecs != reexecs) r.base_fds.clear();
        std::string why2;
        if (r.base_fds.empty()) {
            // The FIFO's descriptor comes back when the server next runs.
            Sandbox::wait_until([&] { return r.settled_diff().empty(); }, settle_ms);
            r.take_fds();
        }
        why2 = r.check(cpu, wall, console, syslog, trips);
        if (!why2.empty()) {
            out.failed = true;
            out.step = i;
            out.why = why2;
            if (!quiet) {
                std::string con = plain(r.sb.console());
                fprintf(stderr, "--- inittab\n%s--- console (end)\n%s\n---\n", r.sb.read_file("/etc/inittab").c_str(),
                        con.substr(con.size() > 3000 ? con.size() - 3000 : 0).c_str());
            }
            break;
        }
    }
    out.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    return out;
}

// A failure's kind: its text without numbers, cut short, so that a shortened sequence keeps
// showing the fault it started from and not another one met on the way.
std::string failure_kind(const std::string &why) {
    std::string out;
    for (char c : why)
        if (!isdigit(static_cast<unsigned char>(c))) out += c;
    return out.substr(0, 32);
}

// Drops steps while the sequence still fails the same way, within a budget of runs.
std::vector<std::string> shrink(uint64_t seed, std::vector<std::string> actions, int budget, std::string *why) {
    for (size_t chunk = std::max<size_t>(actions.size() / 2, 1); chunk >= 1 && budget > 0; chunk /= 2) {
        for (size_t at = 0; at < actions.size() && budget > 0;) {
            std::vector<std::string> fewer = actions;
            fewer.erase(fewer.begin() + static_cast<long>(at),
                        fewer.begin() + static_cast<long>(std::min(actions.size(), at + chunk)));
            budget--;
            run_outcome o = run(seed, &fewer, 0);
            if (o.failed && failure_kind(o.why) == failure_kind(*why)) {
                *why = o.why;
                fewer.resize(std::min(fewer.size(), o.step + 1));
                actions = fewer;
            } else {
                at += chunk;
            }
        }
        if (chunk == 1) break;
    }
    return actions;
}

// A saved sequence: "# seed N", "# boot NAME=value..." (the kernel's INIT_ variables, in place of
// those the seed gives), then one action a line.
bool read_sequence(const std::string &file, uint64_t *seed, std::vector<std::string> *actions,
                   std::vector<std::string> *boot_env, bool *has_boot) {
    FILE *f = fopen(file.c_str(), "re");
    if (f == nullptr) return false;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l.rfind("# seed ", 0) == 0) *seed = strtoull(l.c_str() + 7, nullptr, 10);
        if (l.rfind("# boot", 0) == 0) {
            *has_boot = true;
            *boot_env = words(l.substr(6));
        }
        if (l.empty() || l[0] == '#') continue;
        actions->push_back(l);
    }
    fclose(f);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    size_t steps = 300;
    uint64_t seed = 1;
    std::vector<std::string> replays;
    std::string out_dir = ".";
    int shrink_budget = 80;
    for (int opt; (opt = getopt(argc, argv, "n:s:r:o:qb:")) != -1;) {
        switch (opt) {
        case 'n':
            steps = strtoul(optarg, nullptr, 10);
            break;
        case 's':
            seed = strtoull(optarg, nullptr, 10);
            break;
        case 'r':
            replays.push_back(optarg);
            break;
        case 'o':
            out_dir = optarg;
            break;
        case 'q':
            quiet = true;
            break;
        case 'b':
            shrink_budget = atoi(optarg);
            break;
        default:
            fprintf(stderr, "usage: chaos [-n STEPS] [-s SEED] [-r FILE]... [-o DIR] [-b SHRINK_RUNS] [-q]\n");
            return 2;
        }
    }
    for (int i = optind; i < argc; i++) replays.push_back(argv[i]);
    std::string why = Sandbox::unavailable_reason();
    if (!why.empty()) {
        printf("skipped: sandbox unavailable: %s\n", why.c_str());
        return 77;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, ask_stop);
    signal(SIGTERM, ask_stop);
    if (!replays.empty()) {
        int failures = 0;
        for (const std::string &file : replays) {
            uint64_t s = 0;
            std::vector<std::string> actions, boot_env;
            bool has_boot = false;
            if (!read_sequence(file, &s, &actions, &boot_env, &has_boot)) {
                printf("%s: cannot read\n", file.c_str());
                failures++;
                continue;
            }
            run_outcome o = run(s, &actions, 0, has_boot ? &boot_env : nullptr);
            printf("%s: %zu steps, %s\n", file.c_str(), o.actions.size(),
                   o.failed ? ("FAILED after step " + std::to_string(o.step) + ": " + o.why).c_str() : "ok");
            failures += o.failed;
        }
        return failures == 0 ? 0 : 1;
    }
    run_outcome o = run(seed, nullptr, steps);
    printf("seed %llu: %zu steps in %.1f s, %.1f steps/s: %s\n", static_cast<unsigned long long>(seed),
           o.actions.size(), o.seconds, o.seconds > 0 ? static_cast<double>(o.actions.size()) / o.seconds : 0.0,
           o.failed ? ("FAILED after step " + std::to_string(o.step) + ": " + o.why).c_str() : "nothing found");
    if (!o.failed) return 0;
    std::vector<std::string> actions = o.actions;
    actions.resize(o.step + 1);
    std::string why_short = o.why;
    if (shrink_budget > 0 && !stop_asked) actions = shrink(seed, actions, shrink_budget, &why_short);
    std::replace(why_short.begin(), why_short.end(), '\n', ' ');
    std::string file = out_dir + "/chaos-" + std::to_string(seed) + ".seq";
    FILE *f = fopen(file.c_str(), "we");
    if (f != nullptr) {
        fprintf(f, "# seed %llu\n# %s\n", static_cast<unsigned long long>(seed), why_short.c_str());
        for (const std::string &a : actions) fprintf(f, "%s\n", a.c_str());
        fclose(f);
        printf("shortened to %zu steps: %s\n", actions.size(), file.c_str());
    }
    return 1;
}
