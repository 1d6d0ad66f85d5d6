/*
 * Turns two saved snapshots into a JSON report of what changed between them. Each side is loaded
 * into sorted sets, so added, removed, new and gone entries fall out as plain set differences in a
 * stable order. Claims take a separate path: the document's text is scanned with the profile's
 * pattern and, given a root, for file paths that map to modules. Rendering comes last, because it
 * widens the changed modules by those of new and gone files before it compares them with the
 * claims. Bad input comes back as an error text, while doubtful but readable input becomes a
 * warning in the report.
 */
#include "snapshot/transition.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/common.h"
#include "core/common_json.h"
#include "core/repo_fs.h"
#include "core/common_time.h"
#include "core/fsutil.h"

namespace tessary::transition {

namespace fs = std::filesystem;
using common::Json;

namespace {

// Elements of a that b lacks, in set order. The merge relies on both inputs being sorted the same
// way, which std::set gives.
template <class T>
std::vector<T> minus(const std::set<T>& a, const std::set<T>& b) {
    std::vector<T> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// A value of another type counts as absent, so callers need only one test.
std::optional<std::string> string_at(const Json& meta, const char* key) {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json value_at(const Json& meta, const char* key) {
    auto it = meta.find(key);
    return it == meta.end() ? Json(nullptr) : *it;
}

// nlohmann keeps a parsed non-negative integer as unsigned, hence the two branches.
// 9223372036854775808 is one past INT64_MAX and gives nullopt, since the cast would make it
// negative; -1 and 5.0 give nullopt too.
std::optional<std::int64_t> nonneg_int(const Json& meta, const char* key) {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    const auto v = it->get<std::int64_t>();
    return v < 0 ? std::nullopt : std::optional<std::int64_t>(v);
}

// The report's trees are held while they are put together, and joined without copies: a tree cut
// short where memory ran out must go without needing memory (nlohmann's teardown needs some).
common::HeldJson edges_json(const std::vector<ModuleEdge>& edges) {
    common::HeldJson a = Json::array();
    for (const auto& [s, t, k] : edges) {
        common::HeldJson edge = Json::array({s, t, k});
        a.push_back(std::move(edge));
    }
    return a;
}

void put(Json& into, const char* key, Json value) {
    common::HeldJson held = std::move(value);
    common::put_json(into, key, held);
}

// Follows symbolic links; a failed stat of whatever cause reads as "not a directory".
bool is_dir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A token starts with an ASCII letter, digit or underscore and ends in a dot plus an ASCII
// alphanumeric extension. In "see ./src/a.cpp." it finds "src/a.cpp": the leading "./" cannot
// start a token and the final dot has no extension after it. The pattern is compiled once, on
// first use.
const RE2& file_token_re() {
    // One group around the whole token: the matcher hands the token back through it.
    static const RE2 re("([A-Za-z0-9_][\\pL\\pM\\pN\\p{Pc}./+-]*\\.[A-Za-z0-9]+)", RE2::Quiet);
    return re;
}

// Strict about the edges, lenient about the rest: a malformed edge refuses the whole file, whereas
// odd metadata or file entries are dropped.
std::expected<LoadedSnapshot, std::string> load_snapshot(const fs::path& path) {
    const std::string shown = common::path_text(path);
    auto bytes = common::read_regular_file(path, common::kDocumentLimit);
    if (!bytes) return std::unexpected(fmt::format("{} 讀取失敗：{}", shown, bytes.error()));
    // Checked on the raw bytes, so a document nested too deeply is refused before a tree is built
    // from it.
    if (!common::json_depth_within(*bytes))
        return std::unexpected(fmt::format("{} 讀取失敗：{}", shown, common::json_too_deep_message()));
    // Held: the document goes away while memory may have run out.
    common::HeldJson doc;
    try {
        doc = common::parse_json(*bytes);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("非 S2 snapshot 格式（缺 _meta/module_edges）: {}（{}）", shown, e.what()));
    }
    // Both keys must exist before the lookups below, because operator[] on a mutable object would
    // insert a null for a missing one.
    if (!doc.is_object() || !doc.contains("_meta") || !doc.contains("module_edges"))
        return std::unexpected(fmt::format("非 S2 snapshot 格式（缺 _meta/module_edges）: {}", shown));

    LoadedSnapshot snap;
    snap.path = path;
    const Json& edges = doc["module_edges"];
    const std::string bad = fmt::format("module_edges 元素非 [src, dst, kind] 三元組: {}", shown);
    if (!edges.is_array()) return std::unexpected(bad);
    for (const auto& e : edges) {
        // The size test has to come before the indexing, which does no bounds check on a const
        // array.
        if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string())
            return std::unexpected(bad);
        snap.module_edges.emplace(e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>());
    }
    // Moves the metadata out of the document; if it is not an object, snap.meta keeps its default
    // empty object.
    if (Json& m = doc["_meta"]; m.is_object()) snap.meta = std::move(m);
    // A missing list is no error here: it leaves the set empty, which degenerate_pair later
    // reports.
    if (auto f = doc.find("files"); f != doc.end() && f->is_array())
        for (const auto& x : *f)
            if (x.is_string()) snap.files.insert(x.get<std::string>());
    return snap;
}

// Edges are compared as whole triples, so a changed kind alone shows up as one removal and one
// addition. With before (a, b, import) and after (b, a, call), the flipped removal (b, a) matches
// the addition, and reversed holds (b, a), the direction after the change. Kinds play no part in
// that match, and the edge stays in added and removed as well.
EdgeDiff diff_edges(const std::set<ModuleEdge>& before, const std::set<ModuleEdge>& after) {
    EdgeDiff d;
    d.added = minus(after, before);
    d.removed = minus(before, after);
    std::set<Pair> removed_reversed;
    for (const auto& [s, t, k] : d.removed) removed_reversed.emplace(t, s);
    // A set, so a pair added under several kinds is listed once.
    std::set<Pair> reversed;
    for (const auto& [s, t, k] : d.added)
        if (removed_reversed.contains(Pair{s, t})) reversed.emplace(s, t);
    d.reversed.assign(reversed.begin(), reversed.end());
    for (const auto* list : {&d.added, &d.removed})
        for (const auto& [s, t, k] : *list) {
            d.changed_modules.insert(s);
            d.changed_modules.insert(t);
        }
    return d;
}

// The case of both sides being empty must be tested first, or the one-sided message would hide it.
std::optional<std::string> degenerate_pair(const LoadedSnapshot& before, const LoadedSnapshot& after) {
    const bool b = before.files.empty(), a = after.files.empty();
    if (b && a) return "兩側 snapshot files 皆空（退化快照）——diff 無意義，勿下「無結構變化」結論";
    if (b) return "before 側 snapshot files 空（退化）——gone-files 清單不可信";
    if (a) return "after 側 snapshot files 空（退化）——added-files 清單不可信";
    return std::nullopt;
}

Summary summarize(const LoadedSnapshot& before, const LoadedSnapshot& after) {
    Summary s;
    s.diff = diff_edges(before.module_edges, after.module_edges);
    s.new_files = minus(after.files, before.files);
    s.gone_files = minus(before.files, after.files);
    s.degenerate_warning = degenerate_pair(before, after);
    return s;
}

// Finds modules through the file paths in free text. Tokens without a slash are skipped, as a bare
// file name does not tell its module.
std::set<std::string> path_token_claims(std::string_view text, const profile::Profile& profile, const fs::path& root) {
    std::set<std::string> claims;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece token;
    // Each match moves input past itself, and a token has at least three characters, so the loop
    // ends. The token is a view into text, not a copy.
    while (RE2::FindAndConsume(&input, file_token_re(), &token)) {
        const std::string_view tok(token.data(), token.size());
        if (tok.find('/') == std::string_view::npos) continue;
        std::optional<std::string> rel;
        for (const auto& rule : profile.modules)
            if (tok.starts_with(rule.prefix)) {
                rel = std::string(tok);
                break;
            }
        if (!rel) {
            const std::string first(tok.substr(0, tok.find('/')));
            // Handles paths written relative to a module prefix. With prefix "src/" and token
            // "core/a.cpp", an existing directory src/core under root yields "src/core/a.cpp".
            // Only the first segment is looked up on disk, so a file that is gone or not yet
            // written still counts. The first rule that fits wins.
            for (const auto& rule : profile.modules)
                if (is_dir(root / rule.prefix / first)) {
                    rel = fmt::format("{}{}", rule.prefix, tok);
                    break;
                }
        }
        if (!rel) continue;
        if (std::string module = profile::module_of(*rel, &profile); !module.empty()) claims.insert(std::move(module));
    }
    return claims;
}

// An empty set means the document was read and names no module; a document that cannot be read is
// an error, so the two are not confused.
std::expected<std::set<std::string>, std::string> extract_ep_claims(const fs::path& ep, const profile::Profile* profile,
                                                                    const std::optional<fs::path>& root) {
    const std::string shown = common::path_text(ep);
    struct stat st;
    if (::stat(ep.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("EP 檔不存在或非檔案：{}（SM-12——NONE 是檔在但無 mention）", shown));
    auto bytes = common::read_regular_file(ep, common::kDocumentLimit);
    if (!bytes) return std::unexpected(fmt::format("{} 讀取失敗：{}", shown, bytes.error()));
    // Must outlive the scan, since input and match point into this string.
    const std::string text = common::lossy_utf8(*bytes);

    std::set<std::string> claims;
    // Built per call: the pattern depends on the profile.
    const RE2 capture("(" + profile::claims_regex(profile) + ")", RE2::Quiet);
    // Thousands of module rules can pass the engine's size bound: a pattern that did not
    // compile would find nothing, and too few claims would pass for the answer.
    if (!capture.ok())
        return std::unexpected(fmt::format(
            "claims pattern 無法編譯（{} 條 [[module]] 規則）：{}——縮減 .tessary.toml 的 [[module]] 後重跑",
            profile != nullptr ? profile->modules.size() : 0, capture.error()));
    re2::StringPiece input(text);
    re2::StringPiece match;
    while (!input.empty() && RE2::FindAndConsume(&input, capture, &match)) {
        claims.insert(std::string(match.data(), match.size()));
        // An empty match does not move input forward and would be found again at the same spot
        // without end.
        if (match.empty()) break;
    }
    // Path tokens need both the module rules and a directory to look in; lacking either, the
    // pattern's matches stand alone.
    if (profile != nullptr && root) claims.merge(path_token_claims(text, *profile, *root));
    return claims;
}

// With claims {a, b} and changed {b, c}, the three lists are [b], [c] and [a].
ClaimsComparison compare_claims(const std::set<std::string>& claims, const std::set<std::string>& changed) {
    ClaimsComparison c;
    std::set_intersection(claims.begin(), claims.end(), changed.begin(), changed.end(),
                          std::back_inserter(c.claimed_and_changed));
    c.changed_not_claimed = minus(changed, claims);
    c.claimed_not_changed = minus(claims, changed);
    c.claims_none = claims.empty();
    return c;
}

common::HeldJson render_json_value(const LoadedSnapshot& before, const LoadedSnapshot& after, const Summary& summary,
                                   const std::optional<std::set<std::string>>& claims,
                                   const profile::Profile* profile) {
    // Starts from a copy and adds the modules of new and gone files, so a module whose files came
    // or went without touching an edge also counts as changed.
    std::set<std::string> changed = summary.diff.changed_modules;
    for (const auto* list : {&summary.new_files, &summary.gone_files})
        for (const auto& f : *list) changed.insert(profile::module_of(f, profile));

    common::HeldJson doc = Json::object();
    common::HeldJson meta = Json::object();
    put(meta, "tool", "tessary.transition");
    put(meta, "created_at", common::utc_now_iso_micros());
    // A commit missing from the metadata is written as null, so the key is present either way.
    put(meta, "before", value_at(before.meta, "commit"));
    put(meta, "after", value_at(after.meta, "commit"));
    put(meta, "repo", value_at(after.meta, "repo"));
    common::put_json(doc, "_meta", meta);
    put(doc, "added", edges_json(summary.diff.added));
    put(doc, "removed", edges_json(summary.diff.removed));
    common::HeldJson rev = Json::array();
    for (const auto& [s, t] : summary.diff.reversed) {
        common::HeldJson pair = Json::array({s, t});
        rev.push_back(std::move(pair));
    }
    common::put_json(doc, "reversed", rev);
    put(doc, "changed_modules", Json(changed));
    put(doc, "new_files", Json(summary.new_files));
    put(doc, "gone_files", Json(summary.gone_files));
    if (summary.degenerate_warning) put(doc, "degenerate_warning", *summary.degenerate_warning);

    // Differing values and a value on one side only get separate warnings; equal values, or none
    // on either side, get no key at all.
    const auto bf = string_at(before.meta, "files_face"), af = string_at(after.meta, "files_face");
    if (bf && af && *bf != *af)
        put(doc, "files_face_warning",
            fmt::format("files 面不同（before={}／after={}）——files diff 跨面不可比；module_edges 仍可比（kind 集不變）",
                        *bf, *af));
    else if (bf.has_value() != af.has_value())
        put(doc, "files_face_warning",
            "files 面跨版本不可比（一方缺 files_face＝舊 structural-only 面）——files diff 不可信；module_edges 仍可比（kind 集不變）");

    // Warns only when both sides carry a value and the values differ. The edge counts are added
    // only if both are valid, as one alone shows no change.
    const auto bl = string_at(before.meta, "qgx_last_updated"), al = string_at(after.meta, "qgx_last_updated");
    if (bl && al && *bl != *al) {
        std::string suffix;
        const auto br = nonneg_int(before.meta, "qgx_raw_edges"), ar = nonneg_int(after.meta, "qgx_raw_edges");
        if (br && ar) suffix = fmt::format("；raw edges {}→{}", *br, *ar);
        put(doc, "generation_warning",
            fmt::format(
                "before/after 跨 graph 世代（before {}／after {}{}）——graph.db 曾在兩次 snapshot 之間重建，檔案集收縮可能是重建造成而非真實刪檔"
                "（phantom 刪檔風險）；delta 僅供參考，建議重建後雙端重 snapshot。不擋執行。",
                *bl, *al, suffix));
    }

    // No claims argument leaves the section out, whereas an empty set still writes it, with
    // claims_none true and every changed module listed as not claimed.
    if (claims) {
        const auto cmp = compare_claims(*claims, changed);
        common::HeldJson ep = Json::object();
        put(ep, "claims", Json(*claims));
        put(ep, "claims_none", cmp.claims_none);
        put(ep, "claimed_and_changed", Json(cmp.claimed_and_changed));
        put(ep, "changed_not_claimed", Json(cmp.changed_not_claimed));
        put(ep, "claimed_not_changed", Json(cmp.claimed_not_changed));
        common::put_json(doc, "ep_claims", ep);
    }
    return doc;
}

}  // namespace tessary::transition
