/*
 * Keeps a repository's index current after commits: it installs or removes a post-commit hook and
 * carries out the refresh which that hook starts. run parses the command line, resolves the
 * repository and passes control to one of the three actions. The marker in the script links them,
 * since install overwrites and remove deletes only a hook that carries it, and refresh looks for
 * it before judging the hook's format. Install makes its checks before it changes anything, while
 * refresh turns what it meets into report lines.
 */
#include "pipeline/refresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/argparse.h"
#include "core/common.h"
#include "core/fsutil.h"
#include "core/process.h"
#include "core/repo_fs.h"
#include "graph/graph_db.h"
#include "index/build.h"
#include "index/build_heal.h"
#include "index/engine/engine.h"
#include "index/engine/engine_staleness.h"
#include "index/engine/engine_stamp.h"
#include "pipeline/build_cmd.h"
#include "tq-freshness/tq_freshness.h"

namespace tessary::refresh {

namespace fs = std::filesystem;

namespace {

// Compared as plain text with git's setting, so an absolute path to the same folder counts as
// someone else's configuration and makes hook_install refuse.
constexpr std::string_view kHooksPathValue = ".githooks";

constexpr std::string_view kUsage =
    "usage: tessary refresh --repo <repo>   (background index refresh)\n"
    "       tessary hook install --repo <repo>  (opt-in post-commit wiring)\n"
    "       tessary hook remove --repo <repo>\n";

// Joins the lambdas given to std::visit into one callable that is chosen by the alternative's
// type. An alternative that no lambda accepts is a compile error, not a silently skipped case.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

// A path as one single-quoted shell word: a quote inside closes the quoting, adds an escaped
// quote and reopens it, so no byte of the path is ever read as shell syntax.
std::string shell_single_quote(std::string_view text) {
    // For example, it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// Text counts as valid when lossy decoding leaves it unchanged.
bool is_valid_utf8(std::string_view bytes) { return common::lossy_utf8(bytes) == bytes; }

// Up to three lines of a foreign hook, line endings dropped, for the refusal message.
std::string first_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (lines.size() < 3 && pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without a newline runs to the end of the text. A text that ends in a newline
        // adds no empty line, because pos then equals its size and the loop stops.
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(common::lossy_utf8(line));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return fmt::format("{}", fmt::join(lines, " \u23CE "));
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Names in a hook folder that git would run: everything but the shipped "*.sample" files.
std::vector<std::string> active_hooks(const fs::path& dir) {
    std::vector<std::string> names;
    auto listed = common::list_dir(dir);
    // A folder that is missing or cannot be listed yields no names, just like an empty one.
    if (!listed) return names;
    for (const auto& entry : *listed) {
        std::string name = common::lossy_utf8(entry.name);
        if (!name.ends_with(".sample")) names.push_back(std::move(name));
    }
    return names;
}

// Every name git runs a hook by (githooks(5)); a file by any other name is never run as one.
constexpr std::array<std::string_view, 28> kGitHookNames = {
    "applypatch-msg",        "pre-applypatch",     "post-applypatch",      "pre-commit",
    "pre-merge-commit",      "prepare-commit-msg", "commit-msg",           "post-commit",
    "pre-rebase",            "post-checkout",      "post-merge",           "pre-push",
    "pre-receive",           "update",             "proc-receive",         "post-receive",
    "post-update",           "reference-transaction", "push-to-checkout",  "pre-auto-gc",
    "post-rewrite",          "sendemail-validate", "fsmonitor-watchman",   "p4-changelist",
    "p4-prepare-changelist", "p4-post-changelist", "p4-pre-submit",        "post-index-change",
};

// The entries of `dir` git would run as hooks: executable files (through links too) named as
// one of git's hooks.
std::vector<std::string> executable_hooks(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& name : active_hooks(dir)) {
        if (std::find(kGitHookNames.begin(), kGitHookNames.end(), name) == kGitHookNames.end()) continue;
        struct stat st{};
        // The path is built before name is moved into the result. stat follows links, so a link to
        // an executable file counts, and any one of the three execute bits is enough.
        const fs::path entry = dir / name;
        if (::stat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
            names.push_back(std::move(name));
    }
    return names;
}

std::expected<void, std::string> write_hook_file(const fs::path& hook, const std::string& script) {
    // O_NOFOLLOW refuses a link in the hook's place, and O_NONBLOCK makes opening a FIFO without a
    // reader fail instead of hanging. The mode applies only to a newly created file and is
    // narrowed by the umask, which is why hook_install sets it again afterwards.
    int fd = ::open(hook.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0755);
    if (fd < 0) return std::unexpected(errno_text(errno));
    std::size_t done = 0;
    while (done < script.size()) {
        // write may accept fewer bytes than it was offered, so the loop continues from done until
        // the whole script is out.
        ssize_t n = ::write(fd, script.data() + done, script.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides whether the
    // hook counts as written.
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace

// The marker may stand anywhere in the text. A hook edited by hand that still contains it is
// treated as managed, so install may replace it and remove deletes it.
bool is_managed(std::string_view text) { return text.find(kHookMarker) != std::string_view::npos; }

// Builds the hook line by line. The same program path gives the same bytes, which hook_install
// compares with the installed file. The script coordinates through two files in .tessary:
// refresh.pending holds the time of the latest commit, and refresh.scheduled the last sign of life
// of the background waiter. Both hold seconds since the epoch.
std::string hook_script(const fs::path& program) {
    std::string script;
    script += "#!/bin/sh\n";
    script += kHookMarker;
    script += "\n";
    script += "# installed by `tessary hook install`; remove with `tessary hook remove`\n";
    script += "# prefer `uv tool install` over uvx \u2014 this script pins the absolute bin path resolved at install "
              "time\n";
    script += "# Burst debounce: commits in a burst (rebase replay, rapid commits) coalesce into ONE tail refresh.\n";
    script += "# TESSARY_REFRESH_QUIET_SECS overrides the quiet window (default 5s). A source-changing lost\n";
    script += "# tail self-heals on the next query; a docs-only lost tail re-stamps on the next refresh.\n";
    script += "REPO=$(git rev-parse --show-toplevel)\n";
    script += "DATA=\"$REPO/.tessary\"\n";
    // Tested before mkdir and before the first write, so a linked data folder ends the hook
    // without touching the link's target.
    script += "[ -L \"$DATA\" ] && exit 0\n";
    script += "mkdir -p \"$DATA\"\n";
    script += "# never write through a link that a clone brought in\n";
    script += "for f in refresh.pending refresh.scheduled refresh.log; do [ -L \"$DATA/$f\" ] && rm -f \"$DATA/$f\"; done\n";
    script += "QUIET=${TESSARY_REFRESH_QUIET_SECS:-5}\n";
    // An empty value or one with a non-digit falls back to 5, so "2s" means 5 and the arithmetic
    // below sees digits only.
    script += "case $QUIET in ''|*[!0-9]*) QUIET=5;; esac\n";
    // Written before the check for a waiter: a commit that exits early below has still moved the
    // time that the running waiter reads, and so extends its quiet window.
    script += "date +%s > \"$DATA/refresh.pending\"\n";
    script += "if [ -f \"$DATA/refresh.scheduled\" ]; then\n";
    script += "  sched=$(cat \"$DATA/refresh.scheduled\" 2>/dev/null || echo 0)\n";
    script += "  case $sched in ''|*[!0-9]*) sched=0;; esac\n";
    script += "  now=$(date +%s)\n";
    // A live waiter renews refresh.scheduled about every QUIET seconds. With the default of 5, a
    // stamp less than 15 seconds old means one is running and this commit can leave the work to
    // it. An older stamp is taken as left by a waiter that died, and a new one starts.
    script += "  if [ $((now - sched)) -lt $((QUIET * 3)) ]; then\n";
    script += "    exit 0\n";
    script += "  fi\n";
    script += "fi\n";
    script += "date +%s > \"$DATA/refresh.scheduled\"\n";
    // The subshell runs in the background with its output discarded, so the commit does not wait
    // for the quiet window.
    script += "(\n";
    script += "  while :; do\n";
    script += "    sleep \"$QUIET\"\n";
    script += "    date +%s > \"$DATA/refresh.scheduled\"\n";
    script += "    last=$(cat \"$DATA/refresh.pending\" 2>/dev/null || echo 0)\n";
    script += "    case $last in ''|*[!0-9]*) last=0;; esac\n";
    script += "    now=$(date +%s)\n";
    // With QUIET at 5 and commits at seconds 0 and 3, the waiter wakes at 5, sees an age of 2 and
    // sleeps again. At 10 the age is 7, so it leaves the loop and both commits share one refresh.
    // An unreadable pending time counts as 0, which also ends the wait.
    script += "    if [ $((now - last)) -ge \"$QUIET\" ]; then\n";
    script += "      break\n";
    script += "    fi\n";
    script += "  done\n";
    // Both files go before the refresh starts. A commit made while it runs then finds no waiter
    // and schedules a refresh of its own, instead of relying on one that may have read the older
    // state.
    script += "  rm -f \"$DATA/refresh.scheduled\" \"$DATA/refresh.pending\"\n";
    script += fmt::format("  nohup {} refresh --repo \"$REPO\" >> \"$DATA/refresh.log\" 2>&1 &\n",
                          shell_single_quote(program.native()));
    script += ") > /dev/null 2>&1 &\n";
    script += "exit 0\n";
    return script;
}

// The environment variable wins, then the default folder under HOME, and without HOME the default
// as a relative path. The "~/" is cut off because only a shell expands it, not fs::path.
fs::path hook_install_root() {
    if (const char* v = std::getenv(std::string(tq_freshness::kInstallRootVar).c_str())) return fs::path(v);
    std::string_view folder = tq_freshness::kInstallRootDefault;
    if (folder.starts_with("~/")) folder.remove_prefix(2);
    if (const char* home = std::getenv("HOME")) return fs::path(home) / std::string(folder);
    return fs::path(std::string(folder));
}

// Moves the roots inside the install's bin folder behind the others and keeps the order within
// both groups: with bin, /a and /b given in that order, the result is /a, /b, bin.
std::vector<fs::path> release_first_roots(const std::vector<fs::path>& roots, const fs::path& install_root) {
    const fs::path bin = install_root / "bin";
    std::vector<fs::path> outside, inside;
    for (const auto& r : roots) (common::path_remainder(r, bin).has_value() ? inside : outside).push_back(r);
    outside.insert(outside.end(), inside.begin(), inside.end());
    return outside;
}

// A failed git call, an unset key and an empty value all come back as nullopt. No scope is given,
// so a value from the user's global configuration is seen as well as the repository's own.
std::optional<std::string> git_config_get(const fs::path& repo) {
    auto r = common::run_git({"-C", repo.string(), "config", "--get", "core.hooksPath"});
    if (!r || !r->success()) return std::nullopt;
    std::string_view value = common::trim(r->out);
    if (value.empty()) return std::nullopt;
    return common::lossy_utf8(value);
}

// Returns the error text, so nullopt means success here, unlike in git_config_get. git writes the
// value to the repository's own configuration.
std::optional<std::string> git_config_set(const fs::path& repo) {
    auto r = common::run_git({"-C", repo.string(), "config", "core.hooksPath", std::string(kHooksPathValue)});
    if (!r) return fmt::format("git config {} 執行失敗：{}", "core.hooksPath", r.error());
    if (!r->success())
        return fmt::format("git config {} {} 失敗：{}", "core.hooksPath", kHooksPathValue,
                           common::trim_end(common::lossy_utf8(r->err)));
    return std::nullopt;
}

// Refusals come first and changes last: up to the creation of .githooks nothing is written, so a
// refused install leaves the repository and its configuration as they were.
ToolOutput hook_install(const fs::path& repo, const std::vector<fs::path>& roots) {
    const fs::path hooks = repo / ".githooks";
    const fs::path hook = hooks / "post-commit";

    std::optional<std::string> previous;
    std::error_code ec;
    if (auto owned = common::check_owned(repo, hook); !owned) return ToolOutput::fail(owned.error());
    // symlink_status does not follow links, so a dangling link counts as an existing hook and must
    // pass the reading step instead of being taken for a free place.
    if (fs::symlink_status(hook, ec).type() != fs::file_type::not_found) {
        auto text = common::read_regular_file(hook, common::kProfileLimit);
        // A hook we cannot read, or cannot read as text, may be someone else's: never overwrite it.
        if (!text) return ToolOutput::fail(fmt::format("讀取 {} 失敗：{}——不覆蓋", hook.string(), text.error()));
        if (!is_valid_utf8(*text) || !is_managed(*text))
            return ToolOutput::fail(fmt::format(
                ".githooks/post-commit 已存在且非 tessary 管理（前 3 行：{}）——不覆蓋；請手動併入 refresh 行（nohup "
                "<tessary> refresh --repo … &）",
                first_lines(*text)));
        // Kept for two later decisions: whether the script has changed at all, and whether the
        // closing message speaks of an install or an upgrade.
        previous = std::move(*text);
    }

    const std::optional<std::string> hooks_path = git_config_get(repo);
    if (hooks_path && *hooks_path != kHooksPathValue)
        return ToolOutput::fail(fmt::format(
            "core.hooksPath 已設為 {}（可能是 husky 等既有配置）——不覆寫；確認後手動：git config core.hooksPath .githooks",
            *hooks_path));
    const bool hooks_path_ours = hooks_path && *hooks_path == kHooksPathValue;

    // git ignores .git/hooks once core.hooksPath is set, so active hooks there would stop running.
    // If the setting is already ours they are bypassed anyway, and the check has nothing left to
    // protect.
    const std::vector<std::string> active = active_hooks(repo / ".git" / "hooks");
    if (!active.empty() && !hooks_path_ours)
        return ToolOutput::fail(
            fmt::format(".git/hooks/ 已有作用中 hooks（{}）——設定 core.hooksPath 會停用它們；如確定，先手動遷移或移除",
                        fmt::join(active, "、")));

    // Pointing git at .githooks runs whatever executable the repository committed there, not only
    // our hook. Once git already looks there, installing activates nothing new.
    std::vector<std::string> foreign = hooks_path_ours ? std::vector<std::string>{} : executable_hooks(hooks);
    // post-commit is exempt because the check above has shown it to be either absent or managed.
    std::erase(foreign, std::string("post-commit"));
    if (!foreign.empty())
        return ToolOutput::fail(fmt::format(
            ".githooks/ 已有非 tessary 管理的 hooks（{}）——設定 core.hooksPath 會啟用它們；如確定，先檢視後移除或遷移",
            fmt::join(foreign, "、")));

    auto found = common::resolve_tool("tessary", common::sort_tool_dirs(repo, release_first_roots(roots, hook_install_root())),
                                     "安裝：uv tool install tessary");
    if (!found) return ToolOutput::fail(found.error());
    // A relative search root would make the hook run whatever lies at that path relative to the
    // repository at commit time; pin the program by its absolute path instead.
    fs::path program = fs::absolute(*found, ec);
    if (ec) return ToolOutput::fail(fmt::format("無法取得 {} 的絕對路徑：{}", found->string(), ec.message()));

    if (auto made = common::make_owned_dirs(repo, hooks); !made)
        return ToolOutput::fail(fmt::format("建立 {} 失敗：{}", hooks.string(), made.error()));

    const std::string script = hook_script(program);
    if (previous && *previous == script)
        return ToolOutput::ok(msg_line("OK", fmt::format("hook 已安裝（冪等）：{}", common::terminal_safe(hook.native()))));

    if (auto w = write_hook_file(hook, script); !w)
        return ToolOutput::fail(fmt::format("寫入 {} 失敗：{}", hook.string(), w.error()));
    ::chmod(hook.c_str(), 0755);

    // Where git does not look at .githooks yet, it is pointed there only after the script was
    // written in full, so a failed write does not activate a partial hook.
    if (!hooks_path_ours) {
        if (auto err = git_config_set(repo)) return ToolOutput::fail(*err);
    }

    if (!previous)
        return ToolOutput::ok(fmt::format(
            "[OK] hook installed：{}\n  注意：設定 core.hooksPath 會停用 .git/hooks/* 既有 hooks\n  還原：tessary hook "
            "remove --repo {}\n",
            common::terminal_safe(hook.native()), common::terminal_safe(repo.native())));
    return ToolOutput::ok(msg_line("OK", fmt::format("hook 腳本已升級（managed → 現行模板）：{}", common::terminal_safe(hook.native()))));
}

// Deleting the file and unsetting core.hooksPath are separate steps, and the second runs whatever
// the first one found. Apart from a failed ownership check, problems become warnings in the
// report.
ToolOutput hook_remove(const fs::path& repo) {
    const fs::path hook = repo / ".githooks" / "post-commit";
    std::string report;

    if (auto owned = common::check_owned(repo, hook); !owned) return ToolOutput::fail(owned.error());
    auto text = common::read_regular_file(hook, common::kProfileLimit);
    // A file that is not text is not one this program wrote: it stays, reported as not found.
    if (!text || !is_valid_utf8(*text)) {
        report += "[WARN] 找不到 .githooks/post-commit\n";
    } else if (!is_managed(*text)) {
        report += "[WARN] post-commit 非 tessary 管理——未刪除\n";
    } else {
        std::error_code ec;
        // fs::remove returns false without an error code when the file is already gone, for
        // instance deleted since it was read. ENOENT supplies the text for that case.
        if (fs::remove(hook, ec))
            report += fmt::format("[OK] hook removed：{}\n", common::terminal_safe(hook.native()));
        else
            report += fmt::format("[WARN] 移除失敗（{}）\n", ec ? ec.message() : errno_text(ENOENT));
    }

    // Only our own value is unset, and any other setting stays. If the value comes from the global
    // configuration, git finds nothing to unset in the repository and the result is a warning.
    if (git_config_get(repo) == std::optional<std::string>(kHooksPathValue)) {
        auto r = common::run_git({"-C", repo.string(), "config", "--unset", "core.hooksPath"});
        if (!r)
            report += msg_line("WARN", fmt::format("git config --unset {} 執行失敗：{}", "core.hooksPath", r.error()));
        else if (!r->success())
            report += msg_line("WARN", fmt::format("git config --unset {} 失敗：{}", "core.hooksPath",
                                                   common::trim_end(common::lossy_utf8(r->err))));
        else
            report += "[OK] 已 unset core.hooksPath（若安裝前有其他值，請自行還原）\n";
    }
    return ToolOutput::ok(std::move(report));
}

namespace {

std::string check_failed_line(std::string_view message) {
    return fmt::format("[WARN] 索引過期檢查失敗（{}）——背景 refresh 結束\n", message);
}

// The refresh itself: heal a stale slot, re-stamp a fresh one whose HEAD moved. Whatever it meets
// becomes a line of the report; the status stays 0.
ToolOutput refresh_repo(const fs::path& repo) {
    std::string report;

    // A managed hook that never mentions refresh.pending predates the debounce and only earns a
    // warning here. Renaming that file in hook_script without changing this test would make
    // freshly installed hooks look outdated.
    if (auto text = common::read_regular_file(repo / ".githooks" / "post-commit", common::kProfileLimit);
        text && is_valid_utf8(*text) && is_managed(*text) && text->find("refresh.pending") == std::string::npos)
        report += fmt::format(
            "[WARN] post-commit hook 為舊格式——重跑 `tessary hook install --repo {}` 升級（burst debounce）\n",
            common::terminal_safe(repo.native()));

    const fs::path slot = engine::default_index_path(repo.string());
    // Taken before ensure_fresh because the Fresh branch below needs the head drift as it was on
    // entry. If the evaluation fails, no heal is attempted.
    auto snapshot = engine::evaluate_staleness(repo.string(), slot, identity::CachePolicy::Reuse);
    if (!snapshot) {
        report += check_failed_line(snapshot.error());
        return ToolOutput::ok({}, std::move(report));
    }

    // Each alternative of the outcome adds its own lines to the report. Only Fresh has work left
    // to do, since the index content is current but its recorded head may not be.
    const build::HealOutcome outcome = build::ensure_fresh(repo.string(), build::producer_roots(), build::graph_step());
    std::visit(overloaded{
                   [&](const build::HealOutcome::Failed& f) { report += check_failed_line(f.message); },
                   [&](const build::HealOutcome::Healed& h) {
                       report += fmt::format("[OK] refresh：索引已重產（{:.1f}s，{} nodes）\n", h.seconds, h.nodes);
                       for (const auto& line : h.lines) report += line;
                   },
                   [&](const build::HealOutcome::PeerHealed&) {
                       report += "[OK] refresh：同 slot 並發 heal，等待後重用\n";
                   },
                   [&](const build::HealOutcome::ServedStale& s) {
                       for (const auto& line : s.lines) report += line;
                       report += "[WARN] refresh：以現存索引收尾\n";
                   },
                   [&](const build::HealOutcome::Fresh&) {
                       std::error_code ec;
                       // Only a drift known to be Differs leads to a new stamp, as after a commit
                       // that changed no indexed source. Any other state, or a missing slot,
                       // leaves the record alone.
                       if (snapshot->head_drift != engine::DriftState::Differs || !fs::exists(slot, ec)) return;
                       // Read before stamp_meta_core records the new head, because
                       // sync_recorded_head needs the old value together with the new one.
                       const std::string synced_from = engine::stamped_head(slot);
                       auto stamped = engine::stamp_meta_core(repo.string(), slot, build::producer_roots(),
                                                              std::nullopt, std::nullopt);
                       if (!stamped) {
                           report += fmt::format("[WARN] refresh：head-sync stamp 失敗（{}）\n",
                                                 stamped.error().display());
                           // Leaves only this lambda: the graph keeps its recorded head, and the
                           // report with the warning is still returned.
                           return;
                       }
                       report += "[OK] refresh：索引新鮮，meta head 已同步\n";
                       // The graph built from this index answers for the new head as well; left
                       // behind, its readers would call it stale.
                       if (auto graph = graph_db::sync_recorded_head(repo.string(), synced_from, *stamped); !graph)
                           report += fmt::format("[WARN] refresh：graph.db head 同步失敗（{}）\n", graph.error());
                   },
               },
               outcome.value);
    return ToolOutput::ok({}, std::move(report));
}

}  // namespace

ToolOutput run(const std::vector<std::string>& args) {
    static const argparse::ArgSpec refresh_spec{{{"--repo", "REPO", std::nullopt}}, {}};
    // "install|remove" is just the label of the positional argument; the word itself is checked at
    // the end of this function.
    static const argparse::ArgSpec hook_spec{{{"--repo", "REPO", std::nullopt}}, {"install|remove"}};
    const bool is_hook = !args.empty() && args.front() == "hook";
    // The empty case is handled apart because subspan(1) on an empty span is undefined. Such a
    // call is parsed as a refresh with no options.
    const std::span<const std::string> rest =
        args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);

    argparse::ParseOutcome parsed = argparse::parse(is_hook ? hook_spec : refresh_spec, rest);
    if (std::holds_alternative<argparse::Help>(parsed)) return ToolOutput::ok(std::string(kUsage));
    if (auto* err = std::get_if<argparse::Error>(&parsed)) return ToolOutput::fail(err->message);
    const auto& ok = std::get<argparse::Parsed>(parsed);

    auto repo_text = argparse::required(ok.options, "--repo");
    if (!repo_text) return ToolOutput::fail(repo_text.error());
    const fs::path repo = engine::resolve_repo(*repo_text);

    // Whatever the first argument is, if it is not "hook" the call is a refresh.
    if (!is_hook) return refresh_repo(repo);
    const std::string& action = ok.positionals.front();
    if (action == "remove") return hook_remove(repo);
    if (action == "install") return hook_install(repo, build::producer_roots());
    return ToolOutput::fail(fmt::format("hook 位置參數需為 install 或 remove（得到 {}）", action));
}

}  // namespace tessary::refresh
