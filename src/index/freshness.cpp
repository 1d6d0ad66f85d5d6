/*
 * Judges whether the default index slot of a repo still matches its sources and reports the
 * verdict as text or JSON. run parses the arguments and hands over to freshness, which resolves
 * the repo, finds the slot and takes one staleness snapshot. The exit code, the reasons and the
 * serves label are all derived from that snapshot, so both output forms describe the same moment.
 * A missing slot, or a snapshot that cannot be taken, ends in a failure output and not in a stale
 * verdict.
 */
#include "index/freshness.h"

#include <sys/stat.h>

#include <span>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/argparse.h"
#include "core/common.h"
#include "core/common_json.h"
#include "index/engine/engine.h"
#include "index/engine/engine_staleness.h"
#include "index/engine/engine_stamp.h"
#include "index/engine/engine_walk.h"

namespace tessary::freshness {

namespace fs = std::filesystem;
using common::Json;
using engine::DriftState;

namespace {

constexpr std::string_view kUsage =
    "usage: tessary freshness --repo <repo> [--json]\n"
    "  --repo REPO  repo root whose index slot is judged against its sources\n"
    "  --json       machine-readable verdict (indexed/current identity pair)\n";

const argparse::ArgSpec& spec() {
    // --json has no value name and is read as a flag through parsed.has, while --repo takes a
    // value whose presence run checks itself.
    static const argparse::ArgSpec s{{{"--repo", "REPO", std::nullopt}, {"--json", std::nullopt, std::nullopt}}, {}};
    return s;
}

std::string_view serves(const engine::StalenessSnapshot& s) {
    switch (s.identity_verdict) {
        // Matching identities are not enough for "current-tree": with graph_lag set, the label
        // drops to "committed-baseline", the same as for a differing identity.
        case DriftState::Equal: return s.graph_lag ? "committed-baseline" : "current-tree";
        case DriftState::Differs: return "committed-baseline";
        case DriftState::NotAvailable: break;
    }
    return "legacy-signals";
}

// The reasons are independent and may pile up, in this fixed order. For example, a differing
// format together with a differing identity gives "format-drift", "content-drift".
std::vector<std::string> reasons(const engine::StalenessSnapshot& s) {
    std::vector<std::string> r;
    // A stale verdict always names a reason, and the size rule is none of the others.
    if (s.undersized) r.emplace_back("damaged-slot");
    if (s.format_drift == DriftState::Differs) r.emplace_back("format-drift");
    if (!s.not_indexed.empty()) r.emplace_back("not-indexed");
    if (s.graph_lag) r.emplace_back("torn-plane");
    if (s.identity_verdict == DriftState::Differs) r.emplace_back("content-drift");
    if (s.source_set_drift == DriftState::Differs) r.emplace_back("doc-set-drift");
    if (s.profile_drift == DriftState::Differs) r.emplace_back("policy-drift");
    // Newer sources count as a reason just when the identities could not be compared. With an
    // Equal or Differs verdict they add nothing here.
    if (s.identity_verdict == DriftState::NotAvailable && s.newer_sources) r.emplace_back("legacy-signals");
    return r;
}

// What a build may leave out, every file of it, so that it empties the slot without the profile:
// the governed Python and JavaScript/TypeScript files, when they are all the profile leaves (a Rust
// leg always stages its index or fails). Empty when that cannot be, or when the walk fails.
std::string left_out_clause(const fs::path& repo) {
    auto walk = engine::walk_sources(repo.native());
    // One Rust file is enough to drop the clause: a repo of two Python files gets it, and the same
    // repo with a Rust file added does not.
    if (!walk || !walk->rust.empty()) return {};
    std::vector<std::string> what;
    if (!walk->python.empty()) what.emplace_back("Python 檔（producer 無法索引）");
    if (!walk->javascript.empty() || !walk->typescript.empty() || !walk->unnamed_js_ts.empty())
        what.emplace_back("JavaScript/TypeScript 檔（檔名非 UTF-8 或 producer 無法索引）");
    if (what.empty()) return {};
    return fmt::format("；若 build 收斂為空（empty(left-out)：{}全數被略過），slot 缺席同為合法收斂，無需重建、亦不得視為 fresh",
                       fmt::join(what, "與"));
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

ToolOutput run(const std::vector<std::string>& args) {
    std::span<const std::string> rest(args);
    // The first element is skipped before parsing, so callers must pass one leading word ahead of
    // the options. An empty list is left as it is.
    if (!rest.empty()) rest = rest.subspan(1);
    auto outcome = argparse::parse(spec(), rest);
    // Help is answered before --repo is looked for, so asking for the usage text works without a
    // repo.
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(e->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);
    auto repo = argparse::required(parsed.options, "--repo");
    if (!repo) return ToolOutput::fail(repo.error());
    return freshness(*repo, parsed.has("--json"));
}

ToolOutput freshness(std::string_view repo_text, bool json) {
    const fs::path repo = engine::resolve_repo(repo_text);
    const fs::path slot = engine::default_index_path(repo.native());
    // These lossy copies are for display. File access keeps using `repo` and `slot`, since a path
    // may hold bytes that are not UTF-8.
    const std::string repo_s = common::lossy_utf8(repo.native());
    const std::string slot_s = common::lossy_utf8(slot.native());

    struct stat st;
    // Also when every source is excluded: an absent slot is a legitimate end state, never fresh.
    if (::stat(slot.c_str(), &st) != 0) {
        return ToolOutput::fail(fmt::format(
            "找不到 index slot（{}）——先跑 tessary build --repo {} 建立索引；若語料全數被 profile 排除，slot "
            "缺席即合法收斂（空終態），無需重建、亦不得視為 fresh{}",
            slot_s, repo_s, left_out_clause(repo)));
    }

    auto snap = engine::evaluate_staleness(repo.native(), slot, identity::CachePolicy::Reuse);
    if (!snap) return ToolOutput::fail(fmt::format("freshness 檢查失敗（{}）", snap.error()));

    // A stamp that could not be used changes what the verdict rests on: say so beside it.
    std::string notes;
    for (const auto& w : snap->meta_warnings) notes += w;
    const bool stale = snap->is_stale();
    const auto why = reasons(*snap);
    // A moved head is reported on its own and is not among the reasons: `why` and the exit code do
    // not read this flag.
    const bool head_moved = snap->head_drift == DriftState::Differs;
    const int code = stale ? 1 : 0;

    if (json) {
        Json out = Json::object();
        out["repo"] = repo_s;
        out["slot"] = slot_s;
        out["fresh"] = !stale;
        out["stale_reasons"] = why;
        out["head_drift"] = head_moved;
        // A missing value keeps its key: absent faces become an empty array and absent identities
        // become null. The not_indexed key differs, as it is left out when there is nothing to
        // list.
        out["faces"] = snap->faces ? engine::face_names(*snap->faces) : std::vector<std::string>{};
        out["indexed_source_identity"] = optional_text(snap->indexed_source_identity);
        out["current_source_identity"] = optional_text(snap->current_source_identity);
        out["identity_algo"] = identity::kAlgo;
        out["serves"] = serves(*snap);
        if (!snap->not_indexed.empty()) out["not_indexed"] = snap->not_indexed;
        // Notes travel in their own field, so a warning about a stamp does not end up inside the
        // JSON text.
        return ToolOutput{common::to_json_indent1(out) + "\n", std::move(notes), code};
    }

    std::string text = stale ? fmt::format("[WARN] stale——serves {}（reasons：{}）\n", serves(*snap), fmt::join(why, "、"))
                             : fmt::format("[OK] fresh——serves {}\n", serves(*snap));
    if (snap->format_drift == DriftState::Differs)
        text += fmt::format(
            "[WARN] format-drift：index 的行號規則不是現行格式 {}（舊版所建）——self-heal、refresh 或 build 重跑 producer 重產\n",
            engine::kIndexFormat);
    // The message gives the full count but names a few documents as examples; the JSON form
    // carries the whole list.
    if (!snap->not_indexed.empty())
        text += fmt::format(
            "[WARN] not-indexed：slot 缺 {} 個 governed 文檔（producer 漏產，未列為略過——例：{}）——重跑 tessary build --repo {} 重產\n",
            snap->not_indexed.size(), common::first_three_names(snap->not_indexed), repo_s);
    if (head_moved) text += "[WARN] head_drift：repo HEAD 已離開 index 生成點——head 不判死，圖事實仍有效\n";
    return ToolOutput{std::move(text), std::move(notes), code};
}

}  // namespace tessary::freshness
