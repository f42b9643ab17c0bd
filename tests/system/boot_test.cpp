#include <gtest/gtest.h>

#include "sandbox.h"

TEST(Boot, ShowsBanner) {
    REQUIRE_SANDBOX();
    Sandbox sb;
    sb.write_inittab("id:3:initdefault:\n");
    ASSERT_TRUE(sb.boot());
    EXPECT_TRUE(sb.wait_console("\rINIT: version 2.86 booting\r"));
}
