// A real Debian 12 system booted by this init under qemu: Debian's kernel and initramfs, a root
// file system on a virtio disk, real daemons and logins. The image is built from Debian's
// packages by build-image.sh (its base cached in the build tree). The test logs in on the serial
// console and over ssh, changes runlevels, cancels a shutdown, reboots and powers off, and judges
// the disk and the accounting files from the host afterwards.
//
// Run with --interactive to get the image's console on this terminal (tools/boot-vm --image).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vm.h"

namespace {

// One row of tarnwick-analyze blame's first table: the id and what the run took, in seconds
// (-1 when the column is not a time).
struct blame_row {
    std::string id;
    double took_s;
};

std::vector<blame_row> blame_rows(const std::string &text) {
    std::vector<blame_row> rows;
    size_t at = text.find("ID   ACTION        START");
    if (at == std::string::npos) return rows;
    std::istringstream in(text.substr(text.find('\n', at) + 1));
    std::string line;
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream fields(line);
        std::string id, action, start, took;
        if (!(fields >> id >> action >> start >> took)) break;
        char *end = nullptr;
        double value = std::strtod(took.c_str(), &end);
        std::string unit = end ? end : "";
        double seconds = unit == "s" ? value : unit == "ms" ? value / 1000 : -1;
        rows.push_back({id, seconds});
    }
    return rows;
}

const char kPassword[] = "tarnwick";
const char kWords[] = "root=/dev/vda ro console=ttyS0 net.ifnames=0 panic=5 loglevel=4";
const char kLogin[] = "tarnwick-vm login:";

struct Built {
    std::string dir, disk, kernel, initrd, key;
    std::string error;
};

// Builds the image once per run of this binary.
const Built &built() {
    static Built b = [] {
        Built r;
        r.dir = std::string(VM_CACHE_DIR) + "/debian-image";
        std::string command = std::string(VM_IMAGE_SCRIPT) + " '" + VM_CACHE_DIR + "' '" + VM_DEB_FILE + "' '" + r.dir +
                              "' >'" + VM_CACHE_DIR + "/build-image.log' 2>&1";
        if (system(("mkdir -p '" + r.dir + "' && " + command).c_str()) != 0) {
            std::string log;
            vm::read_file(std::string(VM_CACHE_DIR) + "/build-image.log", log);
            r.error = "build-image.sh failed:\n" + log;
            return r;
        }
        r.disk = r.dir + "/disk.img";
        r.kernel = r.dir + "/vmlinuz";
        r.initrd = r.dir + "/initrd.img";
        r.key = r.dir + "/id_ed25519";
        return r;
    }();
    return b;
}

// A port on 127.0.0.1 that nobody uses at this moment.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

struct Output {
    int status = -1;
    std::string text;
};
// A host command, its standard output and error together.
Output host(const std::string &command) {
    Output o;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return o;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
    int st = pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// The words of the lines of text that start with a number: the pids pgrep prints.
std::vector<std::string> pids_in(const std::string &text) {
    std::vector<std::string> pids;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The shell's terminal controls (bracketed paste) may share the line.
        for (size_t esc = line.find('\033'); esc != std::string::npos; esc = line.find('\033')) {
            size_t end = line.find_first_of("ABCDEFGHJKSTfhlmnsu", esc + 2);
            line.erase(esc, end == std::string::npos ? std::string::npos : end - esc + 1);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) pids.push_back(line);
    }
    return pids;
}

class DebianImage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "the image is built as root";
        const Built &b = built();
        ASSERT_TRUE(b.error.empty()) << b.error;
    }

    void TearDown() override {
        std::string file = std::string(VM_CACHE_DIR) + "/debian-image.console.log";
        std::ofstream(file) << machine_.console();
        if (HasFailure()) {
            const std::string &c = machine_.console();
            std::printf("---- guest console (also in %s) ----\n%s\n---- qemu ----\n%s\n", file.c_str(),
                        c.size() > 15000 ? c.substr(c.size() - 15000).c_str() : c.c_str(), machine_.qemu_log().c_str());
        }
    }

    size_t expect_seen(const std::string &token, size_t from, double seconds = 60) {
        size_t pos = machine_.wait_for(token, from, seconds);
        EXPECT_NE(pos, std::string::npos) << "not seen on the console: \"" << token << "\"";
        return pos;
    }

    // Logs root in on the serial console through agetty and login; true at the shell prompt.
    bool log_in(size_t from, double seconds = 90) {
        size_t prompt = machine_.wait_for(kLogin, from, seconds);
        if (prompt == std::string::npos) {
            ADD_FAILURE() << "no login prompt";
            return false;
        }
        machine_.send("root\n");
        if (machine_.wait_for("Password:", prompt, 30) == std::string::npos) {
            ADD_FAILURE() << "login asked for no password";
            return false;
        }
        machine_.send(std::string(kPassword) + "\n");
        if (machine_.wait_for("root@tarnwick-vm:~#", prompt, 30) == std::string::npos) {
            ADD_FAILURE() << "no shell after the login";
            return false;
        }
        return true;
    }

    // One command line in the console's shell; what it printed. The end marker is typed with a
    // quote inside, so the echo of the typed line never matches it.
    std::string shell(const std::string &command, double seconds = 60) {
        std::string out, why;
        if (!machine_.run_in_shell(command, ++commands_, seconds, out, why)) {
            ADD_FAILURE() << why;
            return "";
        }
        return out;
    }

    Output ssh(const std::string &command, bool tty) {
        return host("timeout 60 ssh " + std::string(tty ? "-tt " : "") + "-i '" + built().key + "' -p " +
                    std::to_string(port_) +
                    " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                    " -o ConnectTimeout=20 -o LogLevel=ERROR root@127.0.0.1 '" +
                    command + "'");
    }

    // The package's life on the running system: removal is refused (protected, and by prerm while
    // this init is process 1) and /sbin/init stays; an upgrade to a higher version re-executes
    // process 1, which keeps every daemon with its pid.
    void removal_refused_and_upgrade_reexecutes() {
        double started = machine_.seconds_since_start();
        const std::string work = std::string(VM_CACHE_DIR) + "/upgrade";
        const std::string newer = work + "/tarnwick-init-newer.deb";
        Output made = host("rm -rf '" + work + "' && mkdir -p '" + work + "' && dpkg-deb -R '" + VM_DEB_FILE + "' '" +
                           work + "/root' && sed -i 's/^Version: .*/Version: 2.86+upgrade1/' '" + work +
                           "/root/DEBIAN/control' && dpkg-deb --root-owner-group -b '" + work + "/root' '" + newer +
                           "' >/dev/null && rm -rf '" + work + "/root'");
        ASSERT_EQ(made.status, 0) << made.text;
        Output copied = host("timeout 60 ssh -i '" + built().key + "' -p " + std::to_string(port_) +
                             " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                             " -o LogLevel=ERROR root@127.0.0.1 'cat >/root/newer.deb' <'" +
                             newer + "'");
        ASSERT_EQ(copied.status, 0) << copied.text;

        std::string removed = shell("dpkg -r tarnwick-init; echo STATUS=$?");
        EXPECT_NE(removed.find("protected package"), std::string::npos) << removed;
        EXPECT_EQ(removed.find("STATUS=0"), std::string::npos) << removed;
        std::string forced = shell("dpkg -r --force-remove-protected tarnwick-init; echo STATUS=$?");
        EXPECT_NE(forced.find("not removed: this init is process 1"), std::string::npos) << forced;
        EXPECT_EQ(forced.find("STATUS=0"), std::string::npos) << forced;
        // dpkg leaves the selection at "deinstall" after a failed removal; the package stays installed.
        std::string kept = shell("dpkg-query -W -f='${db:Status-Status}:${db:Status-Eflag}\\n' tarnwick-init; "
                                 "test -x /sbin/init && echo INIT-STAYS");
        EXPECT_NE(kept.find("installed:ok"), std::string::npos) << kept;
        EXPECT_NE(kept.find("INIT-STAYS"), std::string::npos) << kept;

        const std::string daemons = "for n in systemd-udevd rsyslogd cron dropbear agetty; do pgrep -o -x $n; done";
        std::vector<std::string> before = pids_in(shell(daemons));
        ASSERT_EQ(before.size(), 5u) << "udevd, rsyslogd, cron, dropbear and a getty should run";
        size_t mark = machine_.console().size();
        std::string upgraded = shell("dpkg -i /root/newer.deb; echo STATUS=$?", 120);
        EXPECT_NE(upgraded.find("STATUS=0"), std::string::npos) << upgraded;
        EXPECT_NE(upgraded.find("process 1 re-executed /sbin/init"), std::string::npos) << upgraded;
        EXPECT_NE(machine_.console().find("version 2.86 reloading", mark), std::string::npos);
        std::string exe = shell("readlink /proc/1/exe; dpkg-query -W -f='${Version}\\n' tarnwick-init");
        EXPECT_NE(exe.find("/sbin/init"), std::string::npos) << exe;
        EXPECT_EQ(exe.find("(deleted)"), std::string::npos) << exe;
        EXPECT_NE(exe.find("2.86+upgrade1"), std::string::npos) << exe;
        EXPECT_EQ(pids_in(shell(daemons)), before) << "every daemon keeps its pid";
        std::printf("[ vm ] removal refused and upgrade with re-execution: %.1f s\n",
                    machine_.seconds_since_start() - started);
    }

    // The commands administrators type and Debian's tools call: runlevel, telinit q, a daemon's
    // own package upgrade and `service NAME restart` on a daemon process 1 supervises, and an ssh
    // login that writes to the system log, not to the console.
    void check_debian_tools() {
        std::string level = shell("runlevel");
        EXPECT_NE(level.find("N 2"), std::string::npos) << level;
        // telinit q takes a changed table: a once entry added runs, and goes again with the line.
        shell("cp /etc/inittab /root/inittab.saved && "
              "echo 'tq:2:once:/bin/touch /run/telinit-q-seen' >>/etc/inittab && telinit q");
        std::string seen = shell("for i in $(seq 50); do [ -e /run/telinit-q-seen ] && break; sleep 0.2; done; "
                                 "ls /run/telinit-q-seen && echo \"TELINIT-Q\"-SEEN");
        EXPECT_NE(seen.find("TELINIT-Q-SEEN"), std::string::npos) << seen;
        shell("cp /root/inittab.saved /etc/inittab && telinit q");

        // cron's own package, as a security update would bring it: dpkg's maintainer scripts
        // restart it through process 1.
        std::string debs = std::string(VM_CACHE_DIR) + "/debs";
        Output fetched = host("mkdir -p '" + debs + "' && cd '" + debs +
                              "' && { ls cron_*.deb >/dev/null 2>&1 || "
                              "apt-get download cron >/dev/null; } && ls cron_*.deb");
        ASSERT_EQ(fetched.status, 0) << fetched.text;
        std::string cron_deb = debs + "/" + fetched.text.substr(0, fetched.text.find('\n'));
        // dropbear may be starting again after the level change.
        Output copied;
        for (int attempt = 0; attempt < 10 && copied.status != 0; ++attempt) {
            if (attempt > 0) sleep(2);
            copied = host("timeout 60 ssh -i '" + built().key + "' -p " + std::to_string(port_) +
                          " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                          " -o ConnectTimeout=20 -o LogLevel=ERROR root@127.0.0.1 'cat >/root/cron.deb' <'" +
                          cron_deb + "'");
        }
        ASSERT_EQ(copied.status, 0) << copied.text;
        std::vector<std::string> cron = pids_in(shell("pgrep -x cron"));
        ASSERT_EQ(cron.size(), 1u);
        std::string upgrade = shell("dpkg -i /root/cron.deb; echo \"dpkg-status=$?\"", 180);
        std::printf("[ vm ] dpkg -i of cron:\n%s\n", upgrade.c_str());
        EXPECT_NE(upgrade.find("dpkg-status=0"), std::string::npos) << upgrade;
        std::vector<std::string> after = pids_in(shell("sleep 1; pgrep -x cron"));
        ASSERT_EQ(after.size(), 1u) << "one cron after the upgrade";
        EXPECT_NE(after[0], cron[0]) << "cron keeps its pid after its upgrade";
        std::string restart = shell("service cron restart; echo \"service-status=$?\"");
        std::printf("[ vm ] service cron restart:\n%s\n", restart.c_str());
        EXPECT_NE(restart.find("service-status=0"), std::string::npos) << restart;
        std::vector<std::string> again = pids_in(shell("sleep 1; pgrep -x cron"));
        ASSERT_EQ(again.size(), 1u) << "one cron after service cron restart";
        EXPECT_NE(again[0], after[0]) << "service cron restart left cron's pid";

        // An ssh login: a line in auth.log, nothing on the console (once the shell's prompt is in).
        (void)machine_.wait_for("@@NOTHING@@", machine_.console().size(), 1);
        size_t quiet_from = machine_.console().size();
        Output login = ssh("echo SSH-QUIET-OK", false);
        EXPECT_NE(login.text.find("SSH-QUIET-OK"), std::string::npos) << login.text;
        (void)machine_.wait_for("@@NOTHING@@", quiet_from, 1); // takes in what the console got meanwhile
        EXPECT_EQ(machine_.console().substr(quiet_from), "") << "the ssh login wrote to the console";
        std::vector<std::string> auth = pids_in(shell("grep -c 'dropbear.*auth succeeded' /var/log/auth.log"));
        ASSERT_EQ(auth.size(), 1u);
        EXPECT_NE(auth[0], "0") << "no ssh login in /var/log/auth.log";
    }

    vm::Machine machine_;
    int port_ = -1;
    int commands_ = 0;
};

TEST_F(DebianImage, LoginsRunlevelsRebootAndACleanPowerOff) {
    const Built &b = built();
    port_ = free_port();
    ASSERT_GT(port_, 0);
    vm::Machine::Options options;
    options.allow_reboot = true;
    options.memory_mb = 512;
    options.extra_args = {"-drive", "file=" + b.disk + ",format=raw,if=virtio",
                          // The guest reaches nothing outside; the host reaches its ssh server.
                          "-netdev", "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:" + std::to_string(port_) + "-:22",
                          "-device", "virtio-net-pci,netdev=n0"};
    std::string why;
    ASSERT_TRUE(machine_.start(b.kernel, b.initrd, kWords, 600, why, options)) << why;
    const std::string &con = machine_.console();

    // Debian's initramfs mounts the disk and runs this init; the system comes up to a login.
    size_t banner = expect_seen("version 2.86 booting", 0, 120);
    ASSERT_NE(banner, std::string::npos);
    std::printf("[ vm ] process 1's banner %.1f s after qemu started\n", machine_.seconds_since_start());
    size_t prompt = expect_seen(kLogin, banner, 120);
    ASSERT_NE(prompt, std::string::npos);
    std::printf("[ vm ] login prompt %.1f s after qemu started (%s)\n", machine_.seconds_since_start(),
                machine_.accelerator());
    EXPECT_NE(con.find("rc.sysinit: checking /dev/vda", banner), std::string::npos) << "no root check";
    ASSERT_TRUE(log_in(banner));
    std::string who = shell("who");
    EXPECT_NE(who.find("root     ttyS0"), std::string::npos) << who;
    shell("logger -t imagetest BOOT-ONE-MARK");
    // Before rsyslog has made /dev/log, process 1's messages go to the kernel's log.
    std::string kernel_log = shell("dmesg | grep 'init: Enter'");
    EXPECT_NE(kernel_log.find("init: Entering runlevel: 2"), std::string::npos) << kernel_log;
    // Debian's rsyslog keeps no daemon record of the kernel's log: process 1 sends those messages
    // to the system log once rsyslog listens. The pattern's brackets keep the typed command, which
    // the console echoes, from matching.
    std::string system_log = shell("for i in $(seq 30); do grep -q 'init: Entering runlevel: [2]' /var/log/syslog && "
                                   "break; sleep 1; done; echo \"SYSLOG-LINES-$(grep -c 'init: Entering runlevel: [2]' "
                                   "/var/log/syslog)\"",
                                   60);
    EXPECT_NE(system_log.find("SYSLOG-LINES-1"), std::string::npos) << system_log;

    // ssh with the key runs a command; the session with a terminal is seen in utmp while it lasts.
    Output session;
    for (int attempt = 0; attempt < 10; ++attempt) {
        session = ssh("who; echo SSH-SESSION-OK", true);
        if (session.text.find("SSH-SESSION-OK") != std::string::npos) break;
        sleep(2);
    }
    EXPECT_NE(session.text.find("SSH-SESSION-OK"), std::string::npos) << session.text;
    // The devices and the network came up beside the logins, and their script ended.
    expect_seen("rc.devices: devices and network ready", banner, 60);
    EXPECT_NE(session.text.find("pts/"), std::string::npos) << "no pts line in who during the session:\n"
                                                            << session.text;
    std::string last = shell("last");
    EXPECT_NE(last.find("root     pts/"), std::string::npos) << last;
    EXPECT_NE(last.find("root     ttyS0"), std::string::npos) << last;
    check_debian_tools();

    // Logging out brings a new prompt: agetty is respawned.
    size_t mark = con.size();
    machine_.send("exit\n");
    ASSERT_TRUE(log_in(mark));

    // Level 1 stops the daemons and leaves the single-user shell; level 2 brings them back.
    std::vector<std::string> before = pids_in(shell("pgrep -x dropbear; pgrep -x cron"));
    ASSERT_EQ(before.size(), 2u) << "dropbear and cron should run in level 2";
    const std::string dead_of_ends = "utmpdump /var/log/wtmp 2>/dev/null | grep -E '^\\[8\\] .*\\[(ss|cr)  \\]'";
    std::string dead_before = shell(dead_of_ends); // the restarts above ended some already
    mark = con.size();
    machine_.send("init 1\n");
    expect_seen("rc.stop: stopping the system (single)", mark);
    // sulogin flushes the terminal's input after its question appears: type a moment later, and
    // once more if the first keys were thrown away.
    const std::string asks = "(or press Control-D to continue): ";
    bool single_shell = false;
    for (int attempt = 0; attempt < 3 && !single_shell; ++attempt) {
        size_t maintenance = machine_.wait_for(asks, mark, 60);
        ASSERT_NE(maintenance, std::string::npos) << "sulogin did not ask";
        mark = maintenance + asks.size();
        usleep(1500 * 1000);
        machine_.send(std::string(kPassword) + "\n");
        size_t shell_prompt = machine_.wait_for("# ", mark, 30);
        size_t refused = machine_.wait_for("Login incorrect", mark, 0.1);
        single_shell = shell_prompt != std::string::npos && (refused == std::string::npos || refused > shell_prompt);
    }
    ASSERT_TRUE(single_shell) << "no single-user shell";
    std::string single = shell("pgrep -x dropbear; pgrep -x cron; echo PIDS-DONE; who -r");
    EXPECT_TRUE(pids_in(single).empty()) << single;
    EXPECT_NE(single.find("run-level S"), std::string::npos) << single;
    std::string dead = shell(dead_of_ends);
    EXPECT_EQ(count(dead, "[ss  ]"), count(dead_before, "[ss  ]") + 1) << dead_before << dead;
    EXPECT_EQ(count(dead, "[cr  ]"), count(dead_before, "[cr  ]") + 1) << dead_before << dead;
    mark = con.size();
    machine_.send("init 2\n");
    ASSERT_TRUE(log_in(mark));
    std::vector<std::string> after = pids_in(shell("pgrep -x dropbear; pgrep -x cron"));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[0], before[0]) << "dropbear has the same pid";
    EXPECT_NE(after[1], before[1]) << "cron has the same pid";

    removal_refused_and_upgrade_reexecutes();

    // A shutdown that is cancelled: the logged-in user sees both warnings, nothing ends.
    mark = con.size();
    std::string planned = shell("shutdown -r +1 'planned reboot'; ls /etc/nologin");
    EXPECT_NE(planned.find("Scheduled: reboot"), std::string::npos) << planned;
    expect_seen("The system is going down for reboot in 1 minute!", mark, 30);
    // The heading names the terminal it was typed on, also from the shutdown that waits detached.
    expect_seen("Broadcast message from root@tarnwick-vm (ttyS0)", mark, 1);
    EXPECT_NE(planned.find("/etc/nologin"), std::string::npos) << planned;
    std::string cancelled = shell("shutdown -c; ls /etc/nologin; who -r");
    expect_seen("The system shutdown has been cancelled.", mark, 30);
    EXPECT_NE(cancelled.find("No such file"), std::string::npos) << cancelled;
    EXPECT_NE(cancelled.find("run-level 2"), std::string::npos) << cancelled;

    // reboot: qemu stays, a second boot follows.
    shell("echo BEFORE-REBOOT > /root/mark-reboot");
    mark = con.size();
    machine_.send("reboot\n");
    expect_seen("rc.stop: stopping the system (reboot)", mark);
    size_t second = expect_seen("version 2.86 booting", mark, 120);
    ASSERT_NE(second, std::string::npos) << "no second boot";
    ASSERT_TRUE(log_in(second));
    EXPECT_NE(shell("cat /root/mark-reboot").find("BEFORE-REBOOT"), std::string::npos);

    // The second boot as tarnwick-analyze tells it: the boot's steps head blame (rc.sysinit and
    // the init scripts' runner waited for, rc.devices beside the level), the reboot's shutdown is
    // timed, and the picture is
    // kept beside the build as debian-boot.svg. The paragraph comes as one line, whatever the
    // widths of its figures.
    std::string analyzed = shell("COLUMNS=1000 tarnwick-analyze; tarnwick-analyze blame");
    std::printf("[ vm ] tarnwick-analyze:\n%s\n", analyzed.c_str());
    EXPECT_NE(analyzed.find("The shutdown before it took"), std::string::npos) << analyzed;
    // rc.devices runs beside the init scripts' runner, so which of them took longer is the
    // machine's say (and under load rS can outlast rc.sysinit): the boot's steps are all there,
    // longest first.
    std::vector<blame_row> rows = blame_rows(analyzed);
    std::vector<std::string> ids;
    for (const blame_row &r : rows) ids.push_back(r.id);
    for (const char *id : {"si", "rS", "dv"})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " missing:\n" << analyzed;
    for (size_t i = 1; i < rows.size(); i++)
        EXPECT_GE(rows[i - 1].took_s, rows[i].took_s) << "row " << i << " out of order:\n" << analyzed;
    Output plot = ssh("tarnwick-analyze plot", false);
    EXPECT_NE(plot.text.find("data-id=\"si\""), std::string::npos) << plot.text;
    if (FILE *svg = std::fopen("debian-boot.svg", "we")) {
        std::fwrite(plot.text.data(), 1, plot.text.size(), svg);
        std::fclose(svg);
    }
    shell("logger -t imagetest BOOT-TWO-MARK; echo BEFORE-POWEROFF > /root/mark-poweroff");

    // shutdown -h now ends qemu with status 0.
    mark = con.size();
    double asked = machine_.seconds_since_start();
    machine_.send("shutdown -h now\n");
    int status = machine_.wait_exit(120);
    EXPECT_EQ(status, 0) << "qemu should end by itself after the power-off";
    std::printf("[ vm ] power-off %.1f s after shutdown -h now\n", machine_.seconds_since_start() - asked);
    expect_seen("rc.stop: stopping the system (poweroff)", mark, 1);

    // From the host: the file system is clean and holds what was written before the end.
    Output fsck = host("e2fsck -fn '" + b.disk + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.text;
    Output state = host("dumpe2fs -h '" + b.disk + "' 2>/dev/null | grep '^Filesystem state:'");
    EXPECT_NE(state.text.find("clean"), std::string::npos) << state.text;
    EXPECT_EQ(state.text.find("not clean"), std::string::npos) << state.text;
    EXPECT_NE(host("debugfs -R 'cat /root/mark-poweroff' '" + b.disk + "'").text.find("BEFORE-POWEROFF"),
              std::string::npos);

    // last -x on the guest's wtmp: two boots with a shutdown between them (and one at the end).
    std::string wtmp = b.dir + "/wtmp";
    host("debugfs -R 'dump /var/log/wtmp " + wtmp + "' '" + b.disk + "'");
    std::string lastx = host("last -x -f '" + wtmp + "'").text;
    EXPECT_EQ(count(lastx, "reboot   system boot"), 2u) << lastx;
    size_t newest_boot = lastx.find("reboot   system boot");
    size_t oldest_boot = lastx.rfind("reboot   system boot");
    size_t between = lastx.find("shutdown system down", newest_boot);
    EXPECT_TRUE(between != std::string::npos && between < oldest_boot) << lastx;
    EXPECT_EQ(count(lastx, "shutdown system down"), 2u) << lastx;
    // rsyslog's file holds messages of both boots.
    std::string syslog = host("debugfs -R 'cat /var/log/syslog' '" + b.disk + "'").text;
    EXPECT_NE(syslog.find("BOOT-ONE-MARK"), std::string::npos);
    EXPECT_NE(syslog.find("BOOT-TWO-MARK"), std::string::npos);
    std::printf("[ vm ] \"Entering runlevel: 2\" %s rsyslog's file\n",
                syslog.find("Entering runlevel: 2") != std::string::npos ? "is in" : "is not in");
}

// The daemons' own packages while this init runs, on a copy of the image: dpkg -i of udev's
// (whose init script the table's entry stands for; the entry runs udevd through env and a link)
// and of rsyslog's (which ships no init script) leaves exactly one of each, started anew from the
// new file; service restarts each by its script's or its package's name, and refuses a stop.
TEST_F(DebianImage, ADaemonsOwnUpgradeLeavesOneOfItRunningTheNewProgram) {
    const Built &b = built();
    const std::string disk = b.dir + "/upgrades.img";
    Output copied = host("cp --sparse=always '" + b.disk + "' '" + disk + "'");
    ASSERT_EQ(copied.status, 0) << copied.text;
    vm::Machine::Options options;
    options.memory_mb = 512;
    options.extra_args = {"-drive",  "file=" + disk + ",format=raw,if=virtio",
                          "-netdev", "user,id=n0,restrict=on",
                          "-device", "virtio-net-pci,netdev=n0"};
    std::string why;
    ASSERT_TRUE(machine_.start(b.kernel, b.initrd, kWords, 900, why, options)) << why;
    size_t banner = expect_seen("version 2.86 booting", 0, 120);
    ASSERT_NE(banner, std::string::npos);
    ASSERT_TRUE(log_in(banner));
    expect_seen("rc.devices: devices and network ready", banner, 120);
    // A new initramfs under software emulation takes minutes and proves nothing here.
    shell("sed -i 's/^update_initramfs=.*/update_initramfs=no/' /etc/initramfs-tools/update-initramfs.conf");

    // The one process of program, its pid other than before, running no deleted file.
    auto one_new = [&](const std::string &program, const std::string &before, const std::string &after_what) {
        std::string listed = shell("sleep 1; for p in $(pgrep -x " + program +
                                   "); do echo $p; readlink /proc/$p/exe; done; echo LISTED");
        std::vector<std::string> pids = pids_in(listed);
        EXPECT_EQ(pids.size(), 1u) << program << " after " << after_what << ":\n" << listed;
        EXPECT_EQ(listed.find("(deleted)"), std::string::npos) << program << " after " << after_what << ":\n" << listed;
        if (pids.size() != 1) return before;
        EXPECT_NE(pids[0], before) << program << " keeps its pid after " << after_what;
        return pids[0];
    };
    struct {
        const char *program, *package, *service;
    } daemons[] = {{"systemd-udevd", "udev", "udev"}, {"rsyslogd", "rsyslog", "rsyslog"}};
    for (const auto &d : daemons) {
        std::vector<std::string> before = pids_in(shell(std::string("pgrep -x ") + d.program));
        ASSERT_EQ(before.size(), 1u) << d.program << " should run once";
        std::string upgrade =
            shell(std::string("dpkg -i /root/debs/") + d.package + "_*.deb; echo dpkg-status=$?", 300);
        std::printf("[ vm ] dpkg -i of %s:\n%s\n", d.package, upgrade.c_str());
        EXPECT_NE(upgrade.find("dpkg-status=0"), std::string::npos) << upgrade;
        std::string now = one_new(d.program, before[0], std::string("dpkg -i of ") + d.package);
        std::string restart = shell(std::string("service ") + d.service + " restart; echo service-status=$?");
        std::printf("[ vm ] service %s restart:\n%s\n", d.service, restart.c_str());
        EXPECT_NE(restart.find("service-status=0"), std::string::npos) << restart;
        (void)one_new(d.program, now, std::string("service ") + d.service + " restart");
    }
    // A stop that the table overrules fails with its message; the daemon runs on.
    std::string stop = shell("service rsyslog stop; echo service-status=$?; pgrep -x rsyslogd >/dev/null && echo RUNS");
    EXPECT_NE(stop.find("not stopped, it runs while the table says so"), std::string::npos) << stop;
    EXPECT_EQ(stop.find("service-status=0"), std::string::npos) << stop;
    EXPECT_NE(stop.find("RUNS"), std::string::npos) << stop;

    machine_.send("poweroff\n");
    EXPECT_EQ(machine_.wait_exit(120), 0) << "qemu should end by itself after the power-off";
    (void)host("rm -f '" + disk + "'");
}

// The disks of a boot with file systems of its own: a copy of the image's disk, edited from the
// host with debugfs, and three small disks. The data disk (vdb, by its label in fstab) holds
// the swap file; it and the noauto disk (vdc) carry the error flag, so that a check of either
// shows on the console and leaves the flag cleared. The nofail disk vdd holds no file system at
// all: its check fails.
struct FstabDisks {
    std::string dir, root, data, manual, broken;
    std::string error;
};
FstabDisks make_fstab_disks(const Built &b) {
    FstabDisks d;
    d.dir = std::string(VM_CACHE_DIR) + "/fstab-disks";
    const std::string &dir = d.dir;
    d.root = dir + "/root.img";
    d.data = dir + "/data.img";
    d.manual = dir + "/manual.img";
    d.broken = dir + "/broken.img";
    const std::string fstab = "/dev/vda\t/\text4\terrors=remount-ro\t0\t1\n"
                              "LABEL=data\t/mnt/data\text4\tdefaults\t0\t2\n"
                              "/dev/vdc\t/mnt/manual\text4\tnoauto\t0\t2\n"
                              "LABEL=absent\t/mnt/absent\text4\tnofail\t0\t2\n"
                              "/dev/vdd\t/mnt/broken\text4\tnofail\t0\t2\n"
                              "tmpfs\t/mnt/late\ttmpfs\t_netdev,size=1m\t0\t0\n"
                              "/mnt/data/swapfile\tnone\tswap\tsw\t0\t0\n";
    // procps's and kmod's init scripts are gone: rc.sysinit applies sysctl.d and loads the modules.
    // Run where the files are made (debugfs takes their names as they are).
    const std::string edits =
        "rm /etc/fstab\nwrite fstab /etc/fstab\n"
        "mkdir /mnt/data\nmkdir /mnt/manual\nmkdir /mnt/absent\nmkdir /mnt/late\nmkdir /mnt/broken\n"
        "write sysctl.conf /etc/sysctl.d/90-image-test.conf\n"
        "rm /etc/modules\nwrite modules /etc/modules\n"
        "mkdir /etc/modules-load.d\nwrite load.conf /etc/modules-load.d/image-test.conf\n"
        "rm /etc/init.d/procps\nrm /etc/rcS.d/S01procps\n"
        "rm /etc/init.d/kmod\nrm /etc/rcS.d/S01kmod\n";
    Output made = host("rm -rf '" + dir + "' && mkdir -p '" + dir + "/data' && cd '" + dir + "' && printf '" + fstab +
                       "' >fstab && printf 'vm.swappiness = 17\\n' >sysctl.conf && printf 'nls_cp437\\n' >modules && "
                       "printf '# by the image test\\nnls_ascii\\n' >load.conf && "
                       "printf '%s' '" +
                       edits +
                       "' >edits && "
                       // Random bytes: a swap file must have no holes, and mkfs -d leaves zero blocks out.
                       "head -c 16M /dev/urandom >data/swapfile && chmod 0600 data/swapfile && "
                       "mkswap data/swapfile >/dev/null && echo DATA-DISK >data/mark && "
                       "mkfs.ext4 -q -F -b 4096 -L data -d data data.img 64M && tune2fs -E force_fsck data.img && "
                       "mkfs.ext4 -q -F -L manual manual.img 16M && tune2fs -E force_fsck manual.img && "
                       "truncate -s 16M broken.img && "
                       "cp --sparse=always '" +
                       b.disk + "' root.img && debugfs -w -f edits root.img");
    if (made.status != 0) d.error = made.text;
    return d;
}

// fstab at boot and at the end: the local file systems checked and mounted, the noauto one left
// alone, a nofail one that is not there skipped and one whose check fails left unmounted, a
// _netdev one mounted after the network, the swap file on, the boot's settings applied; after the
// power-off every disk is clean.
TEST_F(DebianImage, FstabFileSystemsSwapAndBootSettings) {
    const Built &b = built();
    FstabDisks d = make_fstab_disks(b);
    ASSERT_TRUE(d.error.empty()) << d.error;
    vm::Machine::Options options;
    options.memory_mb = 512;
    options.extra_args = {"-drive",  "file=" + d.root + ",format=raw,if=virtio",
                          "-drive",  "file=" + d.data + ",format=raw,if=virtio",
                          "-drive",  "file=" + d.manual + ",format=raw,if=virtio",
                          "-drive",  "file=" + d.broken + ",format=raw,if=virtio",
                          "-netdev", "user,id=n0,restrict=on",
                          "-device", "virtio-net-pci,netdev=n0"};
    std::string why;
    ASSERT_TRUE(machine_.start(b.kernel, b.initrd, kWords, 400, why, options)) << why;
    const std::string &con = machine_.console();
    size_t banner = expect_seen("version 2.86 booting", 0, 120);
    ASSERT_NE(banner, std::string::npos);
    size_t ready = expect_seen("rc.sysinit: system ready", banner, 120);
    ASSERT_NE(ready, std::string::npos);
    std::string sysinit = con.substr(banner, ready - banner);
    // One forced check, of the data disk (by its label's link, or the device blkid found).
    EXPECT_EQ(count(sysinit, "contains a file system with errors, check forced"), 1u) << sysinit;
    EXPECT_TRUE(sysinit.find("rc.sysinit: checking /dev/disk/by-label/data") != std::string::npos ||
                sysinit.find("rc.sysinit: checking /dev/vdb") != std::string::npos)
        << sysinit;
    EXPECT_EQ(sysinit.find("/dev/vdc"), std::string::npos) << sysinit;
    EXPECT_EQ(sysinit.find("absent"), std::string::npos) << sysinit;
    EXPECT_NE(sysinit.find("rc.sysinit: /dev/vdd has errors its check could not repair: /mnt/broken stays unmounted"),
              std::string::npos)
        << sysinit;
    ASSERT_TRUE(log_in(banner));

    expect_seen("rc.devices: devices and network ready", banner, 60);
    std::string mounts = shell("grep ' /mnt/' /proc/mounts; cat /mnt/data/mark");
    EXPECT_NE(mounts.find(" /mnt/data ext4 "), std::string::npos) << mounts;
    EXPECT_NE(mounts.find("DATA-DISK"), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" /mnt/late tmpfs "), std::string::npos) << mounts;
    EXPECT_EQ(mounts.find("/mnt/manual"), std::string::npos) << mounts;
    EXPECT_EQ(mounts.find("/mnt/absent"), std::string::npos) << mounts;
    EXPECT_EQ(mounts.find("/mnt/broken"), std::string::npos) << mounts;
    std::string swaps = shell("cat /proc/swaps");
    EXPECT_NE(swaps.find("/mnt/data/swapfile"), std::string::npos) << swaps;
    std::string settings = shell("cat /proc/sys/vm/swappiness; ls -d /sys/module/nls_cp437 /sys/module/nls_ascii");
    EXPECT_NE(settings.find("17"), std::string::npos) << settings;
    EXPECT_NE(settings.find("/sys/module/nls_cp437"), std::string::npos) << settings;
    EXPECT_NE(settings.find("/sys/module/nls_ascii"), std::string::npos) << settings;
    shell("echo BEFORE-POWEROFF >/mnt/data/mark-poweroff");

    size_t mark = con.size();
    machine_.send("poweroff\n");
    EXPECT_EQ(machine_.wait_exit(120), 0) << "qemu should end by itself after the power-off";
    std::string end = con.substr(mark);
    EXPECT_NE(end.find("rc.stop: stopping the system (poweroff)"), std::string::npos) << end;
    EXPECT_EQ(end.find("busy"), std::string::npos) << end;

    // Swap off and unmounted: a swap file still on would have kept the data disk busy.
    for (const std::string &disk : {d.root, d.data}) {
        Output fsck = host("e2fsck -fn '" + disk + "'");
        EXPECT_EQ(fsck.status, 0) << disk << ":\n" << fsck.text;
        Output state = host("dumpe2fs -h '" + disk + "' 2>/dev/null | grep -E '^Filesystem (state|features):'");
        EXPECT_NE(state.text.find("state:         clean\n"), std::string::npos) << disk << ":\n" << state.text;
        EXPECT_EQ(state.text.find("needs_recovery"), std::string::npos) << disk << ":\n" << state.text;
    }
    EXPECT_NE(host("debugfs -R 'cat /mark-poweroff' '" + d.data + "'").text.find("BEFORE-POWEROFF"), std::string::npos);
    // The noauto disk was neither checked nor mounted: its error flag is still there.
    Output manual = host("dumpe2fs -h '" + d.manual + "' 2>/dev/null | grep '^Filesystem state:'");
    EXPECT_NE(manual.text.find("with errors"), std::string::npos) << manual.text;
    // The disks stay for a look when something failed.
    if (!HasFailure()) host("rm -rf '" + d.dir + "'");
}

// Debian's own init scripts under this init: packages installed while it runs start their
// daemons, and the next boots run them again in their headers' order; a script that hangs is
// reported and the level goes on; update-rc.d's links decide, at the next boot or level change.
TEST_F(DebianImage, InitScriptsRunAtBootAndOnLevelChanges) {
    const Built &b = built();
    const std::string disk = b.dir + "/rc-disk.img";
    ASSERT_EQ(host("cp --sparse=always '" + b.disk + "' '" + disk + "'").status, 0);
    port_ = free_port();
    int sshd_port = free_port();
    ASSERT_GT(port_, 0);
    ASSERT_GT(sshd_port, 0);
    vm::Machine::Options options;
    options.allow_reboot = true;
    options.memory_mb = 512;
    options.extra_args = {"-drive", "file=" + disk + ",format=raw,if=virtio", "-netdev",
                          "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:" + std::to_string(port_) +
                              "-:22,hostfwd=tcp:127.0.0.1:" + std::to_string(sshd_port) + "-:2222",
                          // One processor: a second one, emulated on a busy host, stalls the first
                          // (the guest's watchdog saw sshd stuck for minutes).
                          "-device", "virtio-net-pci,netdev=n0"};
    std::string why;
    ASSERT_TRUE(machine_.start(b.kernel, b.initrd, kWords, 900, why, options)) << why;
    const std::string &con = machine_.console();

    // The first boot: the scripts of /etc/rcS.d start after rc.sysinit; udev's is the table's.
    size_t banner = expect_seen("version 2.86 booting", 0, 120);
    ASSERT_NE(banner, std::string::npos);
    size_t boot_scripts = expect_seen("tarnwick-rc: level S: 0 stopped, ", banner, 120);
    EXPECT_LT(con.find("rc.sysinit: system ready", banner), boot_scripts);
    // cron's script of rc2.d is skipped: the table's entry cr runs cron.
    expect_seen("tarnwick-rc: cron: its daemon is entry cr of /etc/inittab; the script is skipped", boot_scripts, 60);
    std::printf("[ vm ] udev's script %s at boot\n",
                con.find("tarnwick-rc: udev: its daemon is entry ud", banner) == std::string::npos ? "ran"
                                                                                                   : "was skipped");
    ASSERT_TRUE(log_in(banner));
    // The boot's outcomes waited for the table's rsyslogd and reached the system log.
    std::string logged = shell("sleep 1; grep -q 'tarnwick-rc.*kmod start: done' /var/log/syslog && echo IN-SYSLOG");
    EXPECT_NE(logged.find("IN-SYSLOG"), std::string::npos) << "no boot outcome in the system log: " << logged;

    // Packages installed while this init runs: their postinsts start their daemons through
    // invoke-rc.d. sshd listens beside the table's dropbear, on 2222.
    shell("mkdir -p /etc/ssh/sshd_config.d && echo 'Port 2222' >/etc/ssh/sshd_config.d/test-port.conf");
    std::string installed =
        shell("dpkg -i --ignore-depends=lsb-base /root/debs/*.deb >/root/dpkg.log 2>&1; echo DPKG=$?; "
              "tail -5 /root/dpkg.log; pgrep -x sshd >/dev/null && echo SSHD-RUNS; pgrep -x nginx >/dev/null && "
              "echo NGINX-RUNS",
              600);
    EXPECT_NE(installed.find("DPKG=0"), std::string::npos) << installed << shell("cat /root/dpkg.log");
    EXPECT_NE(installed.find("SSHD-RUNS"), std::string::npos) << installed;
    EXPECT_NE(installed.find("NGINX-RUNS"), std::string::npos) << installed;

    // Two scripts of our own: hello needs nginx (its header), hang never ends its start. The
    // level's bound is shortened on the table's line for this test.
    const std::string hello =
        "#!/bin/sh\n### BEGIN INIT INFO\n# Provides: hello\n# Required-Start: $syslog nginx\n"
        "# Required-Stop:\n# Default-Start: 2 3 4 5\n# Default-Stop: 0 1 6\n"
        "### END INIT INFO\n. /lib/lsb/init-functions\ncase $1 in\n"
        "start) pgrep -x nginx >/dev/null && echo \"nginx runs before hello\"; echo hello started "
        ">/run/hello.state ;;\nstop) rm -f /run/hello.state ;;\nstatus) [ -e /run/hello.state ] ;;\n"
        "esac\n";
    const std::string hang = "#!/bin/sh\n### BEGIN INIT INFO\n# Provides: hang\n# Required-Start: $remote_fs\n"
                             "# Required-Stop:\n# Default-Start: 2 3 4 5\n# Default-Stop: 0 1 6\n### END INIT INFO\n"
                             "case $1 in start) echo hanging; sleep 600 ;; esac\n";
    for (const auto &[name, text] : {std::pair{"hello", hello}, std::pair{"hang", hang}}) {
        std::string local = b.dir + "/" + name + ".script";
        std::ofstream(local) << text;
        Output put = host("timeout 60 ssh -i '" + built().key + "' -p " + std::to_string(port_) +
                          " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                          " -o LogLevel=ERROR root@127.0.0.1 'cat >/etc/init.d/" +
                          name + " && chmod 0755 /etc/init.d/" + name + " && update-rc.d " + name + " defaults' <'" +
                          local + "'");
        ASSERT_EQ(put.status, 0) << put.text;
    }
    shell("sed -i 's|tarnwick-rc 2$|tarnwick-rc -t 5 2|' /etc/inittab; ls /etc/rc2.d");

    // The second boot: sshd, nginx and hello start in their order, hang is reported and the level
    // goes on.
    size_t mark = con.size();
    machine_.send("reboot\n");
    size_t second = expect_seen("version 2.86 booting", mark, 180);
    ASSERT_NE(second, std::string::npos);
    expect_seen("hello: nginx runs before hello", second, 120);
    size_t reported =
        expect_seen("tarnwick-rc: hang start: not finished after 5 s; left running in the background", second, 120);
    size_t level2 = expect_seen("tarnwick-rc: level 2: 0 stopped, ", second, 60);
    EXPECT_LT(reported, level2);
    ASSERT_TRUE(log_in(second));
    std::string running = shell("pgrep -x sshd >/dev/null && echo SSHD-RUNS; pgrep -x nginx >/dev/null && echo "
                                "NGINX-RUNS; cat /run/hello.state; runlevel");
    EXPECT_NE(running.find("SSHD-RUNS"), std::string::npos) << running;
    EXPECT_NE(running.find("NGINX-RUNS"), std::string::npos) << running;
    EXPECT_NE(running.find("hello started"), std::string::npos) << running;
    Output real_sshd = host("timeout 60 ssh -i '" + built().key + "' -p " + std::to_string(sshd_port) +
                            " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                            " -o LogLevel=ERROR root@127.0.0.1 'readlink /proc/$PPID/exe; echo LOGGED-IN'");
    EXPECT_NE(real_sshd.text.find("LOGGED-IN"), std::string::npos) << real_sshd.text;
    EXPECT_NE(real_sshd.text.find("/usr/sbin/sshd"), std::string::npos) << real_sshd.text;

    // service runs the scripts of daemons the table does not supervise.
    std::string reload = shell("master=$(cat /run/nginx.pid); service nginx reload; echo RELOAD=$?; sleep 1; "
                               "[ \"$(cat /run/nginx.pid)\" = \"$master\" ] && echo SAME-MASTER; "
                               "service nginx status; echo STATUS=$?");
    EXPECT_NE(reload.find("RELOAD=0"), std::string::npos) << reload;
    EXPECT_NE(reload.find("SAME-MASTER"), std::string::npos) << reload;
    EXPECT_NE(reload.find("STATUS=0"), std::string::npos) << reload;
    std::string restart = shell("master=$(cat /run/nginx.pid); service nginx restart; echo RESTART=$?; "
                                "[ \"$(cat /run/nginx.pid)\" != \"$master\" ] && pgrep -x nginx >/dev/null && "
                                "echo NEW-MASTER");
    EXPECT_NE(restart.find("RESTART=0"), std::string::npos) << restart;
    EXPECT_NE(restart.find("NEW-MASTER"), std::string::npos) << restart;
    logged = shell("grep -q 'tarnwick-rc.*nginx start: done' /var/log/syslog && echo IN-SYSLOG");
    EXPECT_NE(logged.find("IN-SYSLOG"), std::string::npos) << "no outcome in the system log: " << logged;
    shell("update-rc.d -f hang remove");

    // Disabled: the next level change stops nginx, and the next boot leaves it stopped.
    std::string disabled = shell("update-rc.d nginx disable; ls /etc/rc3.d | grep nginx");
    EXPECT_NE(disabled.find("K01nginx"), std::string::npos) << disabled;
    mark = con.size();
    machine_.send("init 3\n");
    expect_seen("tarnwick-rc: level 3: 1 stopped, ", mark, 120);
    std::string in3 = shell("pgrep -x nginx || echo NO-NGINX; pgrep -x sshd >/dev/null && echo SSHD-RUNS");
    EXPECT_NE(in3.find("NO-NGINX"), std::string::npos) << in3;
    EXPECT_NE(in3.find("SSHD-RUNS"), std::string::npos) << in3;
    mark = con.size();
    machine_.send("reboot\n");
    size_t third = expect_seen("version 2.86 booting", mark, 180);
    ASSERT_NE(third, std::string::npos);
    expect_seen("tarnwick-rc: level 2: 0 stopped, ", third, 120);
    ASSERT_TRUE(log_in(third));
    std::string after = shell("pgrep -x nginx || echo NO-NGINX; pgrep -x sshd >/dev/null && echo SSHD-RUNS");
    EXPECT_NE(after.find("NO-NGINX"), std::string::npos) << after;
    EXPECT_NE(after.find("SSHD-RUNS"), std::string::npos) << after;

    // The same boot with the scripts one at a time: how much the parallel runs gave.
    auto summaries = [&](size_t from) {
        std::string text;
        for (const char *level : {"level S: ", "level 2: "}) {
            size_t at = machine_.wait_for(std::string("tarnwick-rc: ") + level, from, 60);
            size_t end = at == std::string::npos ? at : machine_.wait_for(" at once)", at, 10);
            if (end != std::string::npos) text += con.substr(at, end + 9 - at) + "\n";
        }
        return text;
    };
    std::string parallel = summaries(third);
    shell(
        "sed -i -e 's|tarnwick-rc S$|tarnwick-rc -j 1 S|' -e 's|tarnwick-rc -t 5 2$|tarnwick-rc -j 1 -t 5 2|' /etc/inittab");
    mark = con.size();
    machine_.send("reboot\n");
    size_t fourth = expect_seen("version 2.86 booting", mark, 180);
    ASSERT_NE(fourth, std::string::npos);
    expect_seen("tarnwick-rc: level 2: 0 stopped, ", fourth, 120);
    std::printf("[ vm ] the boot's scripts in parallel:\n%s[ vm ] one at a time:\n%s", parallel.c_str(),
                summaries(fourth).c_str());
    ASSERT_TRUE(log_in(fourth));
    std::printf("[ vm ] each script's time, both boots:\n%s\n",
                shell("grep -a 'tarnwick-rc.* start: ' /var/log/syslog | tail -n 14 | cut -d' ' -f4-").c_str());

    // Enabled again: the next level change starts it.
    mark = con.size();
    shell("update-rc.d nginx enable");
    machine_.send("init 3\n");
    expect_seen("tarnwick-rc: level 3: 0 stopped, 1 started, 0 not done", mark, 120);
    EXPECT_NE(shell("pgrep -x nginx >/dev/null && echo NGINX-RUNS").find("NGINX-RUNS"), std::string::npos);

    mark = con.size();
    machine_.send("poweroff\n");
    EXPECT_EQ(machine_.wait_exit(120), 0);
    // The end's own stops ran before the unmounts (sshd's script among them).
    EXPECT_NE(con.find("tarnwick-rc: level 0: ", mark), std::string::npos);
    host("rm -f '" + disk + "'");
}

int interactive() {
    const Built &b = built();
    if (!b.error.empty()) {
        std::fprintf(stderr, "boot-vm: %s\n", b.error.c_str());
        return 1;
    }
    int port = free_port();
    std::fprintf(stderr,
                 "Booting the Debian image %s.\nLog in as root with the password %s, or from another terminal:\n"
                 "  ssh -i %s -p %d -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null root@127.0.0.1\n"
                 "Leave with \"poweroff\" in the guest, or Ctrl-A X.\n",
                 b.disk.c_str(), kPassword, b.key.c_str(), port);
    std::vector<std::string> args = {"timeout",
                                     "--foreground",
                                     "--kill-after=10",
                                     "4h",
                                     "qemu-system-x86_64",
                                     "-nodefaults",
                                     "-display",
                                     "none",
                                     "-m",
                                     "512",
                                     "-accel",
                                     vm::kvm_usable() ? "kvm" : "tcg",
                                     "-kernel",
                                     b.kernel,
                                     "-initrd",
                                     b.initrd,
                                     "-append",
                                     kWords,
                                     "-drive",
                                     "file=" + b.disk + ",format=raw,if=virtio",
                                     "-netdev",
                                     "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:" + std::to_string(port) + "-:22",
                                     "-device",
                                     "virtio-net-pci,netdev=n0",
                                     "-serial",
                                     "mon:stdio"};
    return vm::exec_interactive(args);
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--interactive") == 0) return interactive();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
