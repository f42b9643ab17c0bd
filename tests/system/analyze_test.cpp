// tarnwick-analyze on the records of a real boot: process 1 in the sandbox with entries that take
// known times, the program reading the sandbox's wtmp, utmp and table from outside.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <utmp.h>
#include <vector>

#include "sandbox.h"
#include "test_util.h"

namespace {

struct output {
    int status;
    std::string text;
};

output analyze(const Sandbox &sb, const std::string &args) {
    std::string cmd = std::string(ANALYZE_BINARY) + " -f " + sb.path("/var/log/wtmp") + " -u " +
                      sb.path("/var/run/utmp") + " -t " + sb.path("/etc/inittab") + " " + args + " 2>&1";
    output out{-1, ""};
    out.text = command_output(cmd, &out.status);
    return out;
}

// The value after "key": in the JSON object that begins at from.
double number_after(const std::string &json, size_t from, const std::string &key) {
    size_t at = json.find("\"" + key + "\":", from);
    return at == std::string::npos ? -1 : atof(json.c_str() + at + key.size() + 3);
}

} // namespace

TEST(Analyze, BlameOfARealBootListsTheWaitEntriesByTheTimeTheyTook) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    // Sleeps far enough apart that the order cannot come out otherwise.
    sb.write_inittab("id:3:initdefault:\n"
                     "si::sysinit:/bin/sleep 0.4\n"
                     "w1:3:wait:/bin/sleep 0.8\n"
                     "w2:3:wait:/bin/sleep 0.1\n"
                     "w3:3:wait:/bin/sleep 1.4\n"
                     "r1:3:respawn:/bin/sleep 1000\n");
    ASSERT_TRUE(sb.boot());
    // Until the last wait entry's end record is in.
    ASSERT_TRUE(Sandbox::wait_until(
        [&] {
            output o = analyze(sb, "--json blame");
            size_t at = o.text.find("{\"id\":\"w3\"");
            return at != std::string::npos && o.text.find("\"ended\":true", at) < o.text.find('}', at);
        },
        15000))
        << sb.console();

    output blame = analyze(sb, "--json blame");
    ASSERT_EQ(blame.status, 0) << blame.text;
    struct {
        const char *id;
        double slept;
    } expected[] = {{"w3", 1.4}, {"w1", 0.8}, {"si", 0.4}, {"w2", 0.1}};
    size_t last = 0;
    for (const auto &e : expected) {
        size_t at = blame.text.find(std::string("{\"id\":\"") + e.id + "\"");
        ASSERT_NE(at, std::string::npos) << e.id << ": " << blame.text;
        EXPECT_GE(at, last) << e.id << " out of order: " << blame.text;
        last = at;
        double took = number_after(blame.text, at, "seconds");
        // The records are written around the fork and after the reap: a little more than the sleep.
        EXPECT_GE(took, e.slept - 0.05) << e.id;
        EXPECT_LE(took, e.slept + 1.0) << e.id;
    }
    EXPECT_NE(blame.text.find("{\"id\":\"r1\",\"starts\":1,\"running\":true,\"throttled\":false}"), std::string::npos)
        << blame.text;

    output text = analyze(sb, "blame");
    EXPECT_EQ(text.status, 0);
    EXPECT_LT(text.text.find("w3   wait"), text.text.find("w1   wait")) << text.text;
    output summary = analyze(sb, "");
    EXPECT_NE(summary.text.find("The sysinit phase took"), std::string::npos) << summary.text;
    EXPECT_NE(summary.text.find(", up to level 3, whose wait entries were done"), std::string::npos) << summary.text;
    output svg = analyze(sb, "plot");
    for (const char *id : {"si", "w1", "w2", "w3", "r1"})
        EXPECT_NE(svg.text.find(std::string("data-id=\"") + id + "\""), std::string::npos) << id;
    // Kept beside the build as the picture of a sandbox boot.
    FILE *f = fopen("analyze-sandbox-boot.svg", "we");
    if (f) {
        fwrite(svg.text.data(), 1, svg.text.size(), f);
        fclose(f);
    }
}
