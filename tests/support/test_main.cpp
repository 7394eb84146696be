// Test entry: death tests run in a fresh process (threads are about), and the runtime
// knows the command line as the tools do.
#include <gtest/gtest.h>

#include "runtime/core.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Core_SetArgs(argc, argv);
    return RUN_ALL_TESTS();
}
