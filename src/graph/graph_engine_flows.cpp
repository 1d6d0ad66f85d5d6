/*
 * Finds the functions of a code graph that start execution, follows their calls breadth first, and
 * scores how critical each resulting flow is. Entry point detection reads the database on its own;
 * tracing then works on an in-memory adjacency whose nodes are addressed by position, so the
 * lookup maps, the per-node facts and the visit marks stay valid just as long as the node list is
 * not reordered. Facts are computed before tracing, a walk must precede its score, and the flows
 * come out sorted by falling score. The operations at the end add the depth and, for one of them,
 * a cap on the result.
 */
#include "graph/graph_engine_flows.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/common.h"
#include "graph/graph_engine_ops.h"
#include "index/engine.h"

namespace tessary::graph_engine {

namespace fs = std::filesystem;
using common::Json;

namespace {

// RE2's \w is ASCII only; entry-point decorators may name Unicode identifiers.
constexpr std::string_view kWord = "[\\pL\\pM\\pN\\p{Pc}]";

// Copies the pattern and swaps each \w for the Unicode class. For example \w+\.route\b becomes the
// class followed by +\.route\b.
std::string with_unicode_word(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 'w') {
                out += kWord;
            } else {
                // Other escapes are copied as a pair, so in an escaped backslash followed by a
                // plain w the second backslash is not taken for the start of \w. A lone backslash
                // at the end falls through and is copied as it stands.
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

// Patterns keep the order given. Compile errors are not logged by RE2 here, since the check below
// ends the process on the first bad pattern.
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

// Built on the first call and shared from then on. The patterns are searched for anywhere in the
// decorator text, so one without an anchor or \b also matches inside a longer name: "receiver" is
// enough for "signals.receiver(post_save)".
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

// Names the frameworks or runtimes call themselves, so such a function counts as an entry point
// even when the graph also holds a caller for it. Unlike most decorator patterns these are
// case-sensitive and anchored at the start; those without a closing $ match by prefix, as ^test_
// does for "test_login".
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

// Kept apart from the general names because "boot" and "register" are common words in other
// languages; the caller applies this list to nodes whose language is "php".
const PatternList& php_patterns() {
    static const PatternList list = compile_all({R"(^(boot|register)$)", R"(^__invoke$)"});
    return list;
}

// PartialMatch searches the text, so whether a pattern must cover the whole of it depends on the
// anchors in the pattern itself.
bool any_match(const PatternList& list, std::string_view text) {
    for (const auto& re : list)
        if (RE2::PartialMatch(text, *re)) return true;
    return false;
}

// "decorators" may be one string or an array of them. A missing key, another type, or array items
// that are not strings count as no match, not as an error.
bool decorated_entry(const Json& extra) {
    if (!extra.is_object()) return false;
    auto it = extra.find("decorators");
    if (it == extra.end()) return false;
    if (it->is_string()) return any_match(decorator_patterns(), it->get_ref<const std::string&>());
    if (it->is_array()) {
        for (const auto& d : *it)
            if (d.is_string() && any_match(decorator_patterns(), d.get_ref<const std::string&>())) return true;
    }
    return false;
}

// The presence of the key decides; its value is not looked at.
bool has_verilog_kind(const Json& extra) { return extra.is_object() && extra.contains("verilog_kind"); }

// Checks the stored type before reading, so a NULL or a number becomes an error and is not
// converted to text by SQLite.
std::expected<std::string, std::string> text_column(const common::Stmt& row, int col) {
    if (sqlite3_column_type(row.raw(), col) != SQLITE_TEXT)
        return std::unexpected(fmt::format("column {} is not text", col));
    return row.text(col);
}

// The repository a graph describes: the folder holding ".tessary/graph.db". Empty when the
// database lies anywhere else (a copy, a file in memory).
std::string graph_repo_root(common::Db& db) {
    const char* name = sqlite3_db_filename(db.raw(), "main");
    // SQLite gives no name, or an empty one, for a database without a file behind it.
    if (name == nullptr || *name == '\0') return {};
    fs::path file(name);
    fs::path data_dir = file.parent_path();
    // With "/w/app/.tessary/graph.db" the parent is ".tessary" and the root is "/w/app"; with
    // "/tmp/graph.db" the result is empty and the caller falls back to the nodes' common folder.
    if (data_dir.filename() != ".tessary") return {};
    return common::resolve(data_dir.parent_path()).string();
}

// Without a known root, the deepest folder that holds every node's file stands in for it: at
// or below the checkout, so the checkout's own location never counts.
std::string common_file_dir(const std::vector<GraphNodeLite>& nodes) {
    // The optional tells "no node seen yet" from "the common folder is empty". Its view points
    // into the nodes' paths, and is copied to a string on return.
    std::optional<std::string_view> prefix;
    for (const auto& n : nodes) {
        std::string_view dir = n.file_path;
        auto slash = dir.rfind('/');
        dir = slash == std::string_view::npos ? std::string_view{} : dir.substr(0, slash);
        if (!prefix) {
            prefix = dir;
            continue;
        }
        std::size_t i = 0;
        while (i < prefix->size() && i < dir.size() && (*prefix)[i] == dir[i]) ++i;
        std::string_view cut = prefix->substr(0, i);
        // Keep whole components only.
        if (i < prefix->size() || i < dir.size()) {
            // The shared characters end at a component boundary when each side either stops there
            // or goes on with a slash. "a/b" and "a/b/c" give "a/b", while "a/b" and "a/bc" also
            // share "a/b" but are cut back to "a".
            bool boundary = (i == prefix->size() || (*prefix)[i] == '/') && (i == dir.size() || dir[i] == '/');
            if (!boundary) {
                auto s = cut.rfind('/');
                cut = s == std::string_view::npos ? std::string_view{} : cut.substr(0, s);
            }
        }
        prefix = cut;
        // An empty prefix cannot grow again, so the remaining nodes need no look.
        if (prefix->empty()) break;
    }
    return prefix ? std::string(*prefix) : std::string{};
}

constexpr double kNoCriticality = 0.0;

// What one walk reached, in breadth-first order with the entry point first. The ids always include
// the entry point; the positions stay empty when it has no node in the adjacency.
struct FlowWalk {
    std::vector<std::int64_t> path_ids;
    std::vector<std::size_t> path_nodes;  // positions in the adjacency's node list
    // The greatest number of calls from the entry point to a reached node, counted along the
    // first, and thus shortest, way found to it.
    std::int64_t depth = 0;
};

// Per-node facts of the criticality, computed once per call instead of once per flow.
struct NodeFacts {
    std::vector<std::uint32_t> file_no;    // interned file_path
    std::vector<std::uint32_t> external;   // callees without a node, repeats counted
    std::vector<char> security;
    std::vector<char> tested;
    std::vector<std::vector<std::uint32_t>> callees;  // callee positions; kNoNode for a missing node
    std::size_t file_count = 0;
};

// Reserved as a marker, so a real node position must stay below it.
constexpr std::uint32_t kNoNode = UINT32_MAX;

// The vectors are indexed like adj.nodes. `root` is stripped from qualified names before the word
// search; an empty one leaves them whole.
NodeFacts node_facts(const FlowAdjacency& adj, std::string_view root) {
    NodeFacts f;
    const std::size_t n = adj.nodes.size();
    f.file_no.resize(n);
    f.external.assign(n, 0);
    f.security.assign(n, 0);
    f.tested.assign(n, 0);
    f.callees.resize(n);
    std::unordered_map<std::string_view, std::uint32_t> files;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& node = adj.nodes[i];
        // The size is taken before the insertion, so new files are numbered 0, 1, 2 and so on
        // without gaps. The tracer relies on that when it sizes its file marks by file_count.
        auto [it, fresh] = files.try_emplace(node.file_path, static_cast<std::uint32_t>(files.size()));
        f.file_no[i] = it->second;
        // Both names are lowered first, as the word list is in lower case. The qualified name lets
        // a folder or file name inside the repository count too, such as "auth/" around a plainly
        // named function.
        f.security[i] = has_security_word(unicode_lower(node.name)) ||
                        has_security_word(unicode_lower(repo_relative_qname(node.qname, root)));
        f.tested[i] = adj.tested.contains(node.symbol);
        auto c = adj.calls.find(node.symbol);
        if (c == adj.calls.end()) continue;
        auto& list = f.callees[i];
        list.reserve(c->second.size());
        for (const auto& callee : c->second) {
            auto s = adj.by_symbol.find(callee);
            if (s == adj.by_symbol.end()) {
                // Two call edges to the same unknown symbol add 2, as repeats are kept in the
                // adjacency.
                ++f.external[i];
                list.push_back(kNoNode);
            } else {
                list.push_back(static_cast<std::uint32_t>(s->second));
            }
        }
    }
    f.file_count = files.size();
    return f;
}

// Walks and scores flows one after another over the same buffers. It holds references, so the
// adjacency and the facts must outlive it, and one instance cannot serve two walks at a time.
struct Tracer {
    const FlowAdjacency& adj;
    const NodeFacts& facts;
    unsigned max_depth;
    // Stamps instead of fresh sets: one walk per entry point over the same positions.
    std::vector<std::uint32_t> seen;
    std::vector<std::uint32_t> file_seen;
    // A mark equals the current stamp when it was set in this pass. Raising the stamp clears both
    // vectors at once; it is raised before use, so the initial zeros never count as seen.
    std::uint32_t stamp = 0;
    std::deque<std::pair<std::size_t, std::int64_t>> queue;

    Tracer(const FlowAdjacency& a, const NodeFacts& f, unsigned depth)
        : adj(a), facts(f), max_depth(depth), seen(a.nodes.size(), 0), file_seen(f.file_count, 0) {}

    // `start` is the entry point's position in the adjacency, absent when its symbol has no node
    // there (it then has no callees to follow).
    FlowWalk walk(const GraphNodeLite& entry, std::optional<std::size_t> start) {
        ++stamp;
        FlowWalk w;
        w.path_ids.push_back(entry.id);
        if (!start) return w;
        seen[*start] = stamp;
        w.path_nodes.push_back(*start);
        queue.clear();
        queue.emplace_back(*start, 0);
        const bool any_calls = !adj.calls.empty();
        while (!queue.empty()) {
            auto [pos, d] = queue.front();
            queue.pop_front();
            w.depth = std::max(w.depth, d);
            // A node at the depth limit is part of the path, but its callees are not followed.
            // With a limit of 2, a chain a, b, c, d gives a, b, c and depth 2; a limit of 0 leaves
            // the entry point alone.
            if (d >= static_cast<std::int64_t>(max_depth) || !any_calls) continue;
            for (std::uint32_t callee : facts.callees[pos]) {
                if (callee == kNoNode || seen[callee] == stamp) continue;
                // Marked when queued and not when taken out, so a node with several callers enters
                // the path once and a recursive call ends here.
                seen[callee] = stamp;
                w.path_ids.push_back(adj.nodes[callee].id);
                w.path_nodes.push_back(callee);
                queue.emplace_back(callee, d + 1);
            }
        }
        return w;
    }

    // Weighs five parts whose top values add up to 1: files 0.3, external calls 0.2, security
    // words 0.25, missing tests 0.15, depth 0.1. Four nodes in three files with two external
    // calls, one security node, one tested node and depth 2 give 0.15 + 0.08 + 0.0625 + 0.1125 +
    // 0.02 = 0.425.
    double criticality(const FlowWalk& w) {
        // P: the path's nodes found by id.
        std::size_t n = 0, files = 0, external = 0, security = 0, tested = 0;
        // A fresh stamp keeps file marks from earlier passes out of this count. It also voids the
        // walk's node marks, which are no longer needed once the walk has returned.
        ++stamp;
        for (std::int64_t id : w.path_ids) {
            auto it = adj.by_id.find(id);
            if (it == adj.by_id.end()) continue;
            std::size_t pos = it->second;
            ++n;
            if (file_seen[facts.file_no[pos]] != stamp) {
                file_seen[facts.file_no[pos]] = stamp;
                ++files;
            }
            external += facts.external[pos];
            security += facts.security[pos] ? 1 : 0;
            tested += facts.tested[pos] ? 1 : 0;
        }
        // Guards the divisions by the node count below.
        if (n == 0) return kNoCriticality;
        const double nn = static_cast<double>(n);
        // One file adds nothing; each further one adds a quarter of the weight, so five files
        // reach the full 0.3.
        double spread = files < 2 ? 0.0 : std::min((static_cast<double>(files) - 1) * 0.25, 1.0) * 0.3;
        // Five external calls are enough for the full 0.2, however long the path is.
        double ext = adj.calls.empty() ? 0.0 : std::min(static_cast<double>(external) / 5.0, 1.0) * 0.2;
        // A share of the path, not a count: one security node among four weighs 0.0625, among two
        // 0.125.
        double sec = std::min(static_cast<double>(security) / nn, 1.0) * 0.25;
        double untested = (1.0 - static_cast<double>(tested) / nn) * 0.15;
        double depth = std::min(static_cast<double>(w.depth) / 10.0, 1.0) * 0.1;
        // Floating-point sums depend on the order of addition. Regrouping the terms can change the
        // last bit, and with it the fourth decimal after rounding.
        double sum = depth + (((spread + ext) + sec) + untested);
        sum = std::clamp(sum, 0.0, 1.0);
        return py_round(sum, 4);
    }
};

// Turns entry points into flow objects, highest criticality first. The entries may lack a node in
// the adjacency; such an entry yields a walk of one and is dropped.
std::expected<std::vector<Json>, std::string> trace_with(const std::vector<GraphNodeLite>& entries,
                                                         const FlowAdjacency& adj, std::string_view root,
                                                         unsigned max_depth) {
    // Kept in a named string because the facts are computed through a view of it.
    const std::string fallback_root = root.empty() ? common_file_dir(adj.nodes) : std::string{};
    NodeFacts facts = node_facts(adj, root.empty() ? std::string_view(fallback_root) : root);
    Tracer tracer(adj, facts, max_depth);
    struct Scored {
        double criticality;
        Json flow;
    };
    std::vector<Scored> flows;
    for (const auto& entry : entries) {
        std::optional<std::size_t> start;
        if (auto it = adj.by_symbol.find(entry.symbol); it != adj.by_symbol.end()) start = it->second;
        FlowWalk w = tracer.walk(entry, start);
        // A lone entry point, which reaches no other known node, is not a flow. This also drops
        // functions whose calls all lead outside the graph.
        if (w.path_ids.size() <= 1) continue;
        Json files = Json::array();
        {
            // Files are listed once each, in the order the walk first reached them, so the entry
            // point's file comes first.
            std::unordered_set<std::string_view> met;
            for (std::size_t pos : w.path_nodes) {
                const auto& fp = adj.nodes[pos].file_path;
                if (met.insert(fp).second) files.push_back(fp);
            }
        }
        double crit = tracer.criticality(w);
        Json flow = Json::object();
        flow["name"] = sanitize_name(entry.name);
        flow["entry_point"] = entry.qname;
        flow["entry_point_id"] = entry.id;
        flow["path"] = w.path_ids;
        flow["depth"] = w.depth;
        flow["node_count"] = w.path_ids.size();
        // Read before the next line moves the array away.
        flow["file_count"] = files.size();
        flow["files"] = std::move(files);
        flow["criticality"] = crit;
        flows.push_back({crit, std::move(flow)});
    }
    // A stable sort keeps flows of equal score in the order of their entry points.
    std::stable_sort(flows.begin(), flows.end(),
                     [](const Scored& a, const Scored& b) { return a.criticality > b.criticality; });
    std::vector<Json> out;
    out.reserve(flows.size());
    for (auto& f : flows) out.push_back(std::move(f.flow));
    return out;
}

}  // namespace

// The pointer leads into `nodes` and is valid until that vector changes; an unknown id gives
// nullptr.
const GraphNodeLite* FlowAdjacency::node_by_id(std::int64_t id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &nodes[it->second];
}

// Same lifetime as the lookup by id. Where several nodes share a symbol, the one loaded last is
// returned.
const GraphNodeLite* FlowAdjacency::node_by_symbol(std::string_view symbol) const {
    auto it = by_symbol.find(symbol);
    return it == by_symbol.end() ? nullptr : &nodes[it->second];
}

// Expects lower-case text and matches anywhere in it, so "author" counts through "auth" and
// "assign" through "sign".
bool has_security_word(std::string_view lowered) {
    static constexpr std::array<std::string_view, 25> kWords = {
        "auth",     "login",   "password", "token",   "session", "crypt",    "secret",  "credential", "permission",
        "sql",      "query",   "execute",  "connect", "socket",  "request",  "http",    "sanitize",   "validate",
        "encrypt",  "decrypt", "hash",     "sign",    "verify",  "admin",    "privilege"};
    for (auto w : kWords)
        if (lowered.find(w) != std::string_view::npos) return true;
    return false;
}

// Without this, a checkout in a folder such as "/w/auth-service" would make each node below it
// look security relevant. The result is a view into `qname`.
std::string_view repo_relative_qname(std::string_view qname, std::string_view root) {
    if (root.empty() || root == "/") return qname;
    // The slash check keeps a sibling folder from matching: for root "/w/app", "/w/app/a.py"
    // becomes "a.py", while "/w/app2/a.py" stays whole.
    if (qname.size() > root.size() && qname.starts_with(root) && qname[root.size()] == '/')
        return qname.substr(root.size() + 1);
    return qname;
}

// First collects the symbols that something calls, then keeps the functions that are not among
// them or that a decorator or a name marks as an entry point. A failed read ends the search with
// an error instead of a partial list.
std::expected<std::vector<GraphNodeLite>, std::string> detect_entry_points(common::Db& db, bool include_tests) {
    std::unordered_set<std::string> targets;
    {
        // Calls made by a File node are left out, so a function called just from the top level of
        // a file still counts as uncalled. The NULL test keeps callers that have no node: in SQL,
        // NULL != 'File' is not true and would drop their edges.
        auto st = db.prepare(
            "SELECT DISTINCT e.callee_symbol FROM edges e LEFT JOIN nodes n ON n.symbol = e.caller_symbol "
            "WHERE e.kind = 'CALLS' AND (n.kind IS NULL OR n.kind != 'File')");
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
    auto st = db.prepare(
        "SELECT id, kind, name, qname, symbol, file_path, line_start, line_end, language, parent_name, is_test, "
        "community_id, extra FROM nodes WHERE kind IN ('Function', 'Test')");
    if (!st) return std::unexpected(fmt::format("candidates 查詢失敗：{}", st.error()));
    std::vector<GraphNodeLite> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("candidates 讀取失敗：{}", row.error()));
        if (!*row) break;
        auto node = row_to_node(*st);
        if (!node) return std::unexpected(fmt::format("candidates 讀取失敗：{}", node.error()));
        // Either sign of a test is enough, the node's own flag or the path of its file.
        if (!include_tests && (node->is_test || engine::is_test_path(node->file_path))) continue;
        // Skipped before the entry test, since a node of this kind without callers would otherwise
        // pass as an entry point.
        if (has_verilog_kind(node->extra)) continue;
        // One reason suffices. A decorated or well-known name stays an entry point even if other
        // code calls it, so its flow can also appear inside a longer one.
        bool entry = !targets.contains(node->symbol) || decorated_entry(node->extra) ||
                     any_match(name_patterns(), node->name) ||
                     (node->language && *node->language == "php" && any_match(php_patterns(), node->name));
        if (entry) out.push_back(std::move(*node));
    }
    return out;
}

// Loads the nodes first and indexes them by position, then adds the edges. The node list must keep
// its order afterwards, because both maps store positions.
std::expected<FlowAdjacency, std::string> load_flow_adjacency(common::Db& db) {
    FlowAdjacency adj;
    auto nodes = load_nodes(db, false);
    if (!nodes) return std::unexpected(nodes.error());
    adj.nodes = std::move(*nodes);
    adj.by_id.reserve(adj.nodes.size());
    adj.by_symbol.reserve(adj.nodes.size());
    for (std::size_t i = 0; i < adj.nodes.size(); ++i) {
        adj.by_id[adj.nodes[i].id] = i;
        // Assignment lets a later node replace an earlier one with the same symbol.
        adj.by_symbol[adj.nodes[i].symbol] = i;
    }
    // The filter admits two kinds, which is why the loop below can treat whatever is not a call as
    // TESTED_BY. Such an edge marks the symbol in its caller column as tested.
    auto st = db.prepare("SELECT kind, caller_symbol, callee_symbol FROM edges WHERE kind IN ('CALLS', 'TESTED_BY')");
    if (!st) return std::unexpected(fmt::format("flow edges 查詢失敗：{}", st.error()));
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("flow edges 讀取失敗：{}", row.error()));
        if (!*row) break;
        auto edge = row_to_edge(*st);
        if (!edge) return std::unexpected(fmt::format("flow edges 讀取失敗：{}", edge.error()));
        // Callees stay in row order with repeats. The walk skips the repeats, while the count of
        // external calls includes them.
        if (edge->kind == "CALLS")
            adj.calls[std::move(edge->caller_symbol)].push_back(std::move(edge->callee_symbol));
        else
            adj.tested.insert(std::move(edge->caller_symbol));
    }
    return adj;
}

std::expected<Json, std::string> trace_flows(common::Db& db, unsigned max_depth, bool include_tests) {
    auto entries = detect_entry_points(db, include_tests);
    if (!entries) return std::unexpected(entries.error());
    // Returns before the nodes and edges are loaded, as there is nothing to trace.
    if (entries->empty()) return Json::array();
    auto adj = load_flow_adjacency(db);
    if (!adj) return std::unexpected(adj.error());
    auto flows = trace_with(*entries, *adj, graph_repo_root(db), max_depth);
    if (!flows) return std::unexpected(flows.error());
    Json out = Json::array();
    for (auto& f : *flows) out.push_back(std::move(f));
    return out;
}

// Traces the flows in full and then filters them, so scores and order are the same as without the
// filter. A file that is reached just beyond `max_depth` does not bring its flow in.
std::expected<Json, std::string> affected_flows(common::Db& db, const std::vector<std::string>& files,
                                                unsigned max_depth, bool include_tests) {
    if (files.empty()) return Json::array();
    auto entries = detect_entry_points(db, include_tests);
    if (!entries) return std::unexpected(entries.error());
    auto adj = load_flow_adjacency(db);
    if (!adj) return std::unexpected(adj.error());
    Json out = Json::array();
    if (entries->empty()) return out;
    auto flows = trace_with(*entries, *adj, graph_repo_root(db), max_depth);
    if (!flows) return std::unexpected(flows.error());
    // Views into `files`, compared as exact text: a path must be written as the graph stores it to
    // match.
    std::unordered_set<std::string_view> wanted(files.begin(), files.end());
    for (auto& flow : *flows) {
        bool hit = false;
        // One node in a wanted file is enough; the search stops there and the flow is moved over
        // once.
        for (const auto& id : flow["path"]) {
            if (!id.is_number_integer()) continue;
            const GraphNodeLite* node = adj->node_by_id(id.get<std::int64_t>());
            if (node && wanted.contains(node->file_path)) {
                hit = true;
                break;
            }
        }
        if (hit) out.push_back(std::move(flow));
    }
    return out;
}

// Traces to a depth of 15 without tests. As the flows are sorted, the cut keeps the most critical
// ones: 120 flows and no limit give the first 50, and a limit of 0 leaves an empty array.
std::expected<Json, std::string> op_flows(common::Db& db, const QueryArgs& args) {
    auto flows = trace_flows(db, 15, false);
    if (!flows) return flows;
    const std::uint64_t keep = args.limit.value_or(50);
    if (flows->size() > keep) {
        // The notice goes to stderr and is not part of the returned Json, so a caller that reads
        // just the result sees a shorter array.
        std::string line = fmt::format("[WARN] flows truncated to {} of {} — pass a larger --limit for full output\n",
                                       keep, flows->size());
        std::fputs(line.c_str(), stderr);
        flows->erase(flows->begin() + static_cast<std::ptrdiff_t>(keep), flows->end());
    }
    return flows;
}

// Same depth and test setting as the full listing, but `limit` is not applied here. Without files
// the result is an empty array.
std::expected<Json, std::string> op_affected_flows(common::Db& db, const QueryArgs& args) {
    return affected_flows(db, args.files, 15, false);
}

}  // namespace tessary::graph_engine
