// platform/pyloom-index: the adapter's own command line, apart from the index it produces (the
// build's end-to-end tests run it on real repositories).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

fs::path adapter() { return source_dir() / "platform" / "pyloom-index"; }

common::ProcessResult run_adapter(const fs::path& program, const std::vector<std::string>& args,
                                  const std::string& path = "/usr/bin:/bin", std::optional<fs::path> cwd = {}) {
    common::ProcessOptions o;
    o.cwd = cwd;
    o.env_set = {{"PATH", path}};
    o.env_unset = {"PYLOOM_SCIP_PYTHON", "PYLOOM_PROJECT_VERSION"};
    auto r = common::run_process(program.string(), args, o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : common::ProcessResult{};
}

TEST(PyloomIndex, VersionThroughASymlinkFindsTheProjectsScipPython) {
    TempDir tmp;
    fs::create_directories(tmp / "bin");
    fs::create_symlink(adapter(), tmp / "bin/pyloom-index");
    auto r = run_adapter(tmp / "bin/pyloom-index", {"--version"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "0.1.0 (scip-python 0.6.6)\n");
}

TEST(PyloomIndex, UsageErrorsAndAMissingScipPython) {
    TempDir tmp;
    // A copy away from the project finds scip-python on PATH only.
    fs::create_directories(tmp / "bin");
    fs::copy_file(adapter(), tmp / "bin/pyloom-index");
    write_text(tmp / "repo/a.py", "x = 1\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err_part;
    };
    const std::vector<Case> cases{
        {{"--repo", (tmp / "repo").string()}, 2, "--out is required"},
        {{"--out", (tmp / "o.scip").string()}, 2, "--repo is required"},
        {{"--repo", (tmp / "none").string(), "--out", (tmp / "o.scip").string()}, 2, "is not a directory"},
        {{"--repo", (tmp / "repo").string(), "--out", (tmp / "o.scip").string(), "--bogus"}, 2, "unrecognized argument"},
        {{"--version"}, 127, "scip-python not found"},
        {{"--repo", (tmp / "repo").string(), "--out", (tmp / "o.scip").string()}, 127, "scip-python not found"},
    };
    for (const auto& c : cases) {
        auto r = run_adapter(tmp / "bin/pyloom-index", c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.err_part;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(tmp / "o.scip"));

    // A failing scip-python leaves no output, not even a partial one.
    write_text(tmp / "npm/scip-python", "#!/bin/sh\nfor a; do case $a in *.tmp) echo partial > \"$a\";; esac; done\nexit 4\n");
    fs::permissions(tmp / "npm/scip-python", fs::perms::owner_all);
    auto r = run_adapter(tmp / "bin/pyloom-index", {"--repo", (tmp / "repo").string(), "--out", "o.scip"},
                         (tmp / "npm").string() + ":/usr/bin:/bin", tmp.path());
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_NE(r.err.find("scip-python exited with status 4"), std::string::npos) << r.err;
    for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".tmp");
    EXPECT_FALSE(fs::exists(tmp / "o.scip"));
}

}  // namespace
}  // namespace tessary::testing
