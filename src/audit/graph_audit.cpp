/*
 * Compares the function names rust-analyzer lists for Rust sources with the node counts stored in
 * a graph database. A text scan of the sources first finds types whose method names recur across
 * impl blocks, and those files form the default selection. The audit then lists each selected
 * file's symbols, queries the graph for that same file, and records names with too few nodes.
 * Problems with a single file become error texts and the work goes on, while a failed query or a
 * listing that could not be had ends it. Coverage is decided separately, by the caller, before the
 * audit starts.
 */
#include "audit/graph_audit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "audit/boundary_build.h"
#include "core/common.h"
#include "core/keyed_hash.h"
#include "core/repo_fs.h"
#include "core/fsutil.h"
#include "core/glob_walk.h"
#include "core/process.h"
#include "core/profile.h"
#include "graph/graph_db.h"

namespace tessary::graph_audit {

namespace fs = std::filesystem;

namespace {

// RE2's \w and \s are ASCII only; these stand in for the Unicode-aware classes.
#define W_ "[\\pL\\pM\\pN\\p{Pc}]"
#define S_ "[\\s\\pZ\\x{85}\\v]"

// Takes the kind out of a symbol line: "kind: SymbolKind(Method)" gives "Method". The static makes
// the pattern compile once, on first use.
const RE2& kind_re() {
    static const RE2 re("kind: SymbolKind\\((" W_ "+)\\)", RE2::Quiet);
    return re;
}
const RE2& label_re() {
    static const RE2 re("label: \"([^\"]*)\"", RE2::Quiet);
    return re;
}
// Captures the implementing type, not the trait: both "impl Foo {" and "impl fmt::Display for Foo
// {" give "Foo". The optional trait part must end in "for", and the captured name must start with
// an ASCII capital.
const RE2& impl_re() {
    static const RE2 re("^" S_ "*(?:unsafe" S_ "+)?impl(?:<[^{]*>)?" S_ "+(?:(?:" W_ "+::)*" W_ "+" S_ "+for" S_
                        "+)?((?:dyn" S_ "+)?[A-Z]" W_ "*)",
                        RE2::Quiet);
    return re;
}
// Captures the name after "fn", letting visibility and qualifiers come first: "pub(crate) async fn
// load" gives "load". The anchor at the line start keeps an "fn" in the middle of a line from
// matching.
const RE2& fn_re() {
    static const RE2 re("^" S_ "*(?:pub(?:\\([^)]*\\))?" S_ "+)?(?:const" S_ "+|async" S_ "+|unsafe" S_
                        "+|extern(?:" S_ "*\"[^\"]*\")?" S_ "+)*fn" S_ "+(" W_ "+)",
                        RE2::Quiet);
    return re;
}

#undef W_
#undef S_

// Counts bytes, so a tab weighs the same as one space. The result is used to compare the indent of
// a closing brace with that of its impl line.
std::size_t leading_ws(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' ||
                               line[i] == '\v' || line[i] == '\n'))
        ++i;
    return i;
}


// Component by component, each by bytes.
bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

// std::unique drops only neighbours, so its equality must agree with the order used for sorting;
// both rest on path::compare.
void sort_unique(std::vector<fs::path>& paths) {
    std::sort(paths.begin(), paths.end(), path_less);
    paths.erase(std::unique(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) == 0; }),
                paths.end());
}

std::string display(const fs::path& p) { return common::path_text(p); }

// A scanned file's bytes, resolved beneath the repository root: a link leading out of it is
// refused, so nothing outside reaches the report or rust-analyzer.
std::expected<std::string, std::string> read_source(const fs::path& root, const fs::path& file) {
    // The reader gets a path relative to the root when the file lies beneath it, and otherwise the
    // path as given.
    const auto rel = common::path_remainder(file, root);
    return common::read_repo_file(root, rel ? *rel : file, common::kSourceLimit);
}

// symlink_status looks at the entry itself rather than its target. If the status cannot be had,
// the answer is false and the file stays in the scan.
bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

}  // namespace

// A text enters `order` only when it first enters `counts`, so both hold the same texts. Callers
// rely on this when they walk `order` and dereference counts.find() without a check.
void OrderedCounter::bump(std::string_view text) {
    auto it = counts.find(text);
    if (it == counts.end()) {
        order.emplace_back(text);
        counts.emplace(std::string(text), 1);
    } else {
        ++it->second;
    }
}

std::uint64_t OrderedCounter::total() const {
    std::uint64_t sum = 0;
    for (const auto& [_, n] : counts) sum += n;
    return sum;
}

std::string missing_graph_message(const fs::path& graph) {
    std::string text = "graph.db 不存在：{graph}（完整度稽核需要它；新鮮度指標不保證存在）";
    const std::string shown = display(graph);
    const std::string_view key = "{graph}";
    // The search resumes after the inserted path, not at its start. A graph path that itself
    // contains "{graph}" would otherwise be replaced again without end.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + shown.size()))
        text.replace(at, key.size(), shown);
    return text;
}

std::optional<fs::path> which(const fs::path& root) { return common::find_system_tool("rust-analyzer", root); }

// The order of the tests matters: an empty graph is caught before any language is judged, and
// JavaScript or TypeScript without Rust ends as not applicable before the partial case could claim
// it. Rust together with an unsupported language gives Partial, so the Rust part is still audited.
CoverageDecision coverage_decision(const fs::path& graph) {
    auto langs = graph_db::graph_languages(graph);
    if (!langs) return CoverageError{langs.error()};
    if (!langs->python && !langs->rust && !langs->javascript && !langs->typescript && langs->other.empty())
        return NotApplicable{{std::string(kEmptyGraph)}};
    auto names = langs->unsupported_names();
    if ((langs->javascript || langs->typescript) && !langs->rust) return NotApplicable{std::move(names)};
    if (!names.empty()) return Partial{std::move(names)};
    return Full{};
}

std::expected<std::vector<fs::path>, std::string> scan_files(std::string_view root_text) {
    const fs::path root(root_text);
    auto prof = profile::load_profile(root);
    if (!prof) return std::unexpected(prof.error());
    // load_profile yields an optional inside an expected, so a missing profile is not an error; it
    // becomes a null pointer and selects the default walk below.
    const profile::Profile* p = *prof ? &**prof : nullptr;

    std::vector<fs::path> files;
    if (p != nullptr && !p->scan_roots.empty()) {
        auto roots = boundary_build::checked_scan_roots(root, p->scan_roots);
        if (!roots) return std::unexpected(roots.error());
        // The scan roots' globs decide alone: no exclusion, no extension check. Each distinct
        // glob is walked once.
        std::set<std::string_view> walked;
        for (const auto& sr : *roots) {
            if (!walked.insert(sr.path).second) continue;
            auto found = boundary_build::glob_repo(root, sr.path);
            files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        }
    } else {
        for (auto& f : glob_walk::expand(root, "**/*.rs")) {
            // A committed link is left out, whether it leads inside the repository or out of it.
            if (is_link(f)) continue;
            // Exclusion is tested on the path relative to the root. A file for which no such path
            // can be formed is kept.
            if (auto rel = common::path_remainder(f, root); rel && profile::is_excluded(common::path_text(*rel), p))
                continue;
            files.push_back(std::move(f));
        }
    }
    // Different globs can find the same file, so duplicates go only after all walks are done. The
    // sort also gives the report a stable file order.
    sort_unique(files);
    return files;
}

// Finds, for each file, the types that have a method name in two or more impl blocks. Blocks are
// recognised by line patterns and indentation, not by parsing. Example: two "impl Foo" blocks that
// both contain "fn new" give one entry for Foo with the overlap "new". Blocks in different files
// are never combined.
RiskScan risk_scan(const std::vector<fs::path>& files, const fs::path& root) {
    struct ImplBlock {
        std::string type;
        std::vector<std::string> methods;
        std::size_t indent = 0;
    };
    RiskScan scan;
    for (const auto& file : files) {
        auto bytes = read_source(root, file);
        if (!bytes) {
            scan.unreadable.emplace_back(file, bytes.error());
            continue;
        }
        const std::string text = common::lossy_utf8(*bytes);
        std::vector<ImplBlock> blocks;
        bool inside = false;
        for (std::string_view line : common::split_lines(text)) {
            std::string type;
            if (RE2::PartialMatch(line, impl_re(), &type)) {
                // A new impl line opens its block even if the previous one has not been closed, so
                // the methods that follow belong to the latest block.
                blocks.push_back({std::move(type), {}, leading_ws(line)});
                inside = true;
                continue;
            }
            if (!inside) continue;
            if (common::trim(line) == "}") {
                // A lone "}" ends the block only when indented no deeper than the impl line. With
                // the impl at 0, the "}" of a method at 4 keeps the block open and the one at 0
                // closes it.
                inside = blocks.back().indent < leading_ws(line);
                continue;
            }
            std::string name;
            if (RE2::PartialMatch(line, fn_re(), &name)) blocks.back().methods.push_back(std::move(name));
        }

        // Hashed lookups: a file of many blocks, or a block of many methods, stays linear.
        std::vector<std::pair<std::string, OrderedCounter>> groups;
        common::ViewMap<std::size_t> group_of;
        for (const auto& b : blocks) {
            auto [at, fresh] = group_of.try_emplace(b.type, groups.size());
            if (fresh) groups.emplace_back(b.type, OrderedCounter{});
            // The reference is taken after the possible emplace_back, since growth of `groups`
            // would invalidate an earlier one.
            auto& counter = groups[at->second].second;
            // Names are counted once per block, so the count is the number of blocks holding the
            // name. Repeats inside a single block, as with cfg variants, do not make an overlap.
            common::ViewSet seen;
            for (const auto& m : b.methods)
                if (seen.insert(m).second) counter.bump(m);
        }
        for (auto& [type, counter] : groups) {
            std::vector<std::string> overlap;
            for (const auto& name : counter.order)
                if (counter.counts.find(name)->second > 1) overlap.push_back(name);
            if (overlap.empty()) continue;
            std::sort(overlap.begin(), overlap.end());
            scan.entries.push_back({file, type, std::move(overlap)});
        }
    }
    return scan;
}

// Keeps lines whose kind is Method or Function and counts their labels. Three methods labelled
// "new" under different types give new = 3, because the owning type is not part of the key.
OrderedCounter parse_ra_symbols(std::string_view output) {
    OrderedCounter counter;
    for (std::string_view line : common::split_lines(output)) {
        std::string kind;
        if (!RE2::PartialMatch(line, kind_re(), &kind) || (kind != "Method" && kind != "Function")) continue;
        std::string label;
        if (RE2::PartialMatch(line, label_re(), &label)) counter.bump(label);
    }
    return counter;
}

// Feeds the file's text to `program symbols` on standard input and sorts the outcome by how far it
// got. A failed read or spawn is a ListingError, which ends the audit; a timeout or bad exit costs
// only this file.
SymbolListing ra_symbols(const fs::path& root, const fs::path& file, const fs::path& program, std::chrono::milliseconds limit) {
    auto source = read_source(root, file);
    if (!source) return ListingError{fmt::format("{} 開啟失敗：{}", display(file), source.error())};
    common::ProcessOptions opts;
    opts.stdin_data = std::move(*source);
    opts.timeout = limit;
    auto res = common::run_process(program.string(), {"symbols"}, opts);
    if (!res) return ListingError{fmt::format("rust-analyzer spawn 失敗：{}", res.error())};
    if (res->timed_out) return TimedOut{};
    // A listing that ended in failure may be cut short: counting it would report its absent
    // names as present in the graph's favour, or as missing when they are not.
    if (res->signaled) return ListingFailed{fmt::format("signal {}", res->term_signal)};
    if (res->exit_code != 0) return ListingFailed{fmt::format("exit {}", res->exit_code)};
    return parse_ra_symbols(common::lossy_utf8(res->out));
}

// Counts non-legacy Function nodes directly. Test nodes and legacy Function nodes count only if
// the file has no non-legacy Function of that name, so one current and one legacy "load" give 1,
// while two legacy ones alone give 2. The resolved path must equal the stored file_path exactly.
std::expected<std::map<std::string, std::uint64_t, std::less<>>, std::string> db_functions(common::Db& db, const fs::path& file) {
    static constexpr std::string_view kSql =
        "SELECT n.name, COUNT(*) FROM nodes n WHERE n.file_path = ?1 AND n.kind IN ('Function', 'Test') AND ( "
        "(n.kind = 'Function' AND n.provenance != 'treesitter-legacy') OR NOT EXISTS ( SELECT 1 FROM nodes p WHERE "
        "p.file_path = n.file_path AND p.name = n.name AND p.kind = 'Function' AND p.provenance != "
        "'treesitter-legacy')) GROUP BY n.name";
    const std::string abs = common::path_text(common::resolve(file));
    auto stmt = db.prepare(kSql);
    if (!stmt) return std::unexpected(fmt::format("graph 函式計數查詢失敗（{}）：{}", abs, stmt.error()));
    stmt->bind(1, std::string_view(abs));
    std::map<std::string, std::uint64_t, std::less<>> counts;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(fmt::format("graph 函式計數讀取失敗（{}）：{}", abs, row.error()));
        if (!*row) break;
        if (stmt->is_null(0)) continue;  // a nameless node matches no listed name
        const std::int64_t n = stmt->int64(1);
        // A negative count is held at 0, as the cast to unsigned would turn it into a huge number
        // and hide a gap.
        counts[stmt->text(0)] = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    return counts;
}

std::expected<AuditResult, std::string> audit(std::string_view root, const fs::path& graph, bool all,
                                              const Lister& lister) {
    auto files = scan_files(root);
    if (!files) return std::unexpected(files.error());

    AuditResult result;
    auto risk = risk_scan(*files, fs::path(root));
    result.risk_files = std::move(risk.entries);
    for (const auto& [path, why] : risk.unreadable)
        result.errors.push_back(fmt::format("{}: 讀取失敗（{}）——風險掃描略過，同名方法未檢", display(path), why));

    std::vector<fs::path> selected;
    if (all) {
        selected = *files;
    } else {
        for (const auto& e : result.risk_files) selected.push_back(e.file);
        // A file appears in the risk entries once per type, so duplicates are removed here to keep
        // it from being listed and counted twice.
        sort_unique(selected);
    }

    auto db = common::connect_ro(graph);
    if (!db) return std::unexpected(db.error());

    const fs::path program = which(fs::path(root)).value_or("rust-analyzer");
    for (const auto& file : selected) {
        // A supplied lister replaces the external program entirely, including its time limit.
        SymbolListing listing = lister ? lister(file) : ra_symbols(fs::path(root), file, program);
        if (auto* e = std::get_if<ListingError>(&listing)) return std::unexpected(std::move(e->message));
        if (!std::holds_alternative<OrderedCounter>(listing)) {
            result.errors.push_back(fmt::format("{}: rust-analyzer 逾時/失敗（跳過）", display(file)));
            continue;
        }
        const auto& counter = std::get<OrderedCounter>(listing);
        result.total_symbols += counter.total();
        auto in_graph = db_functions(*db, file);
        if (!in_graph) return std::unexpected(std::move(in_graph.error()));
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        // An empty listing of a non-empty file leaves nothing to compare, which would look like a
        // match; the warning tells the two apart.
        if (!ec && size > 0 && counter.order.empty())
            result.warnings.push_back(fmt::format(
                "[WARN] rust-analyzer 對 {} 零輸出（格式 drift 或單檔 parse fail）——該檔對帳 vacuous，勿當乾淨讀\n",
                common::terminal_safe(display(file.filename()))));
        for (const auto& name : counter.order) {
            const std::uint64_t ra = counter.counts.find(name)->second;
            auto hit = in_graph->find(name);
            const std::uint64_t dbn = hit == in_graph->end() ? 0 : hit->second;
            // Only a shortage is recorded: three listed "new" against one node gives 3 and 1,
            // while surplus nodes are ignored. A name absent from the graph counts as 0.
            if (dbn < ra) result.missing.push_back({display(file), name, ra, dbn});
        }
    }
    // This is the number of selected files, including those skipped with an error.
    result.audited_files = selected.size();
    return result;
}

}  // namespace tessary::graph_audit
