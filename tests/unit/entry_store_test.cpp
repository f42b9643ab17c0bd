// The table's own pages: handed out zeroed, given back, and never seen by a forked child.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "table/entry_store.h"
#include "table/table.h"

namespace {

size_t length(const proc_entry *list) {
    size_t n = 0;
    for (; list; list = list->next) n++;
    return n;
}

// The sanitizer's leak check does not see these pages: after every test, an entry that no list
// of process 1 holds and that was never given back is reported here instead.
class EntryLeakCheck : public ::testing::Environment {
public:
    void TearDown() override {
        size_t held = length(active_entries) + length(incoming_entries);
        EXPECT_EQ(entries_in_use(), held) << "entries allocated and never freed";
    }
};
const auto *leak_check = ::testing::AddGlobalTestEnvironment(new EntryLeakCheck);

// How a forked child that reads the entry ends: 0 when it read it, the signal otherwise.
int child_reading(const proc_entry *e) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGSEGV, SIG_DFL); // the sanitizer would report and exit instead
        _exit(e->command[0] == 'x' ? 0 : 1);
    }
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
}

} // namespace

TEST(EntryStore, ForkedChildGetsNoTablePage) {
    proc_entry *e = new_entry();
    e->command[0] = 'x';
    EXPECT_EQ(child_reading(e), SIGSEGV);
    proc_entry own = *e; // what a launch hands its child
    EXPECT_EQ(child_reading(&own), 0);
    free_entry(e);
}

TEST(EntryStore, EntriesComeZeroedAndDroppedTablesGiveTheirPagesBack) {
    size_t before = entries_in_use();
    std::vector<proc_entry *> table;
    for (int i = 0; i < 5000; i++) { // many chunks
        proc_entry *e = new_entry();
        for (char c : std::string_view(reinterpret_cast<char *>(e), sizeof *e)) ASSERT_EQ(c, 0);
        memset(e, 0x5a, sizeof *e);
        table.push_back(e);
    }
    EXPECT_EQ(entries_in_use(), before + 5000);
    // Every other one back, then new ones in their slots: zeroed again, none handed out twice.
    for (size_t i = 0; i < table.size(); i += 2) free_entry(table[i]);
    for (size_t i = 0; i < table.size(); i += 2) {
        table[i] = new_entry();
        EXPECT_EQ(table[i]->flags, 0u);
        EXPECT_EQ(table[i]->command[0], '\0');
        table[i]->flags = 1;
    }
    for (size_t i = 1; i < table.size(); i += 2) EXPECT_EQ(table[i]->flags, 0x5a5a5a5au);
    for (proc_entry *e : table) free_entry(e);
    EXPECT_EQ(entries_in_use(), before);
    // The last entry of a chunk unmaps it.
    if (before == 0) {
        long page = sysconf(_SC_PAGESIZE);
        auto start = reinterpret_cast<uintptr_t>(table.back()) & ~static_cast<uintptr_t>(page - 1);
        unsigned char resident;
        EXPECT_EQ(mincore(reinterpret_cast<void *>(start), static_cast<size_t>(page), &resident), -1);
        EXPECT_EQ(errno, ENOMEM);
    }
}

namespace {

// Resident pages of the 64 kB chunk that holds e.
size_t resident_pages_of_chunk(const proc_entry *e) {
    constexpr uintptr_t chunk = 64 * 1024;
    long page = sysconf(_SC_PAGESIZE);
    auto start = reinterpret_cast<uintptr_t>(e) & ~(chunk - 1);
    std::vector<unsigned char> pages(chunk / static_cast<uintptr_t>(page));
    if (mincore(reinterpret_cast<void *>(start), chunk, pages.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char p : pages) n += p & 1;
    return n;
}

std::vector<proc_entry *> make_entries(size_t expected, size_t n) {
    expect_entries(expected);
    std::vector<proc_entry *> made;
    for (size_t i = 0; i < n; i++) made.push_back(new_entry());
    expect_entries(0);
    return made;
}

} // namespace

// A read that expects many entries makes the chunks they fill resident at once, but a guess too
// high (a file swollen by comments) or the last chunk of a table never holds resident pages that
// hold no entry.
TEST(EntryStore, ExpectedEntriesNeverLeaveEmptyPagesResident) {
    if (entries_in_use() != 0) GTEST_SKIP() << "other entries share the chunks";
    const size_t whole = 16; // pages of a chunk
    std::vector<proc_entry *> few = make_entries(5000, 100);
    EXPECT_LT(resident_pages_of_chunk(few.back()), whole) << "a guess alone made a chunk resident";
    for (proc_entry *e : few) free_entry(e);

    std::vector<proc_entry *> table = make_entries(2000, 2000);
    EXPECT_EQ(resident_pages_of_chunk(table[1000]), whole);
    EXPECT_LT(resident_pages_of_chunk(table.back()), whole) << "the last chunk, partly filled, is resident whole";
    for (proc_entry *e : table) free_entry(e);
}
