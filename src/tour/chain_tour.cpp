// Assembling chain tours: one tour per scenario, one step per resolved frame, and writing them.

#include "tour/chain_tour.h"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/repo_fs.h"
#include "core/common_json.h"
#include "core/glob_walk.h"

namespace tessary::chain_tour {

namespace fs = std::filesystem;

namespace {

using Counts = std::map<std::string, std::size_t, std::less<>>;

// The map compares without converting, so a string is built only the first time a key is seen.
void count(Counts& counts, std::string_view key) {
    auto it = counts.find(key);
    if (it == counts.end()) counts.emplace(std::string(key), 1);
    else ++it->second;
}

// Empty when `path` does not lie below `root`.
std::string relative_text(const fs::path& path, const fs::path& root) {
    auto rel = common::path_remainder(path, root);
    return rel ? tour::slash_text(*rel) : std::string();
}

// Builds the step for one resolved frame. The graph's status decides the file and line the step
// points at; the substring status matters only when none of the four graph cases applies. Whatever
// the outcome, the description keeps the reference as the document wrote it.
Json make_step(const Frame& frame, const fs::path& resolved, const std::string& anchor_status, const GraphHit& hit,
               const fs::path& root, tour::LineCache& cache) {
    std::string file = relative_text(resolved, root);
    const std::int64_t doc_line = frame.line.value_or(1);
    std::int64_t line = doc_line;
    // value_or returns a temporary, which this reference keeps alive to the end of the function.
    const std::string& ref = frame.file.value_or(std::string());
    // Formatted before the branches below change `line`, so it shows the document's line and not
    // the graph's.
    const std::string anchor_line = fmt::format("文檔錨 {}:{}", ref, line);

    std::vector<std::string> desc;
    if (hit.status == "same") {
        desc = {"graph ✓ 行號一致", anchor_line};
    } else if (hit.status == "move") {
        line = hit.line.value_or(line);
        // 128 bits, so that the difference of any two 64-bit lines prints right.
        const __int128 diff = static_cast<__int128>(line) - frame.line.value_or(0);
        desc = {fmt::format("graph {}{} → :{}", diff > 0 ? "+" : "", diff, line), anchor_line};
    } else if (hit.status == "moved-file") {
        if (hit.file) file = *hit.file;
        line = hit.line.value_or(1);
        desc = {fmt::format("文檔錨 {}:{}，已搬家 {}", ref, line, file)};
    } else if (hit.status == "moved-file-ambiguous") {
        // With several candidates nothing is chosen: the step stays on the document's file and
        // line, and the candidates are only listed.
        std::vector<std::string> quoted;
        for (const auto& c : hit.candidates) quoted.push_back(fmt::format("'{}'", c));
        desc = {fmt::format("同名多檔無法自動判定：[{}]", fmt::join(quoted, ", ")), anchor_line};
    } else if (anchor_status == "drift" || anchor_status == "missing" || anchor_status == "drift-far") {
        desc = {fmt::format("graph 未索引；substring 判定 {}", anchor_status), anchor_line};
    } else {
        desc = {anchor_line};
    }
    if (!frame.note.empty()) desc.push_back(fmt::format("註：{}", frame.note));

    Json step = Json::object();
    step["file"] = file;
    step["line"] = line;
    step["title"] = frame.prefix + frame.text;
    step["description"] = fmt::format("{}", fmt::join(desc, "\n"));
    // Must follow the branches above, since the pattern is taken from the final file and line.
    const auto source = cache.get(file.empty() ? root : root / fs::path(file));
    // Lines count from 1. A line outside the file, or a file that gives no source, leaves the step
    // with its line number and no pattern.
    if (source && line >= 1 && line <= static_cast<std::int64_t>(source->lines.size())) {
        const std::string_view text = source->lines[static_cast<std::size_t>(line - 1)];
        // A blank line gets no pattern, having no text to find it by.
        if (!tour::trim_ws(text).empty()) step["pattern"] = common::anchor_pattern(text);
    }
    if (hit.symbol && !hit.symbol->empty()) step["x-tessary"] = Json{{"symbol", *hit.symbol}};
    return step;
}

// Entries come out in key order with `sep` only between them: {external: 2, unresolved: 1} can
// become "external 2／unresolved 1".
template <typename Map, typename Fn>
std::string join_counts(const Map& counts, std::string_view sep, Fn&& item) {
    std::string out;
    for (const auto& [k, v] : counts) {
        if (!out.empty()) out += sep;
        out += item(k, v);
    }
    return out;
}

}  // namespace

// Makes one tour per block, even when all its frames are skipped and it has no steps. The
// document, the resolver and the graph are checked before the first tour is built, and a failure
// in any of them ends the whole build with its message.
std::expected<ScenarioTours, std::string> build_tours(const fs::path& doc, const fs::path& repo,
                                                      const std::optional<fs::path>& graph) {
    const fs::path root = common::resolve(repo);
    auto text = tour::read_utf8_or_error(doc);
    if (!text) return std::unexpected(fmt::format("{} 讀取失敗：{}", common::path_text(doc), text.error()));
    const auto blocks = parse_blocks(*text);
    if (blocks.empty())
        return std::unexpected(fmt::format(
            "非 callstack 文檔格式（無樹狀 code block——需含 ├/└ 幀行）：{}；參考 dorwick/blueprint/callstack-v1/ 慣例",
            common::path_text(doc)));
    auto resolver = PathResolver::create(repo);
    if (!resolver) return std::unexpected(resolver.error());

    std::optional<GraphAnchor> anchor;
    std::int64_t graph_mtime = 0;
    if (graph) {
        auto t = common::db_mtime_ns(*graph);
        if (!t) return std::unexpected(t.error());
        // Read before the database is opened, so that a change made while the tours are built
        // shows up in the comparison at the end.
        graph_mtime = *t;
        auto opened = GraphAnchor::open(*graph, repo);
        if (!opened) return std::unexpected(opened.error());
        anchor = std::move(*opened);
    }

    ScenarioTours result;
    tour::LineCache cache(root);
    for (const ChainBlock& block : blocks) {
        const auto frames = parse_frames(block.lines);
        Json steps = Json::array();
        std::size_t skipped = 0;
        Counts reasons, statuses;
        std::vector<std::string> examples;
        for (const Frame& frame : frames) {
            // These defaults stand for a frame without a file reference: it is counted as "noref"
            // and skipped.
            std::string anchor_status = "noref";
            GraphHit hit;
            std::optional<fs::path> resolved;
            if (frame.file) {
                Resolution r = resolver->resolve(*frame.file);
                if (!r.path) {
                    // "none" means that nothing matched and is reported as external; any other
                    // strategy without a path, such as "ambiguous", is unresolved.
                    anchor_status = r.strategy == "none" ? "external" : "unresolved";
                } else {
                    resolved = std::move(r.path);
                    const std::int64_t line = frame.line.value_or(0);
                    anchor_status = check_anchor(root, *resolved, line, frame.ident);
                    // The graph is asked by name, so a frame without an identifier keeps the
                    // default hit and still becomes a step.
                    if (anchor && !frame.ident.empty())
                        hit = anchor->anchor(*resolved, line, frame.ident, anchor_status);
                }
            }
            // Counted before the skip below, so the statuses add up to the number of frames and
            // not of steps.
            count(result.dist, hit.status);
            count(statuses, hit.status);
            if (!resolved) {
                ++skipped;
                count(reasons, anchor_status);
                // At most three skipped frames are quoted in the description, each cut to 30
                // characters.
                if (examples.size() < 3) examples.emplace_back(tour::first_chars(frame.text, 30));
                continue;
            }
            steps.push_back(make_step(frame, *resolved, anchor_status, hit, root, cache));
        }
        std::string reason_text =
            join_counts(reasons, "／", [](const std::string& k, std::size_t v) { return fmt::format("{} {}", k, v); });
        std::string example_text = fmt::format("{}", fmt::join(examples, "、"));
        // Each frame is either a step or skipped: 10 frames with 3 skipped report 7 steps. The
        // size of `steps` has to be read here, before the array is moved into the tour.
        const std::string description = fmt::format(
            "{} 幀 → {} 步；{} 幀跳過（{}——例：{}）。\ngraph 重錨分佈：{}", frames.size(), steps.size(), skipped,
            reasons.empty() ? "無" : reason_text, examples.empty() ? "無" : example_text,
            join_counts(statuses, " ", [](const std::string& k, std::size_t v) { return fmt::format("{}:{}", k, v); }));
        Json tour_doc = Json::object();
        tour_doc["title"] = block.title;
        tour_doc["description"] = description;
        tour_doc["steps"] = std::move(steps);
        result.tours.push_back(std::move(tour_doc));
        result.frames += frames.size();
        result.skipped += skipped;
    }

    if (graph) {
        // `anchor` is set whenever `graph` is, since a failed open has already returned. The
        // database is closed before its time is compared, and a change discards the finished
        // tours.
        anchor->close();
        anchor.reset();
        if (auto same = common::assert_db_unchanged(*graph, graph_mtime); !same) return std::unexpected(same.error());
    }
    return result;
}

std::expected<std::vector<fs::path>, std::string> write_tours(const std::vector<Json>& tours, const fs::path& out_dir,
                                                              const std::set<std::size_t>& primary) {
    // An empty `out_dir` means the current directory, which needs no creating.
    if (!out_dir.empty()) {
        if (auto made = common::make_owned_dirs(out_dir); !made)
            return std::unexpected(fmt::format("{} 建立失敗：{}", common::path_text(out_dir), made.error()));
    }
    std::vector<tour::FileWrite> writes;
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < tours.size(); ++i) {
        // Scenario numbers, and with them `primary`, count from 1. The first tour becomes 01.tour,
        // and numbers past 99 simply grow wider.
        const std::size_t n = i + 1;
        fs::path path = out_dir / fmt::format("{:02}.tour", n);
        // A copy, so the caller's tours keep their unnumbered titles.
        Json doc = tours[i];
        const std::string_view old_title = tour::text_of(doc, "title");
        // The new title is a finished string before it replaces the one that `old_title` may still
        // look into.
        doc["title"] = fmt::format("{:02} - {}", n, old_title);
        if (primary.contains(n)) doc["isPrimary"] = true;
        // Rendering all tours before the first write means that one that cannot be rendered leaves
        // the folder's tours as they were.
        auto text = tour::render(doc, path);
        if (!text) return std::unexpected(text.error());
        // `path` is copied here because the next line moves it away.
        writes.push_back({path, std::move(*text)});
        paths.push_back(std::move(path));
    }
    // All or nothing: a failure part way must not leave a scenario set of two generations.
    if (auto w = tour::write_files(writes); !w) return std::unexpected(w.error());

    // Old-style names only bring a warning; they are left in place and the call still succeeds.
    const std::size_t leftovers = glob_walk::expand(out_dir.empty() ? fs::path(".") : out_dir, "chain-*.tour").size();
    if (leftovers != 0)
        common::warn(fmt::format(
            "[WARN] 舊檔名格式殘留 {} 檔（chain-*.tour）——新舊同 title 會使 player 撞鍵靜默落第一條（corpus "
            "靜默雙份）；重錨過渡＝刪舊檔＋manifest 重建（rm {}/chain-*.tour 後重產或 init-scan）\n",
            leftovers, common::terminal_safe(out_dir.native())));
    return paths;
}

std::optional<FamilyDecision> dup_family_decision(const tour_manifest::Manifest& manifest, std::string_view out_text,
                                                  std::string_view source, bool explicit_out) {
    for (const auto& [key, row] : manifest.tours) {
        // A row keyed outside the tours root ("/abs/01.tour", "../../x/01.tour") names no family of
        // it: following it would send the tours out of the repository.
        if (key.empty() || !common::lexically_beneath(fs::path(key))) continue;
        // The key "calls/01.tour" belongs to the family "calls".
        const std::string family = tour::slash_text(fs::path(key).parent_path());
        if (family == out_text) continue;
        auto it = row.find("sources");
        if (it == row.end()) continue;
        const tour_manifest::List* sources = it->second.list();
        if (!sources) continue;
        // The first matching row in the manifest's order decides. With an explicit output folder
        // the family is still reported, but `redirect` stays false.
        for (const auto& s : *sources)
            if (const std::string* t = s.text(); t && *t == source) return FamilyDecision{family, !explicit_out};
    }
    return std::nullopt;
}

}  // namespace tessary::chain_tour
