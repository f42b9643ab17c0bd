/*
 * Checks how read_inittab turns inittab text into a linked list of proc_entry and which reports it
 * gives on the way. Each test hands its text to Parsed, which runs the parser with collect as the
 * report callback, so the test can then compare the list with the expected entries and the shared
 * `reports` vector with the expected messages. Since `reports` is cleared by each Parsed, a test
 * must look at it before it builds another one. Tables of cases cover single lines, while the
 * separate tests cover line numbers, entry order, the fallback entry and the links from a current
 * table to the new one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/paths.h"
#include "log/alloc.h"
#include "table/inittab.h"
#include "table/table.h"
#include "table_fixture.h"

namespace {

// At namespace scope because the callback is a plain function pointer and cannot carry a vector of
// its own.
std::vector<std::string> reports;
void collect(const char *text) { reports.push_back(text); }

// Parses text as the inittab file; the reports land in `reports`.
class Parsed {
public:
    // The text is only needed during construction, as the stream over it is closed before the
    // constructor ends; callers may pass a temporary. The list given as `current` stays with the
    // caller: the parser sets links in it, but the destructor frees only the new list.
    explicit Parsed(const std::string &text, proc_entry *current = nullptr) {
        reports.clear();
        // An empty file is read from /dev/null: fmemopen may refuse a zero-sized buffer.
        FILE *in =
            text.empty() ? fopen("/dev/null", "re") : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        head = read_inittab(in, current, collect);
        fclose(in);
    }
    ~Parsed() { free_entry_list(head); }
    // A copy would hold the same head, and the two destructors would free one list twice.
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    std::vector<const proc_entry *> entries() const {
        std::vector<const proc_entry *> all;
        for (const proc_entry *e = head; e; e = e->next) all.push_back(e);
        return all;
    }
    // Joins the ids in list order with single blanks, so one string comparison checks order, count
    // and absence of further entries, as in "P1 P2 A B ~~".
    std::string ids() const {
        std::string out;
        for (const proc_entry *e = head; e; e = e->next) out += std::string(out.empty() ? "" : " ") + e->id;
        return out;
    }
    // Gives the first match, which matters for "~~", the id that may stand in the list more than
    // once.
    const proc_entry *find(const char *id) const {
        for (const proc_entry *e = head; e; e = e->next)
            if (strcmp(e->id, id) == 0) return e;
        return nullptr;
    }

    proc_entry *head = nullptr;
};

// Expects the entry to be the whole table, hence the check that next is null. The ASSERT leaves
// only this helper, not the calling test. The command holds only while path_shell has its usual
// value.
void expect_fallback(const proc_entry *e) {
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->id, "~~");
    EXPECT_STREQ(e->levels, "S");
    EXPECT_EQ(e->action, ACT_WAIT);
    EXPECT_STREQ(e->command, "/bin/sh -l");
    EXPECT_EQ(e->flags, 0u);
    EXPECT_EQ(e->next, nullptr);
}

struct diagnostic_case {
    const char *line;
    const char *report; // after "/etc/inittab[1]: "; nullptr when the line is accepted
};

class InittabDiagnostic : public ::testing::TestWithParam<diagnostic_case> {};

// The line under test comes first, so its report carries number 1. It must end in a newline, or
// the "su" line would run into it. An accepted line gives two entries, itself and "su"; a refused
// one leaves "su" alone.
TEST_P(InittabDiagnostic, LastFailingCheckIsReported) {
    const diagnostic_case &c = GetParam();
    // A line for S keeps the fallback out of the way of the line under test.
    Parsed p(std::string(c.line) + "su:S:wait:/sbin/sulogin\n");
    if (c.report == nullptr) {
        // The streamed reports[0] is evaluated only when the check fails, and then the vector has
        // an element.
        EXPECT_TRUE(reports.empty()) << reports[0];
        EXPECT_EQ(p.entries().size(), 2u);
    } else {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], std::string("/etc/inittab[1]: ") + c.report);
        EXPECT_EQ(p.ids(), "su");
    }
}

// These strings lie on both sides of the length limits: an action of 32 characters passes the
// length check and fails as unknown, one of 33 is too long; a command of 127 fits ("/" and 126
// more), one of 128 does not. They are named objects because the cases keep only c_str() pointers,
// which must stay valid until the tests run.
const std::string long_action(33, 'a');
const std::string action_32(32, 'a');
const std::string command_127 = "/" + std::string(126, 'c');
const std::string command_128 = "/" + std::string(127, 'c');
const std::string line_long_action = "x:2:" + long_action + ":/bin/x\n";
// Breaks four limits at once: id 5 of 4, levels 12 of 11, action 33 of 32, command 128 of 127.
// Only the action is reported, which pins it as the check that wins over the others.
const std::string line_long_action_and_id = "abcde:012345678901:" + long_action + ":" + command_128 + "\n";
const std::string line_action_32 = "x:2:" + action_32 + ":/bin/x\n";
const std::string line_command_127 = "x:2:once:" + command_127 + "\n";
const std::string line_command_128 = "x:2:once:" + command_128 + "\n";
const std::string report_action_32 = action_32 + ": unknown action field";

// An empty field is not treated alike everywhere: an empty id or action counts as missing, empty
// levels are accepted, and an empty process is accepted as long as its colon is there.
INSTANTIATE_TEST_SUITE_P(
    Lines, InittabDiagnostic,
    ::testing::Values(
        diagnostic_case{"x:2:respawn\n", "missing process field"}, diagnostic_case{"x:2:respawn:\n", nullptr},
        diagnostic_case{"x:2\n", "missing action field"}, diagnostic_case{"x\n", "missing action field"},
        diagnostic_case{":2:respawn:/bin/x\n", "missing id field"},
        diagnostic_case{"x:2::/bin/x\n", "missing action field"}, diagnostic_case{"x::once:/bin/x\n", nullptr},
        // Later checks win: id too long outranks the missing fields before it.
        diagnostic_case{"abcde:2\n", "id field too long (max 4 characters)"},
        diagnostic_case{"abcde:2:respawn\n", "id field too long (max 4 characters)"},
        diagnostic_case{line_long_action_and_id.c_str(), "action field too long"},
        diagnostic_case{"abcd:2:once:/bin/x\n", nullptr},
        // Blanks belong to the field they stand in; only those before the id are skipped.
        diagnostic_case{"abcd :2:once:/bin/x\n", "id field too long (max 4 characters)"},
        diagnostic_case{" \t abcd:2:once:/bin/x\n", nullptr},
        diagnostic_case{"x:2: once:/bin/x\n", " once: unknown action field"},
        diagnostic_case{"x:01234567890:once:/bin/x\n", nullptr},
        diagnostic_case{"x:012345678901:once:/bin/x\n", "rlevel field too long (max 11 characters)"},
        diagnostic_case{line_command_127.c_str(), nullptr},
        diagnostic_case{line_command_128.c_str(), "process field too long"},
        diagnostic_case{line_action_32.c_str(), report_action_32.c_str()},
        diagnostic_case{line_long_action.c_str(), "action field too long"},
        diagnostic_case{"x:2:respawnx:/bin/x\n", "respawnx: unknown action field"},
        diagnostic_case{"x:2:respaw:/bin/x\n", "respaw: unknown action field"},
        diagnostic_case{"t1:23:RESPAWN:/bin/x\n", nullptr}, diagnostic_case{"t1:23:PowerFailNow:/bin/x\n", nullptr}));

TEST(Inittab, LineNumbersCountEveryLineRead) {
    // A 300-character line is read as two lines: its first 255 characters and the rest.
    std::string long_line = "x:2:respawn:/" + std::string(287, 'a') + "\n";
    ASSERT_EQ(long_line.size(), 301u);
    Parsed p("# comment\n"
             "\n"
             "  \t\n"
             "a:2:bogus:/x\n" +
             long_line +
             "t1:2:once:/a\n"
             "t1:3:once:/b\n"
             "  # indented comment\n"
             "z:2:nope:/x"); // a last line without a newline counts like the others
    std::vector<std::string> expected = {
        "/etc/inittab[4]: bogus: unknown action field",
        "/etc/inittab[5]: process field too long",
        "/etc/inittab[6]: id field too long (max 4 characters)", // the remainder, all id
        "/etc/inittab[8]: duplicate ID field \"t1\"",
        "/etc/inittab[10]: nope: unknown action field",
    };
    // Compares the whole vector, so a missing, additional or reordered report fails too.
    EXPECT_EQ(reports, expected);
    // The earlier of two entries with the same id stays.
    ASSERT_NE(p.find("t1"), nullptr);
    EXPECT_STREQ(p.find("t1")->command, "/a");
    EXPECT_STREQ(p.find("t1")->levels, "2");
}

TEST(Inittab, NoFileOrNothingUsefulGivesTheSingleFallbackEntry) {
    for (const char *text : {"", "# only comments\n\n   \n#x:S:wait:/bin/y\n"}) {
        SCOPED_TRACE(text);
        Parsed p(text);
        EXPECT_TRUE(reports.empty());
        expect_fallback(p.head);
    }
    // The direct call below bypasses Parsed, so clearing the reports and freeing the list are done
    // by hand.
    reports.clear();
    proc_entry *head = read_inittab(nullptr, nullptr, collect);
    EXPECT_TRUE(reports.empty());
    expect_fallback(head);
    free_entry_list(head);
}

// The table that single-user mode reads again on its way up: the one a file that gave nothing
// leaves behind.
TEST(Inittab, FallbackTableOnlyWhenTheFileGaveNoEntry) {
    // The table is judged by its content: a file that spells out the fallback entry counts as one,
    // while the same entry without "-l" does not. That last line still serves S, so no fallback is
    // added beside it.
    const struct {
        const char *text;
        bool fallback_alone;
    } cases[] = {
        {"", true},
        {"# only comments\n\n", true},
        {"x:2:respawn\nabcde:2:once:/x\n", true}, // nothing but bad lines
        {"~~:S:wait:/bin/sh -l\n", true},         // the same table, whichever way it came
        {"r1::respawn:/x\n", false},              // the fallback beside an entry of the file
        {"su:S:wait:/sbin/sulogin\n", false},
        {"~~:S:wait:/bin/sh\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p(c.text);
        EXPECT_EQ(is_fallback_table(p.head), c.fallback_alone);
    }
    // An empty list is not the fallback table.
    EXPECT_FALSE(is_fallback_table(nullptr));
}

TEST(Inittab, FallbackFollowsTheShellPath) {
    const char *saved = path_shell;
    path_shell = "/usr/bin/dash";
    Parsed p("");
    // Restored before the first ASSERT, which could otherwise return early and leave the changed
    // path to later tests. The entry keeps the command built while the file was read.
    path_shell = saved;
    ASSERT_NE(p.head, nullptr);
    EXPECT_STREQ(p.head->command, "/usr/bin/dash -l");
}

// Each line must use the id "e1", by which the test looks up its entry.
struct entry_case {
    const char *line;
    const char *levels;
    int32_t action;
    uint32_t flags;
    const char *command;
};

class InittabEntry : public ::testing::TestWithParam<entry_case> {};

TEST_P(InittabEntry, StoredFields) {
    const entry_case &c = GetParam();
    Parsed p(std::string(c.line) + "su:S:wait:/sbin/sulogin\n");
    // Stops at a refused line, whose report then explains the failure better than a missing entry
    // would.
    ASSERT_TRUE(reports.empty()) << reports[0];
    const proc_entry *e = p.find("e1");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->levels, c.levels);
    EXPECT_EQ(e->action, c.action);
    EXPECT_EQ(e->flags, c.flags);
    EXPECT_STREQ(e->command, c.command);
    EXPECT_EQ(e->pid, 0);
    EXPECT_EQ(e->exit_status, 0u);
    EXPECT_EQ(e->replacement, nullptr);
}

// Levels depend on the action: sysinit gets "#" and boot and bootwait "*", even when the line
// names others. Empty levels become "S0123456789" for the power actions but "0123456789", without
// S, for respawn and kbrequest. A small s is stored as S, while other letters keep their case:
// "2s3sAb" gives "2S3SAb".
INSTANTIATE_TEST_SUITE_P(
    Lines, InittabEntry,
    ::testing::Values(entry_case{"e1::sysinit:/etc/rc.sysinit\n", "#", ACT_SYSINIT, 0, "/etc/rc.sysinit"},
                      entry_case{"e1:235:sysinit:/x\n", "#", ACT_SYSINIT, 0, "/x"},
                      entry_case{"e1:2:boot:/x\n", "*", ACT_BOOT, 0, "/x"},
                      entry_case{"e1::bootwait:/x\n", "*", ACT_BOOTWAIT, 0, "/x"},
                      entry_case{"e1::powerfail:/bin/x\n", "S0123456789", ACT_POWERFAIL, F_EXECUTED, "/bin/x"},
                      entry_case{"e1::powerfailnow:/x\n", "S0123456789", ACT_POWERFAILNOW, F_EXECUTED, "/x"},
                      entry_case{"e1::powerwait:/x\n", "S0123456789", ACT_POWERWAIT, F_EXECUTED, "/x"},
                      entry_case{"e1::powerokwait:/x\n", "S0123456789", ACT_POWEROKWAIT, F_EXECUTED, "/x"},
                      entry_case{"e1:12:ctrlaltdel:/x\n", "12", ACT_CTRLALTDEL, F_EXECUTED, "/x"},
                      entry_case{"e1::kbrequest:/bin/x\n", "0123456789", ACT_KBREQUEST, F_EXECUTED, "/bin/x"},
                      entry_case{"e1::respawn:/x\n", "0123456789", ACT_RESPAWN, 0, "/x"},
                      entry_case{"e1:s:wait:/sbin/sulogin\n", "S", ACT_WAIT, 0, "/sbin/sulogin"},
                      entry_case{"e1:2s3sAb:ondemand:/x\n", "2S3SAb", ACT_ONDEMAND, 0, "/x"},
                      entry_case{"e1:3:initdefault:\n", "3", ACT_INITDEFAULT, 0, ""},
                      entry_case{"e1:0:off:/x\n", "0", ACT_OFF, 0, "/x"},
                      // The process runs to the end of the line: colons and blanks are part of it.
                      entry_case{"e1:2:once:/bin/echo a:b  \n", "2", ACT_ONCE, 0, "/bin/echo a:b  "},
                      entry_case{"e1:2:OnCe:+/bin/x\n", "2", ACT_ONCE, 0, "+/bin/x"},
                      entry_case{"e1:2:RESPAWN:/x\n", "2", ACT_RESPAWN, 0, "/x"},
                      entry_case{"e1::PowerFailNow:/x\n", "S0123456789", ACT_POWERFAILNOW, F_EXECUTED, "/x"}));

struct fallback_case {
    const char *text;
    bool fallback;
};

class InittabFallback : public ::testing::TestWithParam<fallback_case> {};

TEST_P(InittabFallback, AddedOnlyWhenNothingOrdinaryServesS) {
    Parsed p(GetParam().text);
    EXPECT_TRUE(reports.empty());
    bool has = false;
    // The id alone would not do, since a file may have "~~" entries of its own; the command tells
    // the fallback apart.
    for (const proc_entry *e : p.entries())
        if (strcmp(e->id, "~~") == 0 && strcmp(e->command, "/bin/sh -l") == 0) has = true;
    EXPECT_EQ(has, GetParam().fallback);
}

// Having S among the levels is not enough: power and ctrlaltdel entries do not count as serving
// it, though kbrequest does. "r1::respawn" needs the fallback because its empty levels become the
// digits only.
INSTANTIATE_TEST_SUITE_P(Files, InittabFallback,
                         ::testing::Values(fallback_case{"p1:S:powerwait:/x\nc1:S12:ctrlaltdel:/x\n", true},
                                           fallback_case{"p1::powerfail:/x\n", true},
                                           fallback_case{"r1::respawn:/x\n", true},
                                           fallback_case{"k1:S:kbrequest:/x\n", false},
                                           fallback_case{"d1:sA:ondemand:/x\n", false},
                                           fallback_case{"su:s:wait:/sbin/sulogin\n", false},
                                           fallback_case{"b1:S:boot:/x\n", true}, // boot entries live in '*'
                                           // Entries that never start leave S without anything to run.
                                           fallback_case{"id:S:initdefault:\n", true},
                                           fallback_case{"o1:S:off:/x\nid:S:initdefault:\n", true}));

// ctrlaltdel is placed with the power entries, whereas kbrequest stays among the ordinary ones.
// The fallback comes last, as no entry here serves S.
TEST(Inittab, PowerEntriesComeFirstInFileOrder) {
    Parsed p("A:2:respawn:/a\n"
             "P1::powerfail:/p1\n"
             "B:2:wait:/b\n"
             "P2::ctrlaltdel:/p2\n"
             "C:2:kbrequest:/c\n"
             "P3::powerokwait:/p3\n");
    EXPECT_EQ(p.ids(), "P1 P2 P3 A B C ~~");
}

// P1 becomes the head of an empty list, A goes behind it, and P2 must then be put between the two.
TEST(Inittab, PowerEntryIntoAnEmptyTableThenOrdinaryOnes) {
    Parsed p("P1::powerfail:/p1\nA:2:respawn:/a\nP2::powerwait:/p2\nB:2:wait:/b\n");
    EXPECT_EQ(p.ids(), "P1 P2 A B ~~");
}

// The first entry serves S, so exactly two ids also shows that no fallback was added.
TEST(Inittab, TildeIdsMayRepeat) {
    Parsed p("~~:S:wait:/a\n~~:2:once:/b\n");
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(p.ids(), "~~ ~~");
}

// Puts the new entry in front of `next`, so a list is built from its last entry to its first.
proc_entry *old_entry(const char *id, proc_entry *next) {
    proc_entry *e = new_entry(id, "2", ACT_RESPAWN);
    e->next = next;
    return e;
}

// The current list is kept, gone, tilde1, tilde2. The link goes by id alone: "kept" changes from
// respawn on level 2 to once on level 3 and is still linked.
TEST(Inittab, CurrentEntriesAreLinkedToTheNewEntryWithTheirId) {
    proc_entry *tilde2 = old_entry("~~", nullptr);
    proc_entry *tilde1 = old_entry("~~", tilde2);
    proc_entry *gone = old_entry("gone", tilde1);
    proc_entry *kept = old_entry("kept", gone);
    {
        // The inner block ends the life of the new entries before the old list is freed; the
        // replacement pointers may be followed only inside it.
        Parsed p("kept:3:once:/new\n~~:S:wait:/t1\n~~:2:once:/t2\n", kept);
        EXPECT_EQ(kept->replacement, p.find("kept"));
        EXPECT_EQ(gone->replacement, nullptr);
        // Each new "~~" links the first old one; the last of them wins.
        ASSERT_NE(tilde1->replacement, nullptr);
        EXPECT_STREQ(tilde1->replacement->command, "/t2");
        EXPECT_EQ(tilde2->replacement, nullptr);
        // The new entries themselves carry nothing over.
        EXPECT_EQ(p.find("kept")->replacement, nullptr);
    }
    free_entry_list(kept);
}

// Enough ids that the index grows several times and its slots collide: the new file holds them
// in the reverse order, each line twice, with new ids between.
TEST(Inittab, LargeTableLinksEveryIdAndReportsEveryDuplicate) {
    const int n = 5000;
    proc_entry *current = nullptr;
    std::vector<proc_entry *> old(size_t{n});
    // Runs downwards so that the list starts with "0", while the file below starts with "4999".
    // The vector gives each old entry by its number without walking the list.
    for (int i = n - 1; i >= 0; i--) current = old[size_t(i)] = old_entry(std::to_string(i).c_str(), current);
    std::string text;
    std::vector<std::string> duplicates;
    int line = 0;
    for (int i = n - 1; i >= 0; i--) {
        std::string id = std::to_string(i);
        text += id + ":2:respawn:/first" + id + "\n";
        text += id + ":2:respawn:/second\n";
        line += 2;
        duplicates.push_back("/etc/inittab[" + std::to_string(line) + "]: duplicate ID field \"" + id + "\"");
        // Stops at 999 because "n999" just fits the four characters an id may have.
        if (i < 1000) {
            text += "n" + id + ":2:once:/new\n";
            line++;
        }
    }
    Parsed p(text, current);
    EXPECT_EQ(reports, duplicates);
    for (int i = 0; i < n; i++) {
        ASSERT_NE(old[size_t(i)]->replacement, nullptr) << i;
        EXPECT_STREQ(old[size_t(i)]->replacement->id, old[size_t(i)]->id);
        // The command shows that the link leads to the first line of each pair, not to the refused
        // second one.
        EXPECT_EQ(std::string(old[size_t(i)]->replacement->command), "/first" + std::to_string(i));
    }
    EXPECT_EQ(p.entries().size(), size_t(n) + 1000 + 1); // the old ids, "n0" to "n999", the fallback
    EXPECT_EQ(p.find("n999")->replacement, nullptr);
    free_entry_list(current);
}

} // namespace
