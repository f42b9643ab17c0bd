#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "accounting/accounting.h"
#include "accounting/record_file.h"
#include "accounting/record_queue.h"
#include "accounting/utmp_places.h"
#include "console/console.h"
#include "console/paths.h"
#include "table/table.h"
#include "table_fixture.h"
#include "test_files.h"

namespace {

std::string field(const char *text, size_t size) { return std::string(text, strnlen(text, size)); }
#define FIELD(ut, name) field((ut).name, sizeof(ut).name)

// utmp and wtmp as scratch files, read back record by record.
class Accounting : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        clear_record_queue();
    }
    void TearDown() override {
        clear_record_queue();
        TableFixture::TearDown();
    }

    static void create(const std::string &path) { ASSERT_TRUE(write_text(path, "")) << path; }
    static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
    static std::vector<utmp> records(const std::string &path) { return read_records(path); }
    static std::string release() {
        utsname u;
        return uname(&u) == 0 ? u.release : "";
    }
};

static_assert(sizeof(utmp) == 384);

TEST_F(Accounting, FieldsOfEveryEventKind) {
    struct event {
        const char *user;
        const char *id;
        int32_t pid;
        int type;
        const char *line;
        const char *stored_line;
    };
    const event events[] = {
        {"reboot", "~~", 0, BOOT_TIME, "~", "~"},
        {"runlevel", "~~", 'N' * 256 + '2', RUN_LVL, "~", "~"},
        {"", "t1", 4242, INIT_PROCESS, "", ""},
    };
    timeval before{};
    gettimeofday(&before, nullptr);
    for (const event &e : events) record_event(e.user, e.id, e.pid, e.type, e.line);
    timeval after{};
    gettimeofday(&after, nullptr);

    std::vector<utmp> w = records(wtmp_);
    ASSERT_EQ(w.size(), 3u);
    for (size_t i = 0; i < w.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w[i].ut_type, events[i].type);
        EXPECT_EQ(w[i].ut_pid, events[i].pid);
        EXPECT_EQ(FIELD(w[i], ut_id), events[i].id);
        EXPECT_EQ(FIELD(w[i], ut_user), events[i].user);
        EXPECT_EQ(FIELD(w[i], ut_line), events[i].stored_line);
        EXPECT_EQ(FIELD(w[i], ut_host), release());
        EXPECT_GE(w[i].ut_tv.tv_sec, before.tv_sec);
        EXPECT_LE(w[i].ut_tv.tv_sec, after.tv_sec);
        EXPECT_EQ(w[i].ut_session, 0);
        EXPECT_EQ(w[i].ut_addr_v6[0], 0);
    }
    EXPECT_EQ(w[1].ut_pid, 78 * 256 + 50);

    // utmp holds one record per kind: the boot, the runlevel, and one per process id.
    std::vector<utmp> u = records(utmp_);
    ASSERT_EQ(u.size(), 3u);
    for (size_t i = 0; i < u.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(u[i].ut_type, events[i].type);
        EXPECT_EQ(u[i].ut_pid, events[i].pid);
        EXPECT_EQ(FIELD(u[i], ut_id), events[i].id);
        EXPECT_EQ(FIELD(u[i], ut_user), events[i].user);
        EXPECT_EQ(FIELD(u[i], ut_line), events[i].stored_line);
        EXPECT_EQ(FIELD(u[i], ut_host), "");
    }
    EXPECT_EQ(utmp_reboot_count, 2);
    EXPECT_EQ(wtmp_reboot_count, 2);
}

TEST_F(Accounting, DeadProcessTakesTheLineOfItsUtmpRecord) {
    record_event("", "t3", 51, INIT_PROCESS, "tty3");
    record_event("", "t4", 52, INIT_PROCESS, "");
    record_event("", "t3", 51, DEAD_PROCESS, nullptr);
    record_event("", "t4", 52, DEAD_PROCESS, nullptr);
    record_event("", "t5", 53, DEAD_PROCESS, nullptr); // no utmp record of its own

    std::vector<utmp> u = records(utmp_);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[0].ut_type, DEAD_PROCESS);
    EXPECT_EQ(FIELD(u[0], ut_id), "t3");
    EXPECT_EQ(FIELD(u[0], ut_line), "tty3");
    EXPECT_EQ(u[1].ut_type, DEAD_PROCESS);
    EXPECT_EQ(FIELD(u[1], ut_line), "");
    EXPECT_EQ(FIELD(u[2], ut_id), "t5");

    std::vector<utmp> w = records(wtmp_);
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[2].ut_type, DEAD_PROCESS);
    EXPECT_EQ(w[2].ut_pid, 51);
    EXPECT_EQ(FIELD(w[2], ut_line), "tty3");
    EXPECT_EQ(FIELD(w[3], ut_line), "");
    EXPECT_EQ(FIELD(w[4], ut_line), "");
}

TEST_F(Accounting, DeadProcessWithoutUtmpFileHasAnEmptyLine) {
    record_event("", "t3", 51, INIT_PROCESS, "tty3");
    unlink(utmp_.c_str());
    record_event("", "t3", 51, DEAD_PROCESS, nullptr);
    EXPECT_FALSE(exists(utmp_));
    std::vector<utmp> w = records(wtmp_);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(FIELD(w[1], ut_line), "");
}

TEST_F(Accounting, TextsAreCutToTheirFieldsWithoutTerminator) {
    std::string long_line(40, 'l');
    std::string long_user(40, 'u');
    record_event(long_user.c_str(), "abcd", 7, INIT_PROCESS, long_line.c_str());
    for (const std::string &path : {utmp_, wtmp_}) {
        SCOPED_TRACE(path);
        std::vector<utmp> r = records(path);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(memcmp(r[0].ut_id, "abcd", 4), 0);
        EXPECT_EQ(FIELD(r[0], ut_id), "abcd");
        EXPECT_EQ(FIELD(r[0], ut_line), std::string(32, 'l'));
        EXPECT_EQ(FIELD(r[0], ut_user), std::string(32, 'u'));
    }
}

TEST_F(Accounting, NoUserWritesNothing) {
    record_event(nullptr, "t1", 1, INIT_PROCESS, "");
    utmp_reboot_count = 0;
    wtmp_reboot_count = 0;
    record_event(nullptr, "t1", 1, INIT_PROCESS, "");
    EXPECT_TRUE(records(utmp_).empty());
    EXPECT_TRUE(records(wtmp_).empty());
    EXPECT_EQ(utmp_reboot_count, 0);
    EXPECT_EQ(wtmp_reboot_count, 0);
}

TEST_F(Accounting, MissingFilesAreNeverCreatedAndCountNothing) {
    unlink(utmp_.c_str());
    unlink(wtmp_.c_str());
    utmp_reboot_count = 0;
    wtmp_reboot_count = 0;
    record_event("reboot", "~~", 0, BOOT_TIME, "~");
    record_event("", "t1", 9, INIT_PROCESS, "");
    EXPECT_FALSE(exists(utmp_));
    EXPECT_FALSE(exists(wtmp_));
    EXPECT_EQ(utmp_reboot_count, 0);
    EXPECT_EQ(wtmp_reboot_count, 0);
}

TEST_F(Accounting, OwedBootRecordPrecedesTheFirstRecordAfterTheFileAppears) {
    unlink(utmp_.c_str());
    utmp_reboot_count = 0;
    wtmp_reboot_count = 0;
    record_event("reboot", "~~", 0, BOOT_TIME, "~");
    EXPECT_EQ(utmp_reboot_count, 0);
    EXPECT_EQ(wtmp_reboot_count, 1);
    record_event("", "t1", 10, INIT_PROCESS, "");
    EXPECT_FALSE(exists(utmp_));

    create(utmp_);
    record_event("", "t2", 11, INIT_PROCESS, "");
    record_event("", "t3", 12, INIT_PROCESS, "");
    std::vector<utmp> u = records(utmp_);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[0].ut_type, BOOT_TIME);
    EXPECT_EQ(FIELD(u[0], ut_user), "reboot");
    EXPECT_EQ(FIELD(u[0], ut_id), "~~");
    EXPECT_EQ(FIELD(u[0], ut_line), "~");
    EXPECT_EQ(u[0].ut_pid, 0);
    EXPECT_EQ(FIELD(u[1], ut_id), "t2");
    EXPECT_EQ(FIELD(u[2], ut_id), "t3");
    EXPECT_EQ(utmp_reboot_count, 1);

    // wtmp got its boot record at the boot and no second one.
    std::vector<utmp> w = records(wtmp_);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].ut_type, BOOT_TIME);
    for (size_t i = 1; i < w.size(); i++) EXPECT_EQ(w[i].ut_type, INIT_PROCESS);
}

TEST_F(Accounting, OwedBootRecordInWtmpToo) {
    wtmp_reboot_count = 0;
    record_event("runlevel", "~~", 'S' * 256 + '3', RUN_LVL, "~");
    std::vector<utmp> w = records(wtmp_);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].ut_type, BOOT_TIME);
    EXPECT_EQ(FIELD(w[0], ut_user), "reboot");
    EXPECT_EQ(FIELD(w[0], ut_host), release());
    EXPECT_EQ(w[1].ut_type, RUN_LVL);
    EXPECT_EQ(records(utmp_).size(), 1u); // utmp owed nothing
}

TEST_F(Accounting, BootRecordNeverAddsAnotherOne) {
    utmp_reboot_count = 0;
    wtmp_reboot_count = 0;
    record_event("reboot", "~~", 0, BOOT_TIME, "~");
    record_event("reboot", "~~", 0, BOOT_TIME, "~");
    EXPECT_EQ(records(wtmp_).size(), 2u);
    EXPECT_EQ(utmp_reboot_count, 2);
    EXPECT_EQ(wtmp_reboot_count, 2);
}

utmp record_of(short type, const char *id) {
    utmp ut = {};
    ut.ut_type = type;
    strncpy(ut.ut_id, id, sizeof ut.ut_id);
    return ut;
}

TEST(RecordPlace, WhichRecordANewOneTakesThePlaceOf) {
    struct place_case {
        short type;
        const char *id;
        short old_type;
        const char *old_id;
        bool replaces;
    };
    const place_case cases[] = {
        {RUN_LVL, "~~", RUN_LVL, "~~", true},
        {RUN_LVL, "~~", BOOT_TIME, "~~", false},
        {BOOT_TIME, "~~", BOOT_TIME, "xx", true}, // by type alone
        {INIT_PROCESS, "r1", DEAD_PROCESS, "r1", true},
        {DEAD_PROCESS, "r1", INIT_PROCESS, "r1", true},
        {INIT_PROCESS, "r1", USER_PROCESS, "r1", true},
        {INIT_PROCESS, "r1", LOGIN_PROCESS, "r1", true},
        {INIT_PROCESS, "r1", INIT_PROCESS, "r2", false},
        {INIT_PROCESS, "~~", RUN_LVL, "~~", false},
        {INIT_PROCESS, "r1", EMPTY, "r1", false},
        {INIT_PROCESS, "abcd", INIT_PROCESS, "abcd", true}, // an id that fills its field
        {INIT_PROCESS, "abc", INIT_PROCESS, "abcd", false},
    };
    for (const place_case &c : cases) {
        SCOPED_TRACE(std::string(c.id) + " over " + c.old_id);
        EXPECT_EQ(takes_place_of(record_of(c.type, c.id), record_of(c.old_type, c.old_id)), c.replaces);
    }
    // Without an id on either side the line names the process, as in the C library.
    auto with_line = [](short type, const char *id, const char *line) {
        utmp ut = record_of(type, id);
        strncpy(ut.ut_line, line, sizeof ut.ut_line);
        return ut;
    };
    EXPECT_TRUE(takes_place_of(with_line(DEAD_PROCESS, "", "tty1"), with_line(USER_PROCESS, "r1", "tty1")));
    EXPECT_TRUE(takes_place_of(with_line(INIT_PROCESS, "r1", "tty1"), with_line(LOGIN_PROCESS, "", "tty1")));
    EXPECT_FALSE(takes_place_of(with_line(INIT_PROCESS, "r1", "tty1"), with_line(LOGIN_PROCESS, "", "tty2")));
    EXPECT_FALSE(takes_place_of(with_line(INIT_PROCESS, "r1", "tty1"), with_line(LOGIN_PROCESS, "r2", "tty1")));
    EXPECT_FALSE(takes_place_of(with_line(INIT_PROCESS, "", "tty1"), with_line(RUN_LVL, "", "tty1")));
    // The first of several.
    const utmp file[] = {record_of(RUN_LVL, "~~"), record_of(DEAD_PROCESS, "r1"), record_of(INIT_PROCESS, "r1")};
    EXPECT_EQ(find_place(file, 3, record_of(INIT_PROCESS, "r1")), 1);
    EXPECT_EQ(find_place(file, 3, record_of(INIT_PROCESS, "r9")), -1);
    EXPECT_EQ(find_place(file, 0, record_of(RUN_LVL, "~~")), -1);
}

// A record cut short at the end of utmp is written over at once.
TEST_F(Accounting, ARecordCutShortAtTheEndOfUtmpIsWrittenOver) {
    int fd = open(utmp_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    utmp whole = record_of(RUN_LVL, "~~");
    ASSERT_EQ(write(fd, &whole, sizeof whole), static_cast<ssize_t>(sizeof whole));
    ASSERT_EQ(write(fd, &whole, 100), 100);
    close(fd);
    record_event("", "t1", 41, INIT_PROCESS, "");
    struct stat st;
    ASSERT_EQ(stat(utmp_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(2 * sizeof(utmp)));
    std::vector<utmp> r = records(utmp_);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].ut_type, INIT_PROCESS);
    EXPECT_EQ(r[1].ut_pid, 41);
}

// wtmp's tail cut short may be the first part of another program's record, one that crosses a page
// boundary: the record waits, and goes after that record once it is whole; a tail that stays cut
// is cut off, but only after it has been seen so again a while later. With the lock held by
// process 1 and with a reader holding it alike.
TEST_F(Accounting, ATailOfWtmpCutShortIsCutOffOnlyOnceItStaysSo) {
    const utmp theirs = record_of(USER_PROCESS, "ts");
    const char *bytes = reinterpret_cast<const char *>(&theirs);
    for (bool reader : {false, true})
        for (bool completed : {true, false}) {
            SCOPED_TRACE(std::string(completed ? "another program's record in the making" : "a tail that stays cut") +
                         (reader ? ", a reader holding the lock" : ""));
            clear_record_queue();
            ASSERT_TRUE(write_text(wtmp_, std::string(bytes, sizeof theirs) + std::string(bytes, 100)));
            pid_t holder = reader ? hold_read_locks({wtmp_}) : -1;
            write_wtmp_entry("", "t1", 41, INIT_PROCESS, "");
            EXPECT_EQ(queued_record_count(), 1u);
            retry_queued_records_now();
            EXPECT_EQ(slurp(wtmp_).size(), sizeof theirs + 100) << "cut the moment it was seen";
            if (completed) {
                int fd = open(wtmp_.c_str(), O_WRONLY | O_APPEND);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(write(fd, bytes + 100, sizeof theirs - 100), static_cast<ssize_t>(sizeof theirs - 100));
                close(fd);
                retry_queued_records_now();
            } else {
                usleep(static_cast<useconds_t>(TAIL_SETTLE_NS / 1000));
                retry_queued_records_now();
            }
            release_locks(holder);
            EXPECT_EQ(queued_record_count(), 0u);
            std::vector<utmp> w = records(wtmp_);
            EXPECT_EQ(slurp(wtmp_).size() % sizeof(utmp), 0u);
            ASSERT_EQ(w.size(), completed ? 3u : 2u);
            if (completed) {
                EXPECT_EQ(memcmp(&w[1], &theirs, sizeof theirs), 0) << "their record was damaged";
            }
            EXPECT_EQ(w.back().ut_pid, 41);
        }
}

// Another program appends to wtmp beside process 1, without any lock (as several loggers do):
// every record of both is there, whole, in its writer's order. Opened for each record and kept
// open between records, as in the levels of a multi-user system.
TEST_F(Accounting, AnotherAppenderOfWtmpLosesNoRecord) {
    constexpr int each = 4000;
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept open" : "opened for each record");
        clear_record_queue();
        ASSERT_TRUE(write_text(wtmp_, ""));
        keep_record_files(kept);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t other = fork();
        if (other == 0) {
            close(go[1]);
            char c;
            (void)!read(go[0], &c, 1);
            int fd = open(wtmp_.c_str(), O_WRONLY | O_APPEND);
            for (int i = 0; fd >= 0 && i < each; i++) {
                utmp rec = record_of(USER_PROCESS, "o");
                rec.ut_pid = 1000000 + i;
                if (write(fd, &rec, sizeof rec) != static_cast<ssize_t>(sizeof rec)) _exit(1);
            }
            _exit(fd >= 0 ? 0 : 1);
        }
        ASSERT_GT(other, 0);
        close(go[0]);
        close(go[1]);
        for (int i = 0; i < each; i++) write_wtmp_entry("", "p1", 1 + i, INIT_PROCESS, "");
        int status = -1;
        waitpid(other, &status, 0);
        EXPECT_EQ(status, 0);
        for (int tries = 0; queued_record_count() > 0 && tries < 100; tries++) {
            usleep(static_cast<useconds_t>(RECORD_RETRY_NS / 1000));
            retry_queued_records_now();
        }
        keep_record_files(false);
        std::vector<utmp> w = records(wtmp_);
        int ours = 0, theirs = 0, disorder = 0;
        for (const utmp &rec : w) {
            if (rec.ut_type == INIT_PROCESS) disorder += rec.ut_pid != 1 + ours++;
            if (rec.ut_type == USER_PROCESS) disorder += rec.ut_pid != 1000000 + theirs++;
        }
        EXPECT_EQ(slurp(wtmp_).size(), 2 * each * sizeof(utmp));
        EXPECT_EQ(theirs, each) << "of the other program's records";
        EXPECT_EQ(ours, each) << "of process 1's records";
        EXPECT_EQ(disorder, 0);
    }
}

// Anyone may hold a read lock on the files: records are still written, and at once.
TEST_F(Accounting, ALockHeldByAReaderLosesNoRecord) {
    pid_t holder = hold_read_locks({utmp_, wtmp_});
    ASSERT_GT(holder, 0) << "could not take the locks";
    record_event("", "t1", 41, INIT_PROCESS, "tty1");
    record_event("", "t1", 41, DEAD_PROCESS, nullptr);
    release_read_locks(holder);
    std::vector<utmp> u = records(utmp_), w = records(wtmp_);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].ut_type, DEAD_PROCESS);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(FIELD(w[1], ut_line), "tty1");
}

// A writer of the C library holds the whole file's write lock while it searches and writes: what
// process 1 writes meanwhile waits, and goes out in the order of its events once the lock is gone.
// Each file waits on its own, except that an end's wtmp record waits for the line its utmp record
// finds. Each case holds some files, records events, releases and retries.
struct held_case {
    const char *what;
    bool hold_utmp, hold_wtmp;
    size_t utmp_waiting, wtmp_waiting;
};

TEST_F(Accounting, RecordsWaitForAWritersLockAndKeepTheirOrder) {
    const held_case cases[] = {
        {"both held", true, true, 3, 3},
        {"utmp held", true, false, 3, 3}, // wtmp's end waits for its line, and the rest behind it
        {"wtmp held", false, true, 0, 3},
    };
    for (const held_case &c : cases) {
        SCOPED_TRACE(c.what);
        create(utmp_);
        create(wtmp_);
        clear_record_queue();
        // A getty's record of the line, written before process 1 records the end.
        record_event("", "t1", 40, INIT_PROCESS, "tty1");
        std::vector<std::string> held;
        if (c.hold_utmp) held.push_back(utmp_);
        if (c.hold_wtmp) held.push_back(wtmp_);
        pid_t holder = hold_write_locks(held);
        ASSERT_GT(holder, 0);

        record_event("", "t1", 40, DEAD_PROCESS, nullptr);
        record_event("", "t1", 41, INIT_PROCESS, "");
        record_event("runlevel", "~~", '2' * 256 + '3', RUN_LVL, "~");
        EXPECT_EQ(records(utmp_).size(), c.utmp_waiting > 0 ? 1u : 2u);
        EXPECT_EQ(records(wtmp_).size(), 1u);
        const size_t waiting = c.utmp_waiting + c.wtmp_waiting;
        EXPECT_EQ(queued_record_count(), waiting);
        EXPECT_GT(record_retry_ns(), 0);
        EXPECT_LE(record_retry_ns(), RECORD_RETRY_NS);
        retry_queued_records_now();
        EXPECT_EQ(queued_record_count(), waiting) << "written while the writer held the lock";

        release_locks(holder);
        retry_queued_records_now();
        EXPECT_EQ(queued_record_count(), 0u);
        const int64_t next = record_retry_ns();
        EXPECT_TRUE(next == -1 || next > RECORD_RETRY_NS) << "nothing waits, yet " << next;
        std::vector<utmp> u = records(utmp_), w = records(wtmp_);
        ASSERT_EQ(u.size(), 2u);
        EXPECT_EQ(u[0].ut_type, INIT_PROCESS);
        EXPECT_EQ(u[0].ut_pid, 41);
        EXPECT_EQ(u[1].ut_type, RUN_LVL);
        ASSERT_EQ(w.size(), 4u);
        EXPECT_EQ(w[1].ut_type, DEAD_PROCESS);
        EXPECT_EQ(w[1].ut_pid, 40);
        EXPECT_EQ(FIELD(w[1], ut_line), "tty1") << "the end lost the line of its utmp record";
        EXPECT_EQ(w[2].ut_pid, 41);
        EXPECT_EQ(w[3].ut_type, RUN_LVL);
        EXPECT_EQ(slurp(console_), "");
    }
}

// Beyond its room a file's line loses its oldest records, and says how many once all is written.
TEST_F(Accounting, AFullLineLosesItsOldestRecordsAndSaysSo) {
    pid_t holder = hold_write_locks({utmp_, wtmp_});
    ASSERT_GT(holder, 0);
    const int events = static_cast<int>(RECORD_QUEUE_SIZE) + 3; // a record in each file
    for (int i = 0; i < events; i++) record_event("", ("q" + std::to_string(i)).c_str(), 100 + i, INIT_PROCESS, "");
    EXPECT_EQ(queued_record_count(), 2 * RECORD_QUEUE_SIZE);
    release_locks(holder);
    retry_queued_records_now();
    std::vector<utmp> u = records(utmp_), w = records(wtmp_);
    ASSERT_EQ(u.size() + w.size(), 2 * RECORD_QUEUE_SIZE);
    // The three oldest events lost both records, in their order.
    EXPECT_EQ(u.size(), static_cast<size_t>(events - 3));
    EXPECT_EQ(u.front().ut_pid, 103);
    EXPECT_EQ(w.front().ut_pid, 103);
    EXPECT_EQ(w.back().ut_pid, 100 + events - 1);
    EXPECT_EQ(slurp(console_), "\rINIT: 6 utmp/wtmp records lost while another program held the files\r\n");
    // Said once.
    record_event("", "q0", 99, INIT_PROCESS, "");
    EXPECT_EQ(slurp(console_), "\rINIT: 6 utmp/wtmp records lost while another program held the files\r\n");
}

// The files may be removed or made anew while records wait: a new file gets them, and a boot
// record that found no file is owed to the file again.
TEST_F(Accounting, FilesReplacedOrRemovedWhileRecordsWait) {
    utmp_reboot_count = 0;
    wtmp_reboot_count = 0;
    pid_t holder = hold_write_locks({utmp_, wtmp_});
    ASSERT_GT(holder, 0);
    record_event("reboot", "~~", 0, BOOT_TIME, "~");
    record_event("", "t1", 50, INIT_PROCESS, "");
    unlink(utmp_.c_str());
    unlink(wtmp_.c_str());
    create(wtmp_); // made anew; utmp stays away
    retry_queued_records_now();
    release_locks(holder);
    EXPECT_EQ(queued_record_count(), 0u);
    std::vector<utmp> w = records(wtmp_);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].ut_type, BOOT_TIME);
    EXPECT_EQ(w[1].ut_pid, 50);
    EXPECT_EQ(wtmp_reboot_count, 1);
    EXPECT_EQ(utmp_reboot_count, 0);
    create(utmp_);
    record_event("", "t1", 51, INIT_PROCESS, "");
    std::vector<utmp> u = records(utmp_);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].ut_type, BOOT_TIME);
    EXPECT_EQ(u[1].ut_pid, 51);
}

// A boot record pushed out of a full line was never written either: when its file has gone by
// then, the boot is owed to the file again.
TEST_F(Accounting, ABootRecordPushedOutOfAFullLineIsOwedAgain) {
    utmp_reboot_count = 0;
    pid_t holder = hold_write_locks({utmp_});
    ASSERT_GT(holder, 0);
    record_event("reboot", "~~", 0, BOOT_TIME, "~");
    for (int i = 1; i < static_cast<int>(RECORD_QUEUE_SIZE); i++)
        record_event("", ("q" + std::to_string(i)).c_str(), 100 + i, INIT_PROCESS, "");
    ASSERT_EQ(queued_record_count(), RECORD_QUEUE_SIZE);
    unlink(utmp_.c_str());
    record_event("", "t1", 50, INIT_PROCESS, ""); // the boot record goes, the rest find no file
    release_locks(holder);
    EXPECT_EQ(queued_record_count(), 0u);
    EXPECT_EQ(utmp_reboot_count, 0) << "a boot record that was never written counts as written";
    create(utmp_);
    record_event("", "t2", 51, INIT_PROCESS, "");
    std::vector<utmp> u = records(utmp_);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].ut_type, BOOT_TIME);
    EXPECT_EQ(u[1].ut_pid, 51);
}

// A process may write its own record before its start record gets there; that record stays, and
// gives the end its line.
TEST_F(Accounting, AStartRecordNeverCoversItsOwnProcesssLaterRecord) {
    pid_t holder = hold_write_locks({utmp_});
    ASSERT_GT(holder, 0);
    record_event("", "g1", 60, INIT_PROCESS, "");
    release_locks(holder);
    utmp getty = record_of(LOGIN_PROCESS, "g1");
    getty.ut_pid = 60;
    strncpy(getty.ut_line, "tty5", sizeof getty.ut_line);
    ASSERT_EQ(put_utmp_record(utmp_.c_str(), &getty), put_result::written);
    retry_queued_records_now();
    std::vector<utmp> u = records(utmp_);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].ut_type, LOGIN_PROCESS);
    record_event("", "g1", 60, DEAD_PROCESS, nullptr);
    std::vector<utmp> w = records(wtmp_);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(FIELD(w[1], ut_line), "tty5");
}

// The files are written only when they are regular files: anything else at their paths (a FIFO
// would hold the open) counts as missing.
TEST_F(Accounting, NoRecordGoesToAnythingButARegularFile) {
    for (const std::string &file : {utmp_, wtmp_}) {
        unlink(file.c_str());
        ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    }
    // A reader on the wtmp FIFO, so that its open for writing would succeed.
    int reader = open(wtmp_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    utmp_reboot_count = 0;
    wtmp_reboot_count = 0;
    record_event("reboot", "~~", 0, BOOT_TIME, "~");
    record_event("", "t1", 9, INIT_PROCESS, "");
    char buf[16];
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);
    EXPECT_EQ(utmp_reboot_count, 0);
    EXPECT_EQ(wtmp_reboot_count, 0);
    EXPECT_EQ(queued_record_count(), 0u);
}

// Records written by others are replaced as the C library's writer replaces them: the same random
// sequences (ids empty or not, lines, every type, tails cut short) through put_utmp_record and
// through getutid/pututline leave the same bytes. (pids differ from record to record: a start
// record that finds its own process's login record there keeps that, which the library does not.)
// The C library's way of writing one record, as process 1's records are matched: a
// DEAD_PROCESS record takes the line of the record it replaces. The library's file must be set.
void library_put(utmp rec) {
    setutent();
    if (rec.ut_type == DEAD_PROCESS) {
        utmp key = rec;
        if (utmp *found = getutid(&key)) memcpy(rec.ut_line, found->ut_line, sizeof rec.ut_line);
        setutent();
    }
    (void)pututline(&rec);
    endutent();
}

TEST_F(Accounting, ReplacesRecordsAsTheCLibraryDoes) {
    const std::string ours = dir_ + "/ours", theirs = dir_ + "/theirs";
    const short types[] = {RUN_LVL,      BOOT_TIME,     NEW_TIME,     OLD_TIME,
                           INIT_PROCESS, LOGIN_PROCESS, USER_PROCESS, DEAD_PROCESS};
    const char *ids[] = {"", "a", "b", "abcd"};
    const char *lines[] = {"", "tty1", "tty2"};
    unsigned seed = 20261226;
    auto next = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    int differences = 0;
    for (int sequence = 0; sequence < 200 && differences == 0; sequence++) {
        // Every other sequence with the descriptor kept between records, as in levels 2 to 5.
        keep_record_files(sequence % 2 == 1);
        create(ours);
        create(theirs);
        utmpname(theirs.c_str());
        std::string steps;
        for (int step = 0; step < 25; step++) {
            if (next(12) == 0) {
                // Another writer cut short in the middle of its record.
                std::string tail(1 + next(sizeof(utmp) - 1), 'x');
                for (const std::string *file : {&ours, &theirs}) {
                    int fd = open(file->c_str(), O_WRONLY | O_APPEND);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
                    close(fd);
                }
                steps += " cut" + std::to_string(tail.size());
                continue;
            }
            utmp rec = record_of(types[next(8)], ids[next(4)]);
            strncpy(rec.ut_line, lines[next(3)], sizeof rec.ut_line);
            rec.ut_pid = 1000 + sequence * 100 + step;
            steps += " " + std::to_string(rec.ut_type) + "/" + FIELD(rec, ut_id) + "/" + FIELD(rec, ut_line);
            utmp mine = rec;
            (void)put_utmp_record(ours.c_str(), &mine);
            library_put(rec);
        }
        if (slurp(ours) != slurp(theirs)) {
            differences++;
            std::string dump;
            for (const std::string *file : {&ours, &theirs}) {
                dump += "\n";
                for (const utmp &r : records(*file))
                    dump += " " + std::to_string(r.ut_type) + "/" + FIELD(r, ut_id) + "/" + FIELD(r, ut_line) + "/" +
                            std::to_string(r.ut_pid);
            }
            ADD_FAILURE() << "sequence" << steps << dump;
        }
    }
    keep_record_files(false);
    utmpname(_PATH_UTMP);
    EXPECT_EQ(differences, 0);
}

} // namespace

namespace {

struct stat stat_with(dev_t dev, ino_t ino, off_t size, time_t sec, long nsec) {
    struct stat st = {};
    st.st_dev = dev;
    st.st_ino = ino;
    st.st_size = size;
    st.st_ctim.tv_sec = sec;
    st.st_ctim.tv_nsec = nsec;
    return st;
}

} // namespace

// The places answer only for the file exactly as process 1 left it.
TEST(UtmpPlaces, TrustedOnlyWhileTheFileIsAsLeft) {
    const file_identity left = identity_of(stat_with(8, 100, 3 * 384, 1000, 500));
    struct {
        const char *what;
        bool known;
        struct stat now;
        place_trust expected;
    } cases[] = {
        {"as left", true, stat_with(8, 100, 3 * 384, 1000, 500), place_trust::trusted},
        {"nothing learned yet", false, stat_with(8, 100, 3 * 384, 1000, 500), place_trust::reread},
        {"another file at the path", true, stat_with(8, 101, 3 * 384, 1000, 500), place_trust::reread},
        {"another file system", true, stat_with(9, 100, 3 * 384, 1000, 500), place_trust::reread},
        {"a record added", true, stat_with(8, 100, 4 * 384, 1000, 500), place_trust::reread},
        {"truncated", true, stat_with(8, 100, 0, 1000, 500), place_trust::reread},
        {"written in place", true, stat_with(8, 100, 3 * 384, 1000, 501), place_trust::reread},
        {"written a second later", true, stat_with(8, 100, 3 * 384, 1001, 500), place_trust::reread},
    };
    for (const auto &c : cases) EXPECT_EQ(judge_places(c.known, left, c.now), c.expected) << c.what;
}

// Where changes are stamped with the coarse clock (Linux 6.1, measured: 1,999 of 2,000 same-size
// writes straight after process 1's left size and change time as they were), a file left while
// that clock still shows its change time may hide another program's write: read again. Once the
// clock has moved on, or the stamp is finer than the clock, a later write shows.
TEST(UtmpPlaces, AChangeTimeTheCoarseClockStillShowsIsNoProof) {
    const struct stat st = stat_with(8, 100, 3 * 384, 1000, 4000000);
    const int64_t stamp = 1000 * 1000000000LL + 4000000;
    struct {
        const char *what;
        int64_t coarse_now;
        place_trust expected;
    } cases[] = {
        {"stamped in the tick the clock shows", stamp, place_trust::reread},
        {"the clock's next tick", stamp + 4000000, place_trust::trusted},
        {"a stamp finer than the clock", stamp - 1500000, place_trust::trusted},
    };
    for (const auto &c : cases) {
        file_identity left = identity_at(st, c.coarse_now);
        EXPECT_EQ(judge_places(true, left, st), c.expected) << c.what;
    }
}

// What the places say, learned from a file: the first record of an id or type, a record without
// id before it that holds the line, the free slot, or that they cannot tell.
TEST(UtmpPlaces, AnswersFromOneReadOfTheFile) {
    scratch_dir dir;
    std::string file = dir.path() + "/utmp";
    utmp anon = record_of(DEAD_PROCESS, "");
    strncpy(anon.ut_line, "tty1", sizeof anon.ut_line);
    const utmp records[] = {record_of(RUN_LVL, "~~"), record_of(INIT_PROCESS, "a"), anon, record_of(INIT_PROCESS, "b"),
                            record_of(DEAD_PROCESS, "a")};
    ASSERT_TRUE(write_text(file, std::string(reinterpret_cast<const char *>(records), sizeof records) + "cut"));
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    ASSERT_TRUE(learn_places(fd, identity_of(st)));
    close(fd);
    EXPECT_EQ(judge_places(places_known(), places_left(), st), place_trust::trusted);

    utmp b_with_line = record_of(DEAD_PROCESS, "b");
    strncpy(b_with_line.ut_line, "tty1", sizeof b_with_line.ut_line);
    struct {
        const char *what;
        utmp key;
        off_t limit;
        place_answer answer;
        off_t at;
    } cases[] = {
        {"the first of an id", record_of(INIT_PROCESS, "a"), -1, place_answer::slot, 384},
        {"a type of its own", record_of(RUN_LVL, "~~"), -1, place_answer::slot, 0},
        {"a new id", record_of(INIT_PROCESS, "c"), -1, place_answer::free, 5 * 384},
        {"a new type", record_of(BOOT_TIME, "~~"), -1, place_answer::free, 5 * 384},
        {"a line held before its id", b_with_line, -1, place_answer::slot, 2 * 384},
        {"only before the limit", b_with_line, 2 * 384, place_answer::free, 5 * 384},
        {"a key without id", record_of(INIT_PROCESS, ""), -1, place_answer::unknown, 0},
    };
    for (const auto &c : cases) {
        place_guess g = guess_place(c.key, c.limit);
        EXPECT_EQ(g.answer, c.answer) << c.what;
        if (g.answer != place_answer::unknown) {
            EXPECT_EQ(g.at, c.at) << c.what;
        }
    }
    EXPECT_TRUE(slot_as_expected(record_of(DEAD_PROCESS, "a"), records[1]));
    EXPECT_FALSE(slot_as_expected(record_of(DEAD_PROCESS, "a"), records[3])) << "another id there now";
    EXPECT_FALSE(slot_as_expected(record_of(RUN_LVL, "~~"), records[1]));
    forget_places();
    EXPECT_EQ(judge_places(places_known(), places_left(), st), place_trust::reread);
}

// A flood of distinct ids (a login program's sessions, each its own id) grows the index; once
// utmp is emptied, the index gives its memory back at the next read of the file.
TEST(UtmpPlaces, AnEmptiedFileGivesTheMemoryOfAFloodBack) {
    constexpr uint32_t flood = 20000;
    // Four bytes, none of them NUL: an id of its own for each number.
    auto put_id = [](utmp &rec, uint32_t n) {
        for (int k = 0; k < 3; k++, n /= 255) rec.ut_id[k] = static_cast<char>(1 + n % 255);
        rec.ut_id[3] = 'x';
    };
    scratch_dir dir;
    std::string file = dir.path() + "/utmp";
    std::string data;
    data.reserve(flood * sizeof(utmp));
    for (uint32_t i = 0; i < flood; i++) {
        utmp rec = record_of(USER_PROCESS, "");
        put_id(rec, i);
        data.append(reinterpret_cast<const char *>(&rec), sizeof rec);
    }
    ASSERT_TRUE(write_text(file, data));
    auto learn = [&] {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        bool ok = fd >= 0 && fstat(fd, &st) == 0 && learn_places(fd, identity_of(st));
        if (fd >= 0) close(fd);
        return ok;
    };
    ASSERT_TRUE(learn());
    const size_t flooded = places_memory();
    EXPECT_GE(flooded, 2 * flood * sizeof(uint64_t));
    utmp known = record_of(DEAD_PROCESS, "");
    const uint32_t last = flood - 1;
    put_id(known, last);
    place_guess g = guess_place(known, -1);
    EXPECT_EQ(g.answer, place_answer::slot);
    EXPECT_EQ(g.at, static_cast<off_t>(last) * 384);

    ASSERT_TRUE(write_text(file, data.substr(0, sizeof(utmp))));
    ASSERT_TRUE(learn());
    EXPECT_LT(places_memory(), flooded / 100) << "the index of an emptied file keeps " << places_memory() << " bytes";
    forget_places();
}

// Tests stand a forked child in for process 1 (the hand-over's re-execution writes records in
// it). The index of places is kept out of every fork, so a child that started with an earlier
// test's index would write through a pointer to pages it does not have: the reset between tests
// gives the index back.
TEST_F(Accounting, AChildStandingInForProcessOneAfterTheResetWritesRecords) {
    for (const char *id : {"a", "b", "c"}) {
        utmp mine = record_of(INIT_PROCESS, id);
        ASSERT_EQ(put_utmp_record(utmp_.c_str(), &mine), put_result::written);
    }
    ASSERT_GT(places_memory(), 0u) << "the places were learned";
    reset_runtime_state();
    path_utmp = utmp_.c_str();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        utmp end = record_of(DEAD_PROCESS, "b");
        utmp other = record_of(INIT_PROCESS, "d");
        _exit(put_utmp_record(path_utmp, &end) == put_result::written &&
                      put_utmp_record(path_utmp, &other) == put_result::written
                  ? 0
                  : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::vector<utmp> rows = records(utmp_);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].ut_type, DEAD_PROCESS);
    EXPECT_EQ(FIELD(rows[3], ut_id), "d");
}

// Another program writes into utmp (here: over a record of another id, as some writers reuse a slot)
// straight after process 1's record, within one tick of the clock that stamps changes: the next
// record still finds it, on a kernel with coarse change times too.
TEST_F(Accounting, AWriteOfAnotherProgramRightAfterProcessOnesIsSeen) {
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept open" : "opened for each record");
        keep_record_files(kept);
        ASSERT_TRUE(write_text(utmp_, ""));
        forget_places();
        for (const char *id : {"a", "b"}) {
            utmp mine = record_of(INIT_PROCESS, id);
            ASSERT_EQ(put_utmp_record(utmp_.c_str(), &mine), put_result::written);
        }
        int fd = open(utmp_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        utmp theirs = record_of(USER_PROCESS, "c");
        ASSERT_EQ(pwrite(fd, &theirs, sizeof theirs, sizeof(utmp)), static_cast<ssize_t>(sizeof theirs));
        close(fd);
        utmp mine = record_of(DEAD_PROCESS, "c");
        mine.ut_pid = 77;
        ASSERT_EQ(put_utmp_record(utmp_.c_str(), &mine), put_result::written);
        std::vector<utmp> u = records(utmp_);
        ASSERT_EQ(u.size(), 2u) << "the end of c went after the record that holds c";
        EXPECT_EQ(u[1].ut_pid, 77);
    }
    keep_record_files(false);
}

// Another program changes utmp between two of process 1's records: a login writes its own record
// into a slot (or adds one), the file is replaced by a new one, or cut short. Every later record
// still lands where the C library's writer puts it, replaying the same steps.
TEST_F(Accounting, RecordsLandAsTheCLibraryPutsThemWhenAnotherProgramChangesTheFile) {
    const std::string theirs = dir_ + "/theirs";
    auto library_put_into = [&](const std::string &file, const utmp &rec) {
        utmpname(file.c_str());
        library_put(rec);
        utmpname(_PATH_UTMP);
    };
    auto both_put = [&](utmp rec, bool by_process_one) {
        utmp mine = rec;
        if (by_process_one)
            ASSERT_EQ(put_utmp_record(utmp_.c_str(), &mine), put_result::written);
        else
            library_put_into(utmp_, rec);
        library_put_into(theirs, rec);
    };
    utmp login = record_of(USER_PROCESS, "b");
    strncpy(login.ut_line, "pts/3", sizeof login.ut_line);
    utmp anon_login = record_of(LOGIN_PROCESS, "");
    strncpy(anon_login.ut_line, "", sizeof anon_login.ut_line);
    const struct {
        const char *what;
        std::function<void()> change;
    } changes[] = {
        {"a login writes into a slot", [&] { both_put(login, false); }},
        {"a login adds a record without id", [&] { both_put(anon_login, false); }},
        {"replaced by a new file",
         [&] {
             for (const std::string *file : {static_cast<const std::string *>(&utmp_), &theirs}) {
                 std::string fresh = *file + ".new";
                 utmp one = record_of(INIT_PROCESS, "z");
                 ASSERT_TRUE(write_text(fresh, std::string(reinterpret_cast<const char *>(&one), sizeof one)));
                 ASSERT_EQ(rename(fresh.c_str(), file->c_str()), 0);
             }
         }},
        {"truncated",
         [&] {
             for (const std::string *file : {static_cast<const std::string *>(&utmp_), &theirs})
                 ASSERT_EQ(truncate(file->c_str(), 384), 0);
         }},
    };
    // With the descriptor kept between records, as in levels 2 to 5, and opened for each.
    for (bool kept : {true, false})
        for (const auto &c : changes) {
            SCOPED_TRACE(std::string(c.what) + (kept ? ", kept open" : ", opened for each record"));
            keep_record_files(kept);
            create(utmp_);
            create(theirs);
            int pid = 100;
            for (const char *id : {"a", "b", "c"}) {
                utmp rec = record_of(INIT_PROCESS, id);
                rec.ut_pid = pid++;
                both_put(rec, true);
            }
            c.change();
            for (short type : {short{DEAD_PROCESS}, short{INIT_PROCESS}})
                for (const char *id : {"b", "d", "a", "z"}) {
                    utmp rec = record_of(type, id);
                    rec.ut_pid = pid++;
                    both_put(rec, true);
                }
            EXPECT_EQ(slurp(utmp_), slurp(theirs));
        }
    keep_record_files(false);
}
