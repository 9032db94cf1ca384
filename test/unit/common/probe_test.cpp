#include <gtest/gtest.h>
TEST(Probe, Builds) { EXPECT_TRUE(true); }
