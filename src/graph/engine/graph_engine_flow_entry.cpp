/*
 * Decides which functions start a flow and builds the in-memory graph that the walks follow. The
 * facts drawn from a node's `extra` are packed into bits by `entry_facts`, and `is_entry_point`
 * weighs them with the node's name and whether something calls it. `detect_entry_points` applies
 * this straight to the database, while `load_flow_adjacency` stores the same ingredients per node.
 * Its per-node vectors are indexed by a node's position in `nodes`, so that order must not change
 * once they are filled.
 */
#include "graph/engine/graph_engine_flows.h"
// Entry points and the in-memory call adjacency: which functions start a flow, and the graph the
// walks read, loaded once. Kept apart from the walks because it is the only part that reads the
// database, and the patterns it compiles are its own.

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/common.h"
#include "graph/engine/graph_engine_extra.h"
#include "graph/engine/graph_engine_flow_walk.h"
#include "graph/engine/graph_engine_ops.h"
#include "graph/engine/graph_engine_scan.h"
#include "index/engine/engine.h"

namespace tessary::graph_engine {

namespace fs = std::filesystem;
using common::Json;

namespace {

// RE2's \w is ASCII only; entry-point decorators may name Unicode identifiers.
constexpr std::string_view kWord = "[\\pL\\pM\\pN\\p{Pc}]";

// Turns `\w+\.route` into a bracket class followed by `+\.route`. Other escapes are copied as
// pairs, so the second half of an escaped backslash is not taken for the start of `\w`. The
// replacement is itself a bracket class, so a pattern must not use `\w` inside brackets.
std::string with_unicode_word(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 'w') {
                out += kWord;
            } else {
                out += pattern.substr(i, 2);
            }
            ++i;
            continue;
        }
        out += pattern[i];
    }
    return out;
}

using PatternList = std::vector<std::unique_ptr<RE2>>;

// RE2 objects can be neither copied nor moved, so the list holds them by pointer.
PatternList compile_all(std::initializer_list<std::string_view> patterns) {
    PatternList out;
    RE2::Options opts;
    opts.set_log_errors(false);
    for (auto p : patterns) {
        auto re = std::make_unique<RE2>(with_unicode_word(p), opts);
        // A list entry that does not compile is a defect of this program, not of any input.
        if (!re->ok()) std::abort();
        out.push_back(std::move(re));
    }
    return out;
}

// Compiled on the first call and kept for the life of the program. The patterns are searched for
// anywhere in the decorator text unless anchored: "subtask" matches through `task`, but
// "transaction" does not match `\baction\b`, nor "toolbox" `^tool\b`.
const PatternList& decorator_patterns() {
    static const PatternList list = compile_all({
        R"((?i)router\.(get|post|put|delete|patch|route))",
        R"((?i)blueprint\.(route|before_request|after_request))",
        R"((?i)(before|after)_(request|response))",
        R"((?i)click\.(command|group))",
        R"((?i)\w+\.(command|group)\b)",
        R"((?i)(field|model)_(serializer|validator))",
        R"((?i)(celery\.)?(task|shared_task|periodic_task))",
        R"((?i)receiver)",
        R"((?i)api_view)",
        R"((?i)\baction\b)",
        R"(pytest\.(fixture|mark))",
        R"((?i)(override_settings|modify_settings))",
        R"((?i)(event\.)?listens_for)",
        R"((?i)(Get|Post|Put|Delete|Patch|RequestMapping)Mapping)",
        R"((?i)(Scheduled|EventListener|Bean|Configuration))",
        R"((?i)KafkaListener)",
        R"((?i)(WorkflowMethod|ActivityMethod))",
        R"((?i)(Component|Injectable|Controller|Module|Guard|Pipe))",
        R"((?i)(Subscribe|Mutation|Query|Resolver))",
        R"((app|router)\.(get|post|put|delete|patch|use|all)\b)",
        R"((?i)@(Override|OnLifecycleEvent|Composable))",
        R"((?i)(HiltViewModel|AndroidEntryPoint|Inject))",
        R"((?i)\w+\.(tool|tool_plain|system_prompt|result_validator)\b)",
        R"(^tool\b)",
        R"((?i)\w+\.(middleware|exception_handler|on_exception)\b)",
        R"((?i)\w+\.route\b)",
    });
    return list;
}

// Names are matched with case, and a pattern without a closing `$` accepts a prefix:
// "onCreateView" and "TestLogin" match, "Testing" does not.
const PatternList& name_patterns() {
    static const PatternList list = compile_all({
        R"(^main$)",
        R"(^__main__$)",
        R"(^test_)",
        R"(^Test[A-Z])",
        R"(^on_)",
        R"(^handle_)",
        R"(^handler$)",
        R"(^handle$)",
        R"(^lambda_handler$)",
        R"(^upgrade$)",
        R"(^downgrade$)",
        R"(^lifespan$)",
        R"(^get_db$)",
        R"(^on(Create|Start|Resume|Pause|Stop|Destroy|Bind|Receive))",
        R"(^do(Get|Post|Put|Delete)$)",
        R"(^do_(GET|POST|PUT|DELETE|PATCH|HEAD|OPTIONS)$)",
        R"(^log_message$)",
        R"(^(middleware|errorHandler)$)",
        R"(^ng(OnInit|OnChanges|OnDestroy|DoCheck|AfterContentInit|AfterContentChecked|AfterViewInit|AfterViewChecked)$)",
        R"(^(transform|writeValue|registerOnChange|registerOnTouched|setDisabledState)$)",
        R"(^(canActivate|canDeactivate|canActivateChild|canLoad|canMatch|resolve)$)",
        R"(^(componentDidMount|componentDidUpdate|componentWillUnmount|shouldComponentUpdate|render)$)",
    });
    return list;
}

// Kept apart because names such as "register" mark an entry point only in PHP code;
// `is_entry_point` checks the language before trying them.
const PatternList& php_patterns() {
    static const PatternList list = compile_all({R"(^(boot|register)$)", R"(^__invoke$)"});
    return list;
}

bool any_match(const PatternList& list, std::string_view text) {
    for (const auto& re : list)
        if (RE2::PartialMatch(text, *re)) return true;
    return false;
}

}  // namespace

// Takes the raw JSON text. Text that cannot be read as an object sets no bit, so a damaged `extra`
// leaves the decision to the name and the calls.
std::uint8_t entry_facts(std::string_view extra) {
    std::uint8_t facts = 0;
    if (extra_has_key(extra, "verilog_kind")) facts |= kVerilog;
    if (extra_decorator_matches(extra, [](std::string_view d) { return any_match(decorator_patterns(), d); }))
        facts |= kEntryDecorator;
    return facts;
}

// The two refusals come first and override everything after them. Then a function that nothing
// calls is accepted without trying a pattern, while a called one needs a decorator or a telling
// name: "handle_login" stays an entry point when called, "parse_row" without a decorator does not.
bool is_entry_point(const GraphNodeLite& node, std::uint8_t facts, bool called, bool include_tests) {
    if (!include_tests && (node.is_test || engine::is_test_path(node.file_path))) return false;
    if (facts & kVerilog) return false;
    return !called || (facts & kEntryDecorator) || any_match(name_patterns(), node.name) ||
           (node.language && *node.language == "php" && any_match(php_patterns(), node.name));
}

namespace {

// SQLite would convert a number to text on request; checking the stored type first turns such a
// value into an error instead of a symbol.
std::expected<std::string, std::string> text_column(const common::Stmt& row, int col) {
    if (sqlite3_column_type(row.raw(), col) != SQLITE_TEXT)
        return std::unexpected(fmt::format("column {} is not text", col));
    return row.text(col);
}

}  // namespace

// The repository a graph describes: the folder holding ".tessary/graph.db". Empty when the
// database lies anywhere else (a copy, a file in memory).
std::string graph_repo_root(common::Db& db) {
    // SQLite gives a null or empty name for a temporary or in-memory database.
    const char* name = sqlite3_db_filename(db.raw(), "main");
    if (name == nullptr || *name == '\0') return {};
    fs::path file(name);
    // For "/work/app/.tessary/graph.db" this is "/work/app/.tessary", and its parent "/work/app"
    // becomes the root. The file's own name is not checked.
    fs::path data_dir = file.parent_path();
    if (data_dir.filename() != ".tessary") return {};
    return common::resolve(data_dir.parent_path()).string();
}

// The pointer leads into `nodes` and is valid only while that vector is left unchanged; the same
// holds for `node_by_symbol`.
const GraphNodeLite* FlowAdjacency::node_by_id(std::int64_t id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &nodes[it->second];
}

// Needs `by_symbol` sorted by symbol, with ties in row order. Stepping back from the upper bound
// picks the last row of a repeated symbol, the same one that `load_flow_adjacency` attaches edges
// to. With rows "b", "a", "b" the order is 1, 0, 2, and "b" gives position 2.
std::optional<std::size_t> FlowAdjacency::symbol_position(std::string_view symbol) const {
    auto after = std::upper_bound(by_symbol.begin(), by_symbol.end(), symbol,
                                  [&](std::string_view s, std::uint32_t pos) { return s < nodes[pos].symbol; });
    if (after == by_symbol.begin() || nodes[*(after - 1)].symbol != symbol) return std::nullopt;
    return *(after - 1);
}

const GraphNodeLite* FlowAdjacency::node_by_symbol(std::string_view symbol) const {
    const auto at = symbol_position(symbol);
    return at ? &nodes[*at] : nullptr;
}

// The words are lower-case, so the caller must lower the text first. They match inside longer
// words too: "author" contains "auth" and "design" contains "sign".
bool has_security_word(std::string_view lowered) {
    static constexpr std::array<std::string_view, 25> kWords = {
        "auth",     "login",   "password", "token",   "session", "crypt",    "secret",  "credential", "permission",
        "sql",      "query",   "execute",  "connect", "socket",  "request",  "http",    "sanitize",   "validate",
        "encrypt",  "decrypt", "hash",     "sign",    "verify",  "admin",    "privilege"};
    for (auto w : kWords)
        if (lowered.find(w) != std::string_view::npos) return true;
    return false;
}

// With root "/work/app", "/work/app/src/a.py" becomes "src/a.py", while "/work/app2/a.py" stays
// whole because the character after the root must be a slash. A root that ends in a slash
// therefore strips nothing. The result is a view into `qname`.
std::string_view repo_relative_qname(std::string_view qname, std::string_view root) {
    if (root.empty() || root == "/") return qname;
    if (qname.size() > root.size() && qname.starts_with(root) && qname[root.size()] == '/')
        return qname.substr(root.size() + 1);
    return qname;
}

// Collects the called symbols first, since whether a function is called must be known before its
// row is judged. A row that cannot be read fails the whole call, so a partial list is never
// returned.
std::expected<std::vector<GraphNodeLite>, std::string> detect_entry_points(common::Db& db, bool include_tests) {
    common::TextSet targets;
    {
        // Calls from a File node and calls of a function to itself do not count. The left join
        // keeps callers that have no node, whose kind is then null, and these do count.
        auto st = db.prepare(
            "SELECT DISTINCT e.callee_symbol FROM edges e LEFT JOIN nodes n ON n.symbol = e.caller_symbol "
            "WHERE e.kind = 'CALLS' AND (n.kind IS NULL OR n.kind != 'File') AND e.caller_symbol != e.callee_symbol");
        if (!st) return std::unexpected(fmt::format("call targets 查詢失敗：{}", st.error()));
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(fmt::format("call targets 讀取失敗：{}", row.error()));
            if (!*row) break;
            auto sym = text_column(*st, 0);
            if (!sym) return std::unexpected(fmt::format("call targets 讀取失敗：{}", sym.error()));
            targets.insert(std::move(*sym));
        }
    }
    auto st = db.prepare(fmt::format("SELECT {} FROM nodes WHERE kind IN ('Function', 'Test')", kNodeColumns));
    if (!st) return std::unexpected(fmt::format("candidates 查詢失敗：{}", st.error()));
    std::vector<GraphNodeLite> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("candidates 讀取失敗：{}", row.error()));
        if (!*row) break;
        auto node = row_to_node(*st, ExtraRead::skip);
        if (!node) return std::unexpected(fmt::format("candidates 讀取失敗：{}", node.error()));
        // `extra` is taken from the row the statement stands on, so this must happen before the
        // next step. The node is moved into the result only after the test has used it.
        if (is_entry_point(*node, entry_facts(extra_text(*st)), targets.contains(node->symbol), include_tests))
            out.push_back(std::move(*node));
    }
    return out;
}

// Loads nodes, then edges, then joins the two by symbol. Edge ends that have no node are kept as
// `kNoNode` instead of failing the load.
std::expected<FlowAdjacency, std::string> load_flow_adjacency(common::Db& db) {
    FlowAdjacency adj;
    {
        // The rows of load_nodes without their `extra`: of it the flows read only the facts of
        // the entry-point candidates.
        auto st = db.prepare(fmt::format("SELECT {} FROM nodes", kNodeColumns));
        if (!st) return std::unexpected(fmt::format("nodes 查詢失敗：{}", st.error()));
        while (true) {
            auto more = st->step();
            if (!more) return std::unexpected(fmt::format("nodes 讀取失敗：{}", more.error()));
            if (!*more) break;
            auto node = row_to_node(*st, ExtraRead::skip);
            if (!node) return std::unexpected(fmt::format("nodes 讀取失敗：{}", node.error()));
            const bool candidate = node->kind == "Function" || node->kind == "Test";
            // Pushed for every node, with 0 for the kinds that cannot be entry points, so that
            // `entry_facts` and `nodes` share their positions.
            adj.entry_facts.push_back(candidate ? entry_facts(extra_text(*st)) : 0);
            adj.nodes.push_back(std::move(*node));
        }
    }
    const std::size_t n = adj.nodes.size();
    adj.by_id.reserve(n);
    for (std::size_t i = 0; i < n; ++i) adj.by_id[adj.nodes[i].id] = i;

    // The nodes in byte order of their symbols (ties in row order), as the edge table numbers its
    // symbols: one merge then finds each edge symbol's node.
    {
        // The views point into the symbols held by `adj.nodes`, which must not grow while `order`
        // is in use. Comparing pairs puts equal symbols in row order.
        std::vector<std::pair<std::string_view, std::uint32_t>> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = {adj.nodes[i].symbol, static_cast<std::uint32_t>(i)};
        std::sort(order.begin(), order.end());
        adj.by_symbol.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            adj.by_symbol[i] = order[i].second;
            // Equal symbols are neighbours after the sort, so counting the places where the text
            // changes gives 2 for "a", "b", "b".
            if (i == 0 || order[i].first != order[i - 1].first) ++adj.distinct_symbols;
        }
    }

    // The edge indexes serve when every row of the table is sound; else the flow rows are read
    // one by one, so that a damaged row of another kind still does not concern the flows.
    std::optional<EdgeTable> indexed = edge_table_from_indexes(db);
    // The indexed table holds edges of every kind, the fallback just the two that the flows need;
    // the loop over the edges below skips other kinds and so serves both.
    std::expected<EdgeTable, std::string> table =
        indexed ? std::expected<EdgeTable, std::string>(std::move(*indexed))
                : edge_table_of_rows(
                      db, "SELECT kind, caller_symbol, callee_symbol FROM edges WHERE kind IN ('CALLS', 'TESTED_BY')",
                      "flow edges");
    if (!table) return std::unexpected(table.error());

    // Each edge symbol's position (the last row of its symbol), by merging the two sorted lists.
    std::vector<std::uint32_t> position(table->symbols.size(), kNoNode);
    // Relies on both lists being in byte order, so that `k` never has to go back. Each row of a
    // repeated symbol overwrites the one before. With node rows "b", "a", "b" and edge symbols
    // "a", "b", "c", the positions become 1, 2 and `kNoNode`.
    for (std::size_t s = 0, k = 0; s < table->symbols.size() && k < n; ++s) {
        const std::string_view text = table->symbols[s];
        while (k < n && adj.nodes[adj.by_symbol[k]].symbol < text) ++k;
        while (k < n && adj.nodes[adj.by_symbol[k]].symbol == text) position[s] = adj.by_symbol[k++];
    }
    // A kind that the table lacks keeps this number, which no edge carries, so its branch below is
    // never taken.
    constexpr std::uint32_t kNoKind = UINT32_MAX;
    std::uint32_t calls = kNoKind, tested = kNoKind;
    for (std::size_t k = 0; k < table->kinds.size(); ++k) {
        if (table->kinds[k] == "CALLS") calls = static_cast<std::uint32_t>(k);
        if (table->kinds[k] == "TESTED_BY") tested = static_cast<std::uint32_t>(k);
    }
    std::vector<char> is_file(n);
    for (std::size_t i = 0; i < n; ++i) is_file[i] = adj.nodes[i].kind == "File";

    adj.callees.resize(n);
    adj.tested_at.assign(n, 0);
    adj.called_at.assign(n, 0);
    for (const auto& edge : table->edges) {
        const std::uint32_t from = position[edge.caller];
        if (edge.kind == calls) {
            const std::uint32_t to = position[edge.callee];
            // Set even when neither end has a node: it tells whether the graph holds calls at all.
            adj.any_calls = true;
            // One entry per call edge, in edge order with repeats kept. `to` may be `kNoNode`, so
            // a reader of this list must check for it before using it as a position.
            if (from != kNoNode) adj.callees[from].push_back(to);
            // A recursive call does not make its function a callee of anyone else.
            if (to != kNoNode && to != from && (from == kNoNode || !is_file[from])) adj.called_at[to] = 1;
        } else if (edge.kind == tested) {
            // The edge runs from the tested symbol to its test, so the mark goes on the caller
            // end, and it is set even when the test itself has no node.
            if (from != kNoNode) adj.tested_at[from] = 1;
        }
    }
    return adj;
}

}  // namespace tessary::graph_engine
