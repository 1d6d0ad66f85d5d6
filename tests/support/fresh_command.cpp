// Each test suite and each test starts as a command of its own on the thread that runs the tests.
// Library code a test calls keeps what a command keeps in that thread's command: the
// repositories it read (the process runner then looks no program up in a search-path folder
// inside them) and the warnings it gave once. Left over, a test that asked for the working
// directory's repository (the build tree, inside the checkout) takes the built producers and the
// test doubles off PATH for the children of every test after it in the same process.

#include <gtest/gtest.h>

#include "core/command_scope.h"

namespace tessary::testing {
namespace {

class FreshCommand : public ::testing::EmptyTestEventListener {
    void OnTestSuiteStart(const ::testing::TestSuite&) override { common::begin_command(); }
    void OnTestStart(const ::testing::TestInfo&) override { common::begin_command(); }
};

// Registered before main() runs the tests; the listener list owns it.
[[maybe_unused]] const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshCommand);
    return true;
}();

}  // namespace
}  // namespace tessary::testing
