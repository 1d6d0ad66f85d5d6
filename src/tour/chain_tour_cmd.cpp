// The `chain_tour` subcommand: a call-stack document in, tour files and manifest rows out.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/argparse.h"
#include "core/command_scope.h"
#include "core/common.h"
#include "core/common_json.h"
#include "core/fsutil.h"
#include "graph/graph_db.h"
#include "tour/chain_tour.h"

namespace tessary::chain_tour {

namespace fs = std::filesystem;

namespace {

// Turns one call-stack document into tour files and records them in the corpus manifest. run
// settles the repository, graph and output folder, lets an existing family of the same source
// redirect a default folder, then builds the tours, checks --primary against their number, writes
// them and upserts one manifest row per file under a lock. Progress and warnings gather in one
// report string, which is returned when the run succeeds; a step that fails returns its own
// message instead.
constexpr std::string_view kUsage =
    "usage: chain_tour [-h] [--graph GRAPH] [--repo REPO]\n"
    "                 [--out-dir OUT_DIR] [--primary PRIMARY] chain_md\n"
    "\n"
    "chain tour——callchain 文檔 → 每場景一條 CodeTour `.tour`。\n"
    "\n"
    "positional arguments:\n"
    "  chain_md              callchain 文檔（樹狀 code block）\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --graph GRAPH         graph.db 覆寫（預設 <repo>/.tessary/graph.db；不存在則退化純文檔錨）\n"
    "  --repo REPO           repo 根\n"
    "  --out-dir OUT_DIR     輸出目錄（預設 .tours/arch/<文檔 stem>/——stem 即 subgroup label）\n"
    "  --primary PRIMARY     標 isPrimary 的場景編號（1-based 逗號分隔）；預設不標\n";

// A scenario number as written, kept as its decimal digits without leading zeros so that any
// length compares and prints exactly.
struct Number {
    // Holds "0" for zero and otherwise starts with a nonzero digit; the ordering below and within
    // both rely on this and on the text not being empty.
    std::string digits;
    // Without leading zeros a longer number is the larger one, so length decides first and the
    // digits settle equal lengths. Plain text order would put "10" before "9".
    auto operator<=>(const Number& o) const {
        if (auto c = digits.size() <=> o.digits.size(); c != 0) return c;
        return digits <=> o.digits;
    }
    // A hand-written <=> does not bring == with it, so equality is declared separately; comparing
    // text is enough because a value has one spelling here.
    bool operator==(const Number&) const = default;
    // True for scenario numbers 1 to n. Nineteen digits fit an unsigned 64-bit number, so stoull
    // cannot overflow; longer numbers are refused without being converted.
    bool within(std::size_t n) const {
        if (digits == "0" || digits.size() > 19) return false;
        return std::stoull(digits) <= n;
    }
};

// Reads a comma list into an ordered set without duplicates: "3, 01,,+1" gives {1, 3}, because
// blank pieces are skipped and one leading plus and the leading zeros are dropped. Zero and
// oversized numbers pass here, since the upper bound is known only after the tours are built.
std::expected<std::set<Number>, std::string> parse_primary(std::string_view value) {
    std::set<Number> out;
    std::size_t start = 0;
    // The "<=" lets the piece after a last comma be read as an empty one; start then becomes size
    // + 1 and ends the loop.
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view piece = value.substr(start, end - start);
        start = end + 1;
        std::string_view t = tour::trim_ws(piece);
        if (t.empty()) continue;
        if (t.starts_with('+')) t.remove_prefix(1);
        // Checked after the plus is removed, so "+", "++1" and "-1" are all refused.
        const bool digits = !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
        if (!digits) return std::unexpected(fmt::format("--primary 非整數：{}", piece));
        // "007" becomes "7"; "000" has no nonzero digit and becomes "0", which within later
        // rejects.
        const std::size_t nz = t.find_first_not_of('0');
        out.insert(Number{std::string(nz == std::string_view::npos ? std::string_view("0") : t.substr(nz))});
    }
    return out;
}

// Only `path` is resolved here, so `base` has to be in resolved form already. A path that is not
// below it gives an empty string.
std::string relative_slash(const fs::path& path, const fs::path& base) {
    auto rel = common::path_remainder(common::resolve(path), base);
    return rel ? tour::slash_text(*rel) : std::string();
}

// Appending an empty path would add a trailing separator and leave filename() empty, so an empty
// part returns the base unchanged.
fs::path join_nonempty(const fs::path& base, std::string_view part) {
    return part.empty() ? base : base / fs::path(part);
}

// Families whose first row names only sources that are gone from the repository.
std::vector<std::string> stale_families(const tour_manifest::Manifest& manifest, const fs::path& root) {
    std::vector<std::string> stale;
    std::string last_family;
    bool first = true;
    for (const auto& [key, row] : manifest.tours) {
        std::string family = tour::slash_text(fs::path(key).parent_path());
        // Compares with the previous row only, so the row that opens a run of one family is the
        // one judged.
        if (!first && family == last_family) continue;
        first = false;
        // Remembered before the checks below, so a family whose first row has no usable sources is
        // skipped, not judged by its second row. It is also a copy of its own, which lets `family`
        // be moved away at the end.
        last_family = family;
        auto it = row.find("sources");
        if (it == row.end()) continue;
        const tour_manifest::List* sources = it->second.list();
        if (!sources) continue;
        bool any_text = false, any_present = false;
        for (const auto& s : *sources) {
            const std::string* t = s.text();
            if (!t) continue;
            any_text = true;
            // Joining an absolute path replaces the root, so a source recorded with its full path
            // is tested as it stands.
            if (tour::exists(root / fs::path(*t))) any_present = true;
        }
        // A row without any text source proves nothing and is not reported; one source still
        // present is enough to keep the family.
        if (any_text && !any_present) stale.push_back(std::move(family));
    }
    return stale;
}

}  // namespace

ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail("需提供子命令 chain_tour");
    static const argparse::ArgSpec spec{{{"--graph", "GRAPH", std::nullopt},
                                         {"--repo", "REPO", std::nullopt},
                                         {"--out-dir", "OUT_DIR", std::nullopt},
                                         {"--primary", "PRIMARY", std::nullopt}},
                                        {"chain_md"}};
    // The first argument is the subcommand's own name and is skipped; the empty check above makes
    // subspan(1) valid.
    auto outcome = argparse::parse(spec, std::span<const std::string>(args).subspan(1));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (auto* e = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(e->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);
    const fs::path doc = parsed.positionals.at(0);

    std::string repo_text;
    if (auto r = parsed.value("--repo")) {
        repo_text = common::absolute_repo_text(*r);
    } else {
        repo_text = common::path_text(common::working_repo());
    }
    const fs::path repo = repo_text;

    std::string report;
    std::optional<fs::path> graph;
    if (auto g = parsed.value("--graph")) {
        // A graph named by the user must exist. The default lookup below adds its warnings to the
        // report and lets the run go on.
        if (!tour::exists(*g)) return ToolOutput::crash(fmt::format("--graph 指定但不存在：{}", *g));
        graph = fs::path(*g);
    } else {
        auto consumer = graph_db::consumer_db(repo_text);
        graph = std::move(consumer.path);
        for (const auto& w : consumer.warnings) report += w;
    }

    const auto out_value = parsed.value("--out-dir");
    const bool explicit_out = out_value.has_value();
    // Without --out-dir, a document docs/flow.md goes to the folder flow under arch in the corpus.
    fs::path out_dir = explicit_out ? fs::path(*out_value)
                                    : join_nonempty(fs::path(tour::kCorpusDir) / "arch", doc.stem().native());

    const fs::path root = common::resolve(repo);
    const fs::path resolved_doc = common::resolve(doc);
    const auto doc_rel = common::path_remainder(resolved_doc, root);
    // Relative to the repository when the document lies inside it, so the recorded source does not
    // depend on where the checkout stands; otherwise the full resolved path.
    const std::string source = doc_rel ? tour::slash_text(*doc_rel) : common::path_text(resolved_doc);

    // A document already toured into another folder of the corpus: redirect a default run there,
    // warn about an explicit one, so one source does not silently grow two families.
    if (const fs::path tours_root = tour_manifest::tours_root_of(out_dir); tours_root.filename() == ".tours") {
        // A manifest that cannot be loaded counts as empty here, because this step only looks for
        // duplicates. The load before the upsert treats the same failure as an error, since
        // dumping over it would lose rows.
        const auto manifest =
            tour_manifest::load(tours_root / tour::kManifestName).value_or(tour_manifest::Manifest{});
        const std::string out_text = relative_slash(out_dir, tours_root);
        if (auto d = dup_family_decision(manifest, out_text, source, explicit_out)) {
            if (d->redirect) {
                report += fmt::format(
                    "[WARN] duplicate-family 防護：source {} 已有族 {}——重產改寫入既有族，不建 stem 重複\n",
                    common::terminal_safe(source), common::terminal_safe(d->family));
                // Changed before the build and the write, so the files and the manifest keys
                // derived from their paths both follow the redirect.
                out_dir = join_nonempty(tours_root, d->family);
            } else {
                report += fmt::format(
                    "[WARN] duplicate-family：source {} 已有族 {}，而 --out-dir 指定 {}——兩族將並存（確認是否改名遷移；"
                    "舊族 pattern 會 stale）\n",
                    common::terminal_safe(source), common::terminal_safe(d->family), common::terminal_safe(out_text));
            }
        }
    }

    // Parsed before the build, so a malformed list ends the run before any tour is made.
    auto primary = parse_primary(parsed.value("--primary").value_or(std::string()));
    if (!primary) return ToolOutput::crash(primary.error());

    auto built = build_tours(doc, repo, graph);
    if (!built) return ToolOutput::crash(built.error());
    const std::size_t n = built->tours.size();

    std::vector<std::string> outside;
    std::set<std::size_t> marked;
    for (const Number& p : *primary) {
        // within has to hold before stoull is called; it bounds the digits to what the conversion
        // can take.
        if (p.within(n)) marked.insert(std::stoull(p.digits));
        else outside.push_back(p.digits);
    }
    // Names all the numbers out of range at once, in ascending order, and returns before
    // write_tours so that a wrong --primary leaves no files behind.
    if (!outside.empty())
        return ToolOutput::crash(
            fmt::format("--primary 越界（共 {} 場景）：[{}]——輸入錯誤要大聲", n, fmt::join(outside, ", ")));

    auto written = write_tours(built->tours, out_dir, marked);
    if (!written) return ToolOutput::crash(written.error());
    for (const auto& p : *written)
        report += fmt::format("[OK] chain tour -> {}\n", common::terminal_safe(common::path_text(p)));

    // Worked out again because out_dir may have been redirected since the first look.
    const fs::path tours_root = tour_manifest::tours_root_of(out_dir);
    if (tours_root.filename() != ".tours") {
        report += fmt::format(
            "[WARN] manifest skip: out-dir 不在 .tours/ 樹內（resolved root={}）——tour 檔照寫，provenance "
            "不記（暫存/dry-run 目錄零 manifest 副作用）\n",
            common::terminal_safe(tours_root.native()));
    } else {
        const fs::path manifest_path = tours_root / tour::kManifestName;
        // Held from the load to the write so that a concurrent writer's rows are not lost.
        const auto lock = tour_manifest::Lock::acquire(manifest_path);
        auto manifest = tour_manifest::load(manifest_path);
        if (!manifest) return ToolOutput::crash(manifest.error());
        const std::string commit = tour_manifest::git_head(repo).first;
        // The key is the file's path below the tours root, so its parent folder is the family that
        // stale_families reads back.
        for (const auto& p : *written)
            tour_manifest::upsert(*manifest, relative_slash(p, tours_root), "chain_tour", {source}, commit);
        if (auto d = tour_manifest::dump(manifest_path, *manifest); !d) return ToolOutput::crash(d.error());
        report += fmt::format("[OK] manifest upsert: {}（{} rows, generator=chain_tour）\n",
                              common::terminal_safe(common::path_text(manifest_path)), written->size());
        // Runs on the manifest in memory after the upsert, so the rows of this run are judged too.
        if (auto stale = stale_families(*manifest, root); !stale.empty()) {
            std::vector<std::string> quoted;
            for (const auto& f : stale) quoted.push_back(common::terminal_safe(common::json_quote(f)));
            report += fmt::format(
                "[WARN] manifest 有 {} 個族的 source md 已不存在（疑似改名/刪除）：[{}]——舊族 tour 留在 corpus 且 "
                "pattern 會 stale（tour_validate 會 fail）；確認後刪族目錄＋重產或清 manifest 列\n",
                stale.size(), fmt::join(quoted, ", "));
        }
    }

    report += fmt::format("[OK] chain tours: {} 場景 / {} 幀 / {} 步 / skipped {}\n", n, built->frames,
                          built->frames - built->skipped, built->skipped);
    std::vector<std::string> dist;
    for (const auto& [status, c] : built->dist) dist.push_back(fmt::format("{}: {}", common::json_quote(status), c));
    // The doubled braces print literal ones around the list, as in {"same": 3}.
    report += fmt::format("[LOG] graph 重錨分佈: {{{}}}\n", fmt::join(dist, ", "));
    return ToolOutput::ok(std::move(report));
}

}  // namespace tessary::chain_tour
