// runlevel and telinit beside process 1, and Debian's service tools (invoke-rc.d with the policy
// layer, service through the init scripts' hook) acting on the daemons process 1 supervises: a
// restart ends the supervised process once and process 1 starts a new one, the script never runs
// for it, and services that the table does not supervise go their normal way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "sandbox.h"
#include "test_files.h"
#include "test_util.h"

namespace {

// The package's script with the programs where the sandbox has them (its /usr is the host's).
std::string with_sandbox_paths(std::string text) {
    const std::string from = "/usr/sbin/inittab-service";
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), "/sbin/inittab-service");
    return text;
}

// The processes of the sandbox called name (their pids inside).
std::vector<pid_t> pids_named(const Sandbox &sb, const std::string &name) {
    std::vector<pid_t> pids;
    for (const sandbox_process &p : sb.processes())
        if (p.name == name && p.state != 'Z') pids.push_back(p.inner);
    return pids;
}

// Exactly one process called name; its pid, or -1.
pid_t only(const Sandbox &sb, const std::string &name) {
    std::vector<pid_t> pids = pids_named(sb, name);
    return pids.size() == 1 ? pids[0] : -1;
}

bool level_is(const Sandbox &sb, const std::string &text) { return sb.run({"/sbin/runlevel"}).out == text + "\n"; }

// A new program file put in place as dpkg does it: written beside, then renamed over the old one,
// which the running process keeps (its exe then reads "... (deleted)").
void replace_program(const Sandbox &sb, const std::string &inside, const std::string &content) {
    const_cast<Sandbox &>(sb).write_file(inside + ".dpkg-new", content, 0755);
    ASSERT_EQ(rename(sb.path(inside + ".dpkg-new").c_str(), sb.path(inside).c_str()), 0);
}

// Rewrites the sandbox's utmp record of id, as another writer (login, a stale record) leaves it.
void set_utmp_record(const Sandbox &sb, const char *id, short type, pid_t pid) {
    std::string file = sb.path("/var/run/utmp");
    ASSERT_EQ(utmpname(file.c_str()), 0);
    setutent();
    utmp probe{};
    probe.ut_type = INIT_PROCESS;
    strncpy(probe.ut_id, id, sizeof probe.ut_id);
    const utmp *found = getutid(&probe);
    utmp record = found ? *found : probe;
    record.ut_type = type;
    record.ut_pid = pid;
    if (type == USER_PROCESS) {
        strncpy(record.ut_user, "root", sizeof record.ut_user);
        strncpy(record.ut_line, "pts/9", sizeof record.ut_line);
    }
    setutent();
    EXPECT_NE(pututline(&record), nullptr);
    endutent();
    utmpname(_PATH_UTMP);
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = Sandbox::unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
        sb.write_file("/sbin/runlevel", slurp(RUNLEVEL_BINARY), 0755);
        ASSERT_EQ(symlink("init", sb.path("/sbin/telinit").c_str()), 0);
        sb.write_file("/sbin/inittab-service", slurp(SERVICE_BINARY), 0755);
        // Daemons of their own names (copies of sleep), so that /proc shows which is which.
        std::string sleep = slurp("/bin/sleep");
        for (const char *d : {"/sbin/exampled", "/sbin/otherd", "/sbin/onced", "/sbin/plaind"})
            sb.write_file(d, sleep, 0755);
        // The hook every init script sources, and scripts that note when they run past it.
        sb.write_file("/hook", with_sandbox_paths(slurp(INIT_FUNCTIONS_HOOK)));
        const char *script = "DAEMON=%s\n. /hook\necho \"$0 $*\" >>/script-ran\n";
        for (auto [name, daemon] : std::vector<std::pair<std::string, std::string>>{
                 {"exampled", "/sbin/exampled"}, {"other", "/sbin/otherd"}, {"plain", "/sbin/plaind"}}) {
            char body[256];
            snprintf(body, sizeof body, script, daemon.c_str());
            sb.write_script("/etc/init.d/" + name, body);
            for (const char *l : {"2", "3"}) {
                std::string link = sb.path(std::string("/etc/rc") + l + ".d/S01" + name);
                sb.write_file(std::string("/etc/rc") + l + ".d/.keep", "");
                ASSERT_EQ(symlink(("../init.d/" + name).c_str(), link.c_str()), 0);
            }
        }
        // The package's policy layer, and an administrator's own that calls it first.
        sb.write_file("/pkg/usr/sbin/policy-rc.d", with_sandbox_paths(slurp(POLICY_RC_D)), 0755);
        sb.write_script("/own/usr/sbin/policy-rc.d",
                        "/sbin/inittab-service --policy \"$@\"; [ $? -ne 101 ] || exit 101\nexit 101\n");
        sb.write_inittab("id:2:initdefault:\n"
                         "ex:2345:respawn:/sbin/exampled 1000\n"
                         "ot:2345:respawn:/bin/sh -c 'exec /sbin/otherd 1000'\n"
                         "on:2345:once:/sbin/onced 1000\n");
        ASSERT_TRUE(sb.boot());
        ASSERT_TRUE(Sandbox::wait_until([&] { return only(sb, "exampled") > 0 && only(sb, "otherd") > 0; }));
    }

    // Runs argv; afterwards exactly one process called daemon, with another pid than before.
    ::testing::AssertionResult restarts(const std::vector<std::string> &argv, const std::string &daemon) {
        pid_t before = only(sb, daemon);
        run_result r = sb.run(argv);
        if (r.status != 0) return ::testing::AssertionFailure() << "status " << r.status << ": " << r.out << r.err;
        pid_t after = -1;
        Sandbox::wait_until([&] {
            after = only(sb, daemon);
            return after > 0 && after != before;
        });
        if (after <= 0 || after == before || pids_named(sb, daemon).size() != 1)
            return ::testing::AssertionFailure() << daemon << " pid " << before << ", then "
                                                 << pids_named(sb, daemon).size() << " of them (" << after << ")\n"
                                                 << r.out << r.err;
        return ::testing::AssertionSuccess() << r.out << r.err;
    }

    // A new table, taken with telinit q; true once every name runs.
    bool take_table(const std::string &table, const std::vector<std::string> &running) {
        sb.write_inittab("id:2:initdefault:\n" + table);
        if (sb.run({"/sbin/telinit", "q"}).status != 0) return false;
        return Sandbox::wait_until([&] {
            for (const std::string &name : running)
                if (only(sb, name) <= 0) return false;
            return true;
        });
    }

    Sandbox sb;
};

TEST_F(Services, RunlevelAndTelinit) {
    run_result r = sb.run({"/sbin/runlevel"});
    EXPECT_EQ(r.out, "N 2\n");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(sb.run({"/sbin/telinit", "3"}).status, 0);
    EXPECT_TRUE(Sandbox::wait_until([&] { return level_is(sb, "2 3"); })) << sb.run({"/sbin/runlevel"}).out;
    // A file without a runlevel record, and words it does not take.
    r = sb.run({"/sbin/runlevel", "/etc/inittab"});
    EXPECT_EQ(r.out, "unknown\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sb.run({"/sbin/runlevel", "-x"}).status, 1);
    // telinit q takes a changed table.
    sb.write_inittab("id:2:initdefault:\n"
                     "ex:2345:respawn:/sbin/exampled 1000\n"
                     "pl:2345:respawn:/sbin/plaind 1000\n");
    ASSERT_EQ(sb.run({"/sbin/telinit", "q"}).status, 0);
    EXPECT_TRUE(Sandbox::wait_until([&] { return only(sb, "plaind") > 0 && pids_named(sb, "otherd").empty(); }));
    EXPECT_EQ(sb.run({"/sbin/telinit", "33"}).status, 1); // the client's own usage check
}

TEST_F(Services, InvokeRcDRestartsASupervisedDaemonOnce) {
    std::vector<std::string> invoke = {"/usr/bin/env", "DPKG_ROOT=/pkg", "invoke-rc.d", "exampled", "restart"};
    EXPECT_TRUE(restarts(invoke, "exampled"));
    // By the script's DAEMON= line and the running program, behind a shell that execs it.
    invoke[3] = "other";
    EXPECT_TRUE(restarts(invoke, "otherd"));
    EXPECT_FALSE(sb.exists("/script-ran")) << sb.read_file("/script-ran");
    // Start and stop leave it to the table; the script is not run either.
    pid_t pid = only(sb, "exampled");
    for (const char *action : {"start", "stop"}) {
        run_result r = sb.run({"/usr/bin/env", "DPKG_ROOT=/pkg", "invoke-rc.d", "exampled", action});
        EXPECT_EQ(r.status, 0) << action << r.err;
    }
    EXPECT_EQ(only(sb, "exampled"), pid);
    EXPECT_FALSE(sb.exists("/script-ran")) << sb.read_file("/script-ran");
    // The policy layer's own words: invoke-rc.d takes the first line of its output as fallback
    // actions, so what it says goes to standard error.
    run_result policy = sb.run({"/sbin/inittab-service", "--policy", "--quiet", "exampled", "(restart)", "2"});
    EXPECT_EQ(policy.status, 101);
    EXPECT_EQ(policy.out + policy.err, "");
    policy = sb.run({"/sbin/inittab-service", "--policy", "exampled", "restart"});
    EXPECT_EQ(policy.status, 101);
    EXPECT_EQ(policy.out, "");
    EXPECT_NE(policy.err.find("restarted by process 1 (entry ex)"), std::string::npos) << policy.err;
    EXPECT_EQ(sb.run({"/sbin/inittab-service", "--policy", "plain", "restart", "2"}).status, 0);
    EXPECT_EQ(sb.run({"/sbin/inittab-service", "--policy", "exampled", "upgrade"}).status, 0);
    EXPECT_EQ(sb.run({"/sbin/inittab-service", "--policy", "exampled"}).status, 103);
    EXPECT_EQ(sb.run({"/sbin/inittab-service", "--policy", "--list", "exampled"}).status, 0);
    // A service the table does not supervise goes its normal way.
    run_result r = sb.run({"/usr/bin/env", "DPKG_ROOT=/pkg", "invoke-rc.d", "plain", "restart"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sb.read_file("/script-ran"), "/etc/init.d/plain restart\n");
}

TEST_F(Services, AnAdministratorsOwnPolicyKeepsWorking) {
    std::vector<std::string> invoke = {"/usr/bin/env", "DPKG_ROOT=/own", "invoke-rc.d", "exampled", "restart"};
    EXPECT_TRUE(restarts(invoke, "exampled"));
    // Its own rule (deny) holds for the rest.
    run_result r = sb.run({"/usr/bin/env", "DPKG_ROOT=/own", "invoke-rc.d", "plain", "restart"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(sb.exists("/script-ran")) << sb.read_file("/script-ran");
}

TEST_F(Services, ServiceAndTheScriptGoThroughProcessOne) {
    EXPECT_TRUE(restarts({"service", "exampled", "restart"}, "exampled"));
    EXPECT_TRUE(restarts({"/etc/init.d/other", "force-reload"}, "otherd"));
    EXPECT_FALSE(sb.exists("/script-ran")) << sb.read_file("/script-ran");
    run_result r = sb.run({"/sbin/inittab-service", "exampled", "status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("running, pid " + std::to_string(only(sb, "exampled"))), std::string::npos) << r.out;
    // A stop that leaves it running says so and fails; invoke-rc.d's stop (above) stays 0.
    pid_t before_stop = only(sb, "exampled");
    for (const std::vector<std::string> &stop : {std::vector<std::string>{"service", "exampled", "stop"},
                                                 std::vector<std::string>{"/etc/init.d/exampled", "stop"}}) {
        run_result stopped = sb.run(stop);
        EXPECT_EQ(stopped.status, 4) << stopped.out << stopped.err;
        EXPECT_NE(stopped.out.find("not stopped, it runs while the table says so"), std::string::npos) << stopped.out;
    }
    EXPECT_EQ(only(sb, "exampled"), before_stop);
    // Not supervised: a once entry, an unknown name, an action that is not ours; the script runs.
    EXPECT_EQ(sb.run({"/sbin/inittab-service", "onced", "restart"}).status, 1);
    EXPECT_EQ(sb.run({"/sbin/inittab-service", "nothing", "restart"}).status, 1);
    EXPECT_EQ(sb.run({"/sbin/inittab-service", "exampled", "upgrade"}).status, 1);
    EXPECT_EQ(sb.run({"service", "plain", "restart"}).status, 0);
    EXPECT_EQ(sb.read_file("/script-ran"), "/etc/init.d/plain restart\n");
    // Another level: the entries of level 2 only no longer count.
    sb.write_inittab("id:2:initdefault:\n"
                     "ex:2:respawn:/sbin/exampled 1000\n");
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    ASSERT_TRUE(Sandbox::wait_until([&] { return level_is(sb, "2 3"); }));
    EXPECT_EQ(sb.run({"/sbin/inittab-service", "exampled", "restart"}).status, 1);
}

TEST_F(Services, AnEntryThatUtmpDoesNotNameIsFoundAmongProcessOnesChildren) {
    std::string sleep = slurp("/bin/sleep");
    sb.write_file("/sbin/plusd", sleep, 0755);
    sb.write_file("/sbin/deadd", slurp("/bin/false"), 0755);
    sb.write_script("/etc/init.d/deadd", "DAEMON=/sbin/deadd\n. /hook\necho \"$0 $*\" >>/script-ran\n");
    ASSERT_TRUE(take_table("ex:2345:respawn:/sbin/exampled 1000\n"
                           "ot:2345:respawn:/bin/sh -c 'exec /sbin/otherd 1000'\n"
                           "px:2345:respawn:+/sbin/plusd 1000\n"
                           "dd:2345:respawn:+/sbin/deadd\n",
                           {"exampled", "otherd", "plusd"}));
    // A "+" entry has no utmp record: its process is the child of process 1 that runs its program.
    run_result status = sb.run({"/sbin/inittab-service", "plusd", "status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_NE(status.out.find("running, pid " + std::to_string(only(sb, "plusd"))), std::string::npos) << status.out;
    EXPECT_TRUE(restarts({"/sbin/inittab-service", "plusd", "restart"}, "plusd"));
    sb.write_script("/etc/init.d/plusd", "DAEMON=/sbin/plusd\n. /hook\necho \"$0 $*\" >>/script-ran\n");
    EXPECT_TRUE(restarts({"/usr/bin/env", "DPKG_ROOT=/pkg", "invoke-rc.d", "plusd", "restart"}, "plusd"));
    // An entry whose process cannot be found (its respawns throttled): said, and the script runs.
    ASSERT_TRUE(sb.wait_console("Id \"dd\" respawning too fast", 20000)) << sb.console();
    run_result dead = sb.run({"/sbin/inittab-service", "deadd", "restart"});
    EXPECT_EQ(dead.status, 1) << dead.out;
    EXPECT_NE(dead.out.find("entry dd of process 1: no utmp record names its process and no child of process 1 "
                            "runs /sbin/deadd; the script does it"),
              std::string::npos)
        << dead.out;
    run_result invoked = sb.run({"/usr/bin/env", "DPKG_ROOT=/pkg", "invoke-rc.d", "deadd", "restart"});
    EXPECT_EQ(invoked.status, 0) << invoked.err;
    EXPECT_EQ(sb.read_file("/script-ran"), "/etc/init.d/deadd restart\n") << invoked.out << invoked.err;
    // Without utmp at all (a container without /var/run) every entry is found so.
    sb.remove_file("/var/run/utmp");
    pid_t other = only(sb, "otherd");
    EXPECT_TRUE(restarts({"service", "exampled", "restart"}, "exampled"));
    EXPECT_TRUE(restarts({"/sbin/inittab-service", "other", "restart"}, "otherd"));
    EXPECT_NE(only(sb, "otherd"), other);
}

TEST_F(Services, APidFromUtmpIsSignalledOnlyWhileItRunsTheEntrysProgram) {
    // ex's record names otherd's process (a pid used again, a record left behind).
    pid_t other = only(sb, "otherd");
    set_utmp_record(sb, "ex", INIT_PROCESS, other);
    EXPECT_TRUE(restarts({"/sbin/inittab-service", "exampled", "restart"}, "exampled"));
    EXPECT_EQ(only(sb, "otherd"), other) << "the process of another entry was signalled";
}

TEST_F(Services, ADaemonStartedThroughEnvAndALinkIsItsScriptsDaemon) {
    // As Debian's udev: /lib/systemd/systemd-udevd is a link to udevadm, run through env.
    sb.write_file("/sbin/udevadm", slurp("/bin/sleep"), 0755);
    ASSERT_EQ(symlink("udevadm", sb.path("/sbin/systemd-udevd").c_str()), 0);
    const char *script = "DAEMON=%s\n. /hook\necho \"$0 $*\" >>/script-ran\n";
    for (auto [name, daemon] : std::vector<std::pair<std::string, std::string>>{{"udev", "/sbin/systemd-udevd"},
                                                                                {"udevtool", "/sbin/udevadm"}}) {
        char body[256];
        snprintf(body, sizeof body, script, daemon.c_str());
        sb.write_script("/etc/init.d/" + name, body);
    }
    ASSERT_TRUE(take_table("ud:2345:respawn:/usr/bin/env SYSTEMD_LOG_TARGET=kmsg /sbin/systemd-udevd 1000\n",
                           {"systemd-udevd"}));
    EXPECT_TRUE(restarts({"service", "udev", "restart"}, "systemd-udevd"));
    EXPECT_TRUE(restarts({"/usr/bin/env", "DPKG_ROOT=/pkg", "invoke-rc.d", "udev", "restart"}, "systemd-udevd"));
    EXPECT_FALSE(sb.exists("/script-ran")) << sb.read_file("/script-ran");
    // The same file under another name is another program (a multi-call program's other daemon).
    EXPECT_EQ(sb.run({"/sbin/inittab-service", "udevtool", "restart"}).status, 1);
}

TEST_F(Services, AfterAPackageOperationEachReplacedProgramIsRestartedOnce) {
    std::string sleep = slurp("/bin/sleep");
    sb.write_file("/sbin/lonerd", sleep, 0755);
    sb.write_file("/sbin/fakegetty", sleep, 0755);
    // dpkg's list of the package that brings lonerd, which ships no init script.
    sb.write_file("/var/lib/dpkg/info/loner.list", "/.\n/sbin\n/sbin/lonerd\n/usr/share/doc/loner\n");
    sb.write_file("/etc/init.d/.keep", "");
    ASSERT_TRUE(take_table("ex:2345:respawn:/sbin/exampled 1000\n"
                           "ot:2345:respawn:/bin/sh -c 'exec /sbin/otherd 1000'\n"
                           "lo:2345:respawn:/sbin/lonerd 1000\n"
                           "tt:2345:respawn:/sbin/fakegetty 1000\n",
                           {"exampled", "otherd", "lonerd", "fakegetty"}));
    // The package's name leads to its daemon.
    EXPECT_TRUE(restarts({"/sbin/inittab-service", "loner", "restart"}, "lonerd"));

    // An upgrade replaces lonerd, exampled and the getty, whose process has become a login
    // session; otherd's file is removed.
    pid_t getty = only(sb, "fakegetty"), other = only(sb, "otherd");
    pid_t loner = only(sb, "lonerd"), example = only(sb, "exampled");
    set_utmp_record(sb, "tt", USER_PROCESS, getty);
    for (const char *program : {"/sbin/lonerd", "/sbin/exampled", "/sbin/fakegetty"})
        replace_program(sb, program, sleep);
    sb.remove_file("/sbin/otherd");
    run_result changed = sb.run({"/sbin/inittab-service", "--packages-changed"});
    EXPECT_EQ(changed.status, 0) << changed.out << changed.err;
    EXPECT_NE(changed.out.find("inittab-service: lonerd: its program /sbin/lonerd was replaced; restarted by "
                               "process 1 (entry lo): pid " +
                               std::to_string(loner)),
              std::string::npos)
        << changed.out;
    EXPECT_NE(changed.out.find("inittab-service: exampled: its program /sbin/exampled was replaced; restarted by "
                               "process 1 (entry ex)"),
              std::string::npos)
        << changed.out;
    EXPECT_EQ(count_of(changed.out, "restarted by process 1"), 2u) << changed.out;
    EXPECT_NE(changed.out.find("otherd: its program /sbin/otherd was removed; pid " + std::to_string(other) +
                               " (entry ot) left running"),
              std::string::npos)
        << changed.out;
    EXPECT_NE(changed.out.find("inittab-service: loner: /etc/init.d/loner leads to process 1 (entry lo runs "
                               "/sbin/lonerd)"),
              std::string::npos)
        << changed.out;
    EXPECT_NE(only(sb, "lonerd"), loner);
    EXPECT_NE(only(sb, "exampled"), example);
    EXPECT_EQ(only(sb, "fakegetty"), getty) << "a login session was ended";
    EXPECT_EQ(only(sb, "otherd"), other);
    char target[256] = "";
    ssize_t n = readlink(sb.path("/etc/init.d/loner").c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), "/usr/lib/tarnwick-init/supervised-script");

    // Nothing replaced since: nothing to do. The package gone: its link goes.
    changed = sb.run({"/sbin/inittab-service", "--packages-changed"});
    EXPECT_EQ(count_of(changed.out, "restarted"), 0u) << changed.out;
    EXPECT_EQ(changed.out.find("leads to process 1"), std::string::npos) << changed.out;
    sb.remove_file("/var/lib/dpkg/info/loner.list");
    changed = sb.run({"/sbin/inittab-service", "--packages-changed"});
    EXPECT_NE(changed.out.find("inittab-service: loner: /etc/init.d/loner removed"), std::string::npos) << changed.out;
    EXPECT_FALSE(sb.exists("/etc/init.d/loner"));
}

} // namespace
