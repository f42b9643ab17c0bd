// inittab-check: the diagnostics of process 1's parser, the per-level table and the exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_files.h"

namespace {

struct check_result {
    int status = -1;
    std::string out;
};

class CheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
    }

    std::string file() const { return dir_ + "/inittab"; }

    void write(const std::string &text) const {
        FILE *f = fopen(file().c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

    // Runs the checker with the given arguments; standard error is discarded.
    static check_result check(const std::vector<std::string> &args) {
        std::string cmd = INITTAB_CHECK_BINARY;
        for (const std::string &a : args) cmd += " '" + a + "'";
        cmd += " 2>/dev/null";
        check_result r;
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    check_result check_text(const std::string &text) {
        write(text);
        return check({file()});
    }

    // The lines before the table: the diagnostics, or (warnings = true) the warnings among them.
    static std::vector<std::string> diagnostics(const std::string &out, bool warnings = false) {
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            std::string line = out.substr(pos, end - pos);
            if (line.rfind("phase/level", 0) == 0) break;
            if ((line.find(": warning: ") != std::string::npos) == warnings) lines.push_back(line);
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        return lines;
    }
    static std::vector<std::string> warnings(const std::string &out) { return diagnostics(out, true); }

    // The entries of one row of the table ("3" -> "lg:respawn wk:respawn"), "" for none.
    static std::string row(const std::string &out, const std::string &label) {
        size_t pos = out.find("\n" + label + " ");
        if (pos == std::string::npos) return "<no row " + label + ">";
        size_t start = out.find_first_not_of(' ', pos + 1 + label.size());
        size_t end = out.find('\n', start);
        std::string text = out.substr(start, end - start);
        return text == "-" ? "" : text;
    }

    scratch_dir scratch_;
    std::string dir_;
};

struct diagnostic_case {
    const char *name;
    std::string table;
    std::vector<std::string> expected;
};

// Every bad line is reported as process 1 reports it, numbered by its position in the file
// (comments, blank lines and the pieces of over-long lines count), and only the bad lines.
TEST_F(CheckerTest, ReportsExactlyTheParserDiagnostics) {
    const std::string long_line = "l1:2:respawn:/bin/" + std::string(300, 'x') + "\n";
    const std::vector<diagnostic_case> cases = {
        {"missing fields",
         "# comment\n\nx:2:respawn\nabcde:2\n:2:once:/bin/x\ny:2\nz\n",
         {"/etc/inittab[3]: missing process field", "/etc/inittab[4]: id field too long (max 4 characters)",
          "/etc/inittab[5]: missing id field", "/etc/inittab[6]: missing action field",
          "/etc/inittab[7]: missing action field"}},
        {"too long fields",
         "ab:012345678901:once:/bin/x\nac:2:" + std::string(33, 'w') + ":/bin/x\nad:2:once:/" + std::string(127, 'p') +
             "\n",
         {"/etc/inittab[1]: rlevel field too long (max 11 characters)", "/etc/inittab[2]: action field too long",
          "/etc/inittab[3]: process field too long"}},
        {"unknown action and duplicate id",
         "t1:23:RESPAWN:/bin/x\n  t2:2:respawns:/bin/y\nt1:3:once:/bin/z\n~~:S:wait:/bin/a\n~~:S:wait:/bin/b\n",
         {"/etc/inittab[2]: respawns: unknown action field", "/etc/inittab[3]: duplicate ID field \"t1\""}},
        {"a blank before the colon belongs to the id",
         "abcd :2:once:/bin/x\n",
         {"/etc/inittab[1]: id field too long (max 4 characters)"}},
        {"an over-long line continues as the next line",
         long_line + "q\n",
         {"/etc/inittab[1]: process field too long", "/etc/inittab[2]: id field too long (max 4 characters)",
          "/etc/inittab[3]: missing action field"}},
        {"invalid initdefault, later ones ignored",
         "id:a:initdefault:\nid2:3:initdefault:\n",
         {"Initdefault level 'A' is invalid"}},
    };
    for (const diagnostic_case &c : cases) {
        SCOPED_TRACE(c.name);
        check_result r = check_text(c.table);
        EXPECT_EQ(diagnostics(r.out), c.expected) << r.out;
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(CheckerTest, CleanFilesExitZeroWithoutDiagnostics) {
    const char *tables[] = {
        "id:3:initdefault:\nsi::sysinit:/bin/true\nx:3:respawn:\n", // an empty command is allowed
        "",                                                         // empty: only the fallback
        "# only comments\n   \t# and blanks\n",
        "id:s:initdefault:\nlast:2:once:/bin/x", // no newline at the end
    };
    for (const char *t : tables) {
        SCOPED_TRACE(t);
        check_result r = check_text(t);
        EXPECT_EQ(diagnostics(r.out), std::vector<std::string>{}) << r.out;
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(CheckerTest, MissingFileIsReportedLikeProcessOne) {
    check_result r = check({dir_ + "/none"});
    EXPECT_EQ(diagnostics(r.out), std::vector<std::string>{"No inittab file found"});
    EXPECT_EQ(r.status, 1);
    // Process 1 then runs the fallback alone.
    EXPECT_EQ(row(r.out, "S"), "~~:wait");
}

TEST_F(CheckerTest, UsageErrors) {
    EXPECT_EQ(check({"a", "b"}).status, 2);
    EXPECT_EQ(check({"-x"}).status, 2);
    check_result help = check({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: inittab-check [--strict] [FILE]"), std::string::npos);
    EXPECT_EQ(check({"--strict", "--strict"}).status, 2);
    EXPECT_EQ(check({"--strict", "a", "b"}).status, 2);
}

// What process 1 takes without a word but hardly anyone means is a warning, with its line; a
// refused line gets its diagnostic alone. Warnings leave the status at 0, unless --strict.
TEST_F(CheckerTest, WarningsForWhatRunsButIsHardlyMeant) {
    const std::vector<diagnostic_case> cases = {
        {"a default level that halts",
         "id:0:initdefault:\n",
         {"/etc/inittab[1]: warning: initdefault level '0': every boot goes straight to the halt level"}},
        {"a default level that reboots, only the first initdefault counts",
         "# c\nid:6:initdefault:\nid2:0:initdefault:\n",
         {"/etc/inittab[2]: warning: initdefault level '6': every boot goes straight to the reboot level"}},
        {"empty process fields of entries that run, not of initdefault and off",
         "id:2:initdefault:\nr:2:respawn:\no:2:off:\np::powerfail:\n",
         {"/etc/inittab[2]: warning: empty process field", "/etc/inittab[4]: warning: empty process field"}},
        {"level characters outside 0-9, S and A-C (either case); sysinit's field does not count",
         "a:2x:once:/bin/a\nb:sAbc9:once:/bin/b\nc:#:once:/bin/c\nsi:q:sysinit:/bin/si\n",
         {"/etc/inittab[1]: warning: level character 'x' is no runlevel (0-9, S) or ondemand letter (A-C)",
          "/etc/inittab[3]: warning: level character '#' is no runlevel (0-9, S) or ondemand letter (A-C)"}},
        {"the pieces of an over-long line keep their numbers",
         "l1:2:once:/bin/" + std::string(300, 'x') + "\nz:2:once:\n",
         {"/etc/inittab[3]: warning: empty process field"}},
        {"a clean table", "id:2:initdefault:\nr:2:respawn:/bin/r\n", {}},
    };
    for (const diagnostic_case &c : cases) {
        SCOPED_TRACE(c.name);
        check_result r = check_text(c.table);
        EXPECT_EQ(warnings(r.out), c.expected) << r.out;
        bool refused = !diagnostics(r.out).empty();
        EXPECT_EQ(r.status, refused ? 1 : 0) << r.out;
        EXPECT_EQ(check({"--strict", file()}).status, refused || !c.expected.empty() ? 1 : 0);
    }
    // A refused line gets no warning on top of its diagnostic, also one that is only refused by
    // what comes before it.
    check_result r = check_text("t1:2:once:/bin/x\nt1:2:respawn:\n");
    EXPECT_EQ(diagnostics(r.out), std::vector<std::string>{"/etc/inittab[2]: duplicate ID field \"t1\""});
    EXPECT_EQ(warnings(r.out), std::vector<std::string>{});
}

// The table shows the start order of each phase and level: power entries first, then file order;
// events and ondemand letters in rows of their own; entries that never run; the default level.
TEST_F(CheckerTest, TableShowsWhatRunsWhereInStartOrder) {
    check_result r = check_text("id:3:initdefault:\n"
                                "a:23:respawn:/bin/a\n"
                                "si:235:sysinit:/bin/si\n"
                                "bw::bootwait:/bin/bw\n"
                                "p1::powerfail:/bin/p1\n"
                                "w:3:wait:/bin/w\n"
                                "ca:2:ctrlaltdel:/bin/ca\n"
                                "kb::kbrequest:/bin/kb\n"
                                "od:3A:ondemand:/bin/od\n"
                                "oc:c:ondemand:/bin/oc\n"
                                "of:3:off:/bin/of\n"
                                "su:s:wait:/bin/su\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(row(r.out, "sysinit"), "si:sysinit");
    EXPECT_EQ(row(r.out, "boot"), "bw:bootwait");
    EXPECT_EQ(row(r.out, "S"), "su:wait"); // lower-case s, and no fallback added
    EXPECT_EQ(row(r.out, "2"), "a:respawn");
    EXPECT_EQ(row(r.out, "3"), "a:respawn w:wait od:ondemand");
    EXPECT_EQ(row(r.out, "4"), "");
    EXPECT_EQ(row(r.out, "ctrlaltdel"), "ca:ctrlaltdel[2]");
    EXPECT_EQ(row(r.out, "kbrequest"), "kb:kbrequest[0123456789]");
    EXPECT_EQ(row(r.out, "powerfail"), "p1:powerfail[S0123456789]");
    EXPECT_EQ(row(r.out, "demand A"), "od:ondemand");
    EXPECT_EQ(row(r.out, "demand C"), "oc:ondemand");
    EXPECT_EQ(row(r.out, "never"), "id:initdefault[3] of:off[3]");
    EXPECT_EQ(row(r.out, "initdefault"), "3");
}

TEST_F(CheckerTest, DefaultLevel) {
    check_result r = check_text("a:2:respawn:/bin/a\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(row(r.out, "initdefault"), "none: asks on the console");
    EXPECT_EQ(row(r.out, "S"), "~~:wait"); // the fallback process 1 adds

    // An empty levels field means all of 0 to 9, so the highest, 9, is the default.
    r = check_text("id::initdefault:\n");
    EXPECT_EQ(row(r.out, "initdefault"), "9");
    r = check_text("id:S3:initdefault:\n");
    EXPECT_EQ(row(r.out, "initdefault"), "S");
}

} // namespace
