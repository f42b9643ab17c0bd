// The Debian package's maintainer scripts against a real process 1: removal is refused while this
// init is process 1 and allowed next to another one; the postinst of an upgrade has process 1
// re-execute the new program, and only when the new program runs and process 1 is this init.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "sandbox.h"
#include "test_files.h"
#include "test_util.h"

namespace {

std::string source(const std::string &name) { return slurp(std::string(PACKAGING_DIR) + "/" + name); }

// Both scripts at /tmp of the sandbox, and a chroot at /tmp/jail that sees the same programs and
// a /proc but has a root of its own, as a package build's chroot does.
void install_scripts(Sandbox &sb) {
    sb.write_file("/tmp/prerm", source("prerm"), 0755);
    sb.write_file("/tmp/postinst", source("postinst"), 0755);
}
const char kInJail[] =
    "mkdir -p /tmp/jail/usr /tmp/jail/proc /tmp/jail/dev /tmp/jail/tmp && "
    "for d in bin sbin lib lib64; do ln -s usr/$d /tmp/jail/$d; done && "
    "cp /tmp/prerm /tmp/postinst /tmp/jail/tmp/ && "
    "exec unshare -m --propagation unchanged sh -c 'mount --bind /usr /tmp/jail/usr && "
    "mount -t proc proc /tmp/jail/proc && mount --rbind /dev /tmp/jail/dev && exec chroot /tmp/jail \"$@\"' sh ";

// The executable of the sandbox's process 1, as /proc shows it from the host.
std::string exe_of_pid1(const Sandbox &sb) {
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(sb.host_pid()) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// What dpkg does to the running program: the new file is renamed over it.
void unpack_program(Sandbox &sb, const std::string &content) {
    sb.write_file("/sbin/init.dpkg-new", content, 0755);
    ASSERT_EQ(rename(sb.path("/sbin/init.dpkg-new").c_str(), sb.path("/sbin/init").c_str()), 0);
}

std::map<pid_t, pid_t> sleepers(const Sandbox &sb) {
    std::map<pid_t, pid_t> out;
    for (const sandbox_process &p : find_processes(sb, match::name, "sleep")) out[p.inner] = p.host;
    return out;
}

class PackageScripts : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SANDBOX();
        install_scripts(sb_);
        sb_.write_inittab("id:2:initdefault:\ns1:2:respawn:/bin/sleep 1000\ns2:2:respawn:/bin/sleep 1001\n");
        ASSERT_TRUE(sb_.boot());
        ASSERT_TRUE(Sandbox::wait_until([&] { return sleepers(sb_).size() == 2 && serving(sb_); })) << sb_.console();
    }
    run_result sh(const std::string &command) const { return sb_.run({"/bin/sh", "-c", command}); }

    Sandbox sb_;
};

TEST_F(PackageScripts, RemovalIsRefusedOnlyWhileThisInitIsProcessOne) {
    struct {
        const char *what;
        std::string command;
        int status;
    } cases[] = {
        {"removal under this process 1", "/tmp/prerm remove", 1},
        {"an upgrade", "/tmp/prerm upgrade 2.87", 0},
        {"another program as process 1", "unshare -fp --mount-proc --propagation unchanged /tmp/prerm remove", 0},
        {"a chroot with its own root", std::string(kInJail) + "/tmp/prerm remove", 0},
    };
    for (const auto &c : cases) {
        run_result r = sh(c.command);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out << r.err;
        if (c.status != 0) {
            // The refusal says why and how to switch to another init first.
            EXPECT_NE(r.err.find("not removed: this init is process 1"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("init=/lib/systemd/systemd"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("dpkg -r --force-remove-protected tarnwick-init"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "") << c.what;
        }
    }
}

TEST_F(PackageScripts, UpgradeReExecutesTheNewProgramKeepingEveryChild) {
    std::map<pid_t, pid_t> before = sleepers(sb_);
    unpack_program(sb_, slurp(INIT_BINARY));
    ASSERT_NE(exe_of_pid1(sb_).find(" (deleted)"), std::string::npos) << exe_of_pid1(sb_);

    run_result r = sh("/tmp/postinst configure 2.85");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("process 1 re-executed /sbin/init (tarnwick-init 2.86)"), std::string::npos) << r.out << r.err;
    // The script sees the new program in place at its exec; its first message follows once it has
    // read the state, a moment later (long enough under the sanitizers to be missed at once).
    EXPECT_TRUE(Sandbox::wait_until([&] { return sb_.console_count("version 2.86 reloading") == 1; })) << sb_.console();
    EXPECT_EQ(exe_of_pid1(sb_).find(" (deleted)"), std::string::npos) << exe_of_pid1(sb_);
    EXPECT_EQ(sleepers(sb_), before) << "every child runs on with the same pid";
}

TEST_F(PackageScripts, NoReExecutionUnlessTheNewProgramRunsAndProcessOneIsThisInit) {
    struct {
        const char *what;
        std::string command;
        const char *err; // a part of standard error, or "" for none at all
    } cases[] = {
        {"another program as process 1",
         "unshare -fp --mount-proc --propagation unchanged /tmp/postinst configure 2.85", ""},
        {"a chroot with its own root", std::string(kInJail) + "/tmp/postinst configure 2.85", ""},
        {"a removal that prerm refused", "/tmp/postinst abort-remove", ""},
        {"a control FIFO that is not one",
         "mv /dev/initctl /dev/initctl.fifo && : >/dev/initctl && "
         "/tmp/postinst configure 2.85; s=$?; rm /dev/initctl; "
         "mv /dev/initctl.fifo /dev/initctl; exit $s",
         "could not ask process 1 to re-execute"},
        {"a new program that does not run",
         "printf '#!/bin/sh\\nexit 1\\n' >/sbin/init.new && "
         "chmod 755 /sbin/init.new && mv /sbin/init.new /sbin/init && "
         "/tmp/postinst configure 2.85",
         "the new /sbin/init does not run"},
    };
    for (const auto &c : cases) {
        run_result r = sh(c.command);
        EXPECT_EQ(r.status, 0) << c.what << ": the installation never fails for this: " << r.err;
        if (*c.err == '\0')
            EXPECT_EQ(r.err, "") << c.what;
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(sb_.console_count("reloading"), 0) << c.what << ": process 1 was asked to re-execute";
    }
    EXPECT_TRUE(sb_.running());
}

} // namespace
