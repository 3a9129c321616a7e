// The main of the desktop test programs. Each program is one CTest entry, so a test
// that skips itself would hide inside an entry that reads as passed: a run in which
// every test passed but some skipped exits with the code CTest counts as skipped.

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return VANTREL_SKIPPED;
    return status;
}
