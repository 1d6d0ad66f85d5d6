// The `tour` subcommand: register a delta arc in the manifest, materialise it into a tour.

#include "tour/tour_arc.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/fsutil.h"
#include "core/command_scope.h"
#include "core/common.h"
#include "core/process.h"
#include "core/profile.h"
#include "core/repo_fs.h"
#include "snapshot/transition.h"
#include "tour/delta_tour.h"
#include "tour/tour.h"

namespace tessary::tour {

namespace fs = std::filesystem;
using tour_manifest::Value;

namespace {

// The pad counts bring each description to column 24: "  arcId" is 7 characters wide and gets 17
// spaces, "  --target TARGET_SHA" is 21 wide and gets 3. Renaming an option or its metavariable
// means recounting its pad.
std::string usage() {
    auto pad = [](std::size_t n) { return std::string(n, ' '); };
    std::string u;
    u += "usage: tessary tour <register|materialize> [-h] [--repo REPO]\n";
    u += pad(7) + "[--base BASE_SHA] [--target TARGET_SHA] [--ep EP_MD]\n";
    u += pad(7) + "[--card CARD_ID] arcId\n\n";
    u += "intent-level delta tour：register＝持久化 provenance row（pending，ask-once 略過路徑用）；"
         "materialize＝依 row 組完整 recipe 產 tour（snapshot pair 解析＋EP gate＋row 補 tourPath）。\n\n";
    u += "positional arguments:\n";
    u += "  arcId" + pad(17) + "materialization canonical key（同 arcId 重產＝覆蓋同 tourPath）\n\n";
    u += "options:\n";
    u += "  -h, --help" + pad(12) + "show this help message and exit\n";
    u += "  --repo REPO" + pad(11) + "repo 根（預設 cwd）\n";
    u += "  --base BASE_SHA" + pad(7) + "弧 baseline commit（commit-ish，內部 rev-parse 解析）\n";
    u += "  --target TARGET_SHA" + pad(3) + "弧 target commit（commit-ish）\n";
    u += "  --ep EP_MD" + pad(12) +
         "EP markdown 路徑（僅註冊形；repo-relative canonical 化；缺席→quality=degraded）\n";
    u += "  --card CARD_ID" + pad(8) + "join 屬性（僅註冊形；row-driven materialize 帶旗標＝fail-loud）\n";
    return u;
}

// The tour subcommand has no option for another corpus folder, so the manifest path depends on the
// repository alone.
fs::path manifest_of(const fs::path& repo) { return repo / kCorpusDir / kManifestName; }

// Register's work on a loaded manifest: the row upserted and the manifest written.
std::expected<void, std::string> register_into(tour_manifest::Manifest& manifest, const fs::path& repo,
                                               const ArcArgs& arc) {
    // Both commits are resolved before the manifest or the disk is touched, so a misspelt commit
    // leaves no row and no new folder behind.
    auto pair = resolved_pair(repo, arc.parsed);
    if (!pair) return std::unexpected(pair.error());
    // The row is replaced as a whole. Registering an arc again without --ep or --card drops the
    // values an earlier registration stored, along with its quality and tourPath, which makes the
    // row pending again.
    tour_manifest::upsert_delta_arc(manifest, arc_fields(arc.arc_id, pair->first, pair->second, repo, arc.parsed));
    if (auto made = common::make_owned_dirs(repo, repo / kCorpusDir); !made)
        return std::unexpected(fmt::format(".tours 建立失敗：{}", made.error()));
    return tour_manifest::dump(manifest_of(repo), manifest);
}

// Returns the first row with this arcId, or null. The pointer leads into manifest.delta_arcs, so
// it must not be used after an upsert, which may overwrite the row or move the vector's storage. A
// row without a textual arcId reads as "" here and cannot match, since parse_arc_args refuses an
// empty identifier.
const tour_manifest::Row* find_arc(const tour_manifest::Manifest& manifest, const std::string& arc_id) {
    for (const auto& row : manifest.delta_arcs)
        if (row_str(row, "arcId") == arc_id) return &row;
    return nullptr;
}

// Loads the manifest, hands it to register_into and reports the outcome. Help and argument errors
// come back from parse_arc_args as a finished ToolOutput and leave before the lock is asked for.
ToolOutput do_register(std::span<const std::string> args) {
    auto parsed = parse_arc_args(args);
    if (auto* done = std::get_if<ToolOutput>(&parsed)) return std::move(*done);
    const auto& arc = std::get<ArcArgs>(parsed);
    const fs::path repo = repo_of(arc.parsed);
    const fs::path manifest_path = manifest_of(repo);
    // Asked for before the load and kept until return, because the dump writes back the whole
    // manifest: a row that another run added between the two would otherwise be lost.
    const auto lock = tour_manifest::Lock::acquire(manifest_path);
    auto manifest = tour_manifest::load(manifest_path);
    if (!manifest) return ToolOutput::crash(manifest.error());
    if (auto r = register_into(*manifest, repo, arc); !r) return ToolOutput::crash(r.error());
    return ToolOutput::ok(fmt::format("[OK] registered arc {}（pending row——materialize 時補 tourPath）\n", arc.arc_id));
}

}  // namespace

// The two dot names contain no separator, yet joined to a folder they name that folder or its
// parent, so they are refused apart from the general file-name check.
bool is_arc_id_safe(std::string_view arc_id) {
    return arc_id != "." && arc_id != ".." && delta_tour::is_file_name_safe(arc_id);
}

// Settles whatever can be judged without touching the repository: help, option errors, then the
// identifier. Callers get either an ArcArgs or an answer to return as it is. Whether --base and
// --target come as a pair is left to resolved_pair, since materialize may omit both.
std::variant<ArcArgs, ToolOutput> parse_arc_args(std::span<const std::string> args) {
    static const argparse::ArgSpec spec{{{"--repo", "REPO", std::nullopt},
                                         {"--base", "BASE_SHA", std::nullopt},
                                         {"--target", "TARGET_SHA", std::nullopt},
                                         {"--ep", "EP_MD", std::nullopt},
                                         {"--card", "CARD_ID", std::nullopt}},
                                        {"arcId"}};
    auto outcome = argparse::parse(spec, args);
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(usage());
    if (auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(e->message);
    auto& parsed = std::get<argparse::Parsed>(outcome);
    // Copied out before parsed is moved into the result below; at(0) relies on the spec declaring
    // the arcId positional.
    std::string arc_id = parsed.positionals.at(0);
    if (arc_id.empty()) return ToolOutput::crash("arcId 不得為空字串");
    // The identifier becomes `.tours/delta/{arcId}.tour`: it must stay one file name there.
    if (!is_arc_id_safe(arc_id))
        return ToolOutput::fail(fmt::format("arcId 須為單一檔名（不得含 /、\\、NUL，亦不得為 . 或 ..）：{}",
                                            delta_tour::debug_quote(arc_id)));
    return ArcArgs{std::move(arc_id), std::move(parsed)};
}

// The root is resolved here once, and the later containment checks depend on that: they compare
// resolved paths with it, which would fail for a root still spelled through a link.
fs::path repo_of(const argparse::Parsed& parsed) {
    if (auto r = parsed.value("--repo")) return common::resolve(*r);
    return common::resolve(common::working_repo());
}

// Turns a branch, tag or abbreviated hash into the full commit id. The "^{commit}" suffix makes
// git follow an annotated tag to its commit and refuse a tree or blob, and --end-of-options keeps
// a value such as "-x" from being read as an option. A git that could not be run and a name that
// git rejects give different errors.
std::expected<std::string, std::string> resolve_commit(const fs::path& repo, const std::string& commitish) {
    auto r = common::run_git(
        {"-C", repo.string(), "rev-parse", "--verify", "--quiet", "--end-of-options", commitish + "^{commit}"});
    if (!r) return std::unexpected(fmt::format("git rev-parse 執行失敗：{}", r.error()));
    if (!r->success())
        return std::unexpected(fmt::format("commit-ish 解析失敗：{}（{} 歷史內不存在？）", commitish,
                                           delta_tour::debug_quote(common::path_text(repo))));
    // git ends the id with a newline, which would otherwise end up in the manifest row and in
    // error messages.
    return std::string(common::trim(common::lossy_utf8(r->out)));
}

// Tells three cases apart: neither option given, only one given, and both. Only the last reaches
// git, base first, so when both names are bad the error is about the base.
std::expected<std::pair<std::string, std::string>, std::string> resolved_pair(const fs::path& repo,
                                                                            const argparse::Parsed& parsed) {
    const auto base = parsed.value("--base"), target = parsed.value("--target");
    if (!base && !target) return std::unexpected("需 --base/--target");
    if (!base || !target) return std::unexpected("--base 與 --target 需成對（row-driven materialize 兩者都可省）");
    auto b = resolve_commit(repo, *base);
    if (!b) return std::unexpected(b.error());
    auto t = resolve_commit(repo, *target);
    if (!t) return std::unexpected(t.error());
    return std::pair{std::move(*b), std::move(*t)};
}

// Works on the text of the path alone, without looking at the disk or following links.
// "/a/./b/../c/" becomes "/a/c": the dot and the empty last component are skipped, and ".."
// removes "b". A ".." with nothing left to remove is dropped, so "/../x" becomes "/x".
fs::path normalize(const fs::path& path) {
    fs::path root = path.root_path();
    std::vector<fs::path> parts;
    for (const auto& c : path.relative_path()) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(c);
    }
    fs::path out = root;
    for (const auto& c : parts) out /= c;
    // Only a relative path whose components all cancel out, such as "a/..", arrives here empty; it
    // becomes "/".
    return out.empty() ? fs::path("/") : out;
}

// Follows links when the path exists. canonical reports an error for a missing file, and then the
// path comes back unchanged, so a document that is not there still has a name for messages and
// rows.
fs::path resolve_existing(const fs::path& path) {
    std::error_code ec;
    const fs::path c = fs::canonical(path, ec);
    return ec ? path : normalize(c);
}

// A missing key and a value that is not a text both read as "", which is why callers treat an
// empty ep, cardId, base or target as not set.
std::string row_str(const tour_manifest::Row& row, std::string_view key) {
    auto it = row.find(key);
    if (it == row.end()) return {};
    const std::string* t = it->second.text();
    return t ? *t : std::string();
}

// The relative form is preferred so that the row stays valid in another checkout of the
// repository. ep_path accepts either form again when materialize reads the row back.
std::string EpPath::text() const { return relative ? *relative : common::path_text(resolved); }

// A relative name is taken from the repository root, not from the working directory. With the
// repository at /r and no links involved, "docs/./ep.md" resolves to /r/docs/ep.md with the
// relative text "docs/ep.md", while "/tmp/ep.md" leaves relative unset. The comparison comes after
// links are followed, so a link inside the repository that points outside counts as outside.
EpPath ep_path(const fs::path& repo, const std::string& given) {
    const fs::path joined = fs::path(given).is_absolute() ? fs::path(given) : repo / given;
    EpPath ep{resolve_existing(normalize(joined)), std::nullopt};
    if (auto rest = common::path_remainder(ep.resolved, normalize(repo))) {
        std::string rel = common::path_text(*rest);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        ep.relative = std::move(rel);
    }
    return ep;
}

// Builds the row of a pending arc from commits that are already resolved. Options that were not
// given add no key at all, so the row holds no empty placeholders for them.
std::vector<std::pair<std::string, Value>> arc_fields(const std::string& arc_id, const std::string& base,
                                                      const std::string& target, const fs::path& repo,
                                                      const argparse::Parsed& parsed) {
    std::vector<std::pair<std::string, Value>> f{{"arcId", arc_id}, {"base", base}, {"target", target}};
    if (auto e = parsed.value("--ep")) f.emplace_back("ep", ep_path(repo, *e).text());
    if (auto c = parsed.value("--card")) f.emplace_back("cardId", *c);
    return f;
}

// Finds the one snapshot whose file name ends in the first 8 characters of the commit: for
// 1a2b3c4d5e6f the suffix is "-1a2b3c4d.json", whatever stands before it. No match and several
// matches are both errors, since choosing among several would be a guess.
std::expected<fs::path, std::string> snapshot_for(const fs::path& dir, const std::string& commit) {
    const std::string head(commit.substr(0, std::min<std::size_t>(8, commit.size())));
    if (head.empty()) return std::unexpected("commit sha 為空");
    const std::string suffix = fmt::format("-{}.json", head);
    auto listed = common::list_dir(dir);
    if (!listed) return std::unexpected(fmt::format("{} 讀取失敗：{}", common::path_text(dir), listed.error().message()));
    std::vector<fs::path> hits;
    for (auto& entry : *listed)
        if (common::lossy_utf8(entry.name).ends_with(suffix)) hits.push_back(std::move(entry.path));
    // Sorted so that the ambiguity message lists the files in the same order on each run,
    // independent of directory order.
    std::sort(hits.begin(), hits.end());
    if (hits.empty())
        return std::unexpected(fmt::format(
            "snapshot 缺席：{}/ *{}——先在對應 commit 跑 `tessary snapshot --repo <repo>`（ask-once 未確認弧保留 inputs 即為此用）",
            common::path_text(dir), suffix));
    if (hits.size() > 1) {
        std::vector<std::string> shown;
        for (const auto& h : hits) shown.push_back(common::path_text(h));
        return std::unexpected(fmt::format("snapshot 歧義（{} 命中 {}）：{}", suffix, hits.size(),
                                           delta_tour::list_form(shown)));
    }
    return hits.front();
}

// The reason a snapshot is marked stale, taken from its metadata. A missing key, a value that is
// not a text and an empty text all count as not stale.
std::optional<std::string> stale_of(const common::Json& meta) {
    if (!meta.is_object()) return std::nullopt;
    auto it = meta.find("stale");
    if (it == meta.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// Goes from the row to two commits, to their snapshots, to a comparison and finally to the tour
// file. With --base and --target the arc is registered first and then read back, so both forms
// continue from the stored row.
ToolOutput materialize(std::span<const std::string> args) {
    auto parsed_args = parse_arc_args(args);
    if (auto* done = std::get_if<ToolOutput>(&parsed_args)) return std::move(*done);
    const auto& arc = std::get<ArcArgs>(parsed_args);
    const std::string& id = arc.arc_id;
    const fs::path repo = repo_of(arc.parsed);
    const fs::path manifest_path = manifest_of(repo);
    // Held through the whole materialization, because the dump at the end writes back the manifest
    // loaded here together with the new row.
    const auto lock = tour_manifest::Lock::acquire(manifest_path);
    auto manifest = tour_manifest::load(manifest_path);
    if (!manifest) return ToolOutput::crash(manifest.error());

    // One of the two options is enough to choose the registering form; resolved_pair then reports
    // the missing partner.
    const bool pair_given = arc.parsed.has("--base") || arc.parsed.has("--target");
    if (!pair_given && (arc.parsed.has("--card") || arc.parsed.has("--ep")))
        return ToolOutput::crash(
            "--card/--ep 僅註冊形有效——row-driven materialize 需與 --base/--target 成對，否則忽略即 silent drop");
    // This already writes the pending row to disk. If a later step fails, the arc stays registered
    // and can be retried with its identifier alone.
    if (pair_given)
        if (auto r = register_into(*manifest, repo, arc); !r) return ToolOutput::crash(r.error());

    const tour_manifest::Row* row = find_arc(*manifest, id);
    if (row == nullptr)
        return ToolOutput::crash(
            fmt::format("arcId {} 無 provenance row——先 `tour register`（或帶 --base/--target 註冊形）", id));
    // Copied out of the row because the upsert near the end replaces the row that this pointer
    // refers to.
    const std::string row_base = row_str(*row, "base"), row_target = row_str(*row, "target");
    const std::string row_ep = row_str(*row, "ep"), row_card = row_str(*row, "cardId");
    if (row_base.empty() || row_target.empty())
        return ToolOutput::crash(fmt::format("row {} 缺 base/target——以 register 補齊", id));
    // Resolved again even if register stored full ids, since the row may have been edited to hold
    // a branch or tag name. The resolved ids are what the final row records.
    auto base = resolve_commit(repo, row_base);
    if (!base) return ToolOutput::crash(fmt::format("row {} base: {}", id, base.error()));
    auto target = resolve_commit(repo, row_target);
    if (!target) return ToolOutput::crash(fmt::format("row {} target: {}", id, target.error()));

    std::optional<EpPath> ep;
    if (!row_ep.empty()) ep = ep_path(repo, row_ep);

    const fs::path snap_dir = repo / ".tessary" / "snapshots";
    auto base_file = snapshot_for(snap_dir, *base);
    if (!base_file) return ToolOutput::crash(fmt::format("base {}: {}", *base, base_file.error()));
    auto target_file = snapshot_for(snap_dir, *target);
    if (!target_file) return ToolOutput::crash(fmt::format("target {}: {}", *target, target_file.error()));
    auto before = transition::load_snapshot(*base_file);
    if (!before) return ToolOutput::crash(before.error());
    auto after = transition::load_snapshot(*target_file);
    if (!after) return ToolOutput::crash(after.error());
    static constexpr std::string_view kStaleTail =
        "——snapshot 須在該 commit 現場重拍（HEAD==該 commit：重跑 `tessary snapshot --repo <repo>`；HEAD 已前進："
        "`git checkout <sha>` → `tessary build --repo <repo>` → snapshot → 回原分支）後再 materialize";
    if (auto s = stale_of(before->meta))
        return ToolOutput::crash(fmt::format("base snapshot stale（fail-loud）：{}{}", *s, kStaleTail));
    if (auto s = stale_of(after->meta))
        return ToolOutput::crash(fmt::format("target snapshot stale（fail-loud）：{}{}", *s, kStaleTail));

    // A repository without a profile is no error: p is then null and the comparison goes on
    // without it. p points into prof, which must therefore stay alive as long as p is used.
    auto prof = profile::load_profile(repo);
    if (!prof) return ToolOutput::crash(prof.error());
    const profile::Profile* p = *prof ? &**prof : nullptr;
    std::string out, err;
    // Stays unset for an arc without an EP document, which is distinct from a document that
    // yielded an empty set of claims.
    std::optional<std::set<std::string>> claims;
    if (ep) {
        if (p == nullptr) out += "[WARN] claims 恆 NONE——repo 無 .tessary.toml profile，宣稱對照不生效\n";
        auto c = transition::extract_ep_claims(ep->resolved, p, repo);
        if (!c) return ToolOutput::crash(c.error());
        claims = std::move(*c);
    }
    const auto summary = transition::summarize(*before, *after);
    const auto value = transition::render_json_value(*before, *after, summary, claims, p);
    // An EP document outside the repository has no relative text, so none is passed on for it,
    // although its claims were still extracted above.
    auto doc = delta_tour::build_tour(value, repo.string(), ep ? ep->relative : std::nullopt, id, err);
    if (!doc) return ToolOutput::crash(doc.error());

    const fs::path delta_dir = repo / kCorpusDir / "delta";
    if (auto made = common::make_owned_dirs(repo, delta_dir); !made)
        return ToolOutput::crash(fmt::format("{} 建立失敗：{}", common::path_text(delta_dir), made.error()));
    // The identifier is appended as text, so one holding a separator would change the parent
    // folder; the comparison below would notice that.
    const fs::path file = delta_dir / (id + std::string(kTourExtension));
    // The folder must be the repository's own `.tours/delta`, not a link that leads elsewhere.
    if (file.parent_path() != delta_dir || !common::path_remainder(common::resolve(delta_dir), repo))
        return ToolOutput::crash(fmt::format("{} 不在 repo 的 .tours/delta 內——拒寫", common::path_text(file)));
    auto text = render(*doc, file);
    if (!text) return ToolOutput::crash(text.error());
    const FileWrite write{file, std::move(*text)};
    // The tour is written before the manifest, so the row receives its tourPath only once the file
    // is in place.
    if (auto w = write_files(std::span(&write, 1)); !w) return ToolOutput::crash(w.error());

    const std::string quality = row_ep.empty() ? "degraded" : "full";
    const std::string tour_path = fmt::format(".tours/delta/{}.tour", id);
    // upsert_delta_arc replaces the row rather than merging into it, so ep and cardId have to be
    // carried over from the copies below or they would vanish.
    std::vector<std::pair<std::string, Value>> fields{
        {"arcId", id}, {"base", *base}, {"target", *target}, {"quality", quality}, {"tourPath", tour_path}};
    if (!row_ep.empty()) fields.emplace_back("ep", row_ep);
    if (!row_card.empty()) fields.emplace_back("cardId", row_card);
    tour_manifest::upsert_delta_arc(*manifest, fields);
    if (auto d = tour_manifest::dump(manifest_path, *manifest); !d) return ToolOutput::crash(d.error());

    const auto steps = doc->find("steps");
    out += fmt::format("[OK] materialized arc {}: {} steps -> {}\n", id,
                       steps != doc->end() && steps->is_array() ? steps->size() : 0,
                       common::terminal_safe(common::path_text(file)));
    out += fmt::format("[OK] manifest row upsert: arcId={} quality={} tourPath={}\n", id, quality,
                       common::terminal_safe(tour_path));
    out += "[LOG] delta tour 帶 tour-level ref（after commit）——歷史快照，永不 living-reanchor\n";
    return ToolOutput::ok(std::move(out), std::move(err));
}

// args[0] is the tour subcommand itself and args[1] the action, so the handlers receive what
// follows from index 2 on.
ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail("需提供子命令 tour");
    const std::span<const std::string> all(args);
    if (args.size() >= 2 && args[1] == "register") return do_register(all.subspan(2));
    if (args.size() >= 2 && args[1] == "materialize") return materialize(all.subspan(2));
    return ToolOutput::fail(
        "需提供子命令：tour register <arcId> --base X --target Y [--ep E] [--card C] ／ tour materialize <arcId>");
}

}  // namespace tessary::tour
