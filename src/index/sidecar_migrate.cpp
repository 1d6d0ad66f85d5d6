/*
 * Moves a repository's index slot, snapshots and golden file from a home folder shared by several
 * repositories into the repository's own `.tessary` directory. `run` turns the arguments into a
 * repository and a home, `migrate_repo` makes the moves one after another, and both share one
 * Report: the moves fill it and `run` prints it. A move is first tried as a rename; when that
 * fails because the two places lie on different file systems, the data is copied, checked by size,
 * and then deleted at the source. A target that already exists is left as it is and gives a
 * warning. `old_slot_index` stands apart: it looks into the home folder and changes nothing.
 */
#include "index/sidecar_migrate.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/argparse.h"
#include "core/common.h"
#include "core/fsutil.h"
#include "core/process.h"
#include "core/repo_fs.h"
#include "index/engine/engine.h"

namespace tessary::sidecar_migrate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: tessary sidecar_migrate --repo <repo> [--home <root>]\n"
    "  --repo REPO              repo root whose sidecar face migrates in-repo\n"
    "  --home HOME_SIDECAR_ROOT retired home root (default ~/.zorvex/tessary)\n";

const argparse::ArgSpec& arg_spec() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const argparse::ArgSpec spec{{{"--repo", "REPO", std::nullopt}, {"--home", "HOME_SIDECAR_ROOT", std::nullopt}},
                                        {}};
    return spec;
}

// Looks at the entry itself, not at what a link leads to: a dangling link counts as present, so it
// too stops a move onto its name.
bool lexists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::expected<void, std::string> make_parents(const fs::path& dir) {
    // A bare file name has an empty parent path: there is nothing to make.
    if (dir.empty()) return {};
    // The data directory is the repository's: never made or entered through a link it committed.
    if (auto made = common::make_owned_dirs(dir); !made)
        return std::unexpected(fmt::format("{} 建立失敗：{}", dir.string(), made.error()));
    return {};
}

// The last named component of `p`: "a/b/" and "a/b/." name b; "/", "." and "a/.." name nothing.
// An uncanonicalisable --repo text comes back unchanged, trailing separator and all.
std::optional<fs::path> last_component(const fs::path& p) {
    fs::path last;
    // `relative_path` drops the leading "/", so "/" gives no parts at all. "a/b/" gives "a", "b"
    // and an empty part, which is skipped, leaving "b".
    for (const auto& part : p.relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return last;
}

// 0 on success, else errno of the failed rename.
int rename_errno(const fs::path& from, const fs::path& to) { return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

}  // namespace

// Verified means that cp succeeded and both files have the same size; the contents are not
// compared. The source stays, and deleting it is left to the caller.
std::expected<void, std::string> copy_verified(const fs::path& source, const fs::path& target) {
    if (auto r = make_parents(target.parent_path()); !r) return r;
    common::ProcessOptions options;
    options.inherit_stderr = true;  // cp's own diagnostics go straight to the user
    // "--" keeps a path that begins with "-" from being read as options.
    auto r = common::run_process("cp", {"-p", "--", source.string(), target.string()}, options);
    if (!r) return std::unexpected(fmt::format("spawn cp: {}", r.error()));
    if (!r->success()) return std::unexpected(fmt::format("cp -p {} → {} 失敗", source.string(), target.string()));
    std::error_code e1, e2;
    const auto a = fs::file_size(source, e1);
    const auto b = fs::file_size(target, e2);
    // `file_size` returns the same largest value for every failure, so two failed calls would
    // compare equal: the error codes have to be looked at too.
    if (e1 || e2 || a != b)
        return std::unexpected(fmt::format("拷貝驗證失敗（size 不符）：{} → {}", source.string(), target.string()));
    return {};
}

// Makes `target` before listing `source`, so an empty directory is carried over as well. The first
// entry that fails ends the copy, with the entries before it left in `target` and the source
// untouched.
std::expected<void, std::string> copy_dir_verified(const fs::path& source, const fs::path& target) {
    if (auto r = make_parents(target); !r) return r;
    auto listed = common::list_dir(source);
    if (!listed) return std::unexpected(fmt::format("讀 {}: {}", source.string(), listed.error().message()));
    for (const auto& listed_entry : *listed) {
        const fs::path& entry = listed_entry.path;
        const fs::path dest = target / entry.filename();
        std::error_code dir_ec;
        // When the entry cannot be looked at, `is_directory` gives false and `copy_verified` gets
        // to report what goes wrong.
        auto r = fs::is_directory(entry, dir_ec) ? copy_dir_verified(entry, dest) : copy_verified(entry, dest);
        if (!r) return r;
    }
    return {};
}

// True when the entry was moved, false when the target was taken and only a warning was added, an
// error for anything that failed.
std::expected<bool, std::string> move_file(const fs::path& source, const fs::path& target, Report& report) {
    // Has to come before the rename, which would replace an existing file without a word.
    if (lexists(target)) {
        report.warnings.push_back(fmt::format("兩邊都在（不覆寫）：{} vs {}", source.string(), target.string()));
        return false;
    }
    if (auto r = make_parents(target.parent_path()); !r) return std::unexpected(r.error());
    const int err = rename_errno(source, target);
    if (err == 0) return true;
    // Only EXDEV, a rename across file systems, can be helped by copying; any other failure is
    // reported as it is.
    if (err != EXDEV)
        return std::unexpected(fmt::format("rename {} → {}: {}", source.string(), target.string(), std::strerror(err)));
    // A snapshot entry may be a directory: `cp -p` alone would refuse it.
    std::error_code dir_ec;
    const bool is_dir = fs::is_directory(fs::symlink_status(source, dir_ec)) && !dir_ec;
    auto copied = is_dir ? copy_dir_verified(source, target) : copy_verified(source, target);
    if (!copied) return std::unexpected(copied.error());
    std::error_code ec;
    // The source goes only after the copy passed its checks. `remove` refuses a directory that
    // still has entries, hence `remove_all`.
    if (is_dir)
        fs::remove_all(source, ec);
    else
        fs::remove(source, ec);
    if (ec) return std::unexpected(fmt::format("刪源 {}: {}", source.string(), ec.message()));
    return true;
}

// An error takes the place of the report, but moves made before it stay made. A later run finds
// those sources gone and goes on with the rest.
std::expected<Report, std::string> migrate_repo(std::string_view repo_text, const fs::path& home) {
    Report report;
    const fs::path repo = engine::resolve_repo(repo_text);
    std::error_code ec;
    if (!fs::is_directory(repo, ec))
        return std::unexpected(fmt::format("--repo {} 不是目錄——請確認路徑（不建立目錄）", repo_text));
    const auto last = last_component(repo);
    const std::string name = last ? last->string() : std::string();
    // The name builds paths under `home` and is compared below with entry names made valid UTF-8,
    // so a name which that conversion would change is refused.
    if (name.empty() || common::lossy_utf8(name) != name)
        return std::unexpected(fmt::format("--repo {} 解析不出 repo 名", repo_text));

    const fs::path data = repo / ".tessary";
    // Asked before the write, since afterwards the file's presence would no longer tell whether
    // this run added it.
    report.gitignore_ensured = !lexists(data / ".gitignore");
    if (auto r = engine::write_data_dir_gitignore(data); !r) return std::unexpected(r.error());

    // The index slot moves as one directory.
    const fs::path old_slot = home / "scip" / name;
    // A missing slot is no error: the step is skipped, as are the snapshots and the golden file
    // when absent.
    if (fs::is_directory(old_slot, ec)) {
        const fs::path new_slot = data / "scip";
        // The slot is taken whole or not at all: an existing one is never merged with the old.
        if (lexists(new_slot)) {
            report.warnings.push_back(fmt::format("兩邊都在（不覆寫）：{} vs {}——請人工裁決後重跑", old_slot.string(),
                                                  new_slot.string()));
        } else {
            // Deleted ahead of the move, so that neither the rename nor the copy carries it along.
            const fs::path dead = old_slot / "index.union.db";
            if (fs::is_regular_file(dead, ec)) {
                // `remove` also gives false, with no error set, when the file vanished after the
                // check above; that counts as a failure too.
                if (!fs::remove(dead, ec) || ec)
                    return std::unexpected(fmt::format("刪除死 artifact {}: {}", dead.string(), ec.message()));
                report.dropped.push_back("index.union.db");
            }
            // A rename does not make the folder it moves into.
            if (auto r = make_parents(new_slot.parent_path()); !r) return std::unexpected(r.error());
            const int err = rename_errno(old_slot, new_slot);
            if (err == EXDEV) {
                if (auto r = copy_dir_verified(old_slot, new_slot); !r) return std::unexpected(r.error());
                fs::remove_all(old_slot, ec);
                if (ec) return std::unexpected(fmt::format("刪源 {}: {}", old_slot.string(), ec.message()));
            } else if (err != 0) {
                return std::unexpected(
                    fmt::format("rename {} → {}: {}", old_slot.string(), new_slot.string(), std::strerror(err)));
            }
            report.moved.push_back(fmt::format("scip slot → {}", new_slot.string()));
        }
    }

    // Snapshots of this repository: every entry named NAME or NAME-…
    const fs::path old_snaps = home / "snapshots";
    if (fs::is_directory(old_snaps, ec)) {
        const fs::path new_snaps = data / "snapshots";
        auto listed = common::list_dir(old_snaps);
        if (!listed) return std::unexpected(fmt::format("讀 {}: {}", old_snaps.string(), listed.error().message()));
        std::vector<fs::path> entries;
        for (auto& entry : *listed) entries.push_back(std::move(entry.path));
        // Sorted so that the moves and the report's lines follow the same order whatever order the
        // listing has.
        std::sort(entries.begin(), entries.end());
        const std::string prefix = name + "-";
        for (const auto& entry : entries) {
            const std::string entry_name = common::lossy_utf8(entry.filename().string());
            // With the name "app", the entries "app" and "app-1" are taken and "apple" is not.
            if (entry_name != name && !entry_name.starts_with(prefix)) continue;
            // The target keeps the file name's own bytes; the converted `entry_name` serves only
            // for matching and for the report.
            auto moved = move_file(entry, new_snaps / entry.filename(), report);
            if (!moved) return std::unexpected(moved.error());
            if (*moved) report.moved.push_back(fmt::format("snapshot: {}", entry_name));
        }
    }

    const fs::path old_golden = home / "golden" / (name + ".json");
    if (fs::is_regular_file(old_golden, ec)) {
        const fs::path golden_dir = data / "golden";
        auto moved = move_file(old_golden, golden_dir / (name + ".json"), report);
        if (!moved) return std::unexpected(moved.error());
        if (*moved) report.moved.push_back(fmt::format("golden → {}", golden_dir.string()));
    }
    return report;
}

// The index file in the home folder's slot for this repository, or nothing when the repository has
// no usable name or the file is missing or cannot be looked at.
std::optional<fs::path> old_slot_index(const fs::path& home, std::string_view repo_text) {
    const fs::path repo = engine::resolve_repo(repo_text);
    const auto name = last_component(repo);
    if (!name) return std::nullopt;
    fs::path slot = home / "scip" / *name / "index.scip";
    std::error_code ec;
    // Follows links, unlike `lexists`: a link that leads nowhere gives nothing.
    const auto st = fs::status(slot, ec);
    if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
    return slot;
}

ToolOutput run(const std::vector<std::string>& args) {
    std::span<const std::string> rest(args);
    // The first argument is skipped before parsing. The check matters because `subspan(1)` on an
    // empty span is undefined.
    if (!rest.empty()) rest = rest.subspan(1);
    auto outcome = argparse::parse(arg_spec(), rest);
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (const auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(e->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);
    auto repo_text = argparse::required(parsed.options, "--repo");
    if (!repo_text) return ToolOutput::fail(repo_text.error());
    const fs::path home = engine::expand_home(parsed.value("--home").value_or("~/.zorvex/tessary"));

    auto report = migrate_repo(*repo_text, home);
    // Bad arguments end in `fail` above; a migration that could not finish ends in `crash`.
    if (!report) return ToolOutput::crash(fmt::format("sidecar_migrate: {}", report.error()));
    std::string out = fmt::format("[OK] sidecar_migrate: {}\n", common::terminal_safe(*repo_text));
    if (report->gitignore_ensured) out += "  ensured: 資料目錄自帶 .gitignore\n";
    for (const auto& m : report->moved) out += fmt::format("  moved: {}\n", m);
    // Said only when all four are empty or false: a run that merely warned did find something to
    // report.
    if (report->moved.empty() && report->dropped.empty() && report->warnings.empty() && !report->gitignore_ensured)
        out += "  無動作（冪等）\n";
    for (const auto& d : report->dropped) out += fmt::format("  dropped: {}（死 artifact——union 面已物化進 graph.db）\n", d);
    for (const auto& w : report->warnings) out += fmt::format("[WARN] {}\n", w);
    return ToolOutput::ok(std::move(out));
}

}  // namespace tessary::sidecar_migrate
