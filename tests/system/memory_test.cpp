// Process 1's memory over its life: what a table switch-over leaves behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"
#include "test_util.h"

namespace {

// Resident anonymous memory of process 1, kB: the heap, the table's own pages, stack and data.
long anonymous_kb(const Sandbox &sb) {
    std::string rollup = proc_file(sb.host_pid(), "smaps_rollup");
    size_t at = rollup.find("\nAnonymous:");
    return at == std::string::npos ? -1 : atol(rollup.c_str() + at + strlen("\nAnonymous:"));
}

// Process 1 waits in the FIFO server with every request consumed.
bool idle(const Sandbox &sb) {
    return Sandbox::wait_until([&] { return fifo_drained(sb) && stat_of(sb.host_pid()).state == 'S'; }, 10000);
}

// A table of `n` entries for a level that is never entered: they cost table memory, no processes.
std::string big_table(int n) {
    std::string tab = "id:2:initdefault:\nsl:2:respawn:/bin/sleep 1000\n";
    for (int i = 0; i < n; i++) tab += std::to_string(i) + ":3:respawn:/bin/true " + std::to_string(i) + "\n";
    return tab;
}

} // namespace

TEST(Memory, ReloadGivesTheOldTablesMemoryBack) {
    REQUIRE_SANDBOX();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
    Sandbox sb;
    const int entries = 3000; // about 600 kB of table
    sb.write_inittab(big_table(entries));
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_until([&] { return serving(sb); }));
    ASSERT_TRUE(idle(sb));
    long before = anonymous_kb(sb);
    ASSERT_GT(before, 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(sb.run({"/sbin/init", "q"}).status, 0);
        ASSERT_TRUE(idle(sb));
    }
    // Each reload builds the new table while the old one still exists; the old one's pages must
    // not stay resident once it is freed.
    long after = anonymous_kb(sb);
    EXPECT_LT(after, before + 128) << "anonymous memory before " << before << " kB, after three reloads " << after;
}

namespace {

// The resident kB of each executable mapping of process 1's own program, in address order.
std::vector<long> own_code_rss(const Sandbox &sb) {
    std::vector<long> rss;
    bool own_code = false;
    std::string smaps = proc_file(sb.host_pid(), "smaps");
    size_t at = 0;
    while (at < smaps.size()) {
        size_t end = smaps.find('\n', at);
        if (end == std::string::npos) end = smaps.size();
        std::string line = smaps.substr(at, end - at);
        at = end + 1;
        // A mapping's first line: "start-end perms offset dev inode path".
        size_t dash = line.find('-');
        if (dash != std::string::npos && line.find(' ') > dash && line.find(':') > line.find(' ')) {
            own_code = line.find(" r-xp ") != std::string::npos && line.size() >= 10 &&
                       line.compare(line.size() - 10, 10, "/sbin/init") == 0;
        } else if (own_code && line.rfind("Rss:", 0) == 0) {
            rss.push_back(atol(line.c_str() + 4));
            own_code = false;
        }
    }
    return rss;
}

} // namespace

// The client's request, a child's way to its exec and the hand-over's writer and reader sit in a
// window of their own: process 1 maps none of it through a boot, a reload, a respawn and a level
// change.
TEST(Memory, CodeProcessOneDoesNotRunStaysUnmapped) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:2:initdefault:\nsl:2:respawn:/bin/sleep 1000\nt3:3:once:/bin/true\n");
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_until([&] { return serving(sb); }));
    ASSERT_TRUE(sb.wait_until([&] { return !find_processes(sb, match::command, "/bin/sleep 1000").empty(); }));
    ASSERT_EQ(sb.run({"/sbin/init", "q"}).status, 0);
    pid_t first = find_processes(sb, match::command, "/bin/sleep 1000").at(0).host;
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(sb.wait_until([&] {
        auto now = find_processes(sb, match::command, "/bin/sleep 1000");
        return !now.empty() && now[0].host != first;
    }));
    ASSERT_EQ(sb.run({"/sbin/init", "3"}).status, 0);
    ASSERT_TRUE(sb.wait_until([&] { return find_processes(sb, match::command, "/bin/sleep 1000").empty(); }));
    ASSERT_TRUE(idle(sb));
    std::vector<long> rss = own_code_rss(sb);
    ASSERT_EQ(rss.size(), 2u) << "the program's code should be two mappings";
    EXPECT_GT(rss[0], 0);
    EXPECT_EQ(rss[1], 0) << "process 1 ran code of the window it should never map";
}
