// The init scripts' runner under the real process 1: the table calls it at boot and in each level,
// it runs the linked scripts in their headers' order, in parallel where that allows, shows their
// output with their names, logs their outcomes, skips the scripts of supervised daemons, leaves a
// script that hangs behind and stops on a level change what the new level's K links name.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "sandbox.h"
#include "test_files.h"

namespace {

// An init script with a header of lines ("Required-Start: a"), whose start and stop note themselves
// in /order and run what is given.
std::string script(const std::string &name, const std::vector<std::string> &header, const std::string &start = "",
                   const std::string &stop = "") {
    std::string text = "### BEGIN INIT INFO\n# Provides: " + name + "\n";
    for (const std::string &l : header) text += "# " + l + "\n";
    text += "### END INIT INFO\ncase $1 in\nstart) echo \"" + name + " begin\" >>/order; " + start + "echo \"" + name +
            " says hello\"; echo \"" + name + " end\" >>/order ;;\nstop) echo \"" + name + " stop\" >>/order; " + stop +
            ";;\nesac\n";
    return text;
}

// Waits (bounded) until /order has the other script's begin; notes whether it came.
std::string meets(const std::string &self, const std::string &other) {
    return "i=0; until grep -q '" + other +
           " begin' /order || [ $i -ge 100 ]; do sleep 0.05; i=$((i+1)); done; "
           "grep -q '" +
           other + " begin' /order && echo '" + self + " met " + other + "' >>/order; ";
}

class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = Sandbox::unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
        sb.write_file("/sbin/tarnwick-rc", slurp(RC_BINARY), 0755);
        sb.write_file("/sbin/exampled", slurp("/bin/sleep"), 0755);
        sb.write_file("/sbin/leftd", slurp("/bin/sleep"), 0755);
    }

    bool runs(const std::string &command) const {
        for (const sandbox_process &p : sb.processes())
            if (p.command == command && p.state != 'Z') return true;
        return false;
    }

    void add(const std::string &name, const std::string &text, const std::vector<std::string> &links) {
        sb.write_script("/etc/init.d/" + name, text);
        for (const std::string &l : links) {
            std::string folder = std::string("/etc/rc") + l[1] + ".d";
            sb.write_file(folder + "/.keep", "");
            ASSERT_EQ(symlink(("../init.d/" + name).c_str(), sb.path(folder + "/" + l[0] + "01" + name).c_str()), 0);
        }
    }

    // Where a line is in /order; npos when it is not there.
    size_t place(const std::string &line) const { return ("\n" + sb.read_file("/order")).find("\n" + line + "\n"); }
    bool noted(const std::string &line) const { return place(line) != std::string::npos; }

    bool logged(const std::string &text) const {
        for (const syslog_message &m : sb.syslog())
            if (m.ident == "tarnwick-rc" && m.text.rfind(text, 0) == 0) return true;
        return false;
    }

    Sandbox sb;
};

TEST_F(Runner, BootAndLevelsRunTheLinkedScriptsInTheirOrder) {
    add("early", script("early", {"Required-Start: $local_fs mountkernfs"}), {"SS"});
    add("later", script("later", {"Required-Start: early"}), {"SS"});
    add("plain", "case $1 in start) echo 'plain begin' >>/order ;; esac\n", {"SS"});
    add("needs", script("needs", {"Required-Start: missing-one"}), {"SS"});
    add("exampled", "DAEMON=/sbin/exampled\n" + script("exampled", {}), {"S2", "S3"});
    add("slow1", script("slow1", {"Required-Start: $remote_fs"}, meets("slow1", "slow2")), {"S2", "K3"});
    add("slow2", script("slow2", {"Required-Start: $remote_fs"}, meets("slow2", "slow1")), {"S2", "S3"});
    add("hang", script("hang", {}, "sleep 600; "), {"S2"});
    // A daemon that a script leaves in the background, as simple scripts do.
    add("left", script("left", {}, "/sbin/leftd 777 </dev/null >/dev/null 2>&1 & "), {"S2", "S3"});
    // Disabled, but started by hand: its status says it runs.
    add("byhand", script("byhand", {}) + "[ \"$1\" != status ] || [ -e /byhand ]\n", {"K2", "K3"});
    sb.write_inittab("id:2:initdefault:\n"
                     "rS::sysinit:/sbin/tarnwick-rc S\n"
                     "ex:2345:respawn:/sbin/exampled 1000\n"
                     "r2:2:wait:/sbin/tarnwick-rc -t 2 2\n"
                     "r3:3:wait:/sbin/tarnwick-rc 3\n"
                     "z2:2:wait:/bin/echo LEVEL-TWO-DONE\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_console("LEVEL-TWO-DONE", 20000)) << sb.console();
    std::string console = sb.console();

    // The boot: early before later (its header), the script without a header after both, the
    // missing dependency named; each line of output after its script's name.
    EXPECT_LT(place("early end"), place("later begin")) << sb.read_file("/order");
    EXPECT_LT(place("later end"), place("plain begin")) << sb.read_file("/order");
    EXPECT_NE(console.find("later: later says hello"), std::string::npos) << console;
    EXPECT_NE(console.find("tarnwick-rc: needs: start needs missing-one, which nothing provides; it runs without it"),
              std::string::npos)
        << console;
    EXPECT_TRUE(noted("needs end")) << "needs did not run";

    // Level 2: the supervised daemon's script is skipped, the two independent scripts ran at
    // once, the one that hangs was left behind and the level went on.
    EXPECT_NE(console.find("tarnwick-rc: exampled: its daemon is entry ex of /etc/inittab; the script is skipped"),
              std::string::npos)
        << console;
    EXPECT_FALSE(noted("exampled begin"));
    EXPECT_TRUE(noted("slow1 met slow2")) << sb.read_file("/order");
    EXPECT_TRUE(noted("slow2 met slow1")) << sb.read_file("/order");
    EXPECT_NE(console.find("tarnwick-rc: hang start: not finished after 2 s; left running in the background"),
              std::string::npos)
        << console;
    EXPECT_LT(console.find("hang start: not finished"), console.find("LEVEL-TWO-DONE"));
    EXPECT_TRUE(runs("sleep 600")) << "the script left behind should still run";
    EXPECT_TRUE(runs("/sbin/leftd 777"));
    EXPECT_TRUE(logged("later start: done in ")) << sb.syslog().size() << " records";
    EXPECT_TRUE(logged("hang start: not finished after 2 s"));

    // Level 3: slow1's K link stops it, and byhand's, which runs; slow2 started in 2 is not
    // started again.
    sb.write_file("/byhand", "");
    size_t mark = sb.console_size();
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    ASSERT_TRUE(sb.wait_console("tarnwick-rc: level 3: 2 stopped, 0 started, 0 not done", 20000, mark))
        << sb.console().substr(mark);
    EXPECT_TRUE(noted("slow1 stop")) << sb.read_file("/order");
    EXPECT_TRUE(runs("/sbin/leftd 777")) << "a level change ended a script's daemon";
    EXPECT_FALSE(noted("slow2 stop"));
    EXPECT_TRUE(noted("byhand stop"));
    EXPECT_EQ(sb.read_file("/order").find("slow2 begin"), sb.read_file("/order").rfind("slow2 begin"));
    EXPECT_EQ(sb.read_file("/run/tarnwick-init/rc.started"), "early\nhang\nlater\nleft\nneeds\nplain\nslow2\n");
}

} // namespace
