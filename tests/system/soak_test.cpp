// Process 1 under a long run of process ends: respawn entries that end at once until their
// throttling trips, "+" entries that are never recorded, once entries and orphans brought back by
// ondemand requests, reloads and hand-overs in between. At the end nothing may be lost: no zombie,
// one end record for every start record, the same descriptors and about the same memory.
//
// SOAK_ENDS sets the number of process ends (default 5000, a short run for every test pass);
// tools/soak runs the same test with 100,000.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "sandbox.h"
#include "test_util.h"

namespace {

// The namespace pid of the first of the processes found, 0 when there is none.
pid_t first_inner(const std::vector<sandbox_process> &found) { return found.empty() ? 0 : found[0].inner; }

using clock_type = std::chrono::steady_clock;

constexpr int recorded_respawns = 100;  // r0..r99: recorded, end at once
constexpr int plus_respawns = 20;       // p0..p19: "+", never recorded
constexpr int demand_onces = 20;        // a0..a19: once entries of the ondemand letter a
constexpr int orphans_per_demand = 100; // made by the o1 entry on every ondemand request
constexpr int launches_per_round = 10;  // the 11th launch within 120 seconds is refused
constexpr long rss_slack_kb = 64;

long env_long(const char *name, long fallback) {
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    long value = strtol(text, nullptr, 10);
    return value > 0 ? value : fallback;
}

// Anonymous resident memory (heap, stack, data): what a leak makes grow. The pages of code come and
// go, as process 1 drops them after rare work and they return on use.
long vmrss_kb(pid_t pid) {
    std::string status = proc_file(pid, "status");
    size_t at = status.find("RssAnon:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 8, nullptr, 10);
}

int fd_count(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Processes in state Z anywhere in the sandbox's PID namespace, seen through its own /proc.
int zombies(const Sandbox &sb) {
    run_result r = sb.run({"sh", "-c", "cat /proc/[0-9]*/stat 2>/dev/null"});
    int n = 0;
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') n++;
        at = end + 1;
    }
    return n;
}

// Start and end records per id, read from wtmp as it grows.
struct wtmp_tally {
    std::string path;
    off_t offset = 0;
    std::map<std::string, long> starts, ends;
    long other = 0;

    void update() {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::vector<char> buf(sizeof(utmp) * 4096);
        for (;;) {
            ssize_t n = pread(fd, buf.data(), buf.size(), offset);
            if (n <= 0) break;
            size_t whole = static_cast<size_t>(n) / sizeof(utmp) * sizeof(utmp);
            for (size_t at = 0; at < whole; at += sizeof(utmp)) {
                utmp rec;
                memcpy(&rec, buf.data() + at, sizeof rec);
                std::string id(rec.ut_id, strnlen(rec.ut_id, sizeof rec.ut_id));
                if (rec.ut_type == INIT_PROCESS)
                    starts[id]++;
                else if (rec.ut_type == DEAD_PROCESS)
                    ends[id]++;
                else
                    other++;
            }
            offset += static_cast<off_t>(whole);
            if (whole < static_cast<size_t>(n) || whole == 0) break;
        }
        close(fd);
    }
    long total(const std::map<std::string, long> &m) const {
        long n = 0;
        for (const auto &kv : m) n += kv.second;
        return n;
    }
    long get(const std::map<std::string, long> &m, const std::string &id) const {
        auto it = m.find(id);
        return it == m.end() ? 0 : it->second;
    }
};

// Counts a needle in the console output as it arrives, across chunk borders.
struct console_counter {
    std::string needle;
    std::mutex lock;
    std::string tail;
    std::atomic<long> count{0};

    explicit console_counter(std::string n) : needle(std::move(n)) {}
    void feed(const char *data, size_t len) {
        std::lock_guard<std::mutex> hold(lock);
        std::string text = tail + std::string(data, len);
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            if (at + needle.size() > tail.size()) count++;
        tail = text.size() >= needle.size() ? text.substr(text.size() - (needle.size() - 1)) : text;
    }
};

std::string soak_inittab() {
    std::string t = "id:2:initdefault:\n"
                    "s1:2:respawn:/bin/sleep 100000\n"
                    "o1:a:once:/orphans\n";
    for (int i = 0; i < recorded_respawns; i++) t += "r" + std::to_string(i) + ":2:respawn:/bin/true\n";
    for (int i = 0; i < plus_respawns; i++) t += "p" + std::to_string(i) + ":2:respawn:+/bin/true\n";
    for (int i = 0; i < demand_onces; i++) t += "a" + std::to_string(i) + ":a:once:/bin/true\n";
    return t;
}

} // namespace

TEST(Soak, ProcessEndsThroughReloadsAndHandOversLoseNothing) {
    REQUIRE_SANDBOX();
    const long target = env_long("SOAK_ENDS", 5000);
    const long handover_every = std::min(20000L, std::max(1L, target / 2));

    Sandbox sb;
    // Each orphan's parent (a subshell) ends before it, so process 1 inherits and reaps it.
    sb.write_script("/orphans", "i=0\nwhile [ $i -lt " + std::to_string(orphans_per_demand) +
                                    " ]; do ( : & ); i=$((i + 1)); done\n");
    sb.write_inittab(soak_inittab());
    console_counter throttled("respawning too fast: disabled for 5 minutes");
    sb.on_console([&](const char *data, size_t len) { throttled.feed(data, len); });
    ASSERT_TRUE(sb.boot());
    wtmp_tally wtmp;
    wtmp.path = sb.path("/var/log/wtmp");

    const int per_round = recorded_respawns + plus_respawns;
    long rounds = 0, demands = 0, reloads = 0, handovers = 0;
    long ends = 0, next_handover = handover_every;
    // Resident memory is compared within one program image: a hand-over starts a fresh heap, so
    // each image gets its own reference after its first round, and is measured again before the
    // next hand-over and at the end.
    long rss_first = -1, rss_ref = -1, rss_peak = -1, rss_growth = 0;
    bool new_image = false;
    int fds_ref = -1;
    pid_t sleeper = 0;
    auto started = clock_type::now();

    // Ends seen so far: recorded ends, the "+" ends of the finished rounds, the orphans made.
    auto count_ends = [&] {
        wtmp.update();
        return wtmp.total(wtmp.ends) + rounds * plus_respawns * launches_per_round + demands * orphans_per_demand;
    };

    while (true) {
        // One round: every respawn entry runs until its throttling trips.
        ASSERT_TRUE(Sandbox::wait_until([&] { return throttled.count.load() >= (rounds + 1) * per_round; }, 120000))
            << "round " << rounds + 1 << " stalled at " << throttled.count.load() << " throttled entries\n"
            << sb.console().substr(sb.console_size() > 2000 ? sb.console_size() - 2000 : 0);
        ASSERT_TRUE(sb.running()) << "process 1 is gone";
        rounds++;
        ends = count_ends();
        if (rss_ref < 0 && ends >= 1000) {
            // Process 1 is idle now (everything throttled): the reference of memory and descriptors.
            // The last throttling message may still be on its way to the system log: take the
            // least of a few samples.
            for (int i = 0; i < 20; i++) {
                int fds = fd_count(sb.host_pid());
                if (fds >= 0 && (fds_ref < 0 || fds < fds_ref)) fds_ref = fds;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            rss_first = rss_ref = vmrss_kb(sb.host_pid());
            sleeper = first_inner(find_processes(sb, match::name, "sleep"));
        }
        if (rss_ref >= 0) rss_peak = std::max(rss_peak, vmrss_kb(sb.host_pid()));
        if (new_image) {
            rss_ref = vmrss_kb(sb.host_pid());
            new_image = false;
        }
        if (ends >= target) break;

        // Lift the throttling again: a hand-over when one is due, otherwise a reload, every other
        // one an ondemand request that also runs the once entries of letter a and the orphans.
        std::string word;
        if (ends >= next_handover) {
            word = "u";
            handovers++;
            if (rss_ref >= 0) {
                rss_growth = std::max(rss_growth, vmrss_kb(sb.host_pid()) - rss_ref);
                new_image = true;
            }
            next_handover += handover_every;
        } else if ((reloads + demands) % 2 == 0) {
            word = "a";
            demands++;
        } else {
            word = "q";
            reloads++;
        }
        run_result r = sb.run({"/sbin/init", word});
        ASSERT_EQ(r.status, 0) << "init " << word << ": " << r.err;
    }

    // Let the last ondemand work finish: the once entries and the orphan maker end.
    ASSERT_TRUE(Sandbox::wait_until(
        [&] {
            wtmp.update();
            return wtmp.get(wtmp.ends, "o1") == demands && wtmp.get(wtmp.ends, "a0") == demands;
        },
        60000));
    ends = count_ends();
    double seconds = std::chrono::duration<double>(clock_type::now() - started).count();

    int zombie_count = -1;
    Sandbox::wait_until([&] { return (zombie_count = zombies(sb)) == 0; }, 5000);
    int fds_end = -1;
    Sandbox::wait_until([&] { return (fds_end = fd_count(sb.host_pid())) == fds_ref; }, 5000);
    long rss_end = vmrss_kb(sb.host_pid());
    rss_growth = std::max(rss_growth, rss_end - rss_ref);

    printf("soak: %ld ends (%ld recorded) in %.1f s; %ld rounds, %ld ondemand, %ld reloads, %ld hand-overs\n"
           "soak: wtmp %ld start / %ld end records; zombies %d; fds %d -> %d; RssAnon %ld kB after 1000 ends, "
           "peak %ld, end %ld, largest growth within one image %ld\n",
           ends, wtmp.total(wtmp.ends), seconds, rounds, demands, reloads, handovers, wtmp.total(wtmp.starts),
           wtmp.total(wtmp.ends), zombie_count, fds_ref, fds_end, rss_first, rss_peak, rss_end, rss_growth);

    ASSERT_TRUE(sb.running());
    EXPECT_GE(ends, target);
    EXPECT_GE(handovers, 1);
    EXPECT_EQ(zombie_count, 0);
    EXPECT_EQ(fds_end, fds_ref) << "descriptors of process 1 changed";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine holds freed blocks back: resident memory says nothing here.
    (void)rss_slack_kb;
#else
    EXPECT_LE(rss_growth, rss_slack_kb) << "resident memory grew";
#endif

    // Throttling tripped for the respawn entries in every round, and for nothing else.
    EXPECT_EQ(throttled.count.load(), rounds * per_round);
    EXPECT_EQ(sb.console_count("Id \"s1\" respawning"), 0);

    // Every end accounted for, entry by entry.
    for (int i = 0; i < recorded_respawns; i++) {
        std::string id = "r" + std::to_string(i);
        EXPECT_EQ(wtmp.get(wtmp.starts, id), rounds * launches_per_round) << id;
        EXPECT_EQ(wtmp.get(wtmp.ends, id), rounds * launches_per_round) << id;
    }
    for (int i = 0; i < plus_respawns; i++) {
        std::string id = "p" + std::to_string(i);
        EXPECT_EQ(wtmp.get(wtmp.starts, id) + wtmp.get(wtmp.ends, id), 0) << id << " was recorded";
    }
    for (int i = 0; i < demand_onces; i++) {
        std::string id = "a" + std::to_string(i);
        EXPECT_EQ(wtmp.get(wtmp.starts, id), demands) << id;
        EXPECT_EQ(wtmp.get(wtmp.ends, id), demands) << id;
    }
    EXPECT_EQ(wtmp.get(wtmp.starts, "o1"), demands);
    EXPECT_EQ(wtmp.get(wtmp.ends, "o1"), demands);
    // The long-running entry kept its one process through every reload and hand-over.
    EXPECT_EQ(wtmp.get(wtmp.starts, "s1"), 1);
    EXPECT_EQ(wtmp.get(wtmp.ends, "s1"), 0);
    EXPECT_GT(sleeper, 0);
    EXPECT_EQ(first_inner(find_processes(sb, match::name, "sleep")), sleeper);
    EXPECT_EQ(wtmp.total(wtmp.starts), wtmp.total(wtmp.ends) + 1);

    // The system's own reader of the file agrees.
    run_result dump = sb.run({"utmpdump", "/var/log/wtmp"}, 120000);
    long dumped_starts = 0, dumped_ends = 0;
    for (size_t at = 0; at < dump.out.size();) {
        dumped_starts += dump.out.compare(at, 4, "[5] ") == 0;
        dumped_ends += dump.out.compare(at, 4, "[8] ") == 0;
        size_t end = dump.out.find('\n', at);
        at = end == std::string::npos ? dump.out.size() : end + 1;
    }
    EXPECT_EQ(dumped_starts, wtmp.total(wtmp.starts));
    EXPECT_EQ(dumped_ends, wtmp.total(wtmp.ends));
}
