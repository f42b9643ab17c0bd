// Process 1's memory over its life: what a table switch-over leaves behind, and which pages stay
// resident once the rare work (start-up, reading the table) is done.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sandbox.h"
#include "test_util.h"

namespace {

// Resident kB of the mappings of process 1 whose smaps header line contains `name` and, when given,
// the permissions `perms` ("r-xp").
long resident_kb(const Sandbox &sb, const std::string &name, const std::string &perms = "") {
    std::string smaps = proc_file(sb.host_pid(), "smaps");
    long total = 0;
    bool in = false;
    for (size_t at = 0; at < smaps.size();) {
        size_t eol = smaps.find('\n', at);
        if (eol == std::string::npos) eol = smaps.size();
        std::string line = smaps.substr(at, eol - at);
        at = eol + 1;
        size_t dash = line.find('-');
        bool header = dash != std::string::npos && dash > 0 && line.find(':') > line.find(' ');
        if (header) {
            in = line.find(name) != std::string::npos &&
                 (perms.empty() || line.find(" " + perms + " ") != std::string::npos);
        } else if (in && line.rfind("Rss:", 0) == 0) {
            total += atol(line.c_str() + 4);
        }
    }
    return total;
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
    long before = resident_kb(sb, "[heap]");
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(sb.run({"/sbin/init", "q"}).status, 0);
        ASSERT_TRUE(idle(sb));
    }
    // Each reload builds the new table while the old one still exists; the old one's pages must
    // not stay resident once it is freed.
    long after = resident_kb(sb, "[heap]");
    EXPECT_LT(after, before + 128) << "heap resident before " << before << " kB, after three reloads " << after;
}

// Start-up binds every symbol and the loop then drops the read-only pages: the dynamic linker's
// code, used only at start-up, is not counted in process 1's resident set once it waits, neither
// after the boot nor after a reload (which runs code of its own: reading the table, messages).
TEST(Memory, StartUpCodeLeavesTheResidentSet) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab(big_table(10));
    ASSERT_TRUE(sb.boot());
    ASSERT_TRUE(sb.wait_until([&] { return serving(sb); }));
    ASSERT_TRUE(idle(sb));
    const long one_window = 64; // the kernel maps up to 64 kB around a faulting page
    EXPECT_LT(resident_kb(sb, "/ld-linux", "r-xp"), one_window);
    ASSERT_EQ(sb.run({"/sbin/init", "q"}).status, 0);
    ASSERT_TRUE(idle(sb));
    EXPECT_LT(resident_kb(sb, "/ld-linux", "r-xp"), one_window);
    // Dropped pages come back when used: the loop still serves requests and starts entries.
    sb.write_inittab(big_table(10) + "ok:2:once:/bin/echo still-serving\n");
    ASSERT_EQ(sb.run({"/sbin/init", "q"}).status, 0);
    EXPECT_TRUE(sb.wait_console("still-serving")) << sb.console();
}
