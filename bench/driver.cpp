// The benchmark driver: boots each program under test as process 1 of a namespace sandbox (the one
// the system tests use) and measures footprint, fan-out, respawn latency, orphan reaping, idle
// wake-ups and reload/re-execution. Every sample goes to DIR/samples.tsv as
//   scenario  program  n  metric  round  value
// and bench/report.py turns them into tables and a plot.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <sched.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "sandbox.h"

namespace {

struct stamp_record {
    int32_t entry;
    int32_t pid;
    int64_t ns;
};

struct options {
    std::string out = "results";
    std::string helpers;    // folder with stamp, rawinit, storm
    std::string peers;      // folder with an unpacked usr/ of the peer packages ("" = none)
    std::string init_other; // another build of init measured beside it, e.g. an older commit ("" = none)
    std::string init;       // another build to measure as init and init-noutmp ("" = as built)
    std::string analyzer;   // tarnwick-analyze ("" = the one beside the helpers' folder)
    int logins = 1000000;   // login pairs in the analyzer's wtmp
    int cpus = 0;           // the programs under test run on CPUs 0..cpus-1, the driver on the others (0 = all)
    int rounds = 5;
    int idle_seconds = 30;
    int kills = 200;
    int peer_kills = 20;
    int orphans = 10000;
    std::vector<int> sizes = {10, 100, 1000, 10000};
    std::vector<int> reload_sizes = {1000, 10000}; // running entries of the reload scenario
    std::set<std::string> scenarios = {"fanout", "respawn", "reap", "idle", "reload", "level", "analyze"};
    std::vector<std::string> programs = {"init",      "init-other", "init-noutmp", "raw",
                                         "raw-floor", "raw-table",  "raw-record",  "raw-console",
                                         "tini",      "dumb-init",  "s6",          "runit"};
};

options opt;
FILE *samples = nullptr;
std::vector<std::string> made_cgroups;

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sample(const std::string &scenario, const std::string &program, int n, const std::string &metric, int round,
            double value) {
    fprintf(samples, "%s\t%s\t%d\t%s\t%d\t%.6g\n", scenario.c_str(), program.c_str(), n, metric.c_str(), round, value);
    fflush(samples);
}

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

std::string slurp(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fd);
    return out;
}

void copy_in(Sandbox &sb, const std::string &host, const std::string &inside, mode_t mode = 0755) {
    std::string data = slurp(host);
    if (data.empty()) note("bench: cannot read %s", host.c_str());
    sb.write_file(inside, data, mode);
}

long field_of(const std::string &text, const char *field) {
    size_t at = text.find("\n" + std::string(field) + ":");
    if (at == std::string::npos)
        at = text.rfind(std::string(field) + ":", 0);
    else
        at++;
    if (at == std::string::npos) return -1;
    return atol(text.c_str() + at + strlen(field) + 1);
}

long status_field(pid_t pid, const char *field) {
    return field_of(slurp("/proc/" + std::to_string(pid) + "/status"), field);
}

// Proportional set size, kB: each shared page counted as its share among the processes mapping it.
long pss_kb(pid_t pid) { return field_of(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Pss"); }

// Unique set size, kB: the pages of the process alone, which its end would give back.
long uss_kb(pid_t pid) {
    std::string rollup = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long clean = field_of(rollup, "Private_Clean"), dirty = field_of(rollup, "Private_Dirty");
    return clean < 0 || dirty < 0 ? -1 : clean + dirty;
}

char proc_state(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = s.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= s.size() ? '?' : s[close_paren + 2];
}

// Time spent on a CPU by the process, in ns (first field of schedstat).
int64_t cpu_ns(pid_t pid) { return atoll(slurp("/proc/" + std::to_string(pid) + "/schedstat").c_str()); }

std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    std::string s = slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (const char *p = s.c_str(); *p;) {
        char *end;
        long v = strtol(p, &end, 10);
        if (end == p) break;
        out.push_back(pid_t(v));
        p = end;
    }
    return out;
}

std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out, todo = {pid};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children(p)) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

pid_t ns_pid_of(pid_t host) {
    std::string s = slurp("/proc/" + std::to_string(host) + "/status");
    size_t at = s.find("NSpid:");
    if (at == std::string::npos) return -1;
    size_t eol = s.find('\n', at);
    size_t tab = s.rfind('\t', eol);
    return pid_t(atol(s.c_str() + tab + 1));
}

std::string cmdline(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    for (char &c : s)
        if (c == '\0') c = ' ';
    return s;
}

bool wait_for(const std::function<bool()> &cond, int timeout_ms, int poll_us = 200) {
    int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
    while (!cond()) {
        if (now_ns() > deadline) return false;
        if (poll_us > 0) usleep(useconds_t(poll_us));
    }
    return true;
}

// Process 1 sleeps in the kernel, and has for a few consecutive looks.
bool settle(pid_t pid, int timeout_ms = 20000) {
    int quiet = 0;
    return wait_for(
        [&] {
            quiet = proc_state(pid) == 'S' ? quiet + 1 : 0;
            return quiet >= 5;
        },
        timeout_ms, 2000);
}

std::vector<stamp_record> read_stamps(const Sandbox &sb, size_t from = 0) {
    std::string data = sb.read_file("/stamps");
    std::vector<stamp_record> out;
    for (size_t at = from * sizeof(stamp_record); at + sizeof(stamp_record) <= data.size();
         at += sizeof(stamp_record)) {
        stamp_record r;
        memcpy(&r, data.data() + at, sizeof r);
        out.push_back(r);
    }
    return out;
}

size_t stamp_count(const Sandbox &sb) {
    struct stat st;
    if (stat(sb.path("/stamps").c_str(), &st) != 0) return 0;
    return size_t(st.st_size) / sizeof(stamp_record);
}

// ---- the programs under test ---------------------------------------------------------------

// init: as built. init-other: the build given with --other. init-noutmp: as built, with
// /var/run/utmp a link to /dev/null, which shows what the C library's utmp search costs.
bool is_init(const std::string &p) { return p.rfind("init", 0) == 0; }
// The raw loops: raw forks and execs only; raw-console gives each child the console; raw-floor
// does both, and records every start and end in utmp and wtmp as cheaply as any init can, which
// makes it the floor of an init; raw-table is that floor reading and splitting the same table as
// init (its lines, fields and ids) before its first fork; raw-record records the starts through the
// C library, as init did before it wrote the files itself.
bool is_raw(const std::string &p) { return p.rfind("raw", 0) == 0; }
bool is_peer(const std::string &p) { return p == "tini" || p == "dumb-init" || p == "s6" || p == "runit"; }
// Peers that run one child only: no table of entries, nothing respawned.
bool single_child(const std::string &p) { return p == "tini" || p == "dumb-init"; }

std::vector<std::string> peer_env() {
    return {"HOME=/", "TERM=linux", "PATH=/opt/peers/bin:/usr/bin:/bin:/usr/sbin:/sbin",
            "LD_LIBRARY_PATH=/opt/peers/lib"};
}

void install_peers(Sandbox &sb) {
    std::string bin = opt.peers + "/usr/bin", lib = opt.peers + "/usr/lib/x86_64-linux-gnu";
    for (const char *name : {"tini", "dumb-init", "s6-svscan", "s6-supervise", "runsvdir", "runsv"})
        copy_in(sb, bin + "/" + name, std::string("/opt/peers/bin/") + name);
    if (DIR *d = opendir(lib.c_str())) {
        while (dirent *e = readdir(d))
            if (strstr(e->d_name, ".so"))
                copy_in(sb, lib + "/" + e->d_name, std::string("/opt/peers/lib/") + e->d_name);
        closedir(d);
    }
}

void install_helpers(Sandbox &sb) {
    copy_in(sb, opt.helpers + "/stamp", "/stamp");
    copy_in(sb, opt.helpers + "/storm", "/storm");
}

// A table of n respawn entries (init), or n service folders (s6, runit), each running "/stamp i".
void write_services(Sandbox &sb, const std::string &program, int n, const std::string &extra_inittab = "") {
    if (is_init(program) || program == "raw-table") {
        std::string tab = "id:2:initdefault:\n" + extra_inittab;
        for (int i = 0; i < n; i++) tab += std::to_string(i) + ":2:respawn:/stamp " + std::to_string(i) + "\n";
        sb.write_inittab(tab);
    } else if (program == "s6" || program == "runit") {
        for (int i = 0; i < n; i++) {
            std::string dir = "/service/svc" + std::to_string(i);
            std::string host = sb.path(dir);
            sb.write_file(dir + "/.keep", "");
            (void)!symlink("/stamp", (host + "/run").c_str());
        }
        sb.write_file("/service/.keep", "");
        // runsvdir waits for a folder changed within the last second to age; a real one is old.
        timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        (void)utimensat(AT_FDCWD, sb.path("/service").c_str(), old, 0);
    }
}

// Boots `program` with n stamping services (or, for the single-child peers, one). `child` replaces
// the stamping child where it applies ("/storm 10000").
// With --cpus the driver keeps off the CPUs of the programs under test: it moves onto them only
// while it creates a sandbox, whose process 1 and every descendant inherit that set.
void use_cpus(int first, int last) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c <= last; c++) CPU_SET(static_cast<size_t>(c), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        note("bench: cannot set CPUs %d-%d: %s", first, last, strerror(errno));
}

bool pinned() { return opt.cpus > 0 && opt.cpus < get_nprocs(); }

bool boot_program_here(Sandbox &sb, const std::string &program, int n, const std::string &child);

bool boot_program(Sandbox &sb, const std::string &program, int n, const std::string &child = "") {
    if (!pinned()) return boot_program_here(sb, program, n, child);
    use_cpus(0, opt.cpus - 1);
    bool ok = boot_program_here(sb, program, n, child);
    use_cpus(opt.cpus, get_nprocs() - 1);
    return ok;
}

bool boot_program_here(Sandbox &sb, const std::string &program, int n, const std::string &child) {
    install_helpers(sb);
    std::string one = child.empty() ? "/stamp 0" : child;
    if (is_init(program)) {
        if (program == "init-other")
            copy_in(sb, opt.init_other, "/sbin/init");
        else if (!opt.init.empty())
            copy_in(sb, opt.init, "/sbin/init");
        if (program == "init-noutmp") {
            sb.remove_file("/var/run/utmp");
            (void)!symlink("/dev/null", sb.path("/var/run/utmp").c_str());
        }
        if (child.empty())
            write_services(sb, program, n);
        else
            sb.write_inittab("id:2:initdefault:\nst:2:once:" + child + "\n");
        return sb.boot();
    }
    if (is_raw(program)) {
        copy_in(sb, opt.helpers + "/rawinit", "/sbin/init");
        if (program == "raw-console") return sb.boot({"-c", std::to_string(n), "/stamp"});
        if (program == "raw-record") return sb.boot({"-r", std::to_string(n), "/stamp"});
        if (program == "raw-floor") return sb.boot({"-f", std::to_string(n), "/stamp"});
        if (program == "raw-table") {
            write_services(sb, program, n);
            return sb.boot({"-t", "/etc/inittab"});
        }
        if (child.empty()) return sb.boot({std::to_string(n), "/stamp"});
        size_t space = child.find(' ');
        return sb.boot({"1", child.substr(0, space), child.substr(space + 1)});
    }
    install_peers(sb);
    std::vector<std::string> words;
    if (program == "tini" || program == "dumb-init") {
        copy_in(sb, opt.peers + "/usr/bin/" + program, "/sbin/init");
        if (program == "tini") words.push_back("--");
        size_t start = 0;
        while (start < one.size()) {
            size_t space = one.find(' ', start);
            if (space == std::string::npos) space = one.size();
            words.push_back(one.substr(start, space - start));
            start = space + 1;
        }
    } else if (program == "s6") {
        // s6-svscan runs s6-supervise by its installed path; the copy here names one of the same
        // length inside the scratch root (the host's /usr is not ours to change).
        std::string svscan = slurp(opt.peers + "/usr/bin/s6-svscan");
        const std::string from = "/usr/bin/s6-supervise", to = "/sbin////s6-supervise";
        for (size_t at; (at = svscan.find(from)) != std::string::npos;) svscan.replace(at, from.size(), to);
        sb.write_file("/sbin/init", svscan, 0755);
        copy_in(sb, opt.peers + "/usr/bin/s6-supervise", "/sbin/s6-supervise");
        write_services(sb, program, n);
        words = {"-c", "20000", "/service"}; // its default refuses more than 500 services
    } else if (program == "runit") {
        copy_in(sb, opt.peers + "/usr/bin/runsvdir", "/sbin/init");
        write_services(sb, program, n);
        words = {"-P", "/service"};
    }
    return sb.boot(words, peer_env());
}

// Memory of process 1 plus, for the supervisor trees, every process that is not a stamping child
// (runsv, s6-supervise), measured by `kb_of` (VmRSS counts shared pages in each process, Pss once,
// USS only the pages of one process).
long supervisor_kb(const Sandbox &sb, const std::function<long(pid_t)> &kb_of) {
    long total = kb_of(sb.host_pid());
    for (pid_t p : descendants(sb.host_pid())) {
        std::string cl = cmdline(p);
        if (cl.rfind("/stamp", 0) == 0 || cl.rfind("./run", 0) == 0) continue;
        long kb = kb_of(p);
        if (kb > 0) total += kb;
    }
    return total;
}

// Profiling aid: with BENCH_ATTACH="strace -c -o /tmp/x -p %d" (the host pid of process 1 goes
// in for %d) that command runs beside process 1 during the scenarios and programs named by
// BENCH_ATTACH_TO ("scenario:program", either part may be empty), and gets SIGINT at the end.
pid_t attach_profiler(const Sandbox &sb, const std::string &program, const std::string &scenario) {
    const char *attach = getenv("BENCH_ATTACH");
    const char *to = getenv("BENCH_ATTACH_TO");
    if (!attach) return -1;
    if (to) {
        std::string t = to;
        size_t colon = t.find(':');
        std::string s_part = t.substr(0, colon), p_part = colon == std::string::npos ? "" : t.substr(colon + 1);
        if ((!s_part.empty() && s_part != scenario) || (!p_part.empty() && p_part != program)) return -1;
    }
    char command[512];
    snprintf(command, sizeof command, attach, int(sb.host_pid()));
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", (std::string("exec ") + command).c_str(), (char *)nullptr);
        _exit(127);
    }
    usleep(300000); // let it attach
    return pid;
}

void detach_profiler(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
}

// ---- scenarios ------------------------------------------------------------------------------

// Fan-out and footprint: from the exec of process 1 to the first act of the last of n children;
// then the resident memory once everything is quiet.
void run_fanout(const std::string &program, int n, int round) {
    if (single_child(program) && n != opt.sizes.front()) return;
    // One s6-supervise or runsv of about 1.3 MB per service: 10,000 of them would fill the memory.
    if ((program == "s6" || program == "runit") && n > 1000) return;
    int want = single_child(program) ? 1 : n;
    Sandbox sb;
    int64_t before = now_ns();
    if (!boot_program(sb, program, n)) {
        note("bench: %s would not boot", program.c_str());
        return;
    }
    int64_t exec_at = now_ns(); // boot returns once the exec of process 1 has happened
    pid_t attached = attach_profiler(sb, program, "fanout");
    int timeout = 20000 + n * 20;
    // Every entry once: a supervisor that restarts some children early must not finish the count.
    auto distinct = [&] {
        std::set<int> seen;
        for (const stamp_record &r : read_stamps(sb)) seen.insert(r.entry);
        return seen.size();
    };
    if (!wait_for([&] { return stamp_count(sb) >= size_t(want); }, timeout, 100) ||
        !wait_for([&] { return distinct() >= size_t(want); }, timeout, 5000)) {
        note("bench: fanout %s n=%d: only %zu of %d started", program.c_str(), n, stamp_count(sb), want);
        std::string con = sb.console();
        note("console: %s", con.substr(con.size() > 2000 ? con.size() - 2000 : 0).c_str());
        return;
    }
    std::vector<stamp_record> stamps = read_stamps(sb);
    std::set<int> entries;
    int64_t last = 0, first = INT64_MAX;
    for (const stamp_record &r : stamps) {
        first = std::min(first, r.ns);
        if (entries.insert(r.entry).second) last = std::max(last, r.ns);
    }
    if (!single_child(program)) {
        sample("fanout", program, n, "ms", round, double(last - exec_at) / 1e6);
        // The first service up: what reading the table and the boot's first steps cost.
        sample("fanout", program, n, "first_ms", round, double(first - exec_at) / 1e6);
        // CPU time of process 1 so far: near the fan-out time when its own serial work decides it.
        sample("fanout", program, n, "pid1_cpu_ms", round, double(cpu_ns(sb.host_pid())) / 1e6);
        sample("fanout", program, n, "ms_from_boot_call", round, double(last - before) / 1e6);
    }
    detach_profiler(attached);
    settle(sb.host_pid());
    usleep(200000);
    sample("footprint", program, want, "pid1_rss_kb", round, double(status_field(sb.host_pid(), "VmRSS")));
    sample("footprint", program, want, "pid1_pss_kb", round, double(pss_kb(sb.host_pid())));
    sample("footprint", program, want, "pid1_uss_kb", round, double(uss_kb(sb.host_pid())));
    if (round == 1) {
        // Where the resident memory lies, mapping by mapping, for the first round's look.
        std::string smaps = slurp("/proc/" + std::to_string(sb.host_pid()) + "/smaps");
        if (FILE *f = fopen((opt.out + "/smaps-" + program + "-" + std::to_string(want) + ".txt").c_str(), "we")) {
            fputs(smaps.c_str(), f);
            fclose(f);
        }
    }
    if (program == "s6" || program == "runit") {
        sample("footprint", program, want, "tree_rss_kb", round,
               double(supervisor_kb(sb, [](pid_t p) { return status_field(p, "VmRSS"); })));
        sample("footprint", program, want, "tree_pss_kb", round, double(supervisor_kb(sb, pss_kb)));
        sample("footprint", program, want, "tree_uss_kb", round, double(supervisor_kb(sb, uss_kb)));
    }
    note("fanout %-11s n=%-5d round %d: %.1f ms, rss %ld kB, pss %ld kB, uss %ld kB", program.c_str(), n, round,
         double(last - exec_at) / 1e6, status_field(sb.host_pid(), "VmRSS"), pss_kb(sb.host_pid()),
         uss_kb(sb.host_pid()));
}

// Respawn: kills spread over 40 entries; from the kill to the first act of the new process.
void run_respawn(const std::string &program, int round) {
    if (single_child(program) || program == "raw-console" || program == "raw-table") return;
    const int n = 40;
    int kills = is_peer(program) ? opt.peer_kills : opt.kills;
    Sandbox sb;
    if (!boot_program(sb, program, n)) return;
    if (!wait_for([&] { return stamp_count(sb) >= size_t(n); }, 20000, 1000)) return;
    settle(sb.host_pid());
    std::map<int, pid_t> ns_pid; // entry -> namespace pid of its current process
    for (const stamp_record &r : read_stamps(sb)) ns_pid[r.entry] = r.pid;
    std::map<pid_t, pid_t> host_of;
    auto refresh = [&] {
        host_of.clear();
        for (pid_t h : descendants(sb.host_pid())) host_of[ns_pid_of(h)] = h;
    };
    refresh();
    pid_t attached = attach_profiler(sb, program, "respawn");
    std::vector<double> lat;
    for (int k = 0; k < kills; k++) {
        int entry = (k * 7) % n;
        if (!host_of.count(ns_pid[entry])) refresh();
        auto it = host_of.find(ns_pid[entry]);
        if (it == host_of.end()) {
            note("bench: respawn %s: entry %d (ns pid %d) has no process; %zu known", program.c_str(), entry,
                 ns_pid[entry], host_of.size());
            return;
        }
        size_t seen = stamp_count(sb);
        int64_t t0 = now_ns();
        kill(it->second, SIGKILL);
        host_of.erase(it);
        bool ok = wait_for([&] { return stamp_count(sb) > seen; }, 10000, 0);
        if (!ok) {
            note("bench: respawn %s: entry %d did not come back", program.c_str(), entry);
            return;
        }
        std::vector<stamp_record> fresh = read_stamps(sb, seen);
        ns_pid[fresh[0].entry] = fresh[0].pid;
        double ms = double(fresh[0].ns - t0) / 1e6;
        lat.push_back(ms);
        sample("respawn", program, n, "kill_ms", round, ms);
        settle(sb.host_pid(), 5000);
    }
    detach_profiler(attached);
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) { return lat[std::min(lat.size() - 1, size_t(q * double(lat.size())))]; };
    sample("respawn", program, n, "median_ms", round, pct(0.5));
    sample("respawn", program, n, "p99_ms", round, pct(0.99));
    sample("respawn", program, n, "worst_ms", round, lat.back());
    note("respawn %-9s round %d: median %.3f p99 %.3f worst %.3f ms", program.c_str(), round, pct(0.5), pct(0.99),
         lat.back());
}

// Reaping: an orphan storm of opt.orphans processes that end at once; until no zombie remains,
// counted by a pids cgroup that holds process 1 and everything it makes.
void run_reap(const std::string &program, int round) {
    // s6 and runit reap orphans in their process 1 as tini does; the storm is measured on the
    // single-child peers and on the raw loop.
    if (program == "s6" || program == "runit" || program == "raw-console" || program == "raw-record" ||
        program == "raw-floor" || program == "raw-table")
        return;
    Sandbox sb;
    std::string child = "/storm " + std::to_string(opt.orphans);
    if (!boot_program(sb, program, 1, child)) return;
    pid_t storm = -1;
    wait_for(
        [&] {
            for (pid_t p : descendants(sb.host_pid()))
                if (cmdline(p).rfind("/storm", 0) == 0) storm = p;
            return storm > 0;
        },
        10000, 1000);
    if (storm < 0) {
        note("bench: reap %s: no storm process", program.c_str());
        return;
    }
    std::string cg = "/sys/fs/cgroup/pids/init-bench-" + std::to_string(getpid()) + "-" + program;
    if (mkdir(cg.c_str(), 0755) != 0 && errno != EEXIST) {
        note("bench: cannot make %s: %s", cg.c_str(), strerror(errno));
        return;
    }
    for (pid_t p : {sb.host_pid(), storm}) {
        FILE *f = fopen((cg + "/cgroup.procs").c_str(), "we");
        if (f) {
            fprintf(f, "%d\n", p);
            fclose(f);
        }
    }
    auto current = [&] { return atol(slurp(cg + "/pids.current").c_str()); };
    long base = current();
    kill(storm, SIGUSR2);
    bool built = wait_for([&] { return sb.exists("/storm.ready"); }, 120000, 10000);
    if (built) {
        settle(sb.host_pid());
        pid_t attached = attach_profiler(sb, program, "reap");
        int64_t cpu0 = cpu_ns(sb.host_pid());
        kill(storm, SIGUSR1);
        bool done = wait_for([&] { return current() <= base; }, 120000, 100);
        int64_t end = now_ns();
        settle(sb.host_pid());
        int64_t cpu1 = cpu_ns(sb.host_pid());
        detach_profiler(attached);
        std::string go = sb.read_file("/storm.go");
        int64_t go_ns = 0;
        if (go.size() == 8) memcpy(&go_ns, go.data(), 8);
        if (done && go_ns > 0) {
            sample("reap", program, opt.orphans, "ms", round, double(end - go_ns) / 1e6);
            sample("reap", program, opt.orphans, "cpu_us_per_orphan", round, double(cpu1 - cpu0) / 1e3 / opt.orphans);
            note("reap    %-9s round %d: %.1f ms, %.2f us cpu/orphan", program.c_str(), round,
                 double(end - go_ns) / 1e6, double(cpu1 - cpu0) / 1e3 / opt.orphans);
        } else {
            note("bench: reap %s: zombies left (%ld of base %ld)", program.c_str(), current(), base);
        }
    } else {
        note("bench: reap %s: storm never got ready", program.c_str());
    }
    // The cgroup can go once its processes have gone with the namespace (at the end of this scope).
    made_cgroups.push_back(cg);
}

void remove_cgroups() {
    for (const std::string &cg : made_cgroups)
        for (int i = 0; i < 400 && rmdir(cg.c_str()) != 0 && errno == EBUSY; i++) usleep(50000);
    made_cgroups.clear();
}

// Process 1 still holds utmp or wtmp open: init keeps them for a second after its last record.
bool holds_record_files(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool holds = false;
    while (dirent *e = readdir(d)) {
        char target[4096];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string t(target, size_t(n));
        auto ends = [&](const std::string &tail) {
            return t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (ends("/var/run/utmp") || ends("/var/log/wtmp")) holds = true;
    }
    closedir(d);
    return holds;
}

// Idle wake-ups: every program booted side by side with 10 idle entries, voluntary context
// switches of process 1 over the same window. The window opens once the boot has settled,
// its records included: init closes the files it keeps for records a second after the last one,
// a wake-up that belongs to the boot (it comes once after each burst of records), not to the
// idle rate.
void run_idle(int round) {
    std::vector<std::unique_ptr<Sandbox>> boxes;
    std::vector<std::string> names;
    for (const std::string &p : opt.programs) {
        if ((is_peer(p) && opt.peers.empty()) || p == "raw-console" || p == "raw-record" || p == "raw-floor" ||
            p == "raw-table")
            continue;
        auto sb = std::make_unique<Sandbox>();
        if (!boot_program(*sb, p, 10)) continue;
        int want = single_child(p) ? 1 : 10;
        wait_for([&] { return stamp_count(*sb) >= size_t(want); }, 20000, 1000);
        boxes.push_back(std::move(sb));
        names.push_back(p);
    }
    for (auto &sb : boxes) settle(sb->host_pid());
    for (auto &sb : boxes) {
        if (!wait_for([&] { return !holds_record_files(sb->host_pid()); }, 10000, 50000))
            note("bench: idle: process 1 still holds utmp or wtmp open");
        settle(sb->host_pid());
    }
    std::vector<long> v0;
    for (auto &sb : boxes) v0.push_back(status_field(sb->host_pid(), "voluntary_ctxt_switches"));
    int64_t t0 = now_ns();
    sleep(unsigned(opt.idle_seconds));
    double secs = double(now_ns() - t0) / 1e9;
    for (size_t i = 0; i < boxes.size(); i++) {
        long v1 = status_field(boxes[i]->host_pid(), "voluntary_ctxt_switches");
        sample("idle", names[i], 10, "wakeups_per_s", round, double(v1 - v0[i]) / secs);
        note("idle    %-9s round %d: %.3f wake-ups/s", names[i].c_str(), round, double(v1 - v0[i]) / secs);
    }
}

// Reload and re-execution with n running entries: from the write of the request into the FIFO
// until process 1 waits on the FIFO again with the request consumed; no process may change.
void run_reload(const std::string &program, int n, int round) {
    Sandbox sb;
    if (!boot_program(sb, program, n)) return;
    if (!wait_for([&] { return stamp_count(sb) >= size_t(n); }, 60000 + n * 20, 1000)) return;
    settle(sb.host_pid());
    if (!wait_for([&] { return sb.exists("/dev/initctl"); }, 10000, 1000)) return;
    pid_t attached = attach_profiler(sb, program, "reload");
    for (char level : {'Q', 'U'}) {
        std::vector<pid_t> before = children(sb.host_pid());
        std::sort(before.begin(), before.end());
        size_t stamps_before = stamp_count(sb);
        int fd = open(sb.path("/dev/initctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        unsigned char req[384] = {};
        int32_t head[4] = {0x03091969, 1, level, 5};
        memcpy(req, head, sizeof head);
        int64_t t0 = now_ns();
        bool written = write(fd, req, sizeof req) == ssize_t(sizeof req);
        bool served = written && wait_for(
                                     [&] {
                                         int queued = -1;
                                         if (ioctl(fd, FIONREAD, &queued) != 0 || queued != 0) return false;
                                         std::string sc = slurp("/proc/" + std::to_string(sb.host_pid()) + "/syscall");
                                         return sc.rfind("270 ", 0) == 0; // pselect6: waiting on the FIFO again
                                     },
                                     30000, 0);
        int64_t t1 = now_ns();
        close(fd);
        usleep(300000);
        std::vector<pid_t> after = children(sb.host_pid());
        std::sort(after.begin(), after.end());
        bool kept = before == after && stamp_count(sb) == stamps_before && before.size() == size_t(n);
        std::string what = level == 'Q' ? "q" : "u";
        if (served) sample("reload", program, n, what + "_ms", round, double(t1 - t0) / 1e6);
        sample("reload", program, n, what + "_kept_all", round, kept ? 1 : 0);
        note("reload  %-10s n=%-5d %c round %d: %s %.2f ms, %zu/%zu processes kept", program.c_str(), n, level, round,
             served ? "served" : "NOT SERVED", double(t1 - t0) / 1e6, kept ? after.size() : size_t(0), before.size());
    }
    detach_profiler(attached);
}

// A level change that stops n running entries that end on TERM: from the write of "init 3" into
// the FIFO until none of them is left and process 1's title says the level, which it sets once the
// switch-over is over (a wait inside the switch-over looks like the FIFO's wait from outside).
// The floor's loop is asked with SIGUSR1 and done when none is left and it has made /stopped,
// after the last end's record.
void run_level(const std::string &program, int round) {
    const int n = 100;
    Sandbox sb;
    if (!boot_program(sb, program, n)) return;
    if (!wait_for([&] { return stamp_count(sb) >= size_t(n); }, 60000, 1000)) return;
    settle(sb.host_pid());
    const bool raw = is_raw(program);
    int fd = -1;
    if (!raw) {
        if (!wait_for([&] { return sb.exists("/dev/initctl"); }, 10000, 1000)) return;
        fd = open(sb.path("/dev/initctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
    }
    unsigned char req[384] = {};
    int32_t head[4] = {0x03091969, 1, '3', 5};
    memcpy(req, head, sizeof head);
    int64_t t0 = now_ns();
    bool written = raw ? kill(sb.host_pid(), SIGUSR1) == 0 : write(fd, req, sizeof req) == ssize_t(sizeof req);
    bool served = written && wait_for(
                                 [&] {
                                     if (!children(sb.host_pid()).empty()) return false;
                                     if (raw) return sb.exists("/stopped");
                                     std::string title = slurp("/proc/" + std::to_string(sb.host_pid()) + "/cmdline");
                                     return title.rfind("init [3]", 0) == 0;
                                 },
                                 30000, 0);
    int64_t t1 = now_ns();
    if (fd >= 0) close(fd);
    if (served) sample("level", program, n, "init3_ms", round, double(t1 - t0) / 1e6);
    note("level   %-9s round %d: init 3 stopping %d entries %s %.2f ms", program.c_str(), round, n,
         served ? "served" : "NOT SERVED", double(t1 - t0) / 1e6);
}

// A busy ssh host's wtmp: one boot, its level, then n logins, each a USER_PROCESS record of the
// login and a DEAD_PROCESS record of its end with an empty user, as ssh daemons write them; none
// was started by process 1, so every end is one without a start in the analyzer's model.
bool write_login_wtmp(const std::string &path, int n) {
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr) return false;
    int64_t t = int64_t(1700000000) * 1000000;
    auto put = [&](short type, int32_t pid, const char *id, const char *user, const char *line) {
        utmp u{};
        u.ut_type = type;
        u.ut_pid = pid;
        strncpy(u.ut_id, id, sizeof u.ut_id);
        strncpy(u.ut_user, user, sizeof u.ut_user);
        strncpy(u.ut_line, line, sizeof u.ut_line);
        u.ut_tv.tv_sec = int32_t(t / 1000000);
        u.ut_tv.tv_usec = int32_t(t % 1000000);
        t += 1000;
        return fwrite(&u, sizeof u, 1, f) == 1;
    };
    bool ok = put(BOOT_TIME, 0, "~~", "reboot", "~") && put(RUN_LVL, 'N' * 256 + '2', "~~", "runlevel", "~");
    for (int i = 0; i < n && ok; i++) {
        char id[8], line[16];
        snprintf(id, sizeof id, "ts/%d", i % 64);
        snprintf(line, sizeof line, "pts/%d", i % 64);
        int32_t pid = 1000 + i % 30000;
        ok = put(USER_PROCESS, pid, id, "admin", line) && put(DEAD_PROCESS, pid, id, "", line);
    }
    return fclose(f) == 0 && ok;
}

// tarnwick-analyze boots and blame over that file: wall time and the analyzer's peak memory.
void run_analyze(int round) {
    std::string analyzer = opt.analyzer.empty() ? opt.helpers + "/../tarnwick-analyze" : opt.analyzer;
    std::string file = opt.out + "/logins.wtmp";
    if (!write_login_wtmp(file, opt.logins)) {
        note("bench: cannot write %s", file.c_str());
        return;
    }
    for (const char *verb : {"boots", "blame"}) {
        int64_t t0 = now_ns();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, 1);
            execl(analyzer.c_str(), analyzer.c_str(), "-f", file.c_str(), "-u", "/nonexistent", "-t", "/nonexistent",
                  verb, static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage ru{};
        bool done = pid > 0 && wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        int64_t t1 = now_ns();
        if (done) {
            sample("analyze", verb, opt.logins, "ms", round, double(t1 - t0) / 1e6);
            sample("analyze", verb, opt.logins, "maxrss_kb", round, double(ru.ru_maxrss));
        }
        note("analyze %-5s round %d: %d login pairs %s %.1f ms, %ld kB", verb, round, opt.logins,
             done ? "in" : "FAILED", double(t1 - t0) / 1e6, ru.ru_maxrss);
    }
    unlink(file.c_str());
}

std::vector<int> parse_ints(const char *text) {
    std::vector<int> out;
    for (const char *p = text; *p;) {
        out.push_back(atoi(p));
        const char *comma = strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

std::vector<std::string> parse_words(const char *text) {
    std::vector<std::string> out;
    std::string s = text;
    for (size_t start = 0; start <= s.size();) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        if (comma > start) out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--out")
            opt.out = v, i++;
        else if (a == "--helpers")
            opt.helpers = v, i++;
        else if (a == "--peers")
            opt.peers = v, i++;
        else if (a == "--other")
            opt.init_other = v, i++;
        else if (a == "--init")
            opt.init = v, i++;
        else if (a == "--analyzer")
            opt.analyzer = v, i++;
        else if (a == "--logins")
            opt.logins = atoi(v), i++;
        else if (a == "--rounds")
            opt.rounds = atoi(v), i++;
        else if (a == "--cpus")
            opt.cpus = atoi(v), i++;
        else if (a == "--idle-seconds")
            opt.idle_seconds = atoi(v), i++;
        else if (a == "--kills")
            opt.kills = atoi(v), i++;
        else if (a == "--peer-kills")
            opt.peer_kills = atoi(v), i++;
        else if (a == "--orphans")
            opt.orphans = atoi(v), i++;
        else if (a == "--sizes")
            opt.sizes = parse_ints(v), i++;
        else if (a == "--reload-sizes")
            opt.reload_sizes = parse_ints(v), i++;
        else if (a == "--scenarios") {
            auto w = parse_words(v);
            opt.scenarios = std::set<std::string>(w.begin(), w.end());
            i++;
        } else if (a == "--programs")
            opt.programs = parse_words(v), i++;
        else {
            fprintf(stderr, "bench driver: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::string why = Sandbox::unavailable_reason();
    if (!why.empty()) {
        fprintf(stderr, "bench: sandbox unavailable: %s\n", why.c_str());
        return 1;
    }
    if (opt.peers.empty())
        opt.programs.erase(std::remove_if(opt.programs.begin(), opt.programs.end(), is_peer), opt.programs.end());
    if (opt.init_other.empty())
        opt.programs.erase(std::remove(opt.programs.begin(), opt.programs.end(), "init-other"), opt.programs.end());
    if (pinned()) use_cpus(opt.cpus, get_nprocs() - 1);
    samples = fopen((opt.out + "/samples.tsv").c_str(), "we");
    if (!samples) {
        perror("bench: samples.tsv");
        return 1;
    }
    fprintf(samples, "scenario\tprogram\tn\tmetric\tround\tvalue\n");
    const std::vector<std::string> listed = opt.programs;
    for (int round = 1; round <= opt.rounds; round++) {
        note("== round %d of %d", round, opt.rounds);
        // Each round starts with another program, so that no program always runs first (on cold
        // caches) or right after the same neighbour.
        opt.programs = listed;
        if (!listed.empty()) {
            auto first = static_cast<std::ptrdiff_t>(static_cast<size_t>(round - 1) % listed.size());
            std::rotate(opt.programs.begin(), opt.programs.begin() + first, opt.programs.end());
        }
        if (opt.scenarios.count("fanout"))
            for (int n : opt.sizes)
                for (const std::string &p : opt.programs) run_fanout(p, n, round);
        if (opt.scenarios.count("respawn"))
            for (const std::string &p : opt.programs) run_respawn(p, round);
        if (opt.scenarios.count("reap"))
            for (const std::string &p : opt.programs) {
                run_reap(p, round);
                remove_cgroups();
            }
        if (opt.scenarios.count("reload"))
            for (int n : opt.reload_sizes)
                for (const std::string &p : opt.programs)
                    if (p == "init" || p == "init-other") run_reload(p, n, round);
        if (opt.scenarios.count("level"))
            for (const std::string &p : opt.programs)
                if (p == "init" || p == "init-other" || p == "raw-floor") run_level(p, round);
        if (opt.scenarios.count("idle")) run_idle(round);
        if (opt.scenarios.count("analyze")) run_analyze(round);
    }
    fclose(samples);
    return 0;
}
