#include "index/py_producer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <system_error>

#include <fmt/format.h>

#include "core/common.h"
#include "core/exit_status.h"
#include "core/fresh_dir.h"
#include "core/fsutil.h"
#include "core/process.h"
#include "core/profile.h"
#include "core/repo_fs.h"
#include "core/termination.h"
#include "index/build_io.h"
#include "index/complete/py_complete.h"
#include "index/culprits.h"
#include "index/engine/engine.h"
#include "index/engine/engine_walk.h"
#include "index/git_lines.h"
#include "index/js_ts_corpus.h"
#include "index/shadow_tree.h"
#include "proto/scip.pb.h"

namespace tessary::py_producer {

namespace fs = std::filesystem;

namespace {

using common::path_text;

// The adapter and its symbol pass lie side by side only in the build's own platform/ (the checkout's
// holds the adapter's source beside pyloom_symbols.cpp): named as this program's path shows it.
std::string pyloom_hint() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path platform = ec ? fs::path() : self.parent_path() / "platform";
    const std::string where = !platform.empty() && fs::is_directory(platform, ec)
                                  ? common::terminal_safe(path_text(platform))
                                  : std::string("tessary 建置目錄的 platform/");
    return fmt::format(
        "安裝：uv tool install pyloom（Python producer 套件 pyloom）——或將 tessary 附帶的 pyloom-index 與 "
        "pyloom-symbols 所在目錄 {}（需 npm @sourcegraph/scip-python）加入 PATH",
        where);
}

// What the Python probe indexes beside a tree without any governed file.
constexpr std::string_view kPythonProbeSource = "def probe():\n    return 1\n";

// The output's name inside the folder made for each run.
constexpr std::string_view kOutputName = "index.scip";

}  // namespace

LegAnswer stage_python_leg(const fs::path& root, const common::HeldDir& stage, const fs::path& part,
                           const common::ToolDirs& tools, const engine::SourceWalk* walk,
                           const std::set<std::string>& listed, known_calls::Store* calls) {
    std::expected<engine::SourceWalk, std::string> own;
    if (walk == nullptr) {
        own = engine::walk_sources(root.native());
        if (!own) return Failed{own.error()};
        walk = &*own;
    }
    std::set<std::string> governed;
    for (const auto& [rel, _] : walk->python) governed.insert(governed.end(), rel);
    if (governed.empty()) return Skipped{};
    auto loaded = profile::load_profile(root);
    if (!loaded) return Failed{loaded.error()};
    const profile::Profile* prof = loaded->has_value() ? &**loaded : nullptr;

    auto producer = common::resolve_tool("pyloom-index", tools, pyloom_hint());
    if (!producer) return Failed{producer.error() + "\n"};
    const auto asked_version = common::version_line_async(*producer, root);

    // One run of the producer, over the repository or over a tree that stands for it with some
    // files left out, writing `out`.
    common::ProcessOptions opts = build::producer_options(root);
    opts.cwd = root;
    auto produce = [&](const fs::path* tree, const fs::path& out) -> culprits::Trial {
        std::vector<std::string> args{"--repo", root.string(), "--out", out.string()};
        if (tree != nullptr) args.insert(args.end(), {"--tree", tree->string()});
        auto ran = common::run_process(producer->string(), args, opts);
        if (!ran) return {culprits::Trial::Ended, fmt::format("spawn {} 失敗：{}", path_text(*producer), ran.error())};
        if (ran->untraced) build::say_untraced("pyloom-index");
        if (ran->stalled) return {culprits::Trial::Ended, build::stalled_message("pyloom-index", *opts.stall, ran->err)};
        if (ran->guard_lost) return {culprits::Trial::Ended, build::guard_lost_message("pyloom-index")};
        if (!ran->success()) {
            // The adapter's own refusals (2), a failure of its own steps (3) and a producer it
            // cannot find or run (127, 126) are no file's doing.
            const bool blames = ran->signaled || (ran->exit_code != 2 && ran->exit_code != 3 && ran->exit_code != 126 &&
                                                  ran->exit_code != 127);
            return {blames ? culprits::Trial::Failed : culprits::Trial::Ended,
                    fmt::format("pyloom-index 失敗（{}）：\n{}", common::describe_exit(*ran),
                                common::terminal_safe(ran->err, true))};
        }
        if (auto sized = build::check_min_size(out); !sized) return {culprits::Trial::Ended, sized.error()};
        return {culprits::Trial::Passed, {}};
    };
    // Every run writes into a folder made for it alone, under a name nobody can guess, held from
    // its making on: the producer is handed the path of the held folder, so nothing planted at an
    // output's name, or put in place of the folder or the stage, is written through. The folder of
    // the last run that passed over the corpus, or a part of it, holds the leg's output.
    std::optional<common::HeldDir> output;
    auto run_into = [&](const fs::path* tree, bool the_legs) -> culprits::Trial {
        auto dir = common::make_fresh_dir(stage, "run-");
        if (!dir) return {culprits::Trial::Ended, std::move(dir.error())};
        culprits::Trial t = produce(tree, dir->path() / kOutputName);
        if (the_legs && t.kind == culprits::Trial::Passed) {
            if (output) common::remove_held(stage, output->name());
            output = std::move(*dir);
        } else {
            common::remove_held(stage, dir->name());
        }
        return t;
    };
    // Every run but a first one over the whole repository reads a tree that stands for it with
    // files left out; each such run has the same tree but for those files, and the repository's
    // links are looked at once, by the walk that looks for what the producer must never open.
    // The tree is made inside the held stage and handed over by the stage's held path.
    const fs::path tree_shown = stage.shown() / "python-tree";
    const fs::path tree = stage.path() / "python-tree";
    shadow_tree::Links links(root);
    // scip-python opens some files it finds without looking at what they are first (its
    // configuration files among them): a pipe there would hold it for good, a link to a device
    // would have it read without end. It never sees one: where the repository holds any, every
    // run reads a tree without them, as if they were not there.
    const std::set<std::string>& special = links.special();
    auto make_tree = [&](std::set<std::string> out) {
        out.insert(special.begin(), special.end());
        return shadow_tree::make_at(links, stage.fd(), tree_shown, out);
    };
    auto run_without = [&](const std::set<std::string>& out, bool the_legs) {
        if (auto made = make_tree(out); !made) return culprits::Trial{culprits::Trial::Ended, made.error()};
        return run_into(&tree, the_legs);
    };
    auto without = [&](const std::set<std::string>& index) {
        std::set<std::string> out;
        for (const auto& rel : governed)
            if (!index.contains(rel)) out.insert(out.end(), rel);
        return out;
    };

    culprits::Runs runs;
    runs.first = [&](const std::set<std::string>& index) {
        return index.size() == governed.size() && special.empty() ? run_into(nullptr, true)
                                                                  : run_without(without(index), true);
    };
    runs.part = [&](const std::set<std::string>&, const std::set<std::string>& left_out) {
        return run_without(left_out, true);
    };
    // The same tree with every governed file left out, and a file of the build's own at its top;
    // its index is written aside and never read.
    runs.probe = [&] {
        if (auto made = make_tree(governed); !made) return culprits::Trial{culprits::Trial::Ended, made.error()};
        auto written = culprits::write_probe_file(tree, "tessary_probe.py", kPythonProbeSource);
        if (!written) return std::move(written.error());
        return run_into(&tree, false);
    };
    // The tree holds the files alone: scip-python follows no import into a file it is not given.
    runs.alone = [&](const std::set<std::string>& files) { return run_without(without(files), false); };
    // The adapter hands scip-python the tree by the name the system gives it then.
    runs.prefixes = {path_text(root) + "/", path_text(tree_shown) + "/", path_text(tree) + "/"};

    std::set<std::string> kept_listed;
    for (const auto& rel : listed)
        if (governed.contains(rel)) kept_listed.insert(rel);
    const culprits::Verdict verdict = culprits::settle(governed, kept_listed, runs);
    const auto version = build::leg_version(asked_version, *producer);
    if (!verdict.passed) return Failed{verdict.failure, verdict.to_confirm};
    const std::set<std::string>& left_out = verdict.left_out;
    std::string note = left_out.empty() ? std::string() : culprits::left_out_note("python", verdict);
    // The leg contributes nothing: whatever a part's run wrote stays unstaged.
    if (verdict.everything_left_out) return Skipped{left_out, std::move(note)};
    if (!output) return Failed{"pyloom-index 內部錯誤：通過的 run 未留下索引"};

    struct timespec produced_mtime {};
    // The file's bytes, as large as a fair share of what they decode to, are gone once decoded:
    // the passes after this hold the most the leg ever holds.
    auto taken = build::take_run_index(stage, *output, kOutputName, "pyloom-index", &produced_mtime);
    output.reset();
    if (!taken) return Failed{std::move(taken.error())};
    scip::Index index = std::move(*taken);

    // From here to the staged partial the leg's work may be left once a stop has come.
    const common::AbandonOnStop passes;
    // The heaps keep what the trees took for the steps after this, which reuse those pages: giving
    // them back here lowered the peak by a tenth but cost half again the page faults and more
    // CPU than the passes save, on every library it was measured on.
    py_complete::complete(index, root, calls);
    if (common::work_abandoned()) return Failed{std::string(build::kStoppedInPasses)};

    // filter_python_partial: the producer indexes whatever it finds; excluded trees and files
    // linked in from outside are dropped.
    std::set<std::string> indexed;
    {
        const fs::path resolved_root = common::resolve(root);
        auto* docs = index.mutable_documents();
        int w = 0;
        for (int i = 0; i < docs->size(); ++i) {
            std::string rel = js_ts_corpus::normalize_rel(docs->Get(i).relative_path());
            if (profile::is_excluded(rel, prof) || build::leads_outside(resolved_root, rel)) continue;
            indexed.insert(std::move(rel));
            if (i != w) docs->SwapElements(i, w);
            ++w;
        }
        if (w < docs->size()) docs->DeleteSubrange(w, docs->size() - w);
    }
    std::vector<std::string> missing;
    for (const auto& rel : governed)
        if (!indexed.contains(rel) && !left_out.contains(rel)) missing.push_back(rel);
    git_lines::to_git_lines(index, root, git_lines::Breaks::Python);
    if (common::work_abandoned()) return Failed{std::string(build::kStoppedInPasses)};

    std::string encoded;
    if (!index.SerializeToString(&encoded)) return Failed{fmt::format("SCIP 序列化失敗：{}", build::kEncodeError)};
    if (auto w = build::write_bytes(part, encoded); !w)
        return Failed{fmt::format("寫 {} 失敗：{}", path_text(part), w.error())};
    const struct timespec times[2] = {{0, UTIME_OMIT}, produced_mtime};
    if (::utimensat(AT_FDCWD, part.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return Failed{fmt::format("還原 {} mtime 失敗：{}", path_text(part), std::strerror(errno))};

    const std::size_t kept = static_cast<std::size_t>(index.documents_size());
    if (kept == 0)
        return Failed{fmt::format(
            "pyloom-index 索引 0 個 governed 文檔（語料 {} 檔）——producer 語料與 governed 語料無交集", governed.size())};
    return Staged{version, kept, left_out, std::move(note), std::move(missing)};
}

}  // namespace tessary::py_producer
