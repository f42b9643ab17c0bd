// Process 1's memory over its life: what a table switch-over leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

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
