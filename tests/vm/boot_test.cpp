// The real boot: a Debian kernel under qemu starts the freshly built init as
// process 1 from an initramfs; the test drives the guest through its serial
// console and qemu's monitor and reads the guest's utmp and wtmp back.
//
// Run with --interactive [KERNEL-WORDS...] to get the guest's console on this
// terminal instead (tools/boot-vm does that).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "vm.h"

namespace {

// The serial port ttyS0 carries the console that the tests read. With panic=1 a panicked kernel
// reboots after a second instead of hanging, and loglevel=4 keeps kernel messages below error
// severity from mixing with the tokens.
const char kBaseWords[] = "console=ttyS0 rdinit=/sbin/init panic=1 loglevel=4";

// Every entry that the test watches prints a token that is no substring of
// another, so that one search finds exactly its own line.
const char kTestInittab[] = "id:3:initdefault:\n"
                            "s1::sysinit:/bin/echo SYSINIT-1-RAN\n"
                            "s2::sysinit:/usr/bin/vmhelper mount-proc\n"
                            "s3::sysinit:/usr/bin/vmhelper bind-alt-up\n"
                            "bo::boot:/bin/echo BOOT-ENTRY-RAN\n"
                            "bw::bootwait:/bin/echo BOOTWAIT-RAN\n"
                            "su:S:wait:/usr/bin/vmhelper shell --noediting\n"
                            "l3:3:wait:/bin/echo LEVEL3-WAIT-RAN\n"
                            "x3:3:respawn:/usr/bin/vmhelper hold X3\n"
                            "rs:2345:respawn:/usr/bin/vmhelper hold RS\n"
                            "sh:2345:respawn:/usr/bin/vmhelper shell --noediting\n"
                            "l5:5:once:/bin/echo LEVEL5-ONCE-RAN\n"
                            "ca::ctrlaltdel:/bin/echo CAD-ENTRY-RAN\n"
                            "kb::kbrequest:/bin/echo KB-ENTRY-RAN\n"
                            "pf::powerfail:/bin/echo PF-ENTRY-RAN\n"
                            "pw::powerwait:/bin/echo PW-ENTRY-RAN\n"
                            "pn::powerfailnow:/bin/echo PN-ENTRY-RAN\n"
                            "po::powerokwait:/bin/echo PO-ENTRY-RAN\n"
                            "z0:0:wait:/usr/bin/vmhelper dump /var/run/utmp /var/log/wtmp\n"
                            "z1:0:wait:/usr/bin/vmhelper poweroff\n";

// Installed as /etc/vmrc. Echo and prompt are off so that a typed command does not show up on the
// console: with echo on, the text "echo RS-ALIVE" could satisfy a search even though the command
// before it failed.
const char kTestRc[] = "stty -echo\nPS1=''\n";

// The table for a person at the console: shells in S and in 2 to 5, readable messages for keys and
// power events, and no file dump on the way down. Level 6 asks for a reboot, which ends qemu too
// because interactive() passes -no-reboot.
const char kInteractiveInittab[] = "id:3:initdefault:\n"
                                   "s1::sysinit:/usr/bin/vmhelper mount-proc\n"
                                   "s2::sysinit:/usr/bin/vmhelper bind-alt-up\n"
                                   "su:S:wait:/usr/bin/vmhelper shell\n"
                                   "sh:2345:respawn:/usr/bin/vmhelper shell\n"
                                   "ca::ctrlaltdel:/bin/echo Ctrl-Alt-Del reached process 1 as SIGINT\n"
                                   "kb::kbrequest:/bin/echo Alt+Up reached process 1 as SIGWINCH\n"
                                   "pf::powerfail:/bin/echo power failure reported\n"
                                   "po::powerokwait:/bin/echo power is back\n"
                                   "h0:0:wait:/usr/bin/vmhelper poweroff\n"
                                   "h6:6:wait:/usr/bin/vmhelper reboot\n";

// The single quotes store the command substitution unexpanded, so bash runs it again for each
// prompt. It reads the command line of process 1 up to the first NUL, and the prompt thus follows
// the title through level changes.
const char kInteractiveRc[] = "PS1='vm[$(read -r -d \"\" t </proc/1/cmdline; echo \"$t\")]# '\n"
                              "echo\n"
                              "echo 'A shell under the freshly built init (process 1). Try: who -r; last -x;'\n"
                              "echo 'init 5; init u; ps -ef.  Leave with: init 0 (powers off), or Ctrl-A X'\n"
                              "echo '(qemu quits at once).  Ctrl-A C toggles the qemu monitor, where'\n"
                              "echo '\"sendkey ctrl-alt-delete\" or \"sendkey alt-up\" press keys.'\n";

using ImageExtras = std::function<bool(vm::Image &, std::string &why)>;

// Returns the path of the written archive, or "" on failure, with the reason left in why by the
// step that failed. The name becomes the file name in the cache directory, so images that must
// exist side by side need different names.
std::string build_image(const std::string &inittab, const char *rc, const std::string &name, std::string &why,
                        const ImageExtras &extras = nullptr) {
    vm::Setup setup = vm::default_setup();
    vm::Image image;
    if (!vm::build_base_image(setup, image, why)) return "";
    image.add_text("/etc/inittab", inittab);
    image.add_text("/etc/vmrc", rc);
    // Runs after the common files are in place and before the archive is written. An empty
    // function tests false and is skipped.
    if (extras && !extras(image, why)) return "";
    std::string file = setup.cache_dir + "/" + name + ".cpio";
    if (!image.write(file, why)) return "";
    return file;
}

// The example table for a small Debian system, with the scripts it names and
// the programs they run, as an installed system would have them.
bool add_debian_example(vm::Image &image, std::string &why) {
    const std::string dir = VM_EXAMPLES_DIR;
    for (const char *script : {"rc.sysinit", "rc.devices", "rc.stop", "rc.power"}) {
        // The guest path is fixed by the example table's scripts, not by the source tree:
        // debian/rc.stop becomes /etc/tarnwick/rc.stop.
        if (!image.add_host_file(dir + "/debian/" + script, std::string("/etc/tarnwick/") + script)) {
            why = "cannot read " + dir + "/debian/" + script;
            return false;
        }
    }
    // The getty shows this name in its prompt, and the Debian test waits for "vmguest login:", so
    // the two must change together.
    image.add_text("/etc/hostname", "vmguest\n");
    // The commands that end the system, as the package lays them out, and what rc.stop runs.
    if (!image.add_host_file(VM_SHUTDOWN_BINARY, "/sbin/shutdown")) {
        why = "cannot read " + std::string(VM_SHUTDOWN_BINARY);
        return false;
    }
    // Three names for one binary. The link target is relative, so it resolves to /sbin/shutdown
    // inside the guest.
    for (const char *name : {"halt", "poweroff", "reboot"}) image.add_symlink(std::string("/sbin/") + name, "shutdown");
    image.add_dir("/run");
    for (const char *name : {"pgrep", "sleep"}) {
        std::string host = vm::find_program(name);
        // The guest path is /usr/bin wherever the host keeps the program. A program that the host
        // lacks fails the whole image here, which is easier to trace than a script that stops
        // halfway through the guest's boot.
        if (host.empty() || !image.add_program(host, std::string("/usr/bin/") + name, why)) {
            why = std::string("cannot add ") + name + ": " + why;
            return false;
        }
    }
    for (const char *name : {"mountpoint", "mount", "umount", "hostname", "sync", "login"}) {
        std::string host = vm::find_program(name);
        if (host.empty() || !image.add_program(host, std::string("/usr/bin/") + name, why)) {
            why = std::string("cannot add ") + name + ": " + why;
            return false;
        }
    }
    // These two go to /sbin instead, apart from the programs above.
    for (const char *name : {"agetty", "sulogin"}) {
        std::string host = vm::find_program(name);
        if (host.empty() || !image.add_program(host, std::string("/sbin/") + name, why)) {
            why = std::string("cannot add ") + name + ": " + why;
            return false;
        }
    }
    return true;
}

// Kernel and image are made once for all tests of this binary.
struct Prepared {
    std::string kernel;
    std::string release; // the kernel's release text, as uname shows it
    std::string initrd;
    std::string debian_initrd; // examples/debian.inittab with its scripts
    // Empty when all steps succeeded. SetUp asserts that, so text here fails the tests of the
    // fixture with the same reason.
    std::string error;
};

// The static is filled on the first call and later calls return the same object. A failure is kept
// as well: the following tests report it at once and do not fetch or build again.
const Prepared &prepared() {
    static Prepared p = [] {
        Prepared r;
        vm::Setup setup = vm::default_setup();
        r.kernel = vm::fetch_kernel(setup, r.error);
        if (r.kernel.empty()) return r;
        // "vmlinuz-" has 8 characters, so a path ending in vmlinuz-1.2-x gives the release 1.2-x.
        // The search runs from the end, so that a directory with such a name does not matter. The
        // multi-user test compares the result with the host field of the boot record.
        size_t dash = r.kernel.rfind("vmlinuz-");
        r.release = dash == std::string::npos ? "" : r.kernel.substr(dash + 8);
        r.initrd = build_image(kTestInittab, kTestRc, "test-initramfs", r.error);
        if (r.initrd.empty()) return r;
        std::string table;
        if (!vm::read_file(std::string(VM_EXAMPLES_DIR) + "/debian.inittab", table)) {
            r.error = "cannot read " + std::string(VM_EXAMPLES_DIR) + "/debian.inittab";
            return r;
        }
        // No check is needed after the last step: a failure leaves its reason in r.error, and r is
        // returned either way.
        r.debian_initrd = build_image(table, kTestRc, "debian-initramfs", r.error, add_debian_example);
        return r;
    }();
    return p;
}

// A utmp record with its fixed-width fields turned into ordinary strings, so that the tests can
// compare them directly.
struct Record {
    short type;
    // A process id, except in RUN_LVL records, where it holds a pair of levels (see level_code).
    int pid;
    std::string id, user, line, host;
};

// Cuts the bytes of a utmp or wtmp file into records, in file order. Bytes after the last whole
// record are ignored, and empty input, as from a file that was not handed back, gives no records.
std::vector<Record> parse_records(const std::string &data) {
    std::vector<Record> out;
    for (size_t off = 0; off + sizeof(utmp) <= data.size(); off += sizeof(utmp)) {
        utmp u;
        // Copied rather than cast, because the string's bytes need not be aligned for a utmp.
        std::memcpy(&u, data.data() + off, sizeof u);
        Record r;
        r.type = u.ut_type;
        r.pid = u.ut_pid;
        // utmp text fields have no terminating NUL when they are full, so the length is bounded by
        // the field: a four-character id fills ut_id and is still read correctly.
        r.id.assign(u.ut_id, strnlen(u.ut_id, sizeof u.ut_id));
        r.user.assign(u.ut_user, strnlen(u.ut_user, sizeof u.ut_user));
        r.line.assign(u.ut_line, strnlen(u.ut_line, sizeof u.ut_line));
        r.host.assign(u.ut_host, strnlen(u.ut_host, sizeof u.ut_host));
        out.push_back(r);
    }
    return out;
}

// The level changes of a file in order, each as the number that level_code builds.
std::vector<int> runlevel_pids(const std::vector<Record> &records) {
    std::vector<int> pids;
    for (const auto &r : records)
        if (r.type == RUN_LVL) pids.push_back(r.pid);
    return pids;
}

// The old level is in the high byte and the new one in the low byte, both as characters. 'N' means
// no previous level: N to 3 is 78 * 256 + 51 = 20019, and 2 to 0 is 50 * 256 + 48 = 12848.
int level_code(char from, char to) { return from * 256 + to; }

// The boot is recorded when the sysinit phase ends: after the sysinit
// entries' starts, before any runlevel. Returns the boot record's index.
size_t expect_boot_before_levels(const std::vector<Record> &wtmp) {
    // The size stands for "not found". A missing boot record therefore fails both comparisons
    // below, while a missing runlevel record lets an existing boot record pass the second.
    size_t first_boot = wtmp.size(), first_level = wtmp.size();
    for (size_t i = 0; i < wtmp.size(); i++) {
        if (wtmp[i].type == BOOT_TIME && first_boot == wtmp.size()) first_boot = i;
        if (wtmp[i].type == RUN_LVL && first_level == wtmp.size()) first_level = i;
    }
    EXPECT_LT(first_boot, wtmp.size()) << "no BOOT_TIME record in wtmp";
    EXPECT_LT(first_boot, first_level) << "BOOT_TIME must come before the first RUN_LVL";
    // EXPECT does not stop the function, so the index must be checked before it is used.
    if (first_boot < wtmp.size()) {
        EXPECT_EQ(wtmp[first_boot].user, "reboot");
        EXPECT_EQ(wtmp[first_boot].id, "~~");
    }
    // Equals wtmp.size() when there is no boot record, so a caller must check it before indexing.
    return first_boot;
}

// The console without the bodies of handed-back files, for failure reports.
std::string readable(const std::string &console) {
    std::string out;
    std::istringstream in(console);
    std::string line;
    bool in_dump = false;
    size_t skipped = 0;
    while (std::getline(in, line)) {
        if (line.rfind("@@FILE ", 0) == 0) in_dump = true;
        // The flag is cleared before the skip test below, so the end line itself is kept, after
        // the count of the lines left out.
        if (line.rfind("@@END ", 0) == 0) {
            in_dump = false;
            out += "[" + std::to_string(skipped) + " lines of base64]\n";
            skipped = 0;
        }
        if (in_dump && line.rfind("@@FILE ", 0) != 0) {
            skipped++;
            continue;
        }
        out += line + "\n";
    }
    return out;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa". The watched tokens do not overlap themselves.
size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// GoogleTest makes a new fixture object for each test, so each test has its own machine, command
// counter and stuck flag. Kernel and images are shared through prepared().
class RealBoot : public ::testing::Test {
protected:
    void SetUp() override {
        const Prepared &p = prepared();
        // A fatal failure here skips the test body, but TearDown still runs, with a machine that
        // was never started.
        ASSERT_TRUE(p.error.empty()) << p.error;
        ASSERT_EQ(geteuid(), 0u) << "qemu's guest image is built as root here";
    }

    void TearDown() override {
        // With -no-reboot a panicking guest also ends qemu with status 0.
        EXPECT_EQ(machine_.console().find("Kernel panic"), std::string::npos) << "the guest panicked";
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string file = vm::default_setup().cache_dir + "/" + name + ".console.log";
        // The log is written for passing tests as well. The temporary stream closes at the end of
        // this statement, so the file is complete before its path is printed below.
        std::ofstream(file) << machine_.console();
        if (HasFailure()) {
            std::string c = readable(machine_.console());
            // Prints at most the last 12000 characters, where a failure usually shows. The string
            // made by substr lives until the printf call has ended, so its c_str() stays valid.
            std::printf("---- guest console (also in %s) ----\n%s\n---- qemu ----\n%s\n", file.c_str(),
                        c.size() > 12000 ? c.substr(c.size() - 12000).c_str() : c.c_str(), machine_.qemu_log().c_str());
        }
    }

    // Starts the guest with the test image unless another initrd is named. A failed start is
    // recorded here without stopping the test, so callers wrap the call in ASSERT_TRUE.
    bool boot(const std::string &extra_words, int limit_seconds, const std::string &initrd = "") {
        const Prepared &p = prepared();
        std::string why;
        // The extra words follow the base words: "single" gives "... loglevel=4 single".
        std::string words = std::string(kBaseWords) + (extra_words.empty() ? "" : " " + extra_words);
        bool ok = machine_.start(p.kernel, initrd.empty() ? p.initrd : initrd, words, limit_seconds, why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    // Position of `token` at or after `from`, or npos with a recorded failure.
    size_t expect_seen(const std::string &token, size_t from, double seconds = 30) {
        size_t pos = machine_.wait_for(token, from, seconds);
        EXPECT_NE(pos, std::string::npos) << "not seen on the console: \"" << token << "\"";
        return pos;
    }

    // Runs one command line in the guest's shell and returns what it printed.
    // The test's shell does not echo, and its end marker is typed with a quote
    // inside, so only the command's own output can show the marker.
    std::string shell(const std::string &command, double seconds = 30) {
        // After one unanswered command, later ones fail immediately. Otherwise each would wait out
        // its own time limit, 30 seconds by default.
        if (shell_stuck_) {
            ADD_FAILURE() << "not run, the guest's shell no longer answers: " << command;
            return "";
        }
        std::string out, why;
        // The counter is raised before use, so commands are numbered from 1 and no two in a test
        // share a number.
        if (!machine_.run_in_shell(command, ++commands_, seconds, out, why)) {
            shell_stuck_ = true;
            ADD_FAILURE() << why;
            return "";
        }
        return out;
    }

    // Ends the machine through runlevel 0 and returns the handed-back files.
    std::map<std::string, std::string> power_off(size_t from) {
        // Sent raw and not through shell(): the shell entry does not belong to level 0, so the
        // shell may be stopped before it could print an end marker.
        EXPECT_TRUE(machine_.send("init 0\n"));
        expect_seen("Switching to runlevel: 0", from);
        // The z0 entry names utmp first and wtmp second, so the end of wtmp is the last dump line.
        // The z1 entry powers off after that, since z0 is a wait entry.
        expect_seen("@@END /var/log/wtmp", from, 30);
        int status = machine_.wait_exit(30);
        EXPECT_EQ(status, 0) << "qemu should end by itself after the level-0 power-off";
        std::printf("[ vm ] machine powered off %.1f s after qemu started\n", machine_.seconds_since_start());
        // Read after qemu has ended, when no more console text can arrive. A missing file is
        // reported here, and indexing the map later gives an empty string and thus no records.
        auto files = vm::extract_dumps(machine_.console());
        EXPECT_EQ(files.count("/var/run/utmp"), 1u) << "utmp not handed back intact";
        EXPECT_EQ(files.count("/var/log/wtmp"), 1u) << "wtmp not handed back intact";
        return files;
    }

    vm::Machine machine_;
    int commands_ = 0;
    bool shell_stuck_ = false;
};

// Positions must rise in this order; npos (already reported) is skipped.
void expect_in_order(const std::vector<std::pair<const char *, size_t>> &marks) {
    // Each mark is compared with the last one that was seen: for 10, npos, 25 the 25 is checked
    // against 10. After a failure the checks continue from the lower position, so 10, 5, 7 reports
    // just the 5.
    size_t last = 0;
    const char *last_name = "start";
    for (const auto &[name, pos] : marks) {
        if (pos == std::string::npos) continue;
        EXPECT_GE(pos, last) << name << " appeared before " << last_name;
        last = pos;
        last_name = name;
    }
}

TEST_F(RealBoot, MultiUserLifeFromBootToPowerOff) {
    ASSERT_TRUE(boot("", 120));
    const std::string &con = machine_.console();

    // Boot: banner, sysinit entries in order, boot phase, then the default level.
    size_t banner = machine_.wait_for("version 2.86 booting", 0, 60);
    ASSERT_NE(banner, std::string::npos) << "no boot banner from process 1";
    std::printf("[ vm ] accelerator %s: boot banner %.1f s after qemu started\n", machine_.accelerator(),
                machine_.seconds_since_start());
    size_t s1 = expect_seen("SYSINIT-1-RAN", banner);
    size_t s3 = expect_seen("ALT-UP-BOUND", banner);
    size_t bw = expect_seen("BOOTWAIT-RAN", banner);
    size_t level3 = expect_seen("Entering runlevel: 3", banner);
    size_t l3 = expect_seen("LEVEL3-WAIT-RAN", banner);
    expect_seen("BOOT-ENTRY-RAN", banner);
    expect_in_order({{"banner", banner},
                     {"first sysinit entry", s1},
                     {"third sysinit entry", s3},
                     {"bootwait entry", bw},
                     {"Entering runlevel: 3", level3},
                     {"level-3 wait entry", l3}});
    ASSERT_NE(machine_.wait_for("SHELL-READY", banner, 30), std::string::npos) << "no shell on the console in level 3";
    size_t rs_start = expect_seen("RS-START ", banner);
    int rs_pid = rs_start == std::string::npos ? 0 : std::atoi(con.c_str() + rs_start + 9);
    EXPECT_NE(shell("true"), "x"); // the shell answers

    // Keyboard events through the monitor: the kernel turns them into signals.
    size_t mark = con.size();
    EXPECT_TRUE(machine_.monitor("sendkey ctrl-alt-delete"));
    expect_seen("CAD-ENTRY-RAN", mark);
    mark = con.size();
    EXPECT_TRUE(machine_.monitor("sendkey alt-up"));
    expect_seen("KB-ENTRY-RAN", mark);

    // Power events: the status file picks the entries, and it is consumed.
    struct PowerCase {
        const char *status;
        std::vector<const char *> tokens;
    };
    for (const PowerCase &c : std::vector<PowerCase>{
             {"F", {"PF-ENTRY-RAN", "PW-ENTRY-RAN"}}, {"L", {"PN-ENTRY-RAN"}}, {"O", {"PO-ENTRY-RAN"}}}) {
        SCOPED_TRACE(std::string("power status ") + c.status);
        mark = con.size();
        shell(std::string("echo ") + c.status + " > /etc/powerstatus; kill -PWR 1");
        for (const char *t : c.tokens) expect_seen(t, mark);
        EXPECT_NE(shell("[ -e /etc/powerstatus ] || echo STATUS-FILE-GONE").find("STATUS-FILE-GONE"), std::string::npos)
            << "/etc/powerstatus left behind";
    }
    // Each event ran its own entries once, and no other event's.
    for (const char *t :
         {"CAD-ENTRY-RAN", "KB-ENTRY-RAN", "PF-ENTRY-RAN", "PW-ENTRY-RAN", "PN-ENTRY-RAN", "PO-ENTRY-RAN"})
        EXPECT_EQ(count(con, t), 1u) << t;

    // A runlevel request from the client inside the guest.
    mark = con.size();
    shell("init 5");
    expect_seen("Switching to runlevel: 5", mark);
    expect_seen("X3-TERM", mark); // level-3 only: stopped by the switch-over
    expect_seen("LEVEL5-ONCE-RAN", mark);
    std::string who = shell("who -r");
    EXPECT_NE(who.find("run-level 5"), std::string::npos) << who;
    EXPECT_NE(who.find("last=3"), std::string::npos) << who;
    std::string last = shell("last -x -f /var/log/wtmp");
    for (const char *row : {"system boot", "(to lvl 3)", "(to lvl 5)"})
        EXPECT_NE(last.find(row), std::string::npos) << row << " missing from:\n" << last;

    // Re-execution keeps the supervised processes.
    mark = con.size();
    shell("init u");
    expect_seen("reloading", mark);
    std::string alive = shell("kill -0 " + std::to_string(rs_pid) + " && echo RS-ALIVE");
    EXPECT_NE(alive.find("RS-ALIVE"), std::string::npos) << "respawn entry's process lost";
    EXPECT_EQ(count(con, "RS-START "), 1u) << "respawn entry restarted";
    std::string title = shell("read -r -d '' t </proc/1/cmdline; echo \"TITLE[$t]\"");
    EXPECT_NE(title.find("TITLE[init [5]"), std::string::npos) << title;
    // The new image still serves requests.
    mark = con.size();
    shell("init 2");
    expect_seen("Switching to runlevel: 2", mark);

    // This machine never has a system logger: the kernel's log stands in, and it takes 10 records
    // per 5 seconds from one descriptor and drops the rest. A burst of 13 diagnostics (a re-read of
    // a table with 13 bad lines) still reaches it whole, the last ones once the kernel takes them.
    mark = con.size();
    shell("cp /etc/inittab /tmp/inittab.good; for ((i = 10; i <= 22; i++)); do echo \"b$i:2:sometimes:/bin/true\" >> "
          "/etc/inittab; done; init q");
    expect_seen("/etc/inittab[33]: sometimes: unknown action field", mark);
    std::string kernel_log = shell("sleep 12; dmesg | grep -c 'init: /etc/inittab.*unknown action field'; "
                                   "dmesg | grep -c 'suppressed'",
                                   60);
    std::istringstream counts(kernel_log);
    int in_kernel_log = -1, suppressed = -1;
    counts >> in_kernel_log >> suppressed;
    EXPECT_EQ(in_kernel_log, 13) << kernel_log;
    EXPECT_EQ(suppressed, 0) << kernel_log;
    shell("cp /tmp/inittab.good /etc/inittab; init q");

    // The ordinary end, with the accounting files handed back.
    mark = con.size();
    auto files = power_off(mark);
    expect_seen("RS-TERM", mark);

    auto wtmp = parse_records(files["/var/log/wtmp"]);
    size_t first_boot = expect_boot_before_levels(wtmp);
    ASSERT_LT(first_boot, wtmp.size());
    EXPECT_EQ(wtmp[first_boot].host, prepared().release) << "wtmp records carry the kernel release";
    EXPECT_EQ(runlevel_pids(wtmp), (std::vector<int>{level_code('N', '3'), level_code('3', '5'), level_code('5', '2'),
                                                     level_code('2', '0')}));
    size_t init_rs = wtmp.size(), dead_rs = wtmp.size();
    for (size_t i = 0; i < wtmp.size(); i++) {
        if (wtmp[i].id != "rs") continue;
        if (wtmp[i].type == INIT_PROCESS && init_rs == wtmp.size()) init_rs = i;
        if (wtmp[i].type == DEAD_PROCESS) dead_rs = i;
    }
    ASSERT_LT(init_rs, wtmp.size()) << "no INIT_PROCESS record for the respawn entry";
    ASSERT_LT(dead_rs, wtmp.size()) << "no DEAD_PROCESS record for the respawn entry";
    EXPECT_LT(init_rs, dead_rs);
    EXPECT_EQ(wtmp[init_rs].pid, rs_pid);
    EXPECT_EQ(wtmp[dead_rs].pid, rs_pid);
    int rs_records = 0;
    for (const auto &r : wtmp) rs_records += r.id == "rs";
    EXPECT_EQ(rs_records, 2) << "one start and one end of the respawn entry, across the re-exec";

    auto utmp_records = parse_records(files["/var/run/utmp"]);
    bool boot_seen = false, rs_dead = false;
    for (const auto &r : utmp_records) {
        boot_seen = boot_seen || r.type == BOOT_TIME;
        rs_dead = rs_dead || (r.id == "rs" && r.type == DEAD_PROCESS && r.pid == rs_pid);
    }
    EXPECT_TRUE(boot_seen) << "no BOOT_TIME record in utmp";
    EXPECT_TRUE(rs_dead) << "utmp should hold the respawn entry's end";
    EXPECT_EQ(runlevel_pids(utmp_records), std::vector<int>{level_code('2', '0')})
        << "utmp keeps one runlevel record, the latest";
}

TEST_F(RealBoot, SingleWordGivesSingleUserThenDefaultLevel) {
    ASSERT_TRUE(boot("single", 75));
    const std::string &con = machine_.console();
    size_t banner = machine_.wait_for("version 2.86 booting", 0, 60);
    ASSERT_NE(banner, std::string::npos) << "no boot banner from process 1";
    expect_seen("SYSINIT-1-RAN", banner);
    ASSERT_NE(machine_.wait_for("SHELL-READY", banner, 30), std::string::npos) << "no single-user shell";
    std::string title = shell("read -r -d '' t </proc/1/cmdline; echo \"TITLE[$t]\"");
    EXPECT_NE(title.find("TITLE[init [S]"), std::string::npos) << title;
    // This and the next check must come before the shell is left, because leaving it prints both
    // texts.
    EXPECT_EQ(con.find("Entering runlevel"), std::string::npos) << "single-user is not announced";
    EXPECT_EQ(con.find("BOOTWAIT-RAN"), std::string::npos) << "boot phase ran before single-user";

    // Leaving the single-user shell runs the boot phase, then the default level.
    size_t mark = con.size();
    // Sent raw, as the shell ends and cannot print a marker. It runs as a wait entry, so init goes
    // on when it exits.
    EXPECT_TRUE(machine_.send("exit\n"));
    size_t bw = expect_seen("BOOTWAIT-RAN", mark);
    size_t level3 = expect_seen("Entering runlevel: 3", mark);
    expect_in_order({{"bootwait entry", bw}, {"Entering runlevel: 3", level3}});
    // Searched from the mark, since the single-user shell has already printed the same token
    // earlier.
    ASSERT_NE(machine_.wait_for("SHELL-READY", mark, 30), std::string::npos) << "no shell in level 3";
    // Makes sure that the new shell answers before power_off types into it.
    shell("true");

    auto files = power_off(con.size());
    auto wtmp = parse_records(files["/var/log/wtmp"]);
    expect_boot_before_levels(wtmp);
    // The first change is N to 3, not S to 3: the single-user phase leaves no runlevel record of
    // its own.
    EXPECT_EQ(runlevel_pids(wtmp), (std::vector<int>{level_code('N', '3'), level_code('3', '0')}));
}

TEST_F(RealBoot, DebianExampleTableReachesLoginAndRebootsOnCtrlAltDel) {
    ASSERT_TRUE(boot("", 75, prepared().debian_initrd));
    size_t banner = machine_.wait_for("version 2.86 booting", 0, 60);
    ASSERT_NE(banner, std::string::npos) << "no boot banner from process 1";
    size_t ready = expect_seen("rc.sysinit: system ready", banner);
    size_t level2 = expect_seen("Entering runlevel: 2", banner);
    size_t login = expect_seen("vmguest login:", banner);
    expect_in_order({{"rc.sysinit", ready}, {"Entering runlevel: 2", level2}, {"getty", login}});

    // The table's ctrlaltdel entry runs shutdown -r now, which asks for level 6,
    // whose script ends with reboot -f; with -no-reboot qemu ends on it.
    size_t mark = machine_.console().size();
    EXPECT_TRUE(machine_.monitor("sendkey ctrl-alt-delete"));
    expect_seen("Switching to runlevel: 6", mark);
    expect_seen("rc.stop: stopping the system (reboot)", mark);
    EXPECT_EQ(machine_.wait_exit(40), 0) << "the level-6 script should end the machine";
}

// The accounting unit tests on this kernel, under the freshly built process 1: Debian 12's 6.1
// stamps file changes with the coarse clock (one tick, 4 ms), where a same-size write by another
// program right after process 1's moves neither size nor change time; the host's kernel may not.
TEST_F(RealBoot, AccountingUnitTestsPassOnTheDebianKernel) {
    std::string why;
    std::string initrd = build_image("id:3:initdefault:\n"
                                     "s1::sysinit:/usr/bin/vmhelper mount-proc\n"
                                     "u3:3:wait:/usr/bin/run-unit-tests\n"
                                     "z3:3:wait:/usr/bin/vmhelper poweroff\n",
                                     kTestRc, "unit-initramfs", why, [](vm::Image &image, std::string &err) {
                                         image.add_text("/usr/bin/run-unit-tests",
                                                        "#!/bin/bash\ncd /tmp\n/usr/bin/unit_tests "
                                                        "--gtest_filter='Accounting.*:UtmpPlaces.*'\n"
                                                        "echo \"UNIT-TESTS-ENDED-$?\"\n",
                                                        0755);
                                         image.add_dir("/tmp", 01777);
                                         return image.add_program(VM_UNIT_TESTS_BINARY, "/usr/bin/unit_tests", err);
                                     });
    ASSERT_FALSE(initrd.empty()) << why;
    // The image holds the test program (with the sanitizers some 60 MB) in the guest's memory.
    vm::MachineOptions options;
    options.memory_mb = 1024;
    ASSERT_TRUE(machine_.start(prepared().kernel, initrd, kBaseWords, 240, why, options)) << why;
    expect_seen("UNIT-TESTS-ENDED-", 0, 200);
    EXPECT_EQ(machine_.wait_exit(60), 0);
    // The whole line, once the machine has ended.
    EXPECT_NE(machine_.console().find("UNIT-TESTS-ENDED-0\n"), std::string::npos) << "the unit tests failed there";
}

// Builds a separate image and runs qemu on this terminal, without the Machine class and its
// console capture. Returns 1 with the reason on stderr when the kernel or the image cannot be
// made.
int interactive(int argc, char **argv) {
    std::string why;
    vm::Setup setup = vm::default_setup();
    std::string kernel = vm::fetch_kernel(setup, why);
    // Without a kernel no image is built, so why still holds the reason from fetch_kernel.
    std::string initrd = kernel.empty() ? "" : build_image(kInteractiveInittab, kInteractiveRc, "interactive", why);
    if (initrd.empty()) {
        std::fprintf(stderr, "boot-vm: %s\n", why.c_str());
        return 1;
    }
    std::string words = kBaseWords;
    for (int i = 0; i < argc; i++) words += std::string(" ") + argv[i];
    std::fprintf(stderr, "Booting %s with %s.\nLeave with \"init 0\" in the guest's shell, or Ctrl-A X.\n",
                 kernel.c_str(), words.c_str());
    // timeout ends a forgotten session after four hours, with a KILL ten seconds later if needed;
    // --foreground lets qemu keep reading from the terminal. The mon:stdio setting shares this
    // terminal between the serial console and the monitor, which is what makes the Ctrl-A keys
    // work. Without usable KVM, tcg emulates the processor, which is slower.
    std::vector<std::string> args = {"timeout",
                                     "--foreground",
                                     "--kill-after=10",
                                     "4h",
                                     "qemu-system-x86_64",
                                     "-nodefaults",
                                     "-no-reboot",
                                     "-display",
                                     "none",
                                     "-m",
                                     "256",
                                     "-accel",
                                     vm::kvm_usable() ? "kvm" : "tcg",
                                     "-kernel",
                                     kernel,
                                     "-initrd",
                                     initrd,
                                     "-append",
                                     words,
                                     "-serial",
                                     "mon:stdio"};
    return vm::exec_interactive(args);
}

} // namespace

int main(int argc, char **argv) {
    // Checked before GoogleTest sees the arguments. Program name and flag are dropped, so
    // "--interactive single" passes one word, which interactive() adds to the kernel's command
    // line.
    if (argc > 1 && std::strcmp(argv[1], "--interactive") == 0) return interactive(argc - 2, argv + 2);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
