#pragma once
// A repository written, committed and built once per test suite with the real producers, for the
// end-to-end suites that ask many questions of one graph.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/process.h"
#include "support/test_util.h"

namespace tessary::testing {

// Path under the repository's root, and its text.
using RepoFiles = std::vector<std::pair<std::string, std::string>>;

// `Suite` names its files in a public static `files()`; the graph's own folder is ignored by git.
// A suite with more to set up defines its own SetUpTestSuite and calls this one first.
template <class Suite>
class BuiltRepoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = std::make_unique<TempDir>();
        root_ = common::resolve(tmp_->path()) / "repo";
        for (const auto& [path, text] : Suite::files()) write_text(root_ / path, text);
        write_text(root_ / ".gitignore", ".tessary/\n");
        init_git_repo(root_);
        build_ = std::make_unique<common::ProcessResult>(run_tessary({"build", "--repo", root_.string()}, producers()));
    }
    static void TearDownTestSuite() {
        build_.reset();
        tmp_.reset();
    }
    void SetUp() override { ASSERT_EQ(build_->exit_code, 0) << build_->out << build_->err; }

    static inline std::unique_ptr<TempDir> tmp_;
    static inline std::filesystem::path root_;
    static inline std::unique_ptr<common::ProcessResult> build_;
};

}  // namespace tessary::testing
