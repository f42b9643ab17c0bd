// runlevel and telinit beside process 1, and Debian's service tools (invoke-rc.d with the policy
// layer, service through the init scripts' hook) acting on the daemons process 1 supervises: a
// restart ends the supervised process once and process 1 starts a new one, the script never runs
// for it, and services that the table does not supervise go their normal way.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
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

} // namespace
