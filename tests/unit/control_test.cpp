#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control/ctl_request.h"

namespace {

ctl_request level_request(char level, int32_t sleep_time) {
    ctl_request r;
    memset(&r, 0, sizeof r);
    r.magic = CTL_MAGIC;
    r.cmd = CTL_SET_LEVEL;
    r.level = level;
    r.sleep_time = sleep_time;
    return r;
}

TEST(ControlDecode, AcceptsOnlyWholeRecordsWithTheMagic) {
    ctl_request good = level_request('3', 10);
    ctl_request bad_magic = good;
    bad_magic.magic = 0x69190903; // the magic in the other byte order

    struct {
        const char *what;
        const ctl_request *rec;
        ssize_t n;
        bool accepted;
    } cases[] = {
        {"whole record", &good, 384, true},
        {"one byte short", &good, 383, false},
        {"200 bytes", &good, 200, false},
        {"nothing", &good, 0, false},
        {"wrong magic", &bad_magic, 384, false},
    };
    for (const auto &c : cases) {
        ctl_request out;
        memset(&out, 0x5a, sizeof out);
        ctl_request untouched = out;
        EXPECT_EQ(decode_ctl_request(c.rec, c.n, &out), c.accepted) << c.what;
        if (c.accepted)
            EXPECT_EQ(memcmp(&out, c.rec, sizeof out), 0) << c.what;
        else
            EXPECT_EQ(memcmp(&out, &untouched, sizeof out), 0) << c.what << ": output written on failure";
    }
}

TEST(ControlDecode, ReadsFieldsInMachineOrder) {
    unsigned char raw[384] = {};
    const unsigned char head[16] = {0x69, 0x19, 0x09, 0x03, 1, 0, 0, 0, '3', 0, 0, 0, 10, 0, 0, 0};
    memcpy(raw, head, sizeof head);
    ctl_request out;
    ASSERT_TRUE(decode_ctl_request(raw, sizeof raw, &out));
    EXPECT_EQ(out.cmd, CTL_SET_LEVEL);
    EXPECT_EQ(out.level, '3');
    EXPECT_EQ(out.sleep_time, 10);
}

TEST(ControlConsolePath, TakenFromOffset240UpToTheRecordEnd) {
    ctl_request r;
    memset(&r, 0, sizeof r);
    char out[CTL_CONSOLE_PATH_MAX + 1];

    console_request_path(&r, out);
    EXPECT_STREQ(out, "") << "empty path removes the override";

    // Bytes before offset 240 belong to nothing and must not leak into the path.
    memset(r.payload, 'x', CTL_CONSOLE_OFFSET);
    strcpy(r.payload + CTL_CONSOLE_OFFSET, "/dev/ttyS1");
    console_request_path(&r, out);
    EXPECT_STREQ(out, "/dev/ttyS1");
    EXPECT_EQ(reinterpret_cast<char *>(&r) + 256, r.payload + CTL_CONSOLE_OFFSET);

    // No NUL in the last 128 bytes: the whole 128 bytes, and nothing from beyond the record.
    memset(r.payload + CTL_CONSOLE_OFFSET, 'p', CTL_CONSOLE_PATH_MAX);
    console_request_path(&r, out);
    EXPECT_EQ(std::string(out), std::string(128, 'p'));
}

} // namespace
