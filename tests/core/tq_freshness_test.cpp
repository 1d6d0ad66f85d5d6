#include "tq-freshness/tq_freshness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "support/scoped_env.h"
#include "support/test_util.h"
#include "tessary/build_info.h"

namespace tq_freshness {
namespace {

namespace fs = std::filesystem;
using tessary::testing::commit_all;
using tessary::testing::git;
using tessary::testing::TempDir;
using tessary::testing::write_text;

std::string lag_text(const std::string& built, const std::string& head, const fs::path& co) {
    return "[WARN] installed binary " + built + " != repo HEAD " + head.substr(0, 7) + " \u2014 rerun: " +
           co.string() + "/scripts/install.sh " + co.string() + "/src/tessary";
}

std::string dirty_text(const fs::path& co) {
    return "[WARN] TQ checkout " + co.string() +
           " has uncommitted changes under src/ \u2014 installed binary may lag (commit triggers auto-reinstall)";
}

std::string head_of(const fs::path& repo) {
    std::string h = git(repo, {"rev-parse", "HEAD"});
    while (!h.empty() && h.back() == '\n') h.pop_back();
    return h;
}

// A checkout with the program's source folder, a file outside it, and one commit.
struct Checkout {
    TempDir tmp;
    fs::path co = tmp / "checkout";
    std::string first;  // full hash of the first commit

    Checkout() {
        write_text(co / "src" / "tessary" / "main.cpp", "int main() {}\n");
        write_text(co / "README.md", "readme\n");
        tessary::testing::init_git_repo(co);
        first = head_of(co);
    }
};

using tessary::testing::ScopedEnv;

TEST(Staleness, BuiltFromHead) {
    Checkout c;
    for (const std::string& built : {c.first.substr(0, 7), c.first, c.first.substr(0, 7) + "-dirty"})
        EXPECT_EQ(staleness("tessary", built, c.co), std::nullopt) << built;
    // At HEAD, the dirty test still runs.
    write_text(c.co / "src" / "tessary" / "main.cpp", "int main() { return 1; }\n");
    EXPECT_EQ(staleness("tessary", c.first.substr(0, 7), c.co), dirty_text(c.co));
    EXPECT_EQ(staleness("tessary", c.first.substr(0, 7) + "-dirty", c.co), dirty_text(c.co));
}

TEST(Staleness, LagWhenSourcesMovedOn) {
    Checkout c;
    write_text(c.co / "src" / "lib" / "x.cpp", "// changed\n");  // any program's folder under src/ counts
    commit_all(c.co, "second");
    const std::string head = head_of(c.co);
    const std::string built = c.first.substr(0, 7);
    EXPECT_EQ(staleness("tessary", built, c.co), lag_text(built, head, c.co));
    // The suffix is stripped for the comparison but shown in the warning.
    EXPECT_EQ(staleness("tessary", built + "-dirty", c.co), lag_text(built + "-dirty", head, c.co));
    // Lag wins over uncommitted changes.
    write_text(c.co / "src" / "tessary" / "main.cpp", "dirty\n");
    EXPECT_EQ(staleness("tessary", built, c.co), lag_text(built, head, c.co));
    // "-dirty" anywhere but at the end is part of the commit text.
    EXPECT_EQ(staleness("tessary", built + "-dirtyx", c.co), lag_text(built + "-dirtyx", head, c.co));
}

TEST(Staleness, IgnoresTheHookedRepositorysGitVariables) {
    // Run from a git hook, the program inherits the hooked repository's GIT_DIR and index; the
    // check must still look at the checkout.
    Checkout c;
    TempDir other;
    const fs::path user = other / "user";
    write_text(user / "src" / "tessary" / "x.txt", "x\n");
    tessary::testing::init_git_repo(user);
    write_text(user / "src" / "tessary" / "x.txt", "changed\n");  // dirty under src/ in the wrong repository
    ScopedEnv dir("GIT_DIR", (user / ".git").string());
    ScopedEnv index("GIT_INDEX_FILE", (user / ".git" / "index").string());
    ScopedEnv tree("GIT_WORK_TREE", user.string());
    EXPECT_EQ(staleness("tessary", c.first.substr(0, 7), c.co), std::nullopt);
}

TEST(Staleness, MovesOutsideSourcesAreNoLag) {
    Checkout c;
    write_text(c.co / "README.md", "changed\n");
    write_text(c.co / "docs" / "a.md", "new\n");
    commit_all(c.co, "docs only");
    const std::string built = c.first.substr(0, 7);
    EXPECT_EQ(staleness("tessary", built, c.co), std::nullopt);
    // Uncommitted changes outside src/ are not reported either...
    write_text(c.co / "README.md", "again\n");
    EXPECT_EQ(staleness("tessary", built, c.co), std::nullopt);
    // ...but an untracked file under src/ is.
    write_text(c.co / "src" / "new.cpp", "\n");
    EXPECT_EQ(staleness("tessary", built, c.co), dirty_text(c.co));
}

TEST(Staleness, UnknownCommitsAndTexts) {
    Checkout c;
    const std::string head = c.first;
    // A commit the checkout does not have: the diff fails, which counts as a lag.
    EXPECT_EQ(staleness("tessary", "deadbee", c.co), lag_text("deadbee", head, c.co));
    EXPECT_EQ(staleness("tessary", "zz;rm", c.co), lag_text("zz;rm", head, c.co));
    // "unknown" and the empty text skip the lag test: only the dirty test runs.
    write_text(c.co / "src" / "tessary" / "more.cpp", "x\n");
    commit_all(c.co, "moved on");
    for (const char* built : {"unknown", "", "unknown-dirty", "-dirty"})
        EXPECT_EQ(staleness("tessary", built, c.co), std::nullopt) << built;
    write_text(c.co / "src" / "tessary" / "more.cpp", "y\n");
    for (const char* built : {"unknown", ""})
        EXPECT_EQ(staleness("tessary", built, c.co), dirty_text(c.co)) << built;
}

TEST(Staleness, LeavesTheCheckoutsIndexAlone) {
    Checkout c;
    const fs::path index = c.co / ".git" / "index";
    // A tracked file whose time changed but whose content did not: a status that may write
    // would refresh the index on disk.
    const auto file = c.co / "src" / "tessary" / "main.cpp";
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
    const auto before = fs::last_write_time(index);
    const auto size_before = fs::file_size(index);
    EXPECT_EQ(staleness("tessary", c.first.substr(0, 7), c.co), std::nullopt);
    EXPECT_EQ(fs::last_write_time(index), before);
    EXPECT_EQ(fs::file_size(index), size_before);
}

TEST(Staleness, SilentWithoutSourceFolderOrGit) {
    Checkout c;
    write_text(c.co / "src" / "tessary" / "main.cpp", "dirty\n");
    EXPECT_EQ(staleness("other_program", "deadbee", c.co), std::nullopt);
    EXPECT_EQ(staleness("tessary", "deadbee", c.tmp / "missing"), std::nullopt);
    // A source folder but no repository: HEAD is empty and git status fails.
    write_text(c.tmp / "plain" / "src" / "tessary" / "main.cpp", "x\n");
    EXPECT_EQ(staleness("tessary", "deadbee", c.tmp / "plain"), std::nullopt);
}

TEST(ExpandHome, OnlyATildeSlashPrefix) {
    {
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(expand_home("~/Github/tessary"), fs::path("/home/someone/Github/tessary"));
        EXPECT_EQ(expand_home("~/"), fs::path("/home/someone/"));
        EXPECT_EQ(expand_home("~other/x"), fs::path("~other/x"));
        EXPECT_EQ(expand_home("~"), fs::path("~"));
        EXPECT_EQ(expand_home("/abs/~/x"), fs::path("/abs/~/x"));
        ScopedEnv root(std::string(kInstallRootVar).c_str(), std::nullopt);
        EXPECT_EQ(install_root(), fs::path("/home/someone/.local"));
    }
    {
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(expand_home("~/x"), fs::path("~/x"));
    }
    ScopedEnv root(std::string(kInstallRootVar).c_str(), "/opt/tq");
    EXPECT_EQ(install_root(), fs::path("/opt/tq"));
}

// The installed program warns once on standard error; copies run from elsewhere stay silent.
TEST(StaleBinaryWarnE2E, InstalledCopyWarnsOnce) {
    Checkout c;
    write_text(c.co / "src" / "tessary" / "more.cpp", "x\n");
    commit_all(c.co, "moved on");
    write_text(c.co / "src" / "tessary" / "more.cpp", "uncommitted\n");
    const std::string head = head_of(c.co);

    const fs::path root = c.tmp / "root";
    fs::create_directories(root / "bin");
    fs::copy_file(tessary::testing::tessary_bin(), root / "bin" / "tessary");

    std::string built = tessary::kBuildCommit;
    std::string bare = built.ends_with("-dirty") ? built.substr(0, built.size() - 6) : built;
    // This build's commit is unknown to the temporary checkout, so it lags; a build made outside
    // git has no commit to compare and reports the uncommitted change instead.
    const std::string want =
        (bare.empty() || bare == "unknown" ? dirty_text(c.co) : lag_text(built, head, c.co)) + "\n";

    auto run = [&](const fs::path& program, std::vector<std::pair<std::string, std::string>> env,
                   std::vector<std::string> unset = {}) {
        tessary::common::ProcessOptions o;
        o.env_set = std::move(env);
        o.env_unset = std::move(unset);
        auto r = tessary::common::run_process(program.string(), {"--version"}, o);
        EXPECT_TRUE(r.has_value());
        EXPECT_TRUE(r && r->success());
        EXPECT_EQ(r ? r->out : "", "0.9.3+" + built + "\n");
        return r ? r->err : std::string("<not started>");
    };
    const std::pair<std::string, std::string> root_env{std::string(kInstallRootVar), root.string()};
    EXPECT_EQ(run(root / "bin" / "tessary", {root_env, {"TQ_REPO", c.co.string()}}), want);
    // Run from the build folder: not an installed copy.
    EXPECT_EQ(run(tessary::testing::tessary_bin(), {root_env, {"TQ_REPO", c.co.string()}}), "");
    // Another install root.
    EXPECT_EQ(run(root / "bin" / "tessary", {{std::string(kInstallRootVar), (c.tmp / "else").string()},
                                            {"TQ_REPO", c.co.string()}}),
              "");
    // No checkout: TQ_REPO names nothing, or is unset and the home has no Github/tessary.
    EXPECT_EQ(run(root / "bin" / "tessary", {root_env, {"TQ_REPO", (c.tmp / "missing").string()}}), "");
    EXPECT_EQ(run(root / "bin" / "tessary", {root_env, {"HOME", c.tmp.path().string()}}, {"TQ_REPO"}), "");
    // The default checkout under HOME is found when TQ_REPO is unset.
    const fs::path home = c.tmp / "home";
    fs::create_directories(home / "Github");
    fs::create_directory_symlink(c.co, home / "Github" / "tessary");
    const std::string want_home =
        bare.empty() || bare == "unknown"
            ? "[WARN] TQ checkout " + (home / "Github" / "tessary").string() +
                  " has uncommitted changes under src/ \u2014 installed binary may lag (commit triggers auto-reinstall)\n"
            : lag_text(built, head, home / "Github" / "tessary") + "\n";
    EXPECT_EQ(run(root / "bin" / "tessary", {root_env, {"HOME", home.string()}}, {"TQ_REPO"}), want_home);
}

}  // namespace
}  // namespace tq_freshness
