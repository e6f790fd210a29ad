#include <gtest/gtest.h>
#include "ddms.h"
TEST(Smoke, Builds) { EXPECT_EQ(fnddms(), 42); }
