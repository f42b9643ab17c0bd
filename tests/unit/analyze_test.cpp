// tarnwick-analyze: the wtmp reader, the boots built from records, the texts, and the program on
// files written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <utmp.h>
#include <vector>

#include "analyze/format.h"
#include "analyze/wtmp_read.h"
#include "table/table.h"
#include "test_files.h"
#include "test_text.h"

namespace {

// Times in these tests are microseconds since the epoch, so this factor turns seconds into them.
constexpr int64_t SEC = 1000000;
// 1700000000 s is 2023-11-14 22:13:20 UTC, the date the text tests search for; moving it breaks
// those strings.
constexpr int64_t T0 = 1700000000 * SEC; // the first record of each history

// A wtmp history written the way process 1 and the end commands write it.
struct history {
    // Records stay in the order they are added, which need not be the order of their times.
    std::vector<utmp> recs;
    void add(int type, const char *user, const char *id, int32_t pid, int64_t usec, const char *line = "") {
        utmp u;
        // Clears the fields that are not set below, so the bytes of a history depend on its
        // arguments alone.
        memset(&u, 0, sizeof u);
        u.ut_type = static_cast<short>(type);
        u.ut_pid = pid;
        // strncpy writes no terminator when the text fills the field. A wtmp field may be full
        // like that, and the reader has to cope with it.
        strncpy(u.ut_user, user, sizeof u.ut_user);
        strncpy(u.ut_id, id, sizeof u.ut_id);
        strncpy(u.ut_line, line, sizeof u.ut_line);
        strncpy(u.ut_host, "6.1.0-test", sizeof u.ut_host);
        // The time is split into whole seconds and the remaining microseconds: T0 + 2500000 is
        // stored as 1700000002 and 500000.
        u.ut_tv.tv_sec = static_cast<int32_t>(usec / SEC);
        u.ut_tv.tv_usec = static_cast<int32_t>(usec % SEC);
        recs.push_back(u);
    }
    void start(const char *id, int32_t pid, int64_t t) { add(INIT_PROCESS, "", id, pid, t); }
    void end(const char *id, int32_t pid, int64_t t) { add(DEAD_PROCESS, "", id, pid, t); }
    // Both records are added at once, so an entry started while this one runs comes after its end
    // in the file, though its time is earlier.
    void run(const char *id, int32_t pid, int64_t t, int64_t took) {
        start(id, pid, t);
        end(id, pid, t + took);
    }
    void boot(int64_t t) { add(BOOT_TIME, "reboot", "~~", 0, t, "~"); }
    // A level change packs both levels into the pid, the old one in the high byte: 'N' to '2'
    // gives 78 * 256 + 50 = 20018.
    void level(char from, char to, int64_t t) { add(RUN_LVL, "runlevel", "~~", from * 256 + to, t, "~"); }
    // Also a RUN_LVL record, told from a level change by its user, its line and a pid of 0.
    void shutdown(int64_t t) { add(RUN_LVL, "shutdown", "~~", 0, t, "~~"); }
    // The file image is the structs back to back in this machine's own layout, with no header, so
    // the record n starts at n * sizeof(utmp).
    std::string bytes() const {
        return std::string(reinterpret_cast<const char *>(recs.data()), recs.size() * sizeof(utmp));
    }
};

// The actions matter to build_boots: a sysinit entry that starts again opens the next boot. The
// commands appear in the blame text and the plot labels.
const std::vector<table_entry> table = {
    {"s1", ACT_SYSINIT, "/etc/rc.one"},   {"s2", ACT_SYSINIT, "/etc/rc.two"}, {"s3", ACT_SYSINIT, "/etc/rc.three"},
    {"bw", ACT_BOOTWAIT, "/etc/rc.boot"}, {"w1", ACT_WAIT, "/etc/rc.level"},  {"on", ACT_ONCE, "/bin/once"},
    {"r1", ACT_RESPAWN, "/sbin/getty"},   {"r2", ACT_RESPAWN, "/sbin/flaky"},
};

// Takes a history through its file bytes, so the boot tests also depend on the reader. A bad
// status fails the test but does not stop it; the records read so far are still returned.
std::vector<wtmp_record> decoded(const history &h) {
    std::string b = h.bytes();
    std::vector<wtmp_record> out;
    read_result r = read_records(reinterpret_cast<const uint8_t *>(b.data()), b.size(), &out);
    EXPECT_EQ(r.status, read_status::ok);
    return out;
}

// pid1: when the running process 1 started (the kernel a second before), for the last boot.
analysis analyse(const history &h, int64_t now, int64_t pid1 = UNKNOWN_TIME) {
    analysis a;
    a.table = table;
    running_boot running{UNKNOWN_TIME, UNKNOWN_TIME};
    if (pid1 != UNKNOWN_TIME) running = {pid1 - SEC, pid1};
    a.boots = build_boots(decoded(h), table, running);
    a.now = now;
    a.width = 100;
    a.local_time = false;
    return a;
}

// Three sysinit entries of 1 s, 2.5 s and 0.5 s, the boot record, a bootwait entry of 0.2 s, level
// 2 with a wait entry of 3 s, a once entry still running and a respawn entry.
history three_sysinit_boot() {
    // The level's w1 runs from 4.3002 s to 7.3002 s after T0, and its end is the moment the boot
    // counts as ready. r1 and on have no end record. The history has 14 records.
    history h;
    h.run("s1", 10, T0, 1 * SEC);
    h.run("s2", 11, T0 + 1 * SEC, 2500000);
    h.run("s3", 12, T0 + 3500000, 500000);
    h.boot(T0 + 4 * SEC);
    h.run("bw", 13, T0 + 4 * SEC + 1000, 200000);
    h.level('N', '2', T0 + 4300000);
    h.start("r1", 20, T0 + 4300100);
    h.run("w1", 21, T0 + 4300200, 3 * SEC);
    h.start("on", 22, T0 + 4300300);
    return h;
}

TEST(AnalyzeReader, RefusesWhatIsNoWholeWtmp) {
    history h = three_sysinit_boot();
    std::string good = h.bytes();
    std::string bad_type = good;
    // ut_type is the first member of the struct, so the record's first byte belongs to it.
    bad_type[sizeof(utmp) * 2] = 77; // ut_type of the third record
    std::string bad_usec = good;
    int32_t usec = 1000000;
    // Puts 1000000 into tv_usec of the second record, one more than the largest valid value; the
    // added sizeof(int32_t) steps over tv_sec.
    memcpy(&bad_usec[sizeof(utmp) + offsetof(utmp, ut_tv) + sizeof(int32_t)], &usec, sizeof usec);
    // records counts the whole, valid records before the fault, and offset is where the reader
    // stopped. Two records and 100 bytes give 2 and 2 * sizeof(utmp), not the length of the input.
    struct {
        std::string bytes;
        read_status status;
        size_t records, offset;
    } cases[] = {
        {"", read_status::empty, 0, 0},
        {good.substr(0, sizeof(utmp) * 2 + 100), read_status::cut, 2, sizeof(utmp) * 2},
        {good.substr(0, 10), read_status::cut, 0, 0},
        {bad_type, read_status::not_wtmp, 2, sizeof(utmp) * 2},
        {bad_usec, read_status::not_wtmp, 1, sizeof(utmp)},
        {good, read_status::ok, h.recs.size(), good.size()},
    };
    for (const auto &c : cases) {
        std::vector<wtmp_record> out;
        read_result r = read_records(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), &out);
        EXPECT_EQ(r.status, c.status) << c.bytes.size();
        EXPECT_EQ(r.records, c.records) << c.bytes.size();
        EXPECT_EQ(r.offset, c.offset) << c.bytes.size();
        // The records before a fault are handed out, not dropped.
        EXPECT_EQ(out.size(), c.records);
        char text[160];
        describe_read_fault(r, text, sizeof text);
        // A text is expected for every status in the list, ok included.
        EXPECT_GT(strlen(text), 5u);
    }
}

TEST(AnalyzeReader, FieldsFilledToTheirWidthComeBackTerminated) {
    history h;
    // The id fills its 4 bytes exactly, and the line has 34 characters for a field of 32, so
    // neither is stored with a terminator.
    h.add(INIT_PROCESS, "", "abcd", 42, T0 + 123456, "0123456789012345678901234567890123");
    std::vector<wtmp_record> r = decoded(h);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0].id, "abcd");
    EXPECT_EQ(strlen(r[0].line), 32u);
    EXPECT_EQ(r[0].usec, T0 + 123456);
    EXPECT_EQ(r[0].pid, 42);
}

TEST(AnalyzeBoots, ThreeSysinitEntriesPhasesAndBlameOrder) {
    analysis a = analyse(three_sysinit_boot(), T0 + 10 * SEC);
    ASSERT_EQ(a.boots.size(), 1u);
    const boot_info &b = a.boots[0];
    EXPECT_EQ(b.origin, T0);
    EXPECT_EQ(b.boot_record, T0 + 4 * SEC);
    EXPECT_EQ(b.level, '2');
    EXPECT_EQ(b.level_time, T0 + 4300000);
    EXPECT_EQ(b.ready, T0 + 7300200) << "the level's wait entry ends the boot";
    EXPECT_EQ(b.end, boot_end::running);
    EXPECT_EQ(b.kernel, "6.1.0-test");

    std::vector<entry_run> blame = blame_runs(a);
    std::vector<std::string> ids;
    for (const entry_run &r : blame) ids.push_back(r.id);
    // The once entry still runs: until now it ran 5.7 s.
    EXPECT_EQ(ids, (std::vector<std::string>{"on", "w1", "s2", "s1", "s3", "bw"}));
    EXPECT_EQ(run_duration(a, b, blame[2]), 2500000);

    std::string text = blame_text(a);
    EXPECT_NE(text.find("s2   sysinit      +1.00s      2.50s ended    /etc/rc.two"), std::string::npos) << text;
    EXPECT_NE(text.find("on   once         +4.30s      5.70s running  /bin/once"), std::string::npos) << text;
    EXPECT_NE(text.find("r1   respawn           1 stopped"), std::string::npos) << text;

    std::string summary = summary_text(a);
    for (size_t at = 0, nl; (nl = summary.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_LE(nl - at, 100u) << "line wider than the terminal";
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    EXPECT_NE(summary.find("2023-11-14 22:13:20 UTC"), std::string::npos) << summary;
    EXPECT_NE(summary.find("The sysinit phase took 4.00s and the boot phase 300ms, up to level 2, whose wait "
                           "entries were done 3.30s after the sysinit phase: the boot took 7.30s."),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("kernel started"), std::string::npos) << "not the running boot: " << summary;

    std::string json = blame_json(a);
    EXPECT_EQ(json.find("{\"entries\":[{\"id\":\"on\",\"action\":\"once\",\"pid\":22,\"start_offset\":4.300300"), 0u)
        << json;
}

TEST(AnalyzeBoots, RespawnLoopIsThrottledForThePause) {
    history h;
    h.run("s1", 10, T0, SEC);
    h.boot(T0 + SEC);
    h.level('N', '2', T0 + SEC + 100);
    // r2 dies after half a second, ten times in a row: the eleventh launch trips the limit.
    int64_t t = T0 + 2 * SEC;
    // r2 starts at 2 s, 3 s and so on up to 11 s after T0, and t is left at 12 s, where r1's
    // launches begin.
    for (int i = 0; i < 10; i++, t += SEC) h.run("r2", 100 + i, t, SEC / 2);
    // r1 ended nine times within the window: one more launch is still allowed.
    for (int i = 0; i < 9; i++) h.run("r1", 200 + i, t + i * SEC, SEC / 2);
    // One second after r1's last start, 21 s after T0.
    int64_t last = t + 9 * SEC;
    // The history stays the same; only the clock and the ids reported as running differ. The first
    // case looks 31 s after T0, when r2 is still held back, the second 301 s after r2's first
    // start.
    struct {
        int64_t now;
        std::vector<std::string> running;
        bool r2_throttled;
    } cases[] = {
        {last + 10 * SEC, {}, true},
        {T0 + 2 * SEC + 301 * SEC, {}, false}, // past the window's start plus the pause
        {last + 10 * SEC, {"r2"}, false},      // utmp says it runs (lifted by hand)
    };
    for (const auto &c : cases) {
        analysis a = analyse(h, c.now);
        // blame_text takes the running ids from the analysis, while respawn_states gets them as an
        // argument, so both must be given the same list.
        a.running_ids = c.running;
        std::vector<respawn_state> s = respawn_states(a.boots.back(), c.now, c.running);
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].id, "r2");
        EXPECT_EQ(s[0].starts, 10);
        EXPECT_EQ(s[0].throttled, c.r2_throttled) << c.now;
        EXPECT_EQ(s[1].starts, 9);
        // Nine starts are one short of the limit, so r1 is not throttled in any of the cases.
        EXPECT_FALSE(s[1].throttled);
        if (c.r2_throttled) {
            EXPECT_NE(blame_text(a).find("r2   respawn          10 throttled"), std::string::npos) << blame_text(a);
        }
    }
}

TEST(AnalyzeBoots, CrashCleanShutdownAndAStartRecordThatWasNotWritten) {
    history h;
    // Boot 1 ends in a crash: records of its respawn entry, then the next boot's sysinit.
    h.run("s1", 10, T0, SEC);
    h.boot(T0 + SEC);
    h.level('N', '2', T0 + SEC + 10);
    h.start("r1", 20, T0 + 2 * SEC);
    h.run("w1", 21, T0 + SEC + 20, 100);
    // Boot 2, 100 s later, shut down cleanly: level 6, then 1.5 s later the shutdown record.
    int64_t t2 = T0 + 100 * SEC;
    h.run("s1", 10, t2, 2 * SEC);
    h.boot(t2 + 2 * SEC);
    h.level('N', '2', t2 + 2 * SEC + 10);
    h.level('2', '6', t2 + 50 * SEC);
    h.end("r1", 30, t2 + 50500000);
    h.shutdown(t2 + 51500000);
    // Boot 3: wtmp was read-only while its sysinit entry ran, so only its end was written.
    int64_t t3 = T0 + 200 * SEC;
    h.end("s1", 10, t3 + 4 * SEC);
    h.boot(t3 + 4 * SEC + 100);
    h.level('N', '2', t3 + 4 * SEC + 200);

    analysis a = analyse(h, t3 + 10 * SEC, t3);
    ASSERT_EQ(a.boots.size(), 3u);
    a.width = 0; // no terminal: nothing cut
    EXPECT_EQ(a.boots[0].end, boot_end::crash);
    EXPECT_EQ(a.boots[0].end_time, T0 + 2 * SEC) << "its last record, not the next boot's";
    EXPECT_EQ(a.boots[0].runs.size(), 3u) << "the next boot's sysinit run belongs to that boot";
    EXPECT_EQ(a.boots[1].origin, t2);
    EXPECT_EQ(a.boots[1].end, boot_end::clean);
    EXPECT_EQ(a.boots[1].end_time - a.boots[1].end_begin, 1500000);
    // Every boot's phases by one rule: the running boot's first record is its origin too, and
    // its sysinit phase is unknown as its start went unrecorded; process 1's start (which comes
    // before an initramfs ends) stands only for that run's start in blame, and the kernel's time
    // is shown apart.
    EXPECT_EQ(a.boots[2].origin, t3 + 4 * SEC);
    EXPECT_FALSE(a.boots[2].sysinit_known);
    EXPECT_TRUE(a.boots[0].sysinit_known);
    ASSERT_EQ(a.boots[2].runs.size(), 1u);
    EXPECT_TRUE(a.boots[2].runs[0].start_assumed);
    EXPECT_EQ(run_duration(a, a.boots[2], a.boots[2].runs[0]), 4 * SEC);

    std::string boots = boots_text(a);
    EXPECT_NE(boots.find("BOOT                    LEVEL KERNEL   SYSINIT  AFTER IT  END\n"), std::string::npos)
        << boots;
    EXPECT_NE(boots.find("2 -        1.00s    120us     crash (last record 2023-11-14 22:13:22 UTC)\n"),
              std::string::npos)
        << boots;
    EXPECT_NE(boots.find("2 -        2.00s    10us      clean shutdown 2023-11-14 22:15:51 UTC in 1.50s\n"),
              std::string::npos)
        << boots;
    EXPECT_NE(boots.find("2 1.00s    ?        100us     still running\n"), std::string::npos) << boots;
    std::string summary = summary_text(a);
    EXPECT_NE(summary.find("The kernel started process 1 1.00s after its own start, and process 1's first record "
                           "came 4.00s later (an initramfs runs in between). How long the sysinit phase took is not "
                           "known (a sysinit entry's start went unrecorded); the boot phase 100us, up to level 2. "
                           "The shutdown before it took 1.50s.\n"),
              std::string::npos)
        << summary;
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 1) << "one line without a terminal";
    EXPECT_NE(blame_text(a).find("s1   sysinit     ~-4.00s      4.00s ended"), std::string::npos) << blame_text(a);
    EXPECT_EQ(boots_json(a).find("[{\"begin\":1700000000.000000,"), 0u) << boots_json(a);
    EXPECT_NE(boots_json(a).find("\"end\":\"crash\""), std::string::npos);
    EXPECT_NE(boots_json(a).find("\"sysinit_seconds\":null,\"level\":\"2\""), std::string::npos) << boots_json(a);
    EXPECT_NE(boots_json(a).find("\"kernel_seconds\":1.000000"), std::string::npos) << boots_json(a);

    // Without a table the ids that ran after the boot record before are no sysinit entries.
    std::vector<boot_info> untabled = build_boots(decoded(h), {}, {UNKNOWN_TIME, UNKNOWN_TIME});
    ASSERT_EQ(untabled.size(), 3u);
    EXPECT_EQ(untabled[0].end_time, T0 + 2 * SEC);
    EXPECT_EQ(untabled[0].runs.size(), 3u);
    EXPECT_EQ(untabled[1].origin, t2);

    // Without process 1's start (another machine's file) the same origin, and no kernel time.
    analysis b = analyse(h, t3 + 10 * SEC);
    EXPECT_EQ(b.boots[2].origin, t3 + 4 * SEC);
    EXPECT_EQ(b.boots[2].kernel_start, UNKNOWN_TIME);
    EXPECT_NE(blame_text(b).find("s1   sysinit           ?          ? ended"), std::string::npos) << blame_text(b);
    // A process 1 older than the previous boot's records is no start of this boot.
    analysis c = analyse(h, t3 + 10 * SEC, t2);
    EXPECT_EQ(c.boots[2].origin, t3 + 4 * SEC);
    EXPECT_EQ(c.boots[2].pid1_start, UNKNOWN_TIME);
}

TEST(AnalyzeBoots, EachEndFindsTheOpenRunOfItsIdAndPid) {
    history h;
    h.boot(T0);
    h.level('N', '2', T0 + 10);
    h.start("r1", 20, T0 + 1 * SEC);
    h.start("r2", 20, T0 + 2 * SEC); // the same pid under another id
    // Logouts of ssh sessions: ends whose starts process 1 never wrote, with r1's pid among them.
    for (int i = 0; i < 3000; i++) h.end(i % 2 ? "ts/1" : "ts/2", 20 + i % 7, T0 + 3 * SEC + i);
    h.end("r2", 20, T0 + 4 * SEC);
    h.start("r1", 20, T0 + 5 * SEC); // its end went unrecorded: the pid came round again
    h.end("r1", 20, T0 + 6 * SEC);   // the later start's
    h.end("r1", 20, T0 + 7 * SEC);   // then the earlier one's
    h.end("r1", 20, T0 + 8 * SEC);   // and none is left
    analysis a = analyse(h, T0 + 9 * SEC);
    ASSERT_EQ(a.boots.size(), 1u);
    std::vector<std::pair<int64_t, int64_t>> r1, r2;
    size_t unmatched = 0;
    for (const entry_run &r : a.boots[0].runs) {
        if (r.id == "r1") r1.push_back({r.start, r.end});
        if (r.id == "r2") r2.push_back({r.start, r.end});
        if (r.start == UNKNOWN_TIME) unmatched++;
    }
    EXPECT_EQ(r1, (std::vector<std::pair<int64_t, int64_t>>{
                      {T0 + 1 * SEC, T0 + 7 * SEC}, {T0 + 5 * SEC, T0 + 6 * SEC}, {UNKNOWN_TIME, T0 + 8 * SEC}}));
    EXPECT_EQ(r2, (std::vector<std::pair<int64_t, int64_t>>{{T0 + 2 * SEC, T0 + 4 * SEC}}));
    EXPECT_EQ(unmatched, 3001u);
}

TEST(AnalyzeFormat, DurationsInUnitsAPersonReads) {
    // Each case falls into another range of units. From minutes on two units are shown: 7500 s is
    // 2 h and 5 min, 90000 s is 25 h and so 1 d and 1 h, with the smaller unit padded to two
    // digits.
    struct {
        int64_t usec;
        const char *text;
    } cases[] = {{850, "850us"},          {12345, "12ms"},          {4210000, "4.21s"},     {42000000, "42.0s"},
                 {192 * SEC, "3min 12s"}, {7500 * SEC, "2h 05min"}, {90000 * SEC, "1d 01h"}};
    for (const auto &c : cases) EXPECT_EQ(format_duration(c.usec), c.text);
}

int run_shell(const std::string &cmd) {
    int status = system(cmd.c_str());
    // A command killed by a signal, or one that system() could not start, gives 128, which is none
    // of the statuses the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(AnalyzePlot, OneBarPerRunTheLabelsAndItRenders) {
    analysis a = analyse(three_sysinit_boot(), T0 + 10 * SEC);
    std::string svg = plot_svg(a);
    // s1 s2 s3 bw w1 on r1: one bar each, the two still running as such.
    EXPECT_EQ(count_overlapping(svg, "<rect class=\"bar"), 7) << svg;
    // The closing quote limits this to bars of runs without an end, on and r1. The count above
    // leaves it off and so takes in both kinds.
    EXPECT_EQ(count_overlapping(svg, "<rect class=\"bar running\""), 2);
    // The > and < around each label make it match a whole text element, not a part of a longer
    // one.
    for (const char *label : {">s1 sysinit /etc/rc.one<", ">w1 wait /etc/rc.level<", ">r1 respawn /sbin/getty<",
                              ">level 2<", ">sysinit<", ">boot<", ">0<"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    EXPECT_EQ(svg.find("<script"), std::string::npos);

    // The checks of the SVG text come first, so they run even where the renderer is not installed.
    if (run_shell("command -v rsvg-convert >/dev/null") != 0)
        GTEST_SKIP() << "rsvg-convert not installed (librsvg2-bin)";
    scratch_dir dir;
    ASSERT_TRUE(write_text(dir.file("boot.svg"), svg));
    ASSERT_EQ(run_shell("rsvg-convert -o " + dir.file("boot.png") + " " + dir.file("boot.svg")), 0);
    std::string png = slurp(dir.file("boot.png"));
    ASSERT_GT(png.size(), 1000u);
    // A PNG file starts with the byte 0x89, and the three letters follow it.
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

struct program_result {
    int status;
    std::string out;
};

// args goes to the shell unquoted so that it is split into words; paths in it must not contain
// blanks. The -u and -t options keep this machine's own utmp and inittab out of the test, and
// error messages land in the same output as the rest.
program_result analyze_program(const std::string &args, const scratch_dir &dir) {
    std::string cmd = std::string(ANALYZE_BINARY) + " -u " + dir.file("utmp") + " -t " + dir.file("inittab") + " " +
                      args + " >" + dir.file("out") + " 2>&1";
    // A braced list is evaluated from left to right, so the program has ended before its output is
    // read.
    return {run_shell(cmd), slurp(dir.file("out"))};
}

TEST(AnalyzeProgram, RefusesBadFilesAndAnswersGoodOnes) {
    scratch_dir dir;
    ASSERT_TRUE(write_text(dir.file("inittab"), "s1::sysinit:/etc/rc.one\nid:2:initdefault:\nw1:2:wait:/bin/true\n"));
    std::string good = three_sysinit_boot().bytes();
    ASSERT_TRUE(write_text(dir.file("good"), good));
    ASSERT_TRUE(write_text(dir.file("cut"), good.substr(0, good.size() - 7)));
    // Longer than the reader's pieces: the fault's place counts from the file's start.
    history longer = three_sysinit_boot();
    for (int i = 0; i < 2500; i++) longer.run("r1", 100 + i, T0 + 5 * SEC + i, 1);
    std::string long_bytes = longer.bytes();
    ASSERT_TRUE(write_text(dir.file("longcut"), long_bytes.substr(0, long_bytes.size() - 7)));
    ASSERT_TRUE(write_text(dir.file("long"), long_bytes));
    ASSERT_TRUE(write_text(dir.file("empty"), ""));
    ASSERT_TRUE(write_text(dir.file("text"), std::string(2000, 'x')));
    history no_boot;
    no_boot.start("r1", 5, T0);
    ASSERT_TRUE(write_text(dir.file("noboot"), no_boot.bytes()));
    struct {
        const char *args;
        int status;
        const char *says;
    } cases[] = {
        {"-f cut", 1, "cut short: 13 whole records"},
        {"-f longcut", 1, "cut short: 5013 whole records, then a piece of one at byte 1924992"},
        {"-f empty", 1, "empty"},
        {"-f text", 1, "not a utmp or wtmp file"},
        {"-f noboot", 1, "no boot record in 1 records"},
        {"-f missing", 1, "No such file"},
        {"-f good frobnicate", 2, "unexpected argument: frobnicate"},
        {"-f good", 0, "The last boot began"},
        {"-f long boots", 0, "still running"},
        {"-f good blame", 0, "s1   sysinit        +0us      1.00s ended    /etc/rc.one"},
        {"-f good boots", 0, "still running"},
        {"-f good plot", 0, "<svg"},
    };
    for (const auto &c : cases) {
        std::string args = c.args;
        size_t f = args.find("-f ") + 3;
        args.insert(f, dir.path() + "/");
        program_result r = analyze_program(args, dir);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
    }
    // Into a pipe or a file, without COLUMNS: no line is cut or broken, however long.
    history two;
    two.run("s1", 10, T0, SEC);
    two.boot(T0 + SEC);
    two.level('N', '2', T0 + SEC + 10);
    two.level('2', '6', T0 + 50 * SEC);
    two.shutdown(T0 + 52500000);
    two.run("s1", 10, T0 + 100 * SEC, SEC);
    two.boot(T0 + 101 * SEC);
    ASSERT_TRUE(write_text(dir.file("two"), two.bytes()));
    unsetenv("COLUMNS");
    program_result piped = analyze_program("-f " + dir.file("two") + " boots", dir);
    EXPECT_NE(piped.out.find(" in 2.50s\n"), std::string::npos) << piped.out;
    piped = analyze_program("-f " + dir.file("two") + " blame", dir);
    EXPECT_NE(piped.out.find("(~: no start record, process 1's start taken, which comes before an initramfs ends; ?: "
                             "no start record).\n"),
              std::string::npos)
        << piped.out;
    // COLUMNS gives the width, as the shells set it.
    setenv("COLUMNS", "50", 1);
    for (const char *verb : {"", "blame", "boots"}) {
        program_result r = analyze_program("-f " + dir.file("good") + " " + verb, dir);
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
            EXPECT_LE(nl - at, 50u) << verb << ": " << r.out;
        }
    }
    unsetenv("COLUMNS");
    // Every --json output is JSON.
    if (run_shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 not installed";
    for (const char *verb : {"", "blame", "boots"}) {
        program_result r = analyze_program("-f " + dir.file("good") + " --json " + verb, dir);
        EXPECT_EQ(r.status, 0) << verb;
        ASSERT_TRUE(write_text(dir.file("json"), r.out));
        EXPECT_EQ(run_shell("python3 -m json.tool " + dir.file("json") + " >/dev/null"), 0) << verb << ": " << r.out;
    }
}

} // namespace
