// The post-commit hook: install, upgrade, every refusal, removal, and the script run by real git.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/process.h"
#include "pipeline/refresh.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::init_git_repo;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kIdempotent = "[OK] hook 已安裝（冪等）：";

// A stand-in `tessary` that records each invocation's arguments, one line per run.
fs::path fake_program(const fs::path& dir, const fs::path& log) {
    fs::create_directories(dir);
    fs::path p = dir / "tessary";
    // "$*" joins the arguments with spaces, so one run gives one line, and >> keeps the lines of
    // earlier runs. The log path stands between single quotes and must not contain one itself.
    write_text(p, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\n");
    // The mode becomes 0744: the owner's execute bit lets the hook script start the file as a
    // program.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return p;
}

// Member order matters: the paths are built from tmp by default initializers, so tmp has to be
// declared first, and hook has to follow repo. Being first also means tmp is destroyed last.
struct HookRepo {
    TempDir tmp;
    fs::path repo = tmp / "repo";
    fs::path bin = tmp / "bin";
    fs::path calls = tmp / "calls.log";
    fs::path hook = repo / ".githooks" / "post-commit";
    fs::path program;
    HookRepo() {
        init_git_repo(repo);
        program = fake_program(bin, calls);
    }
    // nullopt means core.hooksPath is not set, which is the state expected after a removal.
    std::optional<std::string> hooks_path() const { return refresh::git_config_get(repo); }
};

TEST(RefreshHook, InstallTwiceIsIdempotentAndRemoveTwiceWarns) {
    HookRepo h;
    ToolOutput first = refresh::hook_install(h.repo, {h.bin});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, "[OK] hook installed：" + h.hook.string() +
                             "\n  注意：設定 core.hooksPath 會停用 .git/hooks/* 既有 hooks\n  還原：tessary hook remove "
                             "--repo " +
                             h.repo.string() + "\n");
    const std::string script = read_text(h.hook);
    // The file must be exactly what hook_script gives for the program found under the search root,
    // so a template change needs no edit here.
    EXPECT_EQ(script, refresh::hook_script(h.program));
    EXPECT_NE(script.find("  nohup '" + h.program.string() + "' refresh --repo \"$REPO\""), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(h.hook.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. The execute bits matter because git ignores
    // a hook that is not executable.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(h.hooks_path(), ".githooks");

    ToolOutput again = refresh::hook_install(h.repo, {h.bin});
    EXPECT_EQ(again.code, 0);
    // The second install finds the same script and the hooks path already in place, so it reports
    // that instead of a new installation and leaves the file's text alone.
    EXPECT_EQ(again.out, std::string(kIdempotent) + h.hook.string() + "\n");
    EXPECT_EQ(read_text(h.hook), script);

    ToolOutput removed = refresh::hook_remove(h.repo);
    EXPECT_EQ(removed.code, 0);
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(removed.out, "[OK] hook removed：" + h.hook.string() +
                               "\n[OK] 已 unset core.hooksPath（若安裝前有其他值，請自行還原）\n");
    EXPECT_FALSE(fs::exists(h.hook));
    // Removal undoes both halves of the install, the file and the setting.
    EXPECT_EQ(h.hooks_path(), std::nullopt);

    ToolOutput removed_again = refresh::hook_remove(h.repo);
    EXPECT_EQ(removed_again.code, 0);
    // With the hook gone and the setting already unset, only the warning is printed, and the exit
    // code stays 0.
    EXPECT_EQ(removed_again.out, "[WARN] 找不到 .githooks/post-commit\n");
}

TEST(RefreshHook, UpgradesAnOlderManagedScriptAndSetsHooksPath) {
    HookRepo h;
    // The second line is the marker that makes the script count as managed. The old program path
    // makes its text differ from the current template, so install rewrites it rather than
    // refusing.
    write_text(h.hook, "#!/bin/sh\n# tessary post-commit refresh (opt-in)\nnohup '/old/tessary' refresh &\n");
    ToolOutput out = refresh::hook_install(h.repo, {h.bin});
    ASSERT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, "[OK] hook 腳本已升級（managed → 現行模板）：" + h.hook.string() + "\n");
    EXPECT_EQ(read_text(h.hook), refresh::hook_script(h.program));
    // The setting was absent before, so the upgrade has to set it as well, although its report
    // mentions only the script.
    EXPECT_EQ(h.hooks_path(), ".githooks");
}

TEST(RefreshHook, InstallRefusals) {
    struct Case {
        std::string name;
        // Runs after the repository is initialised and before the install, on a HookRepo no other
        // case shares.
        std::function<void(HookRepo&)> arrange;
        std::string message;  // the "[FAIL] " line's text, with {hook} standing for nothing
        bool program_missing = false;
    };
    // The foreign hook case pins the excerpt: five lines go in, the first three come out joined by
    // ⏎, and the carriage return after "#!/bin/sh" is gone. The last two entries give only the
    // start of their message.
    const std::vector<Case> cases = {
        {"foreign hook of five lines",
         [](HookRepo& h) { write_text(h.hook, "#!/bin/sh\r\nhusky run\nline3\nline4\nline5\n"); },
         ".githooks/post-commit 已存在且非 tessary 管理（前 3 行：#!/bin/sh ⏎ husky run ⏎ line3）——不覆蓋；請手動併入 "
         "refresh 行（nohup <tessary> refresh --repo … &）"},
        {"other hooks directory",
         [](HookRepo& h) { git(h.repo, {"config", "core.hooksPath", ".husky"}); },
         "core.hooksPath 已設為 .husky（可能是 husky 等既有配置）——不覆寫；確認後手動：git config core.hooksPath "
         ".githooks"},
        {"active hook in .git/hooks",
         [](HookRepo& h) { write_text(h.repo / ".git" / "hooks" / "pre-push", "#!/bin/sh\n"); },
         ".git/hooks/ 已有作用中 hooks（pre-push）——設定 core.hooksPath 會停用它們；如確定，先手動遷移或移除"},
        {"unreadable hook", [](HookRepo& h) { fs::create_directories(h.hook); }, "讀取 "},
        {"hooks directory blocked by a file",
         [](HookRepo& h) { write_text(h.repo / ".githooks", "not a directory"); }, "建立 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HookRepo h;
        c.arrange(h);
        // The hook path can also be a directory, or lie below a plain file; both count as empty
        // text, so the comparison after the install still works.
        const std::string before = fs::is_regular_file(h.hook) ? read_text(h.hook) : "";
        ToolOutput out = refresh::hook_install(h.repo, {h.bin});
        EXPECT_EQ(out.code, 2);
        EXPECT_EQ(out.out, "");
        EXPECT_TRUE(out.err.starts_with("[FAIL] " + c.message)) << out.err;
        EXPECT_EQ(fs::is_regular_file(h.hook) ? read_text(h.hook) : "", before);
    }

    // No program on the search roots: the finder's own message, naming what was tried.
    HookRepo h;
    // The root does not exist, so the lookup fails and the message must list the one path it
    // tried.
    ToolOutput out = refresh::hook_install(h.repo, {h.tmp / "nowhere"});
    EXPECT_EQ(out.code, 2);
    EXPECT_EQ(out.err, "[FAIL] tessary 找不到（已試：" + (h.tmp / "nowhere" / "tessary").string() +
                           "）——安裝：uv tool install tessary\n");
    EXPECT_FALSE(fs::exists(h.hook));
}

TEST(RefreshHook, GitHooksAreFineWhenOnlySamplesOrHooksPathIsOurs) {
    HookRepo h;
    // Git does not run hooks named *.sample, so redirecting the hooks path disables nothing.
    write_text(h.repo / ".git" / "hooks" / "pre-commit.sample", "#!/bin/sh\n");
    EXPECT_EQ(refresh::hook_install(h.repo, {h.bin}).code, 0);

    HookRepo ours;
    write_text(ours.repo / ".git" / "hooks" / "pre-push", "#!/bin/sh\n");
    // Git already ignores .git/hooks under this setting, so the pre-push file that causes a
    // refusal in InstallRefusals does not matter here.
    git(ours.repo, {"config", "core.hooksPath", ".githooks"});
    EXPECT_EQ(refresh::hook_install(ours.repo, {ours.bin}).code, 0);
}

TEST(RefreshHook, RemoveLeavesForeignHookAndForeignHooksPath) {
    struct Case {
        std::string text;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"#!/bin/sh\necho mine\n", "[WARN] post-commit 非 tessary 管理——未刪除\n"},
        // Holds the marker but is not text: not read as a hook of ours, so it is not removed.
        {"#!/bin/sh\n# tessary post-commit refresh (opt-in)\necho \xff\n", "[WARN] 找不到 .githooks/post-commit\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        HookRepo h;
        write_text(h.hook, c.text);
        // A hooks path other than .githooks has to survive the removal, and the report must hold
        // no line about unsetting it.
        git(h.repo, {"config", "core.hooksPath", ".husky"});
        ToolOutput out = refresh::hook_remove(h.repo);
        EXPECT_EQ(out.code, 0);
        EXPECT_EQ(out.out, c.report);
        EXPECT_EQ(read_text(h.hook), c.text);
        EXPECT_EQ(h.hooks_path(), ".husky");
    }
}

TEST(RefreshHook, ReleaseFirstRootsPutsTheInstallBinLast) {
    const fs::path root = "/home/u/.local";
    const std::vector<fs::path> roots = {"/home/u/.local/bin", "/usr/bin", "/home/u/.local/binx",
                                         "/home/u/.local/bin/sub", "/opt/bin"};
    // The install's bin folder and what lies below it move to the end, and both groups keep their
    // order. Matching is by whole path component: binx only shares leading letters with bin, so it
    // stays in front.
    const std::vector<fs::path> want = {"/usr/bin", "/home/u/.local/binx", "/opt/bin", "/home/u/.local/bin",
                                        "/home/u/.local/bin/sub"};
    EXPECT_EQ(refresh::release_first_roots(roots, root), want);
}

// A relative search root names a different folder for every working directory the hook runs
// in (a repository's own, among them): it is not searched, so nothing is pinned from it.
TEST(RefreshHook, RelativeSearchRootIsNotSearched) {
    HookRepo h;
    // The folder exists and holds the program, so the refusal can only come from the path being
    // relative. The same folder given as an absolute path then succeeds.
    const fs::path rel = fs::relative(h.bin, fs::current_path());
    ASSERT_TRUE(rel.is_relative());
    EXPECT_EQ(refresh::hook_install(h.repo, {rel}).code, 2);
    EXPECT_FALSE(fs::exists(h.hook));
    ASSERT_EQ(refresh::hook_install(h.repo, {fs::absolute(rel)}).code, 0);
    EXPECT_NE(read_text(h.hook).find("nohup '" + fs::absolute(rel / "tessary").string() + "' refresh"), std::string::npos);
}

// Runs `git commit` with the hook active and the given environment for the hook.
void commit_with_env(const fs::path& repo, const std::string& message,
                     std::vector<std::pair<std::string, std::string>> env) {
    common::ProcessOptions o;
    o.env_set = std::move(env);
    // Supplies an identity, so the commit does not depend on the git configuration of the machine.
    o.env_set.insert(o.env_set.end(), {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                                       {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.invalid"}});
    // --allow-empty makes a commit without staged files, which still triggers the post-commit
    // hook.
    auto r = common::run_process("git", {"-C", repo.string(), "commit", "-q", "--allow-empty", "-m", message}, o);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
}


// A program path holding a quote and a "$(...)" must reach the program as data, not run as code.
TEST(RefreshHook, ScriptQuotesAHostileProgramPath) {
    HookRepo h;
    // The quote would end a single-quoted shell string, and the substitution would then create a
    // file named pwned, which the test looks for in the repository.
    const fs::path odd = h.tmp / "it's $(touch pwned) dir";
    const fs::path program = fake_program(odd, h.calls);
    ASSERT_EQ(refresh::hook_install(h.repo, {odd}).code, 0);
    commit_with_env(h.repo, "one", {{"TESSARY_REFRESH_QUIET_SECS", "0"}});
    // The program's `>>` makes the file before its line is in it: wait for the whole line.
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(h.calls) && read_text(h.calls).ends_with('\n'); },
                                    std::chrono::seconds(10)));
    EXPECT_EQ(read_text(h.calls), "refresh --repo " + h.repo.string() + "\n");
    EXPECT_FALSE(fs::exists(h.repo / "pwned"));
    // Checked as soon as the logged line is complete, with no further wait, so neither file may
    // still exist by the time the program has been called.
    EXPECT_FALSE(fs::exists(h.repo / ".tessary" / "refresh.pending"));
    EXPECT_FALSE(fs::exists(h.repo / ".tessary" / "refresh.scheduled"));
}

}  // namespace
}  // namespace tessary
