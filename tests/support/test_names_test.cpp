// A case that failed is run again by the name its report gives: CTest knows it by the name the
// test program gives it, and that name holds nothing a pattern or a filter reads otherwise.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

// "Suite.Name", each side parts of letters, digits and "_" joined by "/".
bool plain_name(const std::string& name) {
    static const std::regex plain(R"(^[A-Za-z0-9_]+(/[A-Za-z0-9_]+)*\.[A-Za-z0-9_]+(/[A-Za-z0-9_]+)*$)");
    return std::regex_match(name, plain);
}

TEST(TestNames, CTestKnowsEachCaseByTheNameItsReportGives) {
    std::set<std::string> cases;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j)
            cases.insert(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
    }
    std::vector<std::string> not_plain;
    for (const std::string& name : cases)
        if (!plain_name(name)) not_plain.push_back(name);
    EXPECT_EQ(not_plain, std::vector<std::string>{});

    const auto listed = common::run_process("ctest", {"--test-dir", tessary_bin().parent_path().string(), "-N"});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->exit_code, 0) << listed->err;
    // "  Test  #12: Suite.Name"; a suite run as one is listed by its name alone, with no ".".
    static const std::regex line(R"(^ *Test +#[0-9]+: (.*)$)");
    std::vector<std::string> unknown;
    std::set<std::string> ctest_names;
    std::size_t found = 0;
    std::istringstream lines(listed->out);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        const std::string name = m[1];
        ctest_names.insert(name);
        if (name.find_first_of(". #") == std::string::npos) continue;
        if (cases.contains(name)) ++found;
        else unknown.push_back(name);
    }
    EXPECT_EQ(unknown, std::vector<std::string>{});
    EXPECT_GT(found, 0u) << listed->out.substr(0, 2000);

    // The slow tests are listed by those names too, or CTest would not start them first.
    std::vector<std::string> stale;
    std::istringstream slow(read_text(source_dir() / "tests/slow_tests.txt"));
    static const std::regex entry(R"(^[0-9.]+[ \t]+([^ \t]+).*$)");
    for (std::string text; std::getline(slow, text);) {
        std::smatch m;
        if (std::regex_match(text, m, entry) && !ctest_names.contains(m[1])) stale.push_back(m[1]);
    }
    EXPECT_EQ(stale, std::vector<std::string>{});
}

}  // namespace
}  // namespace tessary::testing
