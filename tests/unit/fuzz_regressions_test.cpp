// Replays every saved fuzz input (past faults and the seed corpora) through the same entry points
// the fuzz targets drive, so that the normal build guards against their return.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "../../fuzz/entry_points.h"
#include "entry/runtime_reset.h"
#include "log/alloc.h"
#include "supervise/child_env.h"
#include "table_fixture.h"

namespace {

namespace fs = std::filesystem;

const fs::path fuzz_dir = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz";

std::vector<uint8_t> read_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> inputs_of(const std::string &kind, const std::string &target) {
    std::vector<fs::path> files;
    fs::path dir = fuzz_dir / kind / target;
    if (!fs::is_directory(dir)) return files;
    for (const auto &f : fs::directory_iterator(dir))
        if (f.is_regular_file()) files.push_back(f.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzRegressions, EverySavedInputPasses) {
    size_t replayed = 0;
    for (const fuzz::target &t : fuzz::targets) {
        for (const char *kind : {"regressions", "corpus"}) {
            for (const fs::path &file : inputs_of(kind, t.name)) {
                std::vector<uint8_t> bytes = read_bytes(file);
                const char *fault = t.run(bytes.data(), bytes.size());
                EXPECT_EQ(fault, nullptr) << file << ": " << (fault ? fault : "");
                replayed++;
            }
        }
    }
    EXPECT_GT(replayed, 0u) << "no saved inputs found under " << fuzz_dir;
}

// An input saved under a misspelt folder would never be replayed.
TEST(FuzzRegressions, EveryFolderNamesATarget) {
    std::set<std::string> names;
    for (const fuzz::target &t : fuzz::targets) names.insert(t.name);
    for (const char *kind : {"regressions", "corpus"}) {
        ASSERT_TRUE(fs::is_directory(fuzz_dir / kind)) << fuzz_dir / kind;
        for (const auto &d : fs::directory_iterator(fuzz_dir / kind))
            EXPECT_TRUE(names.count(d.path().filename().string())) << d.path();
    }
}

// The oracles themselves must reject what they are there to catch, or a passing replay proves
// nothing.
TEST(FuzzRegressions, OraclesNoticeBrokenResults) {
    std::string model[EXTRA_ENV_SLOTS];
    fuzz::clear_extra_env();
    extra_env[0] = dup_string("PATH=/x");
    EXPECT_NE(fuzz::check_extra_env(), nullptr);
    fuzz::clear_extra_env();
    extra_env[0] = dup_string("INIT_A=1");
    extra_env[3] = dup_string("INIT_A=2");
    EXPECT_NE(fuzz::check_extra_env(), nullptr);
    EXPECT_NE(fuzz::compare_extra_env(model), nullptr);
    fuzz::clear_extra_env();
    EXPECT_EQ(fuzz::compare_extra_env(model), nullptr);

    reset_runtime_state();
    // Running without a process.
    proc_entry *e = add_entry("x", "2", ACT_RESPAWN, {.flags = F_RUNNING});
    EXPECT_NE(fuzz::check_read_entries(10), nullptr);
    e->flags = F_STOP;
    e->pid = 50;
    EXPECT_NE(fuzz::check_read_entries(10), nullptr);
    e->flags = F_RUNNING;
    EXPECT_EQ(fuzz::check_read_entries(10), nullptr);
    e->next = e; // a loop
    EXPECT_NE(fuzz::check_read_entries(10), nullptr);
    e->next = nullptr;
    free_entry_list(active_entries);
    reset_runtime_state();
}

} // namespace
