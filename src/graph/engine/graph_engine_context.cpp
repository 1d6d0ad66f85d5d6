/*
 * Works out which tests reach a symbol and builds two JSON answers about changed files, a short
 * context and a full review context. TestReach counts by one of two routes: SQL queries per symbol
 * with cached results, or, when an edge table is attached, lookups in the index built by
 * SymbolEdges. The review context is gathered completely into ReviewParts, and emit_review then
 * lays it out either as a tree or straight to a writer. Failures travel up as text in
 * std::expected, except that failed community and flow name queries give empty lists and an
 * unreadable source file gives a placeholder text.
 */
#include "graph/engine/graph_engine_context.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/common.h"
#include "core/fsutil.h"
#include "core/keyed_hash.h"
#include "core/repo_fs.h"
#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_changes.h"
#include "graph/engine/graph_engine_ops.h"

namespace tessary::graph_engine {

namespace fs = std::filesystem;

// Prepares the SQL on the first call and hands out the same statement afterwards. The pointer
// stays owned by this object, and a later call resets the statement, so a caller must finish
// reading its rows before asking again.
std::expected<common::Stmt*, std::string> ReusedStmt::get(common::Db& db) {
    if (st_) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before the caller binds.
        st_->reset();
        return &*st_;
    }
    // A failed prepare leaves st_ empty, so the next call tries again.
    auto st = db.prepare(sql_);
    if (!st) return std::unexpected(st.error());
    st_ = std::move(*st);
    return &*st_;
}

namespace {

// Every first-column text of a statement whose parameter 1 is `symbol`.
std::expected<void, std::string> collect_texts(common::Db& db, ReusedStmt& stmt, const std::string& symbol,
                                               std::string_view what, std::vector<std::string>& out) {
    // All rows are read into `out` before returning, which leaves the shared statement free for
    // the next symbol. `out` is appended to and never cleared here: count() relies on that to keep
    // the symbol itself at the front of its targets.
    auto st = stmt.get(db);
    if (!st) return std::unexpected(fmt::format("{} 查詢失敗：{}", what, st.error()));
    (*st)->bind(1, symbol);
    while (true) {
        auto more = (*st)->step();
        if (!more) return std::unexpected(fmt::format("{} 讀取失敗：{}", what, more.error()));
        if (!*more) return {};
        out.push_back((*st)->text(0));
    }
}

}  // namespace

// Fills test_callers_, a map from a called symbol to the tests that call it. CROSS JOIN makes
// SQLite keep the written table order, so the test nodes drive the loop and the edges are looked
// up for each of them. Calls with a NULL callee have no symbol to be filed under and are left out
// by the query.
std::expected<void, std::string> TestReach::load_test_calls() {
    // Tests are few and their calls are found through the caller index, so one pass costs far
    // less than looking at every caller of every symbol asked about.
    auto st = db_.prepare(
        "SELECT e.callee_symbol, e.caller_symbol FROM nodes t CROSS JOIN edges e ON e.caller_symbol = t.symbol "
        "WHERE t.is_test != 0 AND e.kind = 'CALLS' AND e.callee_symbol IS NOT NULL");
    if (!st) return std::unexpected(fmt::format("tested_by 查詢失敗：{}", st.error()));
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("tested_by 讀取失敗：{}", more.error()));
        if (!*more) break;
        test_callers_[st->text(0)].push_back(st->text(1));
    }
    test_calls_loaded_ = true;
    return {};
}

// Joins two sources: the rows of the tested_by_ statement and the test nodes that call the symbol
// directly. A test found by both is listed twice, which is harmless because tested() only asks
// whether the list is empty and count() collects into a set. The result points into the direct_
// cache, and an empty list is cached as well, so an untested symbol is not queried again.
std::expected<const std::vector<std::string>*, std::string> TestReach::direct_tests(const std::string& symbol) {
    if (auto it = direct_.find(symbol); it != direct_.end()) return &it->second;
    std::vector<std::string> found;
    auto r = collect_texts(db_, tested_by_, symbol, "tested_by", found);
    if (!r) return std::unexpected(r.error());
    // The pass over all test calls is put off until the first symbol that is not in the cache, and
    // the flag keeps it from running for later ones.
    if (!test_calls_loaded_) {
        auto loaded = load_test_calls();
        if (!loaded) return std::unexpected(loaded.error());
    }
    if (auto it = test_callers_.find(symbol); it != test_callers_.end())
        found.insert(found.end(), it->second.begin(), it->second.end());
    return &direct_.emplace(symbol, std::move(found)).first->second;
}

// A symbol without a node row is not an error; it simply counts as no class.
std::expected<bool, std::string> TestReach::is_class(const std::string& symbol) {
    auto st = kind_.get(db_);
    if (!st) return std::unexpected(fmt::format("kind 查詢失敗：{}", st.error()));
    (*st)->bind(1, symbol);
    auto row = (*st)->step();
    if (!row) return std::unexpected(fmt::format("kind 查詢失敗：{}", row.error()));
    // The comparison has to finish before the reset, because SQLite column text is valid only
    // while its row is current.
    const bool is_class = *row && (*st)->text_view(0) == "Class";
    (*st)->reset();
    return is_class;
}

// Counts distinct tests within one call step: those of the symbol, of its members when it is a
// class, and of whatever these call. For example, if a class has members m1 and m2 that both call
// f, and the only test is T on f, T is met twice and the result is 1.
std::expected<std::uint64_t, std::string> TestReach::count(const std::string& symbol) {
    auto cls = is_class(symbol);
    if (!cls) return std::unexpected(cls.error());
    // The kind comes from the nodes table on both routes; only the edges are replaced by the
    // table.
    if (edges_) return count_on_table(symbol, *cls);
    std::vector<std::string> targets{symbol};
    if (*cls) {
        auto r = collect_texts(db_, contains_, symbol, "contains", targets);
        if (!r) return std::unexpected(r.error());
    }

    common::ViewSet tests;
    auto add_tests = [&](const std::string& of) -> std::expected<void, std::string> {
        auto found = direct_tests(of);
        if (!found) return std::unexpected(found.error());
        // Inserting into a set is what makes a test reached through several targets or callees
        // count once.
        tests.insert((*found)->begin(), (*found)->end());
        return {};
    };
    for (const auto& target : targets) {
        auto r = add_tests(target);
        if (!r) return std::unexpected(r.error());
    }
    std::vector<std::string> callees;
    for (const auto& target : targets) {
        // The list is reused for each target, so it must be emptied first; collect_texts would
        // otherwise append to the callees of the previous target.
        callees.clear();
        auto r = collect_texts(db_, calls_, target, "calls", callees);
        if (!r) return std::unexpected(r.error());
        for (const auto& callee : callees) {
            auto t = add_tests(callee);
            if (!t) return std::unexpected(t.error());
        }
    }
    return tests.size();
}

// Looks at direct tests only, unlike count(), which also follows members and callees. A symbol can
// therefore be untested here and still have a count above 0.
std::expected<bool, std::string> TestReach::tested(const std::string& symbol) {
    if (!edges_) {
        auto found = direct_tests(symbol);
        if (!found) return std::unexpected(found.error());
        return !(*found)->empty();
    }
    auto loaded = load_test_symbols();
    if (!loaded) return std::unexpected(loaded.error());
    auto id = edges_->find(symbol);
    // A symbol that no edge names has no number, and the check of `id` stops the lookup before it
    // is dereferenced.
    return id && !direct_on_table(*id).empty();
}

// Marks the test nodes by their number in the edge table. It must succeed before direct_on_table
// runs, which indexes is_test_ without a check.
std::expected<void, std::string> TestReach::load_test_symbols() {
    if (test_symbols_loaded_) return {};
    // The nodes side of the query that finds the calls made by tests, whose edges are loaded.
    auto st = db_.prepare("SELECT symbol FROM nodes WHERE is_test != 0");
    if (!st) return std::unexpected(fmt::format("tested_by 查詢失敗：{}", st.error()));
    // The marks start from zero on each attempt, and the loaded flag is set only after the last
    // row, so a pass that failed midway is redone from the beginning.
    is_test_.assign(edges_->size(), 0);
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("tested_by 讀取失敗：{}", more.error()));
        if (!*more) break;
        // An edge end is text; a symbol stored otherwise is never equal to one.
        if (sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT) continue;
        // A test node that no edge names has no number and needs no mark, since it cannot turn up
        // as an edge end.
        if (auto id = edges_->find(st->text_view(0))) is_test_[*id] = 1;
    }
    test_symbols_loaded_ = true;
    return {};
}

// The table counterpart of direct_tests: outgoing TESTED_BY edges plus incoming calls whose caller
// is marked as a test. Duplicates stay in the list and are removed by count_on_table. The
// reference is to the cache entry, so add_tests copies the numbers out at once.
const std::vector<std::uint32_t>& TestReach::direct_on_table(std::uint32_t symbol) {
    if (auto it = direct_ids_.find(symbol); it != direct_ids_.end()) return it->second;
    std::vector<std::uint32_t> found;
    for (const auto& link : edges_->out(symbol))
        if (link.kind == edges_->tested_by) found.push_back(link.other);
    for (const auto& link : edges_->calls_in(symbol))
        if (is_test_[link.other]) found.push_back(link.other);
    return direct_ids_.emplace(symbol, std::move(found)).first->second;
}

// Follows the same steps as the query route in count(), with symbol numbers in place of texts.
// Strings are needed only for the first lookup.
std::expected<std::uint64_t, std::string> TestReach::count_on_table(const std::string& symbol, bool is_class) {
    auto loaded = load_test_symbols();
    if (!loaded) return std::unexpected(loaded.error());
    const SymbolEdges& g = *edges_;
    // A symbol that no edge names has no test, member or callee.
    const auto self = g.find(symbol);
    if (!self) return 0;
    std::vector<std::uint32_t> targets{*self};
    if (is_class)
        for (const auto& link : g.out(*self))
            if (link.kind == g.contains) targets.push_back(link.other);

    std::vector<std::uint32_t> tests;
    auto add_tests = [&](std::uint32_t of) {
        const auto& found = direct_on_table(of);
        tests.insert(tests.end(), found.begin(), found.end());
    };
    for (const auto target : targets) add_tests(target);
    // The first 50 distinct callees in table order: the rows the per-symbol query returns.
    constexpr std::size_t kMaxCallees = 50;
    // The cap applies to each target separately, because the list is cleared between targets.
    // Repeated callees do not use it up: calls to f, f, g take two of the 50 places. The linear
    // search stays cheap as the list never grows beyond the cap.
    std::vector<std::uint32_t> callees;
    for (const auto target : targets) {
        callees.clear();
        for (const auto& link : g.out(target)) {
            if (link.kind != g.calls || std::find(callees.begin(), callees.end(), link.other) != callees.end())
                continue;
            callees.push_back(link.other);
            if (callees.size() == kMaxCallees) break;
        }
        for (const auto callee : callees) add_tests(callee);
    }
    // std::unique drops only adjacent repeats, so the sort has to come first: 7, 3, 7 becomes 3,
    // 7, 7 and then 3, 7, which gives 2.
    std::sort(tests.begin(), tests.end());
    return static_cast<std::uint64_t>(std::unique(tests.begin(), tests.end()) - tests.begin());
}

// Packs the edges by symbol into flat arrays: the links of symbol i lie in out_ from out_at_[i] up
// to, but not including, out_at_[i + 1], and in_ works the same way. The first pass counts, the
// running sum turns counts into start positions, and the second pass fills the slots.
SymbolEdges::SymbolEdges(const EdgeTable& table) : table_(table) {
    // One past the last kind number, so no edge carries it. A graph without, say, TESTED_BY edges
    // then matches nothing instead of matching a wrong kind.
    const auto absent = static_cast<std::uint32_t>(table.kinds.size());
    auto kind_number = [&](std::string_view name) {
        for (std::size_t k = 0; k < table.kinds.size(); ++k)
            if (table.kinds[k] == name) return static_cast<std::uint32_t>(k);
        return absent;
    };
    calls = kind_number("CALLS");
    contains = kind_number("CONTAINS");
    tested_by = kind_number("TESTED_BY");
    const std::size_t n = table.symbols.size();
    out_at_.assign(n + 1, 0);
    in_at_.assign(n + 1, 0);
    auto followed = [&](std::uint32_t kind) { return kind == calls || kind == contains || kind == tested_by; };
    for (const auto& e : table.edges) {
        // Counts go one slot to the right so that the running sum leaves each symbol's start in
        // its own slot. With 2, 0 and 1 outgoing links the array goes from 0, 2, 0, 1 to 0, 2, 2,
        // 3: symbol 1 has an empty range and symbol 2 owns slot 2.
        if (followed(e.kind)) ++out_at_[e.caller + 1];
        // Only calls are kept in the incoming direction, which is why direct_on_table does not
        // check the kind there.
        if (e.kind == calls) ++in_at_[e.callee + 1];
    }
    for (std::size_t i = 0; i < n; ++i) {
        out_at_[i + 1] += out_at_[i];
        in_at_[i + 1] += in_at_[i];
    }
    out_.resize(out_at_[n]);
    in_.resize(in_at_[n]);
    // Write positions are copies, because the starts must survive the filling. The last entry is
    // left out as it is the total and not the start of a symbol.
    std::vector<std::uint32_t> out_pos(out_at_.begin(), out_at_.end() - 1), in_pos(in_at_.begin(), in_at_.end() - 1);
    // This pass must select edges by the same conditions as the counting pass, or the slots would
    // not match. Walking the table from front to back keeps each symbol's links in table order,
    // which the callee cap in count_on_table depends on.
    for (const auto& e : table.edges) {
        if (followed(e.kind)) out_[out_pos[e.caller]++] = {e.kind, e.callee};
        if (e.kind == calls) in_[in_pos[e.callee]++] = {e.kind, e.caller};
    }
}

// Builds a TestReach for a single question, so its caches are gone afterwards. Code that asks
// about many symbols gains from keeping one TestReach.
std::expected<std::uint64_t, std::string> transitive_test_count(common::Db& db, const std::string& symbol) {
    TestReach reach(db);
    return reach.count(symbol);
}

namespace {

// The tools to propose when a task text contains one of the words.
struct Suggestion {
    std::array<std::string_view, 4> words;
    std::array<std::string_view, 3> tools;
};

// The order of the rows is their priority, since suggestions_for stops at the first hit: "fix the
// merge error" gets the tools of the first row because of "merge", although "fix" and "error"
// belong to the second. Words must be lower case, as they are compared with lowered text.
constexpr std::array<Suggestion, 4> kSuggestions{{
    {{"review", "pr", "merge", "diff"}, {"detect_changes", "affected_flows", "review_context"}},
    {{"debug", "bug", "error", "fix"}, {"search", "symbols", "flows"}},
    {{"refactor", "rename", "dead", "clean"}, {"detect_changes", "hub", "arch_overview"}},
    {{"onboard", "understand", "explore", "arch"}, {"arch_overview", "communities", "flows"}},
}};
constexpr std::array<std::string_view, 3> kDefaultTools{"detect_changes", "search", "arch_overview"};

Json suggestions_for(std::string_view task) {
    const std::string lowered = unicode_lower(task);
    const auto* tools = &kDefaultTools;
    for (const auto& s : kSuggestions) {
        bool hit = false;
        // Words are matched as parts of the text and not as whole words, so "refactoring" also
        // hits "refactor".
        for (auto w : s.words) hit = hit || lowered.find(w) != std::string::npos;
        if (hit) {
            tools = &s.tools;
            break;
        }
    }
    common::HeldJson out = Json::array();
    for (auto t : *tools) out.push_back(t);
    return out;
}

// Both limits belong to the lower band: exactly 0.7 is medium and exactly 0.4 is low.
std::string_view risk_band(double score) {
    if (score > 0.7) return "high";
    if (score > 0.4) return "medium";
    return "low";
}

// Returns the first column of the first row, or 0 when the query gives no row.
std::expected<std::int64_t, std::string> count_rows(common::Db& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(fmt::format("stats 查詢失敗：{}", st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(fmt::format("stats 查詢失敗：{}", row.error()));
    return *row ? st->int64(0) : 0;
}

// Names from a query over a table that an older graph may lack: any failure gives no names.
Json top_names(common::Db& db, std::string_view sql) {
    common::HeldJson names = Json::array();
    auto st = db.prepare(sql);
    if (!st) return names;
    while (true) {
        auto more = st->step();
        // A failure midway drops the names already read, so a caller gets the complete list or
        // none.
        if (!more) return Json::array();
        if (!*more) return names;
        names.push_back(common::lossy_utf8(st->text_view(0)));
    }
}

// A missing key and a value that is not an array both count as length 0.
std::size_t array_length(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? it->size() : 0;
}

// The first `max_lines` lines of a file, each as "{number}: {text}", or nothing when the file
// cannot be read as UTF-8 text.
std::optional<std::string> snippet(const fs::path& root, const fs::path& file, std::uint64_t max_lines) {
    auto bytes = common::read_repo_file(root, file, common::kSourceLimit);
    // The bytes are accepted only if the lossy conversion leaves them unchanged, which is how
    // invalid UTF-8 is detected.
    if (!bytes || common::lossy_utf8(*bytes) != *bytes) return std::nullopt;
    std::string_view text = *bytes;
    std::string out;
    std::uint64_t n = 0;
    std::size_t pos = 0;
    // A final newline does not open another line: "a\n" gives only "1: a". An empty file or a
    // limit of 0 gives an empty string, which differs from the nullopt of an unreadable file.
    while (pos < text.size() && n < max_lines) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // A carriage return is removed only as part of a CRLF ending; one at the very end of a
        // file without a newline is kept.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // The increment sits in the test so that the separator is skipped for the first line while
        // the number printed below already starts at 1.
        if (n++ > 0) out += '\n';
        out += fmt::format("{}: {}", n, line);
    }
    return out;
}

}  // namespace

// Combines graph totals, the risk of the given files and tool suggestions for the task. With no
// files the change report is skipped, the risk stays "unknown" and the summary does not mention
// it.
std::expected<Json, std::string> get_minimal_context(common::Db& db, std::string_view task,
                                                     const std::vector<std::string>& files) {
    auto nodes = count_rows(db, "SELECT COUNT(*) FROM nodes");
    if (!nodes) return std::unexpected(nodes.error());
    auto edges = count_rows(db, "SELECT COUNT(*) FROM edges");
    if (!edges) return std::unexpected(edges.error());
    auto file_nodes = count_rows(db, "SELECT COUNT(*) FROM nodes WHERE kind = 'File'");
    if (!file_nodes) return std::unexpected(file_nodes.error());
    // A graph without File nodes (the builder writes none) still knows its files from its nodes.
    if (*file_nodes == 0) {
        file_nodes = count_rows(db, "SELECT COUNT(DISTINCT file_path) FROM nodes");
        if (!file_nodes) return std::unexpected(file_nodes.error());
    }

    std::string_view risk = "unknown";
    double score = 0.0;
    common::HeldJson key_entities = Json::array();
    std::size_t gaps = 0;
    if (!files.empty()) {
        auto report = change_report(db, files, nullptr, FlowDetail::none);
        if (!report) return std::unexpected(report.error());
        const Json& r = *report;
        // If the report holds no numeric score, it stays 0.0 and the band becomes "low", not
        // "unknown".
        if (auto it = r.find("risk_score"); it != r.end() && it->is_number()) score = it->get<double>();
        risk = risk_band(score);
        if (auto it = r.find("changed_functions"); it != r.end() && it->is_array()) {
            // Only the first five changed functions are shown, in the order of the report. With a
            // parent "Parser" and a name "run" the entry reads "Parser.run".
            for (std::size_t i = 0; i < it->size() && i < 5; ++i) {
                const Json& entry = (*it)[i];
                auto name = entry.is_object() ? entry.find("name") : entry.end();
                std::string shown =
                    entry.is_object() && name != entry.end() && name->is_string() ? name->get<std::string>() : std::string();
                // Methods of one name differ by their class.
                auto parent = entry.is_object() ? entry.find("parent_name") : entry.end();
                if (entry.is_object() && parent != entry.end() && parent->is_string() && !parent->get<std::string>().empty())
                    shown = parent->get<std::string>() + "." + shown;
                key_entities.push_back(std::move(shown));
            }
        }
        gaps = array_length(r, "test_gaps");
    }
    common::HeldJson communities = top_names(db, "SELECT name FROM communities ORDER BY size DESC LIMIT 3");
    common::HeldJson flows = top_names(db, "SELECT name FROM flows ORDER BY criticality DESC LIMIT 3");

    // With files given, the text can read "120 nodes, 300 edges across 14 files. Risk: medium
    // (0.55). 2 test gaps."; the last part is left out when there are no gaps.
    std::string summary = fmt::format("{} nodes, {} edges across {} files.", *nodes, *edges, *file_nodes);
    if (!files.empty()) summary += fmt::format(" Risk: {} ({:.2f}).", risk, score);
    if (gaps > 0) summary += fmt::format(" {} test gaps.", gaps);

    common::HeldJson out = Json::object();
    out["summary"] = std::move(summary);
    out["risk"] = risk;
    common::HeldJson suggestions = suggestions_for(task);
    common::put_json(out, "next_tool_suggestions", suggestions);
    // Empty lists are left out of the answer entirely, so a reader must treat these three keys as
    // optional.
    if (!key_entities.empty()) common::put_json(out, "key_entities", key_entities);
    if (!communities.empty()) common::put_json(out, "communities", communities);
    if (!flows.empty()) common::put_json(out, "flows_affected", flows);
    return out;
}

namespace {

// What a review context holds; the impact part is written from its records, never held as a tree.
struct ReviewParts {
    std::vector<std::string> files;  // as given
    ImpactAnswer impact;
    common::HeldJson test_gaps;
    common::HeldJson snippets;
    std::string guidance;
    std::string summary;
};

// Takes the paths in two forms: `stored` is used for the graph lookups, while `files` is used for
// reading from disk, for the snippet keys and for the list in the answer.
std::expected<ReviewParts, std::string> review_parts(common::Db& db, std::string_view repo,
                                                     const std::vector<std::string>& files,
                                                     const std::vector<std::string>& stored, std::uint64_t max_depth,
                                                     bool include_source, std::uint64_t max_lines) {
    ReviewParts parts;
    parts.files = files;
    // One edge table serves the impact and the risk of every changed node.
    EdgeTable edges;
    // The impact has to be computed before the change report, because this call receives the table
    // that the report is then given.
    auto impact = impact_answer_keeping_table(db, stored, max_depth, 500, edges);
    if (!impact) return std::unexpected(impact.error());
    parts.impact = std::move(*impact);

    auto report = change_report(db, stored, nullptr, FlowDetail::none, &edges);
    if (!report) return std::unexpected(report.error());
    // The gaps are counted before the array is moved out of the report; afterwards the length
    // could no longer be read from there.
    const std::size_t gaps = array_length(*report, "test_gaps");
    auto gaps_it = report->find("test_gaps");
    // A report without this key gives a JSON null, so the answer still has its "test_gaps" entry.
    parts.test_gaps = gaps_it != report->end() ? std::move(*gaps_it) : Json(nullptr);

    parts.snippets = Json::object();
    if (include_source) {
        const fs::path root{std::string(repo)};
        // A file named again has its snippet already.
        for (const auto& file : files)
            if (!parts.snippets.contains(file))
                parts.snippets[file] = snippet(root, root / file, max_lines).value_or("(could not read file)");
    }

    parts.guidance =
        gaps > 0 ? fmt::format("{} changed/impacted functions have no test coverage — prioritize tests for the "
                               "highest-risk ones.",
                               gaps)
                 : std::string("No test gaps among changed functions; focus review on impacted-node coupling.");
    parts.summary = fmt::format(
        "Review context for {} changed file(s):\n  - {} directly changed nodes\n  - {} impacted nodes in {} "
        "files\n\nReview guidance:\n{}",
        files.size(), parts.impact.changed_count(), parts.impact.impacted_count(), parts.impact.impacted_files.size(),
        parts.guidance);
    return parts;
}

// The overloads let emit_review stay the same for both outputs: the writer receives the impact
// directly from its records, the tree needs it as a JSON value.
void put_impact(const ImpactAnswer& impact, common::JsonWriter& out) { impact.write(out); }
void put_impact(const ImpactAnswer& impact, common::JsonTreeWriter& out) { out.json(impact.to_json()); }

// The answer's one layout, for the writer and for the tree.
template <typename Out>
void emit_review(const ReviewParts& p, Out& out) {
    out.begin_object();
    out.key("status");
    out.string("ok");
    out.key("summary");
    out.string(p.summary);
    out.key("context");
    out.begin_object();
    out.key("changed_files");
    out.begin_array();
    for (const auto& f : p.files) out.string(f);
    out.end_array();
    out.key("impact");
    put_impact(p.impact, out);
    out.key("test_gaps");
    out.json(p.test_gaps);
    out.key("source_snippets");
    out.json(p.snippets);
    out.key("review_guidance");
    out.string(p.guidance);
    out.end_object();
    out.key("next_tool_suggestions");
    out.begin_array();
    for (const char* tool : {"detect_changes", "affected_flows", "search"}) out.string(tool);
    out.end_array();
    out.end_object();
}

}  // namespace

// Gives the review context as a finished JSON value, for callers that want to work with it rather
// than write it out.
std::expected<Json, std::string> get_review_context(common::Db& db, std::string_view repo,
                                                    const std::vector<std::string>& files,
                                                    const std::vector<std::string>& stored, std::uint64_t max_depth,
                                                    bool include_source, std::uint64_t max_lines) {
    auto parts = review_parts(db, repo, files, stored, max_depth, include_source, max_lines);
    if (!parts) return std::unexpected(parts.error());
    common::JsonTreeWriter tree;
    emit_review(*parts, tree);
    return tree.take();
}

// Passes the stored form of the paths, because this answer only queries the graph and reads no
// source files.
std::expected<Json, std::string> op_minimal_context(common::Db& db, const QueryArgs& args) {
    return get_minimal_context(db, args.task, args.stored_files);
}

// All queries and file reads happen before the stream is returned, so their errors are reported
// before any output is written. Running the stream later needs neither the database nor `args`,
// since the parts hold their own copy of the file list.
std::expected<JsonStream, std::string> op_review_context(common::Db& db, const QueryArgs& args) {
    auto parts =
        review_parts(db, args.repo, args.files, args.stored_files, args.depth, args.include_source, args.max_lines);
    if (!parts) return std::unexpected(parts.error());
    // The shared pointer lets copies of the callable share one set of parts instead of duplicating
    // the impact records and snippets.
    return [parts = std::make_shared<const ReviewParts>(std::move(*parts))](common::JsonWriter& out) {
        emit_review(*parts, out);
    };
}

}  // namespace tessary::graph_engine
