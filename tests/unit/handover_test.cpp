// The hand-over to a re-executed image: the state stream in both directions, the pipe that carries
// it and its recognition, and re_exec on its refusal, failure and success paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "accounting/accounting.h"
#include "accounting/record_queue.h"
#include "console/paths.h"
#include "entry/runtime_reset.h"
#include "handover/re_exec.h"
#include "handover/state_stream.h"
#include "log/alloc.h"
#include "log/log.h"
#include "supervise/child_env.h"
#include "table/control_fd.h"
#include "table/table.h"
#include "table_fixture.h"
#include "test_files.h"

namespace {

// Checks how the process table passes to a new image, first in pieces and then as a whole: the
// text stream is written, read back and damaged, the pipe and its marker are made and probed, and
// re_exec is run where it must refuse, fail or succeed. The state is in globals of the process, so
// a round trip clears the table between writing and reading. Runs that would replace or cripple
// the test process take place in a forked child, which reports through a pipe or through files in
// the scratch directory. Descriptor 11 must be free when a fixture test starts.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// The lowest descriptor number that a new descriptor would get.
int lowest_free_fd() {
    // F_DUPFD with 0 picks the lowest free number, as open and pipe do. The copy is closed at
    // once, so the number is free again on return. Descriptor 0 has to be open for this to work.
    int fd = fcntl(0, F_DUPFD, 0);
    if (fd >= 0) close(fd);
    return fd;
}

// Looks at the first 1024 numbers. Taken before and after a call, the difference shows descriptors
// that the call left open.
int open_fd_count() {
    int n = 0;
    for (int fd = 0; fd < 1024; fd++) n += fd_open(fd);
    return n;
}

class Handover : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        ASSERT_FALSE(fd_open(STATE_FD)) << "the test process must not hold descriptor 11";
    }
    void TearDown() override {
        // The slots own heap strings. They are set to null after the free so that the next test
        // finds them empty and does not free them again.
        for (char *&slot : extra_env) {
            free(slot);
            slot = nullptr;
        }
        TableFixture::TearDown();
        if (fd_open(STATE_FD)) close(STATE_FD);
    }

    static std::string written() {
        char *buf = nullptr;
        size_t len = 0;
        // The buffer and its length are certain to be current only after fclose or fflush, so the
        // text is copied after the close. The memory then belongs to the caller, hence the free.
        FILE *f = open_memstream(&buf, &len);
        write_state_stream(f);
        fclose(f);
        std::string out(buf, len);
        free(buf);
        return out;
    }
    // Returns the 0 or -1 of read_state, or -2 when the pipe itself failed, so that a broken
    // set-up is not taken for a stream that was refused. The whole text is written before anyone
    // reads, so it has to fit into the pipe's buffer or the write would wait for ever.
    static int read_text(const std::string &text) {
        // fmemopen refuses an empty buffer; a pipe takes every text, the empty one included.
        int p[2];
        if (pipe(p) != 0) return -2;
        if (!text.empty() && write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -2;
        // Closed before the reading starts, or a stream without its END would leave the reader
        // waiting for more. The read end goes to read_state, which closes it.
        close(p[1]);
        return read_state(p[0]);
    }

    // One line per entry and one for the header, so that a table of cases can say what it expects.
    static std::string header_summary() {
        char text[128];
        snprintf(text, sizeof text, "RL=%c TL=%c PL=%c SI=%u WR=%d WU=%d ST=%d DB=%d", runlevel, this_level, prev_level,
                 pending_signals.load(), wtmp_reboot_count, utmp_reboot_count, kill_delay, boot_done);
        return text;
    }
    // Flags are printed with %#x, so a set flag reads as 0x2 but none at all as a plain 0. That is
    // why the expected texts mix the two forms.
    static std::string table_summary() {
        std::string out;
        for (proc_entry *e = active_entries; e; e = e->next) {
            char text[256];
            snprintf(text, sizeof text, "[%s|%s|%#x|%d|%u|%d|%s]", e->id, e->levels, e->flags, e->pid, e->exit_status,
                     e->action, e->command);
            out += text;
        }
        return out;
    }
    // Reads whole records and ignores a partial one at the end, copying each since the bytes in
    // the string may not be aligned.
    std::vector<utmp> records(const std::string &path) const {
        std::vector<utmp> out;
        std::string raw = slurp(path);
        for (size_t at = 0; at + sizeof(utmp) <= raw.size(); at += sizeof(utmp)) {
            utmp u;
            memcpy(&u, raw.data() + at, sizeof u);
            out.push_back(u);
        }
        return out;
    }
};

// ---- the stream as written ----

TEST_F(Handover, WriterProducesTheExactLinesInOrder) {
    runlevel = '3';
    this_level = '3';
    prev_level = 'S';
    // The mask is written as one decimal number: with SIGPWR 30 and SIGINT 2 it is 1073741824 + 4
    // = 1073741828.
    pending_signals.store((1u << SIGPWR) | (1u << SIGINT));
    wtmp_reboot_count = 0;
    utmp_reboot_count = -1;
    kill_delay = 7;
    boot_done = 1;
    add_entry("1", "35", ACT_RESPAWN, {F_RUNNING, 312, "/sbin/getty 38400 tty1"});
    // Every bit set: only the four named flags travel, in the order RU, DE, XD, WT.
    add_entry("all", "", ACT_ONDEMAND, {0xff, -1, ""});
    // No keyword has code 0: no AC line at all.
    add_entry("z", "S", 0, {F_EXECUTED | F_WAITING | F_RUNNING, 77, "+x"});
    // The writer keeps one fixed order although the reader takes the headers in any. An empty
    // value still gets its line, as LEV and CMD do in the second entry.
    std::string expected = std::string("VER") + state_build_id + "\n" + "-RL3\n-TL3\n-PLS\n-SI" +
                           std::to_string((1u << SIGPWR) | (1u << SIGINT)) + "\n" +
                           "-WR0\n-WU-1\n-ST7\n-DB1\n-QB0\n"
                           "REC1\nLEV35\nFL RU\nPID312\nEXS0\nAC respawn\nCMD/sbin/getty 38400 tty1\nEOR\n"
                           "RECall\nLEV\nFL RU\nFL DE\nFL XD\nFL WT\nPID-1\nEXS0\nAC ondemand\nCMD\nEOR\n"
                           "RECz\nLEVS\nFL RU\nFL XD\nFL WT\nPID77\nEXS0\nCMD+x\nEOR\n"
                           "END\n";
    EXPECT_EQ(written(), expected);
    // A line feed in the build id would split the VER line, and its second half would be read as a
    // tag.
    EXPECT_EQ(strchr(state_build_id, '\n'), nullptr);
}

TEST_F(Handover, WriteStateClosesItsDescriptorAndReadStateTakesItBack) {
    runlevel = '2';
    add_entry("a", "2", ACT_ONCE, {F_EXECUTED, 1234});
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The stream is written in full before anyone reads it, which works because this small table
    // fits into the pipe's buffer.
    write_state(p[1]);
    EXPECT_FALSE(fd_open(p[1])) << "write_state closes the descriptor it was given";
    free_entry_list(active_entries);
    runlevel = 'S';
    EXPECT_EQ(read_state(p[0]), 0);
    EXPECT_FALSE(fd_open(p[0])) << "read_state closes the descriptor it was given";
    EXPECT_EQ(runlevel, '2');
    // 0x80 is F_EXECUTED and 3 the code of ACT_ONCE. The command is the default that add_entry
    // fills in.
    EXPECT_EQ(table_summary(), "[a|2|0x80|1234|0|3|/bin/true]");
    // Nothing to read from: a failure, and no stream to close.
    EXPECT_EQ(read_state(-1), -1);
}

TEST_F(Handover, TableAndHeaderSurviveTheRoundTrip) {
    runlevel = '5';
    this_level = '5';
    prev_level = '3';
    pending_signals.store(1u << SIGWINCH);
    wtmp_reboot_count = 3;
    utmp_reboot_count = 2;
    kill_delay = 30;
    boot_done = 1;
    quiet_boot = 1;
    // The longest command that fits with its terminator. One character more would be cut by the
    // reader.
    std::string long_command(COMMAND_SIZE - 1, 'c');
    add_entry("1", "2345", ACT_RESPAWN, {F_RUNNING, 4001, "/sbin/getty -L 9600 ttyS0 vt100"});
    // Colons separate the fields of an inittab line, and runs of blanks are easily lost. Both have
    // to come back unchanged, since in the stream a value runs to the end of its line.
    add_entry("ab:c", "S0123456789", ACT_WAIT, {F_RUNNING | F_WAITING | F_EXECUTED, 4002, "echo a:b  c\t d ; exit 3"});
    add_entry("od", "AB", ACT_ONDEMAND, {F_DEMAND, 4003, long_command.c_str()});
    add_entry("ex", "3", ACT_ONCE, {F_EXECUTED, 4004, "+/bin/quiet"});
    active_entries->next->next->next->exit_status = 0x8b00; // ended by SIGSEGV with a core image
    // The largest 32-bit value, to show that the exit status travels unsigned.
    active_entries->next->next->exit_status = 4294967295u;
    // One entry of every action, so that each keyword goes through the lookup.
    for (const action_row &row : action_table) add_entry(row.keyword, "1", row.code);
    std::string before_header = header_summary();
    std::string before_table = table_summary();
    std::string stream = written();

    // The table and the globals are both cleared, so that the comparison below cannot pass on
    // values that were there all along.
    free_entry_list(active_entries);
    reset_runtime_state();
    ASSERT_EQ(read_text(stream), 0);
    EXPECT_EQ(header_summary(), before_header);
    EXPECT_EQ(quiet_boot, 1) << "the kernel's quiet goes along";
    EXPECT_EQ(table_summary(), before_table);
    // Writing again catches a difference in anything the stream carries but the two summaries do
    // not print.
    EXPECT_EQ(written(), stream) << "a table read back writes the same stream";
}

// Log messages that the system log has not taken at the moment of a re-execution travel too, with
// their own time, whether the kernel's log has them already, and the count of those lost; a line
// feed inside a message does not break the stream, and a damaged line is dropped alone.
TEST_F(Handover, LogMessagesWaitingForTheSystemLogTravel) {
    const char *old_syslog = path_syslog, *old_kmsg = path_kmsg;
    // Neither path exists, so nothing can be delivered and the messages stay queued. The old
    // pointers are put back at the end because other tests use them.
    path_syslog = "/nonexistent/log";
    path_kmsg = "/nonexistent/kmsg";
    clear_syslog_queue();
    const log_time at[] = {{1, 2, 3, 4, 5}, {12, 31, 23, 59, 59}};
    ASSERT_TRUE(requeue_message({at[0], "in the kernel log", true}));
    ASSERT_TRUE(requeue_message({at[1], "two\nlines, 100%", false}));
    // Three lost messages show up as one queued line telling their number, so the queue holds 3
    // entries and not 5.
    requeue_lost_messages(3, &at[1]);
    ASSERT_EQ(queued_message_count(), 3u);
    std::string stream = written();
    std::string damaged = stream;
    // Puts three bad lines in front of the good ones: a kind letter X, a month of 13 and a loss
    // count of 0. The + 1 steps over the line feed, so that they start on a line of their own.
    damaged.insert(damaged.find("\n-LQ") + 1, "-LQX 1 2 3 4 5 x\n-LQS 13 1 1 1 1 y\n-LL0 1 1 1 1 1\n");
    for (const std::string &text : {stream, damaged}) {
        clear_syslog_queue();
        free_entry_list(active_entries);
        ASSERT_EQ(read_text(text), 0);
        ASSERT_EQ(queued_message_count(), 3u);
        queued_message m0 = queued_message_at(0);
        EXPECT_STREQ(m0.text, "in the kernel log");
        EXPECT_TRUE(m0.in_kmsg);
        EXPECT_EQ(m0.at.month, 1);
        EXPECT_EQ(m0.at.second, 5);
        queued_message m1 = queued_message_at(1);
        // The line feed has become a blank, which keeps the message on one line of the stream. The
        // percent sign is unchanged, so the text is not used as a format.
        EXPECT_STREQ(m1.text, "two lines, 100%");
        EXPECT_FALSE(m1.in_kmsg);
        EXPECT_EQ(m1.at.day, 31);
        EXPECT_STREQ(queued_message_at(2).text, "3 messages to the system log were lost");
        log_time lost_at{};
        // The loss already stands in the queue as a message; a count other than 0 here would
        // report it twice.
        EXPECT_EQ(lost_message_count(&lost_at), 0u);
    }
    clear_syslog_queue();
    path_syslog = old_syslog;
    path_kmsg = old_kmsg;
}

// utmp/wtmp records that another writer holds back at the moment of a re-execution are written by
// the new image; to an image that does not know them their lines are tags to skip.
TEST_F(Handover, RecordsWaitingForAWriterTravel) {
    clear_record_queue();
    // Written before the locks are taken, so it reaches both files and leaves tty1 on record for
    // t1.
    record_event("", "t1", 40, INIT_PROCESS, "tty1");
    pid_t holder = hold_write_locks({utmp_, wtmp_});
    ASSERT_GT(holder, 0);
    record_event("", "t1", 40, DEAD_PROCESS, nullptr);
    record_event("", "t2", 41, INIT_PROCESS, "");
    add_entry("t2", "2", ACT_RESPAWN, {F_RUNNING, 41});
    // Two events, each held back for utmp and for wtmp, make four waiting records.
    ASSERT_EQ(queued_record_count(), 4u);
    std::string stream = written();
    size_t first = stream.find("\n-AQ");
    ASSERT_NE(first, std::string::npos);

    struct variant {
        const char *what;
        std::string text;
        size_t waiting;
    };
    std::string unknown = stream, damaged = stream;
    // Renames each record tag to one that no reader knows, which is how an image without this
    // feature would see the line. The rest of the stream must still load.
    for (size_t at = 0; (at = unknown.find("\n-AQ", at)) != std::string::npos; at++) unknown.replace(at, 4, "\n-ZZ");
    // One line with unusable values and one cut short, put in front of the good lines. They must
    // cost none of the four records.
    damaged.insert(first + 1, "-AQU 9 0 00ff\n-AQW x\n");
    const variant variants[] = {
        {"as written", stream, 4},
        {"to an older reader", unknown, 0},
        {"beside damaged lines", damaged, 4},
    };
    for (const variant &v : variants) {
        SCOPED_TRACE(v.what);
        clear_record_queue();
        free_entry_list(active_entries);
        ASSERT_EQ(read_text(v.text), 0);
        EXPECT_EQ(table_summary(), "[t2|2|0x2|41|0|1|/bin/true]");
        EXPECT_EQ(queued_record_count(), v.waiting);
    }
    // The last variant left the same four records and the same table, so writing again gives the
    // first stream. The stray lines left no trace.
    EXPECT_EQ(written(), stream);

    // The locks must go first, or the retry would find the files still held and keep the records
    // in the queue.
    release_locks(holder);
    retry_queued_records_now();
    std::vector<utmp> w = records(wtmp_);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1].ut_type, DEAD_PROCESS);
    // The end was recorded without a line, yet the record names tty1, the line from the earlier
    // record of the same id.
    EXPECT_EQ(std::string(w[1].ut_line), "tty1");
    EXPECT_EQ(w[2].ut_pid, 41);
    std::vector<utmp> u = records(utmp_);
    // wtmp grows by a record per event and holds three. utmp keeps one slot per id, so the end of
    // t1 took the place of its start, and two remain.
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].ut_type, DEAD_PROCESS);
    EXPECT_EQ(u[1].ut_pid, 41);
}

TEST_F(Handover, UnnamedFlagsAndTheRestOfTheEntryDoNotTravel) {
    proc_entry *e = add_entry("t", "3", ACT_RESPAWN, {F_RUNNING | F_STOP | F_THROTTLED | F_EXITED, 55});
    e->window_start = 123;
    e->throttled_since = 130;
    e->spawn_count = 9;
    // Any pointer will do here. An address means nothing to another process image, so it must come
    // back as null.
    e->replacement = e;
    std::string stream = written();
    free_entry_list(active_entries);
    ASSERT_EQ(read_text(stream), 0);
    ASSERT_NE(active_entries, nullptr);
    EXPECT_EQ(active_entries->flags, F_RUNNING);
    EXPECT_EQ(active_entries->window_start, 0);
    EXPECT_EQ(active_entries->throttled_since, 0);
    EXPECT_EQ(active_entries->spawn_count, 0);
    EXPECT_EQ(active_entries->replacement, nullptr);
    EXPECT_EQ(active_entries->next, nullptr);
}

// ---- the reader's tolerance ----

// The state before each case: runlevel S, this S, prev N, no signals, counters 1, delay 5, boot 0.
const char *const untouched = "RL=S TL=S PL=N SI=0 WR=1 WU=1 ST=5 DB=0";

// A stream, the result of reading it, and the whole state afterwards. The state is spelt out for
// failing streams too, since they keep what was read before the fault.
struct reader_case {
    const char *name;
    const char *text;
    int result;
    const char *header; // header_summary() afterwards
    const char *table;  // table_summary() afterwards
};

class Reader : public Handover, public ::testing::WithParamInterface<reader_case> {};

// Header values take effect as they are read, and an entry joins the table at its EOR. So a stream
// that ends early still leaves its complete entries, and the one under construction is dropped.
// Repeated fields keep the last value, but flags add up: FL XD and then FL RU give 0x80 | 0x2 =
// 0x82.
TEST_P(Reader, ReadsWhatItCanAndReportsTheRest) {
    const reader_case &c = GetParam();
    EXPECT_EQ(read_text(c.text), c.result);
    EXPECT_EQ(header_summary(), c.header);
    EXPECT_EQ(table_summary(), c.table);
}

// As an example of the signal mask, 2147618818 has bits 31, 17, 12 and 1 set. Bits 17 (SIGCHLD)
// and 1 (SIGHUP) are known ones, so 131072 + 2 = 131074 stays. With all bits set, the seven known
// ones add up to 1342325766.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reader,
    ::testing::Values(
        reader_case{"Empty", "", -1, untouched, ""}, reader_case{"NoVer", "-RL3\nEND\n", -1, untouched, ""},
        reader_case{"VerLowerCase", "ver\n-RL3\nEND\n", -1, untouched, ""},
        reader_case{"VerAndEndOnly", "VERanything at all\nEND\n", 0, untouched, ""},
        reader_case{"EndWithoutLineFeed", "VER\nEND", 0, untouched, ""},
        reader_case{"StreamAfterEndIgnored", "VER\nEND\n-RL4\nREC\nEOR\n", 0, untouched, ""},
        reader_case{"HeadersAnyOrderRepeatedLastCounts",
                    "VER\n-DB1\n-RL1\n-ST9\n-RL2\n-SI4\n-WU4\n-WR3\n-TL2\n-PL1\n-RL4\nEND\n", 0,
                    "RL=4 TL=2 PL=1 SI=4 WR=3 WU=4 ST=9 DB=1", ""},
        reader_case{"HeadersBetweenEntries", "VER\nRECa\nEOR\n-RL3\nRECb\nEOR\n-RL5\nEND\n", 0,
                    "RL=5 TL=S PL=N SI=0 WR=1 WU=1 ST=5 DB=0", "[a||0|0|0|0|][b||0|0|0|0|]"},
        reader_case{"UnknownTagsAtBothLevelsSkipWholeLines",
                    "VER\nXYZ-RL7 not a header\n-RLS\nRECa\nfoo PID99\nLEV3\nEOR\nEND\n", 0, untouched,
                    "[a|3|0|0|0|0|]"},
        // A line shorter than a tag is dropped alone, not with the line behind it.
        reader_case{"ShortLinesAreSkippedAlone", "VER\n\nab\nRECa\n\nLEV3\nx\nEOR\nEND\n", 0, untouched,
                    "[a|3|0|0|0|0|]"},
        reader_case{"FieldsAnyOrderRepeatedFlagsAddUp",
                    "VER\nRECq\nCMDfirst\nFL XD\nPID10\nAC once\nLEV1\nFL RU\nPID20\nCMDsecond\nAC wait\n"
                    "EXS5\nLEV2\nEOR\nEND\n",
                    0, untouched, "[q|2|0x82|20|5|2|second]"},
        reader_case{"UnknownFlagAddsNothing", "VER\nRECf\nFL ZZ\nFL ru\nFL RUN\nFL RU\nEOR\nEND\n", 0, untouched,
                    "[f||0|0|0|0|]"},
        // The keyword is looked up as the table's loader does, in any case of its letters.
        reader_case{"ActionAnyCaseUnknownIsOffMissingIsZero",
                    "VER\nRECa\nAC respawnx\nEOR\nRECb\nAC \nEOR\nRECc\nEOR\nRECd\nAC PowerFailNow\nEOR\nEND\n", 0,
                    untouched, "[a||0|0|0|10|][b||0|0|0|10|][c||0|0|0|0|][d||0|0|0|14|]"},
        reader_case{"OverLongTextsAreCut", "VER\nREC123456789\nLEVS0123456789ABC\nEOR\nEND\n", 0, untouched,
                    "[1234567|S0123456789|0|0|0|0|]"},
        reader_case{"EndMissingKeepsCompleteEntries", "VER\n-RL3\nRECa\nEOR\nRECb\nLEV3\n", -1,
                    "RL=3 TL=S PL=N SI=0 WR=1 WU=1 ST=5 DB=0", "[a||0|0|0|0|]"},
        reader_case{"StreamCutInsideATag", "VER\nRECa\nEOR\nEN", -1, untouched, "[a||0|0|0|0|]"},
        reader_case{"EntryTagAtTopLevelFails", "VER\nRECa\nEOR\nEOR\nRECb\nEOR\nEND\n", -1, untouched, "[a||0|0|0|0|]"},
        reader_case{"FieldOutsideAnEntryFails", "VER\nLEV3\nEND\n", -1, untouched, ""},
        reader_case{"SecondVerFails", "VER\nRECa\nEOR\nVER\nEND\n", -1, untouched, "[a||0|0|0|0|]"},
        reader_case{"HeaderTagInsideAnEntryDropsIt", "VER\nRECa\nEOR\nRECb\n-RL2\nEOR\nEND\n", -1, untouched,
                    "[a||0|0|0|0|]"},
        reader_case{"EndInsideAnEntryDropsIt", "VER\nRECb\nLEV3\nEND\n", -1, untouched, ""},
        reader_case{"RecInsideAnEntryDropsIt", "VER\nRECa\nRECb\nEOR\nEND\n", -1, untouched, ""},
        // A value that does not scan leaves its variable as it was, and never eats the next line.
        reader_case{"BadNumbersLeaveValues", "VER\n-SIx\n-WR\n-ST 12\n-DB7 junk\n-RL\nRECa\nPIDabc\nEXS-1\nEOR\nEND\n",
                    0, "RL=S TL=S PL=N SI=0 WR=1 WU=1 ST=12 DB=7", "[a||0|0|4294967295|0|]"},
        // Only the bits of SIGALRM, SIGHUP, SIGINT, SIGCHLD, SIGPWR, SIGWINCH and SIGUSR1 are kept: a
        // bit that nothing clears (4096 is SIGUSR2's) would keep the main loop from ever waiting.
        reader_case{"StrayBitIsDropped", "VER\n-SI4096\nEND\n", 0, untouched, ""},
        reader_case{"KnownBitsStayBesideStrayOnes", "VER\n-SI2147618818\nEND\n", 0,
                    "RL=S TL=S PL=N SI=131074 WR=1 WU=1 ST=5 DB=0", ""},
        reader_case{"EveryBitKeepsTheKnownOnes", "VER\n-SI4294967295\nEND\n", 0,
                    "RL=S TL=S PL=N SI=1342325766 WR=1 WU=1 ST=5 DB=0", ""},
        reader_case{"NegativeWrapsAndIsMaskedToo", "VER\n-SI-1\nEND\n", 0,
                    "RL=S TL=S PL=N SI=1342325766 WR=1 WU=1 ST=5 DB=0", ""},
        reader_case{"OverflowingNumberDoesNotScan", "VER\n-ST99999999999\nRECa\nPID4294967296\nEOR\nEND\n", 0,
                    untouched, "[a||0|0|0|0|]"},
        reader_case{"LevelValueIsItsFirstCharacter", "VER\n-RL35\n-TL3\nEND\n", 0,
                    "RL=3 TL=3 PL=N SI=0 WR=1 WU=1 ST=5 DB=0", ""},
        // No child of process 1 has an id below 2; signalling such an id as a process group
        // would reach process 1's own group or every process.
        reader_case{"RunningWithoutAUsableIdIsTakenAsEnded",
                    "VER\nRECa\nFL RU\nFL WT\nFL XD\nEOR\nRECb\nFL RU\nPID1\nEOR\nRECc\nFL RU\nPID-1\nEOR\n"
                    "RECd\nFL RU\nPID2\nEOR\nEND\n",
                    0, untouched, "[a||0x80|0|0|0|][b||0|1|0|0|][c||0|-1|0|0|][d||0x2|2|0|0|]"}),
    [](const ::testing::TestParamInfo<reader_case> &i) { return std::string(i.param.name); });

// Damaged streams of every kind: the reader never runs past a field, and what it builds is sane.
TEST_F(Handover, DamagedStreamsNeverBreakTheReader) {
    // The signals whose bits the reader may let through. A signal added to the reader's mask has
    // to be added here as well, or its bit will be taken for a stray one.
    const uint32_t known_signal_bits =
        1u << SIGALRM | 1u << SIGHUP | 1u << SIGINT | 1u << SIGCHLD | 1u << SIGPWR | 1u << SIGWINCH | 1u << SIGUSR1;
    runlevel = '3';
    add_entry("1", "2345", ACT_RESPAWN, {F_RUNNING, 4001, "/sbin/getty 38400 tty1"});
    add_entry("w", "S", ACT_WAIT, {F_RUNNING | F_WAITING | F_EXECUTED, 4002, "echo a:b  c"});
    const std::string good = written();
    free_entry_list(active_entries);
    const std::string long_piece(300, 'x');
    const char *pieces[] = {"VER",
                            "END",
                            "REC",
                            "EOR",
                            "LEV",
                            "FL ",
                            "AC ",
                            "CMD",
                            "PID",
                            "EXS",
                            "-RL",
                            "-SI",
                            "\n",
                            "\n\n",
                            "RU\n",
                            "respawn\n",
                            "-1\n",
                            "99999999999999999999\n",
                            long_piece.c_str()};
    unsigned seed = 20261223;
    // A fixed seed and a plain generator repeat the same edits on every run, so a failing round
    // can be found again. Each call yields 15 bits, 0 to 32767.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int round = 0; round < 3000; round++) {
        std::string text = good;
        for (int edits = 1 + next() % 4; edits > 0; edits--) {
            // The position may be one past the last character, where insert and erase are still
            // valid. Overwriting is not, hence the test in case 2.
            size_t at = next() % (text.size() + 1);
            switch (next() % 4) {
            case 0:
                text.insert(at, pieces[next() % (sizeof pieces / sizeof pieces[0])]);
                break;
            case 1:
                text.erase(at, next() % 12);
                break;
            case 2:
                if (at < text.size()) text[at] = static_cast<char>(next() & 0xff);
                break;
            case 3:
                text.resize(at);
                break;
            }
        }
        // Header values from the last round would otherwise stay, and a stray signal bit could be
        // blamed on the wrong input.
        reset_runtime_state();
        int result = read_text(text);
        // A result of -2 would come from the helper's pipe and not from the reader, so it fails
        // here too.
        ASSERT_TRUE(result == 0 || result == -1) << result;
        ASSERT_EQ(pending_signals.load() & ~known_signal_bits, 0u) << "a bit that nothing would clear";
        for (proc_entry *e = active_entries; e; e = e->next) {
            // strnlen gives the full size when there is no terminator, so staying below it proves
            // that the text ends inside its field.
            ASSERT_LT(strnlen(e->id, sizeof e->id), sizeof e->id);
            ASSERT_LT(strnlen(e->levels, sizeof e->levels), sizeof e->levels);
            ASSERT_LT(strnlen(e->command, sizeof e->command), sizeof e->command);
            ASSERT_EQ(e->flags & ~(F_RUNNING | F_DEMAND | F_EXECUTED | F_WAITING), 0u);
            // An entry that runs or is waited for needs a real child. Ids 0 and 1 and negative
            // ones must have lost both flags, since signals go to the process group of that id.
            if (e->flags & (F_RUNNING | F_WAITING)) {
                ASSERT_GT(e->pid, 1);
            }
        }
        free_entry_list(active_entries);
    }
}

// ---- the line primitives ----

FILE *stream_of(const char *text) { return fmemopen(const_cast<char *>(text), strlen(text), "r"); }

// The sign tells the kinds apart: 1 to 10 frame the stream and its entries, -2 to -13 are headers.
// 0 is an unknown tag, and -1 a stream that ended before three characters were read. Case counts,
// and the blank in "FL " and "AC " is part of the tag.
TEST(StateLines, ReadTagKnowsExactlyTheTwentyTwoTags) {
    struct {
        const char *text;
        int code;
    } cases[] = {
        {"VER", 1},   {"END", 2},  {"REC", 3},  {"EOR", 4},  {"LEV", 5},   {"FL ", 6},   {"AC ", 7},
        {"CMD", 8},   {"PID", 9},  {"EXS", 10}, {"-RL", -2}, {"-TL", -3},  {"-PL", -4},  {"-SI", -5},
        {"-WR", -6},  {"-WU", -7}, {"-ST", -8}, {"-DB", -9}, {"-AQ", -10}, {"-LQ", -11}, {"-LL", -12},
        {"-QB", -13}, {"FLX", 0},  {"ac ", 0},  {"Ver", 0},  {"RL-", 0},   {"EN", -1},   {"E", -1},
    };
    for (const auto &c : cases) {
        FILE *f = stream_of(c.text);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_tag(f), c.code) << c.text;
        fclose(f);
    }
}

// read_field returns 1 when a whole line was read and fitted. Text that was cut and a stream that
// ended before the line feed both give 0, though what was stored is still usable. A size of 1
// leaves room for the terminator alone.
TEST(StateLines, ReadFieldCutsAndReportsAndSkipLineDrops) {
    struct {
        const char *text;
        int size;
        const char *stored;
        int result;
        const char *rest; // what is left in the stream afterwards
    } cases[] = {
        {"abc\nnext", 8, "abc", 1, "next"},
        {"1234567\nnext", 8, "1234567", 1, "next"},  // exactly size - 1 fits
        {"12345678\nnext", 8, "1234567", 0, "next"}, // one more is cut, the line still consumed
        {"\nnext", 8, "", 1, "next"},
        {"abc", 8, "abc", 0, ""}, // the stream ended first
        {"abc\n", 1, "", 0, ""},
    };
    for (const auto &c : cases) {
        FILE *f = stream_of(c.text);
        ASSERT_NE(f, nullptr);
        char buf[16];
        // Filled with X so that a missing terminator shows up as extra characters instead of
        // passing on leftover zeros.
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(read_field(buf, c.size, f), c.result) << c.text;
        EXPECT_STREQ(buf, c.stored) << c.text;
        // What is left shows that the line feed was consumed and nothing behind it, even where the
        // text was cut.
        char rest[16] = {};
        size_t n = fread(rest, 1, sizeof rest - 1, f);
        EXPECT_EQ(std::string(rest, n), c.rest) << c.text;
        fclose(f);
    }
    FILE *f = stream_of("one line\nsecond");
    EXPECT_EQ(skip_line(f), 1);
    // The last line has no line feed. It is dropped as well, but the result 0 tells the caller
    // that the stream has ended.
    EXPECT_EQ(skip_line(f), 0);
    EXPECT_EQ(getc(f), EOF);
    fclose(f);
}

// ---- the pipe and its marker ----

TEST_F(Handover, StatePipeHasItsReadEndOnTheNumberAndTheMarkerFirst) {
    // Three placements: the pipe lands elsewhere, its read end lands on the number, or its write
    // end does.
    int low = lowest_free_fd();
    // pipe takes the two lowest free numbers, the read end first. With low as the target the read
    // end is already in place; with low + 1 the write end sits there and has to move away before
    // the read end can take the number.
    for (int fd : {STATE_FD, low, low + 1}) {
        SCOPED_TRACE(fd);
        ASSERT_FALSE(fd_open(fd));
        int open_before = open_fd_count();
        int w = make_state_pipe(fd);
        ASSERT_GE(w, 0);
        EXPECT_NE(w, fd);
        // No flags at all means that the new image inherits it. The write end is close-on-exec,
        // because a copy kept by the new image would stop its reader from ever seeing the end of
        // the stream.
        EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "the read end survives an exec";
        EXPECT_EQ(fcntl(w, F_GETFD), FD_CLOEXEC) << "the write end does not";
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(open_fd_count(), open_before + 2) << "no stray descriptor left behind";
        EXPECT_EQ(probe_state_pipe(fd), 1);
        // The marker is consumed: what follows is the stream.
        ASSERT_EQ(write(w, "VER", 3), 3);
        char buf[4] = {};
        EXPECT_EQ(read(fd, buf, 3), 3);
        EXPECT_STREQ(buf, "VER");
        close(w);
        // Freed so that the next target number finds the same descriptors available.
        close(fd);
    }
}

TEST_F(Handover, ProbeFindsNothingWithoutTheMarkerAndNeverWaits) {
    EXPECT_EQ(probe_state_pipe(STATE_FD), 0) << "not open";
    EXPECT_EQ(probe_state_pipe(-1), 0);
    struct {
        const char *content;
        // With the writer still open, an empty pipe is merely not ready, and a plain read would
        // wait. With it closed, the pipe is readable and at its end at once.
        bool close_writer;
        const char *left; // still readable afterwards
    } cases[] = {
        {"", false, nullptr},              // an empty pipe: not readable yet
        {"", true, ""},                    // readable, but at its end
        {"2086031", true, ""},             // short
        {"12345678VER\n", false, "VER\n"}, // eight other bytes, consumed
        {"20860312", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(dup2(p[0], STATE_FD), STATE_FD);
        // The copy on STATE_FD stays as the one read end, so closing that really closes the pipe.
        close(p[0]);
        size_t len = strlen(c.content);
        ASSERT_EQ(write(p[1], c.content, len), static_cast<ssize_t>(len));
        if (c.close_writer) close(p[1]);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(probe_state_pipe(STATE_FD), 0);
        // A probe that waited on the open, empty pipe would hang rather than be slow; the two
        // seconds leave room for a busy machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "it must not wait";
        if (c.left) {
            // The writer goes before the read below, or reading an emptied pipe would wait.
            if (!c.close_writer) close(p[1]);
            char buf[32] = {};
            ssize_t n = read(STATE_FD, buf, sizeof buf - 1);
            EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.left);
        } else if (!c.close_writer) {
            close(p[1]);
        }
        close(STATE_FD);
    }
    EXPECT_EQ(strlen(STATE_MARKER), static_cast<size_t>(STATE_MARKER_LEN));
    // The marker is plain digits, so it has no zero byte or line feed that could upset a
    // comparison as text.
    for (int i = 0; i < STATE_MARKER_LEN; i++) EXPECT_TRUE(STATE_MARKER[i] >= '0' && STATE_MARKER[i] <= '9');
}

// ---- re_exec ----

sigset_t current_mask() {
    sigset_t mask;
    // With a null set the call changes nothing and just reports the mask.
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

bool same_mask(const sigset_t &a, const sigset_t &b) {
    // Compared signal by signal, because sigset_t has no comparison of its own and may hold bits
    // that stand for no signal.
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
    return true;
}

// The state that each re_exec test starts from: a reaped but unprocessed end of a recorded and of
// a "+" entry, a throttled entry, a live one, signal bits of all kinds and an open control FIFO.
struct prepared {
    // The pointers belong to the table; they are dangling once free_entry_list has run.
    proc_entry *ended, *quiet, *throttled, *alive;
    int fifo;
};

class ReExec : public Handover {
protected:
    prepared prepare(char level) {
        runlevel = level;
        this_level = level;
        prepared p{};
        p.ended = add_entry("e1", "3", ACT_RESPAWN, {F_RUNNING | F_WAITING | F_EXITED | F_EXECUTED, 4242});
        p.quiet = add_entry("e2", "3", ACT_ONCE, {F_RUNNING | F_EXITED | F_EXECUTED, 4343, "+/bin/quiet"});
        p.throttled = add_entry("th", "3", ACT_RESPAWN, {F_THROTTLED});
        // Counters that settling has to bring back to 0. If they were 0 from the start, a missing
        // reset would not show.
        p.throttled->spawn_count = 11;
        p.throttled->window_start = 99;
        p.throttled->throttled_since = 104;
        p.alive = add_entry("al", "3", ACT_RESPAWN, {F_RUNNING | F_EXECUTED, 4444});
        // Three of these bits (SIGHUP, SIGUSR1, SIGCHLD) are dropped on the way to the exec, while
        // SIGPWR and SIGINT must reach the new image.
        pending_signals.store((1u << SIGHUP) | (1u << SIGUSR1) | (1u << SIGCHLD) | (1u << SIGPWR) | (1u << SIGINT));
        // /dev/null plays the FIFO: the tests look at whether the descriptor is closed or kept,
        // not at what it delivers.
        p.fifo = open("/dev/null", O_RDONLY | O_CLOEXEC);
        control_fd = p.fifo;
        return p;
    }
};

TEST_F(ReExec, RefusedOutsideSingleUserAndLevelsOneToFive) {
    for (char level : {'0', '6', '7', '8', '9', '#', '*', 'N', '\0'}) {
        SCOPED_TRACE(level);
        prepared p = prepare(level);
        uint32_t signals = pending_signals.load();
        sigset_t mask = current_mask();
        (void)alarm(100);
        re_exec();
        // alarm(0) returns the seconds that were left and cancels the alarm. A full 100 means that
        // the refusal came before re_exec touched it.
        EXPECT_EQ(alarm(0), 100u) << "the alarm stays";
        EXPECT_TRUE(same_mask(current_mask(), mask));
        EXPECT_FALSE(fd_open(STATE_FD));
        EXPECT_EQ(control_fd, p.fifo);
        EXPECT_TRUE(fd_open(p.fifo));
        EXPECT_EQ(pending_signals.load(), signals);
        EXPECT_EQ(p.ended->flags, F_RUNNING | F_WAITING | F_EXITED | F_EXECUTED);
        EXPECT_EQ(p.throttled->flags, F_THROTTLED);
        EXPECT_EQ(p.throttled->spawn_count, 11);
        EXPECT_TRUE(records(wtmp_).empty());
        EXPECT_EQ(slurp(console_), "");
        // re_exec left both in place, so each round has to release its own descriptor and table.
        close(p.fifo);
        free_entry_list(active_entries);
    }
}

TEST_F(ReExec, FailedExecGoesBackToTheOldImage) {
    prepared p = prepare('3');
    // Nothing exists under this name, so the exec itself fails after the pipe and the writer child
    // have been set up.
    std::string missing = dir_ + "/no-such-init";
    program_path = missing.c_str();
    // The mask to come back to is the caller's, whatever it is.
    sigset_t mask = current_mask();
    sigset_t extra;
    sigemptyset(&extra);
    // Blocking one more signal makes the caller's mask differ from the usual one. Returning to a
    // fixed or empty mask would fail the comparison.
    sigaddset(&extra, SIGUSR2);
    sigprocmask(SIG_BLOCK, &extra, nullptr);
    sigset_t before = current_mask();
    (void)alarm(100);

    re_exec();

    EXPECT_EQ(alarm(0), 0u) << "the pending alarm was cancelled";
    EXPECT_TRUE(same_mask(current_mask(), before));
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    EXPECT_FALSE(fd_open(STATE_FD));
    EXPECT_EQ(control_fd, -1);
    EXPECT_FALSE(fd_open(p.fifo)) << "the control FIFO is closed, to be opened afresh";
    // SIGHUP, SIGUSR1 and SIGCHLD are taken care of by the preparation and stay cleared after the
    // failure. The other two still wait for the main loop.
    EXPECT_EQ(pending_signals.load(), (1u << SIGPWR) | (1u << SIGINT));
    // The settling is done before the exec and is not undone when it fails, so the old image goes
    // on with ended children cleared and the throttle lifted.
    EXPECT_EQ(p.ended->flags, F_EXECUTED);
    EXPECT_EQ(p.quiet->flags, F_EXECUTED);
    EXPECT_EQ(p.alive->flags, F_RUNNING | F_EXECUTED);
    EXPECT_EQ(p.throttled->flags, 0u);
    EXPECT_EQ(p.throttled->spawn_count, 0);
    EXPECT_EQ(p.throttled->window_start, 0);
    EXPECT_EQ(p.throttled->throttled_since, 0);
    std::vector<utmp> rows = records(wtmp_);
    ASSERT_EQ(rows.size(), 1u) << "one DEAD_PROCESS record, none for the \"+\" entry";
    EXPECT_EQ(rows[0].ut_type, DEAD_PROCESS);
    EXPECT_EQ(rows[0].ut_pid, 4242);
    EXPECT_EQ(std::string(rows[0].ut_id, strnlen(rows[0].ut_id, sizeof rows[0].ut_id)), "e1");
    EXPECT_EQ(slurp(console_), "\rINIT: Attempt to re-exec failed\r\n");

    // The writer child ends by itself once its reader is gone.
    int status = -1;
    pid_t writer = -1;
    // Polls up to 1000 times with 10 ms between, about ten seconds, so that a writer that hangs
    // fails the test instead of blocking it.
    for (int i = 0; i < 1000 && writer <= 0; i++) {
        writer = waitpid(-1, &status, WNOHANG);
        if (writer == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(writer, 0) << "the writer child did not end";
    // A clean exit shows that the writer was not killed by SIGPIPE when its reader went away.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Runs body in a forked child (re_exec there must not disturb this process) and returns what the
// child reported: one line per failed check, "" when all held.
std::string in_child(const std::function<void(std::string &)> &body) {
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    // The child stands for process 1 itself: it keeps the table.
    entry_pages_forked(true);
    pid_t child = fork();
    // Set back in the parent as well as in the child, so that later forks of this process are
    // treated as before.
    entry_pages_forked(false);
    if (child < 0) return "no fork";
    if (child == 0) {
        close(p[0]);
        // Failed checks are collected as text, because test results recorded in the child would be
        // lost with it.
        std::string failures;
        body(failures);
        (void)!write(p[1], failures.data(), failures.size());
        _exit(0);
    }
    // The loop below ends when the last write end is closed, so this process has to give up its
    // own first.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = -1;
    waitpid(child, &status, 0);
    // A crash in the child is added to the report, so it cannot pass for an empty list of
    // failures.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "child ended with status " + std::to_string(status) + "\n";
    return out;
}

// Adds the text of the condition instead of stopping, so that one run reports every check that
// failed.
#define CHILD_CHECK(failures, cond)                                                                                    \
    do {                                                                                                               \
        if (!(cond)) (failures) += "failed: " #cond "\n";                                                              \
    } while (0)

TEST_F(ReExec, NoPipeLeavesEverythingAsItWas) {
    prepared p = prepare('3');
    std::string report = in_child([&](std::string &failures) {
        // Exactly one descriptor number left: enough for the console message, not for a pipe.
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int top = 0;
        // Finds the highest open number. The loop below fills every gap up to top + 1 except
        // spare, and the limit of top + 2 allows the numbers 0 to top + 1. With 0 to 5 open, top
        // is 5, spare is 6 and the limit 7, so 6 is the one number left.
        for (int fd = 0; fd < 1024; fd++)
            if (fd_open(fd)) top = fd;
        int spare = lowest_free_fd();
        for (int fd = 0; fd <= top + 1; fd++)
            if (fd != spare && !fd_open(fd)) dup2(null_fd, fd);
        rlimit limit{static_cast<rlim_t>(top + 2), static_cast<rlim_t>(top + 2)};
        CHILD_CHECK(failures, setrlimit(RLIMIT_NOFILE, &limit) == 0);
        int probe[2];
        // Proves the set-up before it is relied on: a pipe needs two numbers and must fail here.
        CHILD_CHECK(failures, pipe(probe) != 0);
        sigset_t before = current_mask();
        (void)alarm(100);
        re_exec();
        unsigned left = alarm(0);
        // A second or two may pass between the calls, and alarm counts in whole seconds.
        CHILD_CHECK(failures, left >= 98 && left <= 100);
        CHILD_CHECK(failures, same_mask(current_mask(), before));
        // If the filling reached descriptor 11, it is open for that reason and says nothing about
        // re_exec.
        CHILD_CHECK(failures, top + 1 < STATE_FD ? !fd_open(STATE_FD) : true);
        CHILD_CHECK(failures, control_fd == p.fifo && fd_open(p.fifo));
        CHILD_CHECK(failures, pending_signals.load() == ((1u << SIGHUP) | (1u << SIGUSR1) | (1u << SIGCHLD) |
                                                         (1u << SIGPWR) | (1u << SIGINT)));
        CHILD_CHECK(failures, p.ended->flags == (F_RUNNING | F_WAITING | F_EXITED | F_EXECUTED));
        CHILD_CHECK(failures, p.throttled->flags == F_THROTTLED && p.throttled->spawn_count == 11);
        CHILD_CHECK(failures, !fd_open(spare));
    });
    EXPECT_EQ(report, "");
    // Making the pipe comes before the settling, so this failure leaves the reaped ends, the
    // signal bits and the throttle untouched.
    EXPECT_TRUE(records(wtmp_).empty()) << "nothing was settled";
    EXPECT_EQ(slurp(console_), "\rINIT: Attempt to re-exec failed\r\n");
}

// Makes every way of creating a process fail with EAGAIN, as a full process table does.
bool forbid_fork() {
    // Loads the system call number and compares it with the four calls. Each jump offset leads to
    // the last statement: the first comparison skips 4, the next 3, and so on. Anything else falls
    // through to the allowing return. Adding a comparison means raising the offsets above it.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after setting no-new-privileges. Neither
    // can be undone, so this belongs in a child that is about to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(ReExec, NoWriterMeansNoExecAndTheOldImageGoesOn) {
    prepared p = prepare('3');
    // Without a writer the new image would find the marker and an empty stream, and lose the table.
    std::string script = dir_ + "/new-image";
    // The script leaves a file named after itself, so the parent can tell whether the program was
    // executed at all.
    ASSERT_TRUE(write_text_mode(script, "#!/bin/sh\ntouch \"$0.ran\"\n", 0755));
    program_path = script.c_str();
    std::string report = in_child([&](std::string &failures) {
        sigset_t before = current_mask();
        CHILD_CHECK(failures, forbid_fork());
        // Makes sure that the filter works; otherwise re_exec would get its writer and the test
        // would prove nothing.
        CHILD_CHECK(failures, fork() < 0 && errno == EAGAIN);
        re_exec();
        CHILD_CHECK(failures, same_mask(current_mask(), before));
        CHILD_CHECK(failures, !fd_open(STATE_FD));
        // The writer is forked after the settling. So the FIFO is closed and the ends are recorded
        // here, unlike when the pipe cannot be made.
        CHILD_CHECK(failures, control_fd == -1 && !fd_open(p.fifo));
        CHILD_CHECK(failures, pending_signals.load() == ((1u << SIGPWR) | (1u << SIGINT)));
        CHILD_CHECK(failures, p.ended->flags == F_EXECUTED);
        CHILD_CHECK(failures, p.alive->flags == (F_RUNNING | F_EXECUTED));
        CHILD_CHECK(failures, p.throttled->flags == 0);
    });
    EXPECT_EQ(report, "");
    EXPECT_NE(access((script + ".ran").c_str(), F_OK), 0) << "the program was executed without a writer";
    std::vector<utmp> rows = records(wtmp_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ut_pid, 4242);
    EXPECT_EQ(slurp(console_), "\rINIT: Attempt to re-exec failed\r\n");
}

// The new image, played by a bash script (bash can read descriptor 11), reports what it got.
TEST_F(ReExec, NewImageGetsArgumentsEnvironmentMaskAndTheStream) {
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
    std::string script = dir_ + "/new-image";
    // The script stores what it got in separate files and creates "done" last, so that a run
    // broken off halfway is noticed. It reads descriptor 11 to its end, which comes once the
    // writer closes its side.
    ASSERT_TRUE(write_text_mode(script,
                                "#!/bin/bash\n"
                                "cd \"$(dirname \"$0\")\"\n"
                                "printf '%s\\n' \"$0\" \"$@\" > args\n"
                                "env > env\n"
                                "grep '^SigBlk:' /proc/$$/status > mask\n"
                                "cat <&11 > stream\n"
                                "exec 11<&-\n"
                                "touch done\n",
                                0755));
    prepared p = prepare('3');
    close(p.fifo);
    control_fd = -1;
    // A slot in the middle with empty ones before it, so stopping at the first empty slot would
    // lose the variable.
    extra_env[3] = dup_string("INIT_HANDED=over");
    program_path = script.c_str();

    // What the stream must carry: the state after the settling of the reaped ends.
    std::string expected;
    {
        // Applies by hand what re_exec is expected to do, writes the stream, and puts the old
        // values back. Without that, re_exec would start from a settled state, and its own
        // settling would go untested.
        uint32_t signals = pending_signals.load();
        pending_signals.store(signals & ~((1u << SIGHUP) | (1u << SIGUSR1) | (1u << SIGCHLD)));
        uint32_t ended = p.ended->flags, quiet = p.quiet->flags, throttled = p.throttled->flags;
        flag_clear(p.ended, F_RUNNING | F_WAITING | F_EXITED);
        flag_clear(p.quiet, F_RUNNING | F_WAITING | F_EXITED);
        flag_clear(p.throttled, F_THROTTLED);
        expected = written();
        pending_signals.store(signals);
        p.ended->flags = ended;
        p.quiet->flags = quiet;
        p.throttled->flags = throttled;
    }

    entry_pages_forked(true);
    pid_t child = fork();
    entry_pages_forked(false);
    ASSERT_GE(child, 0);
    if (child == 0) {
        re_exec();
        // A successful exec does not return, so the status seen by the parent is the script's own.
        // 99 tells a failed exec from a failing script.
        _exit(99); // only when the exec failed
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(access((dir_ + "/done").c_str(), F_OK) == 0) << "the script did not run to its end";

    EXPECT_EQ(slurp(dir_ + "/args"), script + "\n--init\n");
    // The script reads the pipe raw, without a probe, so the marker is still in front of the
    // stream.
    EXPECT_EQ(slurp(dir_ + "/stream"), std::string(STATE_MARKER, STATE_MARKER_LEN) + expected);

    // The line feed put in front lets the first variable be found by the same "\nNAME=" search as
    // the others.
    std::string env = "\n" + slurp(dir_ + "/env");
    EXPECT_NE(env.find("\nINIT_HANDED=over\n"), std::string::npos) << env;
    for (const char *absent : {"\nRUNLEVEL=", "\nPREVLEVEL=", "\nCONSOLE=", "\nINIT_VERSION="})
        EXPECT_EQ(env.find(absent), std::string::npos) << absent;

    // Every signal that can be blocked was blocked when the new image started.
    std::string mask = slurp(dir_ + "/mask");
    // In SigBlk the lowest bit is signal 1, so signal n is bit n - 1.
    unsigned long long bits = 0;
    ASSERT_EQ(sscanf(mask.c_str(), "SigBlk: %llx", &bits), 1) << mask;
    for (int sig = 1; sig < 32; sig++) {
        // The kernel does not let these two be blocked, so their bits stay clear.
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        EXPECT_TRUE(bits & (1ull << (sig - 1))) << "signal " << sig << " not blocked: " << mask;
    }

    // The writer child (a grandchild here) went to init; the record of the settled end was
    // written before the fork, by the process that re-executed.
    std::vector<utmp> rows = records(wtmp_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ut_pid, 4242);
}

} // namespace
