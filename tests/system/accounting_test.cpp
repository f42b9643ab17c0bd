// Process 1 writes utmp and wtmp while the login programs of the system write them too, through
// the C library, and while anything at all may sit at their paths.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "sandbox.h"
#include "test_files.h"
#include "test_util.h"

namespace {

constexpr int respawn_entries = 30;
// A respawn entry that ends at once runs this often before it is held back.
constexpr int launches_each = 10;
constexpr int logins_each_round = 10; // wtmp records of the other writer per utmp record it writes

std::string id_of(const utmp &rec) { return std::string(rec.ut_id, strnlen(rec.ut_id, sizeof rec.ut_id)); }

// The other writer: a login program's records through the C library, as fast as it can until
// `stop` exists. Its wtmp records carry the running count as pid; every tenth one also writes a
// new utmp record of its own id. Returns the number of wtmp records written, or -1.
int other_writer(const std::string &utmp_path, const std::string &wtmp_path, const std::string &stop) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        utmpname(utmp_path.c_str());
        int n = 0;
        for (; access(stop.c_str(), F_OK) != 0; n++) {
            utmp rec = {};
            rec.ut_type = USER_PROCESS;
            rec.ut_pid = 100000 + n;
            char id[8];
            snprintf(id, sizeof id, "h%d", n / logins_each_round % 1000);
            strncpy(rec.ut_id, id, sizeof rec.ut_id);
            snprintf(rec.ut_line, sizeof rec.ut_line, "pts/%d", n / logins_each_round);
            strncpy(rec.ut_user, "someone", sizeof rec.ut_user);
            updwtmp(wtmp_path.c_str(), &rec);
            if (n % logins_each_round == 0) {
                setutent();
                (void)pututline(&rec);
                endutent();
            }
        }
        (void)!write(report[1], &n, sizeof n);
        _exit(0);
    }
    close(report[1]);
    int n = -1;
    if (child < 0 || read(report[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) n = -1;
    close(report[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return n;
}

// Another writer of the C library at work beside process 1: every record of both is in the files,
// process 1's in the order of its events, each end after its start with the same pid.
TEST(AccountingWriters, ALoginProgramWritingBesideProcessOneLosesNoRecordOfEither) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    std::string table = "id:2:initdefault:\n";
    for (int i = 0; i < respawn_entries; i++) table += "r" + std::to_string(i) + ":3:respawn:/bin/true\n";
    sb.write_inittab(table);
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.run({"/sbin/init", "3"}).status == 0; }));

    // The writer runs in a process of its own until every entry is held back.
    std::string stop = sb.path("/tmp/stop");
    int written = -1;
    pid_t runner = -1;
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    runner = fork();
    if (runner == 0) {
        close(report[0]);
        int n = other_writer(sb.path("/var/run/utmp"), sb.path("/var/log/wtmp"), stop);
        (void)!write(report[1], &n, sizeof n);
        _exit(0);
    }
    close(report[1]);
    ASSERT_GT(runner, 0);
    bool held_back = sb.wait_console("respawning too fast") &&
                     Sandbox::wait_until([&] { return sb.console_count("respawning too fast") == respawn_entries; });
    sb.write_file("/tmp/stop", "");
    ASSERT_EQ(read(report[0], &written, sizeof written), static_cast<ssize_t>(sizeof written));
    close(report[0]);
    waitpid(runner, nullptr, 0);
    ASSERT_TRUE(held_back) << sb.console();
    ASSERT_GT(written, 0);
    // Whatever still waits in process 1 goes out within moments.
    std::vector<utmp> w;
    auto ends_recorded = [&] {
        w = read_records(sb.path("/var/log/wtmp"));
        int ends = 0;
        for (const utmp &rec : w) ends += rec.ut_type == DEAD_PROCESS;
        return ends == respawn_entries * launches_each;
    };
    EXPECT_TRUE(Sandbox::wait_until(ends_recorded));

    int others = 0, out_of_order = 0, ours_total = 0;
    std::map<std::string, std::vector<utmp>> ours;
    for (const utmp &rec : w) {
        if (rec.ut_type == USER_PROCESS) {
            out_of_order += rec.ut_pid != 100000 + others;
            others++;
        } else if (rec.ut_type == INIT_PROCESS || rec.ut_type == DEAD_PROCESS) {
            ours[id_of(rec)].push_back(rec);
            ours_total++;
        }
    }
    EXPECT_EQ(others, written) << "records of the other writer in wtmp";
    EXPECT_EQ(out_of_order, 0) << "of the other writer's records";
    EXPECT_EQ(ours_total, 2 * respawn_entries * launches_each) << "records of process 1 in wtmp" << sb.console();
    ASSERT_EQ(ours.size(), static_cast<size_t>(respawn_entries));
    for (const auto &[id, recs] : ours) {
        SCOPED_TRACE(id);
        ASSERT_EQ(recs.size(), static_cast<size_t>(2 * launches_each));
        for (size_t i = 0; i < recs.size(); i += 2) {
            EXPECT_EQ(recs[i].ut_type, INIT_PROCESS) << i;
            EXPECT_EQ(recs[i + 1].ut_type, DEAD_PROCESS) << i;
            EXPECT_EQ(recs[i + 1].ut_pid, recs[i].ut_pid) << i;
        }
    }

    // utmp: one record per id of either writer, process 1's the end of its last process.
    std::map<std::string, int> in_utmp;
    for (const utmp &rec : read_records(sb.path("/var/run/utmp"))) {
        in_utmp[id_of(rec)]++;
        if (rec.ut_type == DEAD_PROCESS) {
            EXPECT_EQ(rec.ut_pid, ours[id_of(rec)].back().ut_pid) << id_of(rec);
        }
    }
    for (int i = 0; i < respawn_entries; i++) EXPECT_EQ(in_utmp["r" + std::to_string(i)], 1) << i;
    int logins = (written + logins_each_round - 1) / logins_each_round;
    for (int i = 0; i < logins && i < 1000; i++) EXPECT_EQ(in_utmp["h" + std::to_string(i)], 1) << i;
}

// Anything but a regular file at either path (here a FIFO nobody reads, whose open for writing
// would wait for a reader) gets no record, and the boot goes on as without the file.
TEST(AccountingWriters, AFifoAtEitherPathNeverHoldsTheBoot) {
    REQUIRE_SANDBOX();
    for (const char *inside : {"/var/run/utmp", "/var/log/wtmp"}) {
        SCOPED_TRACE(inside);
        Sandbox sb;
        sb.write_script("/up", "echo $$ > /tmp/up.$$\nmv /tmp/up.$$ /tmp/up.pid\nexec sleep 1000\n");
        sb.write_inittab("id:2:initdefault:\n"
                         "r1:2:respawn:/up\n"
                         "o1:2:once:/bin/touch /tmp/once\n");
        sb.remove_file(inside);
        ASSERT_EQ(mkfifo(sb.path(inside).c_str(), 0644), 0);
        ASSERT_TRUE(sb.boot());
        EXPECT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/once") && sb.exists("/tmp/up.pid"); }))
            << "the entries did not run";
        ASSERT_TRUE(sb.running());
        EXPECT_EQ(sb.run({"/sbin/init", "q"}).status, 0) << "process 1 does not serve requests";
        struct stat st;
        ASSERT_EQ(lstat(sb.path(inside).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        // The other file got its records.
        std::string other = std::string(inside) == "/var/run/utmp" ? "/var/log/wtmp" : "/var/run/utmp";
        EXPECT_TRUE(Sandbox::wait_until([&] { return read_records(sb.path(other)).size() >= 3; }));
    }
}

// Records that wait for another writer when process 1 re-executes are written by the new image.
TEST(AccountingWriters, RecordsWaitingAtAReExecutionAreWrittenAfterIt) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_script("/up", "echo $$ > /tmp/up.$$\nmv /tmp/up.$$ /tmp/up.pid\nexec sleep 1000\n");
    sb.write_inittab("id:2:initdefault:\nr1:2:respawn:/up\n");
    ASSERT_TRUE(sb.boot());
    pid_t first = 0;
    ASSERT_TRUE(Sandbox::wait_until([&] { return (first = atoi(sb.read_file("/tmp/up.pid").c_str())) > 1; }));
    std::string utmp_path = sb.path("/var/run/utmp"), wtmp_path = sb.path("/var/log/wtmp");
    ASSERT_TRUE(Sandbox::wait_until([&] { return read_records(utmp_path).size() >= 3; }));
    size_t wtmp_before = read_records(wtmp_path).size();
    pid_t holder = hold_write_locks({utmp_path, wtmp_path});
    ASSERT_GT(holder, 0);
    ASSERT_EQ(kill(sb.host_pid_of(first), SIGKILL), 0);
    pid_t second = 0;
    ASSERT_TRUE(Sandbox::wait_until([&] {
        second = atoi(sb.read_file("/tmp/up.pid").c_str());
        return second > 1 && second != first;
    }));
    int reloads = sb.console_count("reloading");
    ASSERT_EQ(sb.run({"/sbin/init", "u"}).status, 0);
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.console_count("reloading") > reloads; })) << sb.console();
    EXPECT_EQ(read_records(wtmp_path).size(), wtmp_before) << "written past the writer's lock";
    release_locks(holder);

    std::vector<utmp> w;
    EXPECT_TRUE(Sandbox::wait_until([&] { return (w = read_records(wtmp_path)).size() == wtmp_before + 2; }))
        << w.size() - wtmp_before << " of 2 records";
    if (w.size() == wtmp_before + 2) {
        EXPECT_EQ(w[wtmp_before].ut_type, DEAD_PROCESS);
        EXPECT_EQ(w[wtmp_before].ut_pid, first);
        EXPECT_EQ(w[wtmp_before + 1].ut_type, INIT_PROCESS);
        EXPECT_EQ(w[wtmp_before + 1].ut_pid, second);
    }
    bool found = false;
    for (const utmp &rec : read_records(utmp_path))
        if (id_of(rec) == "r1") found = rec.ut_type == INIT_PROCESS && rec.ut_pid == second;
    EXPECT_TRUE(found) << "utmp lacks the start of the new process";
}

// Process 1 keeps the two files open between its records in levels 2 to 5 only, and there only
// while records follow each other closely: in the levels where file systems are checked, unmounted
// or remounted read-only it holds neither, and it records there all the same.
TEST(AccountingWriters, TheFilesAreHeldOpenOnlyInTheLevelsOfAMultiUserSystem) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\n"
                     "r2:2:respawn:/bin/sleep 1002\n"
                     "r1:1:respawn:/bin/sleep 1001\n");
    ASSERT_TRUE(sb.boot());
    auto holds = [&](const char *file) { return holds_open(sb.host_pid(), sb.path(file)); };
    auto started = [&](const char *id) {
        for (const utmp &rec : read_records(sb.path("/var/log/wtmp")))
            if (id_of(rec) == id && rec.ut_type == INIT_PROCESS) return true;
        return false;
    };
    ASSERT_TRUE(Sandbox::wait_until([&] { return started("r2"); })) << sb.console();
    EXPECT_TRUE(holds("/var/run/utmp"));
    EXPECT_TRUE(holds("/var/log/wtmp"));
    EXPECT_TRUE(Sandbox::wait_until([&] { return !holds("/var/run/utmp") && !holds("/var/log/wtmp"); }))
        << "still held with no record to write";
    ASSERT_EQ(sb.run({"/sbin/init", "1"}).status, 0);
    ASSERT_TRUE(Sandbox::wait_until([&] { return started("r1"); })) << sb.console();
    EXPECT_FALSE(holds("/var/run/utmp"));
    EXPECT_FALSE(holds("/var/log/wtmp"));
}

// A tmpfs on the sandbox's /var/log holding an empty wtmp, as a new file system mounted there.
bool mount_new_log_folder(const Sandbox &sb) {
    std::string dir = sb.path("/var/log");
    return sb.in_mounts([&] {
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
        int fd = open((dir + "/wtmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) return false;
        close(fd);
        return true;
    });
}

// The number of records in the wtmp that process 1's world sees (its mounts, not the host's).
size_t wtmp_records_inside(const Sandbox &sb) {
    std::string file = sb.path("/var/log/wtmp");
    for (size_t n = 0; n < 64; n++)
        if (sb.in_mounts([&] { return read_records(file).size() == n; })) return n;
    return 64;
}

// In a multi-user level the administrator remounts the file system that holds wtmp read-only (or
// unmounts it): that works about a second after the last record, when process 1 has let it go.
TEST(AccountingWriters, TheFileSystemOfWtmpCanBeRemountedReadOnlyASecondAfterTheLastRecord) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\n"
                     "r2:2:respawn:/bin/sleep 1002\n"
                     "o3:3:once:/bin/touch /tmp/in3\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(Sandbox::wait_until([&] { return read_records(sb.path("/var/log/wtmp")).size() >= 3; }));
    ASSERT_TRUE(mount_new_log_folder(sb));
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    // The level's record and the start of o3 go to the new file system.
    ASSERT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/in3") && wtmp_records_inside(sb) >= 2; }))
        << sb.console();
    const auto last_record = std::chrono::steady_clock::now();
    std::string dir = sb.path("/var/log");
    bool remounted = Sandbox::wait_until([&] {
        return sb.in_mounts([&] { return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; });
    });
    EXPECT_TRUE(remounted) << "the file system of wtmp stays busy";
    if (remounted) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_record);
        RecordProperty("remount_after_ms", static_cast<int>(ms.count()));
    }
    EXPECT_TRUE(sb.running());
}

// A mount over the folders of the files is followed by the next record: a new file system gets the
// record in its own wtmp, and a read-only bind of the folders over themselves (the same files,
// seen through a mount that cannot be written) gets none, nor does the file underneath.
TEST(AccountingWriters, TheNextRecordFollowsAMountOverTheFolders) {
    REQUIRE_SANDBOX();
    for (bool read_only_bind : {false, true}) {
        SCOPED_TRACE(read_only_bind ? "a read-only bind over /var/log and /var/run" : "a new file system on /var/log");
        Sandbox sb;
        sb.write_inittab("id:2:initdefault:\n"
                         "r2:2:respawn:/bin/sleep 1002\n"
                         "o3:3:once:/bin/touch /tmp/in3\n");
        ASSERT_TRUE(sb.boot());
        const std::string utmp_path = sb.path("/var/run/utmp"), wtmp_path = sb.path("/var/log/wtmp");
        ASSERT_TRUE(Sandbox::wait_until([&] { return read_records(wtmp_path).size() >= 3; }));
        // At once after the last record, while the files are still open.
        if (read_only_bind) {
            ASSERT_TRUE(sb.in_mounts([&] {
                for (const std::string &dir : {sb.path("/var/log"), sb.path("/var/run")})
                    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                        mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                        return false;
                return true;
            }));
        } else {
            ASSERT_TRUE(mount_new_log_folder(sb));
        }
        const std::vector<utmp> utmp_before = read_records(utmp_path);
        const size_t wtmp_before = read_records(wtmp_path).size();
        ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
        ASSERT_TRUE(Sandbox::wait_until([&] { return sb.exists("/tmp/in3"); })) << sb.console();
        if (!read_only_bind) {
            EXPECT_TRUE(Sandbox::wait_until([&] { return wtmp_records_inside(sb) >= 2; }))
                << "the new wtmp lacks the level's record and o3's start";
        }
        EXPECT_EQ(read_records(wtmp_path).size(), wtmp_before) << "written into the file underneath the mount";
        if (read_only_bind) {
            const std::vector<utmp> utmp_after = read_records(utmp_path);
            EXPECT_TRUE(utmp_after.size() == utmp_before.size() &&
                        memcmp(utmp_after.data(), utmp_before.data(), utmp_after.size() * sizeof(utmp)) == 0)
                << "utmp written through a read-only mount";
        }
        EXPECT_TRUE(sb.running());
    }
}

} // namespace
