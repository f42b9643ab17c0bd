// A fresh start of process 1: what the kernel's first process must look like and say.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <string>

#include "sandbox.h"
#include "test_util.h"

namespace {

// "\rINIT: PANIC: segmentation violation at 0x<hex>[ (code)]! sleeping for 30 seconds.\r"
bool is_panic_line(const std::string &text) {
    const std::string head = "\rINIT: PANIC: segmentation violation at 0x";
    size_t at = text.find(head);
    if (at == std::string::npos) return false;
    at += head.size();
    size_t digits = at;
    while (at < text.size() && isxdigit(static_cast<unsigned char>(text[at])) && !isupper(text[at])) ++at;
    if (at == digits) return false;
    if (text.compare(at, 7, " (code)") == 0) at += 7;
    const std::string tail = "! sleeping for 30 seconds.\r";
    return text.compare(at, tail.size(), tail) == 0;
}

} // namespace

TEST(Boot, FreshStartPreparesTheProcess) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // A sysinit entry that never ends holds process 1 in its first phase while we look at it.
    sb.write_inittab("si::sysinit:/bin/sleep 1000\n");
    sb.write_file("/var/run/utmp", std::string(384 * 3, 'x'));
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("booting"));
    EXPECT_NE(plain(sb.console()).find("\rINIT: version 2.86 booting\r\n"), std::string::npos) << sb.console();
    pid_t pid = sb.host_pid();
    ASSERT_TRUE(Sandbox::wait_until([&] { return proc_file(pid, "cmdline").rfind("init boot", 0) == 0; }))
        << proc_file(pid, "cmdline");
    // The console is opened for a moment on each message, which may land on a low descriptor:
    // what counts is that none of 0 to 2 stays open.
    EXPECT_TRUE(Sandbox::wait_until([&] { return holds_no_standard_descriptor(pid); }, 3000));
    EXPECT_EQ(stat_of(pid).session, pid);
    // Process 1's own environment shows in what its children inherit.
    std::vector<sandbox_process> child;
    ASSERT_TRUE(Sandbox::wait_until([&] { return !(child = find_processes(sb, match::name, "sleep")).empty(); }));
    std::string env = proc_file(child[0].host, "environ");
    EXPECT_NE(env.find(std::string("PATH=/bin:/usr/bin:/sbin:/usr/sbin\0", 35)), std::string::npos);
    EXPECT_EQ(sb.read_file("/var/run/utmp").find("xxxx"), std::string::npos) << "utmp not emptied";
}

TEST(Boot, CreatesAMissingUtmp) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("si::sysinit:/bin/sleep 1000\n");
    sb.remove_file("/var/run/utmp");
    ASSERT_TRUE(sb.boot());
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists("/var/run/utmp"); }));
}

TEST(Boot, QuietWordSuppressesTheBanner) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("si::sysinit:/bin/echo sysinit-ran\n");
    ASSERT_TRUE(sb.boot({"quiet"}));
    ASSERT_TRUE(sb.wait_console("sysinit-ran"));
    EXPECT_EQ(sb.console_count("booting"), 0) << sb.console();
}

TEST(Boot, RefusesToRunForAnOrdinaryUser) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("si::sysinit:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    run_result r = sb.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/sbin/init", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "init: must be superuser.\n");
}

TEST(Boot, DiagnosticsReachTheSystemLogUnchanged) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // The action field as written is part of the text: a "%" in it must not act as a format.
    sb.write_inittab("x1:2:re%sp:/bin/true\nsi::sysinit:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    const std::string text = "/etc/inittab[1]: re%sp: unknown action field";
    ASSERT_TRUE(sb.wait_syslog(text)) << sb.console();
    for (const syslog_message &m : sb.syslog()) {
        if (m.text != text) continue;
        EXPECT_EQ(m.ident, "init");
        EXPECT_EQ(m.priority, 3 * 8 + 6) << "facility daemon, priority info";
    }
    EXPECT_TRUE(sb.wait_console("\rINIT: " + text + "\r"));
}

TEST(Boot, SurvivesASegmentationFault) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\nr1:3:respawn:/bin/sh -c 'echo tick; exec sleep 1000'\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("tick"));
    size_t before = sb.console_size();
    sb.signal(SIGSEGV);
    ASSERT_TRUE(sb.wait_console("PANIC", 10000, before));
    ASSERT_TRUE(sb.wait_console("seconds.\r", 10000, before));
    EXPECT_TRUE(is_panic_line(sb.console().substr(before))) << sb.console().substr(before);
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists("/core"); }, 20000)) << "no core image";
    // After the 30-second pause it supervises as before: a child killed meanwhile comes back.
    size_t after = sb.console_size();
    EXPECT_EQ(sb.run({"pkill", "-x", "sleep"}).status, 0);
    EXPECT_TRUE(sb.wait_console("tick", 60000, after)) << sb.console().substr(after);
    EXPECT_TRUE(sb.running());
    EXPECT_EQ(sb.console_count("PANIC"), 1);
}

// A policy load that could not run is reported, and halts the boot when the kernel's command line
// asks for enforcing mode. The stand-in library dies by a signal inside the load. A kernel without
// SELinux has no policy to load: the library is not called, and the boot goes on.
TEST(Boot, PolicyLoadThatCouldNotRunIsReportedOrHalts) {
    REQUIRE_SANDBOX();
    const std::string report = "INIT: SELinux policy load could not run: the load ended by signal 9";
    const std::string halting = "Unable to load SELinux Policy. Machine is in enforcing mode. Halting now.";
    {
        SCOPED_TRACE("kernel without SELinux, enforcing=1");
        Sandbox sb;
        std::ifstream fake(FAKE_SELINUX_KILLED, std::ios::binary);
        sb.write_file("/fakelib/libselinux.so.1", std::string(std::istreambuf_iterator<char>(fake), {}), 0755);
        sb.write_inittab("id:2:initdefault:\nup:2:once:/bin/echo level-two\n");
        sb.kernel_cmdline("ro enforcing=1");
        sb.kernel_filesystems("nodev\tsysfs\nnodev\tproc\n\text4\n");
        ASSERT_TRUE(sb.boot({}, {"HOME=/", "TERM=linux", "LD_LIBRARY_PATH=/fakelib"}));
        EXPECT_TRUE(sb.wait_console("level-two")) << sb.console();
        EXPECT_EQ(sb.console_count("SELinux"), 0) << sb.console();
        EXPECT_EQ(sb.console_count(halting), 0);
        EXPECT_TRUE(sb.running());
    }
    for (bool enforcing : {false, true}) {
        SCOPED_TRACE(enforcing ? "enforcing=1" : "no enforcing word");
        Sandbox sb;
        sb.kernel_filesystems("nodev\tsysfs\nnodev\tproc\nnodev\tselinuxfs\n");
        std::ifstream fake(FAKE_SELINUX_KILLED, std::ios::binary);
        sb.write_file("/fakelib/libselinux.so.1", std::string(std::istreambuf_iterator<char>(fake), {}), 0755);
        sb.write_inittab("id:2:initdefault:\nup:2:once:/bin/echo level-two\n");
        sb.kernel_cmdline(enforcing ? "ro enforcing=1" : "ro quiet");
        // The dynamic loader's own search path puts the stand-in before the machine's library.
        ASSERT_TRUE(sb.boot({}, {"HOME=/", "TERM=linux", "LD_LIBRARY_PATH=/fakelib"}));
        ASSERT_TRUE(sb.wait_console(report)) << sb.console();
        EXPECT_TRUE(sb.wait_syslog(report.substr(6))) << "not in the system log";
        if (enforcing) {
            ASSERT_TRUE(Sandbox::wait_until([&] { return !sb.running(); })) << "process 1 went on";
            EXPECT_TRUE(sb.wait_console(halting)) << sb.console();
            EXPECT_EQ(sb.console_count("level-two"), 0);
        } else {
            EXPECT_TRUE(sb.wait_console("level-two")) << sb.console();
            EXPECT_EQ(sb.console_count(halting), 0);
            EXPECT_TRUE(sb.running());
        }
    }
}

// The fault strikes inside an allocator that holds its lock, and that allocator takes the lock
// again in an at-fork handler: the report must need neither an allocation nor the C library's
// fork. The PANIC reaches both destinations, the core image is written, and after the pause the
// interrupted allocation goes on.
TEST(Boot, FaultInsideTheAllocatorWithItsLockTaken) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    std::string probe;
    {
        FILE *f = fopen(ALLOC_FAULT_PROBE, "rbe");
        ASSERT_NE(f, nullptr);
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) probe.append(buf, n);
        fclose(f);
    }
    sb.write_file("/probe", probe, 0755);
    sb.write_inittab("id:3:initdefault:\npr:3:once:/probe\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("probe: faulting inside the allocator"));
    size_t before = sb.console().find("probe: faulting");
    EXPECT_TRUE(sb.wait_console("seconds.\r", 10000, before)) << sb.console().substr(before);
    EXPECT_TRUE(is_panic_line(sb.console().substr(before))) << sb.console().substr(before);
    EXPECT_TRUE(sb.wait_syslog("init: PANIC: segmentation violation at 0x"));
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists("/core"); }, 20000)) << "no core image";
    EXPECT_TRUE(sb.wait_console("probe: resumed\r", 45000, before)) << sb.console().substr(before);
    EXPECT_EQ(sb.console_count("PANIC"), 1);
}
