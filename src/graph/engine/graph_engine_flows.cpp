#include "graph/engine/graph_engine_flows.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/common.h"
#include "graph/engine/graph_engine_ops.h"
#include "index/engine/engine.h"

namespace tessary::graph_engine {

namespace fs = std::filesystem;
using common::Json;

namespace {

// RE2's \w is ASCII only; entry-point decorators may name Unicode identifiers.
constexpr std::string_view kWord = "[\\pL\\pM\\pN\\p{Pc}]";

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

const PatternList& php_patterns() {
    static const PatternList list = compile_all({R"(^(boot|register)$)", R"(^__invoke$)"});
    return list;
}

bool any_match(const PatternList& list, std::string_view text) {
    for (const auto& re : list)
        if (RE2::PartialMatch(text, *re)) return true;
    return false;
}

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

bool has_verilog_kind(const Json& extra) { return extra.is_object() && extra.contains("verilog_kind"); }

std::expected<std::string, std::string> text_column(const common::Stmt& row, int col) {
    if (sqlite3_column_type(row.raw(), col) != SQLITE_TEXT)
        return std::unexpected(fmt::format("column {} is not text", col));
    return row.text(col);
}

}  // namespace

// The repository a graph describes: the folder holding ".tessary/graph.db". Empty when the
// database lies anywhere else (a copy, a file in memory).
std::string graph_repo_root(common::Db& db) {
    const char* name = sqlite3_db_filename(db.raw(), "main");
    if (name == nullptr || *name == '\0') return {};
    fs::path file(name);
    fs::path data_dir = file.parent_path();
    if (data_dir.filename() != ".tessary") return {};
    return common::resolve(data_dir.parent_path()).string();
}

namespace {

// Without a known root, the deepest folder that holds every node's file stands in for it: at
// or below the checkout, so the checkout's own location never counts.
std::string common_file_dir(const std::vector<GraphNodeLite>& nodes) {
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
            bool boundary = (i == prefix->size() || (*prefix)[i] == '/') && (i == dir.size() || dir[i] == '/');
            if (!boundary) {
                auto s = cut.rfind('/');
                cut = s == std::string_view::npos ? std::string_view{} : cut.substr(0, s);
            }
        }
        prefix = cut;
        if (prefix->empty()) break;
    }
    return prefix ? std::string(*prefix) : std::string{};
}

constexpr double kNoCriticality = 0.0;
// The walk depth of every flow this system lists or stores.
constexpr unsigned kFlowDepth = 15;

// The criticality of a flow from its counts over P (the path's nodes found by id); `external`
// only matters up to 5.
double criticality_of(std::size_t n, std::size_t files, std::size_t external, std::size_t security,
                      std::size_t tested, std::int64_t flow_depth, bool any_calls) {
    if (n == 0) return kNoCriticality;
    const double nn = static_cast<double>(n);
    double spread = files < 2 ? 0.0 : std::min((static_cast<double>(files) - 1) * 0.25, 1.0) * 0.3;
    double ext = any_calls ? std::min(static_cast<double>(external) / 5.0, 1.0) * 0.2 : 0.0;
    double sec = std::min(static_cast<double>(security) / nn, 1.0) * 0.25;
    double untested = (1.0 - static_cast<double>(tested) / nn) * 0.15;
    double depth = std::min(static_cast<double>(flow_depth) / 10.0, 1.0) * 0.1;
    double sum = depth + (((spread + ext) + sec) + untested);
    sum = std::clamp(sum, 0.0, 1.0);
    return py_round(sum, 4);
}

struct FlowWalk {
    std::vector<std::int64_t> path_ids;
    std::vector<std::size_t> path_nodes;  // positions in the adjacency's node list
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

constexpr std::uint32_t kNoNode = UINT32_MAX;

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
        auto [it, fresh] = files.try_emplace(node.file_path, static_cast<std::uint32_t>(files.size()));
        f.file_no[i] = it->second;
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

struct Tracer {
    const FlowAdjacency& adj;
    const NodeFacts& facts;
    unsigned max_depth;
    // Stamps instead of fresh sets: one walk per entry point over the same positions.
    std::vector<std::uint32_t> seen;
    std::vector<std::uint32_t> file_seen;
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
            if (d >= static_cast<std::int64_t>(max_depth) || !any_calls) continue;
            for (std::uint32_t callee : facts.callees[pos]) {
                if (callee == kNoNode || seen[callee] == stamp) continue;
                seen[callee] = stamp;
                w.path_ids.push_back(adj.nodes[callee].id);
                w.path_nodes.push_back(callee);
                queue.emplace_back(callee, d + 1);
            }
        }
        return w;
    }

    double criticality(const FlowWalk& w) {
        // P: the path's nodes found by id.
        std::size_t n = 0, files = 0, external = 0, security = 0, tested = 0;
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
        return criticality_of(n, files, external, security, tested, w.depth, !adj.calls.empty());
    }
};

Json flow_object(const GraphNodeLite& entry, const FlowWalk& w, double criticality, const FlowAdjacency& adj) {
    Json files = Json::array();
    std::unordered_set<std::string_view> met;
    for (std::size_t pos : w.path_nodes) {
        const auto& fp = adj.nodes[pos].file_path;
        if (met.insert(fp).second) files.push_back(fp);
    }
    Json flow = Json::object();
    flow["name"] = sanitize_name(entry.name);
    flow["entry_point"] = entry.qname;
    flow["entry_point_id"] = entry.id;
    flow["path"] = w.path_ids;
    flow["depth"] = w.depth;
    flow["node_count"] = w.path_ids.size();
    flow["file_count"] = files.size();
    flow["files"] = std::move(files);
    flow["criticality"] = criticality;
    return flow;
}

// ---- Criticality of every flow at once ----------------------------------------------------------
// The flows operation prints only the most critical flows, but ranking them needs every flow's
// reach. The walks of 256 entry points run together as bit masks over the same positions; only
// the counts the criticality needs are kept, in bit-sliced counters (one bit per entry point per
// plane), and the few flows printed are walked again one by one for their paths.

constexpr std::size_t kWords = 8;
constexpr std::size_t kLanes = kWords * 64;
using Mask = std::array<std::uint64_t, kWords>;

bool any_bit(const Mask& m) {
    std::uint64_t x = 0;
    for (auto w : m) x |= w;
    return x != 0;
}

class SlicedCounter {
public:
    void clear() { planes_.clear(); }
    void add(const Mask& m) {
        for (std::size_t w = 0; w < kWords; ++w) {
            std::uint64_t carry = m[w];
            for (std::size_t k = 0; carry != 0; ++k) {
                if (k == planes_.size()) planes_.push_back(Mask{});
                const std::uint64_t t = planes_[k][w] & carry;
                planes_[k][w] ^= carry;
                carry = t;
            }
        }
    }
    std::size_t count(std::size_t lane) const {
        std::size_t c = 0;
        for (std::size_t k = 0; k < planes_.size(); ++k)
            c |= static_cast<std::size_t>((planes_[k][lane / 64] >> (lane % 64)) & 1U) << k;
        return c;
    }

private:
    std::vector<Mask> planes_;
};

struct Ranked {
    std::size_t entry;
    double criticality;
};

// Every entry point that has a flow, with its criticality, in entry order. Requires unique ids
// and symbols (the schema's keys), so that a position stands for exactly one node.
std::vector<Ranked> rank_flows(const std::vector<GraphNodeLite>& entries, const FlowAdjacency& adj,
                               const NodeFacts& facts, unsigned max_depth) {
    const std::size_t n = adj.nodes.size();
    const bool any_calls = !adj.calls.empty();
    std::vector<Mask> visited(n, Mask{}), frontier(n, Mask{}), next(n, Mask{}), file_mask(facts.file_count, Mask{});
    std::vector<std::uint32_t> touched, active, upcoming, files_touched;
    SlicedCounter reach, files, external, security, tested;
    std::vector<Ranked> out;

    for (std::size_t base = 0; base < entries.size(); base += kLanes) {
        const std::size_t lanes = std::min(kLanes, entries.size() - base);
        std::vector<std::int64_t> depth(lanes, 0);
        touched.clear();
        active.clear();
        for (std::size_t l = 0; l < lanes; ++l) {
            auto it = adj.by_symbol.find(entries[base + l].symbol);
            if (it == adj.by_symbol.end()) continue;
            const auto pos = static_cast<std::uint32_t>(it->second);
            if (!any_bit(visited[pos])) touched.push_back(pos);
            if (!any_bit(frontier[pos])) active.push_back(pos);
            visited[pos][l / 64] |= std::uint64_t{1} << (l % 64);
            frontier[pos][l / 64] |= std::uint64_t{1} << (l % 64);
        }
        for (std::int64_t d = 0; !active.empty(); ++d) {
            upcoming.clear();
            if (d < static_cast<std::int64_t>(max_depth) && any_calls) {
                for (std::uint32_t v : active) {
                    const Mask f = frontier[v];
                    for (std::uint32_t u : facts.callees[v]) {
                        if (u == kNoNode) continue;
                        Mask fresh;
                        for (std::size_t w = 0; w < kWords; ++w) fresh[w] = f[w] & ~visited[u][w];
                        if (!any_bit(fresh)) continue;
                        if (!any_bit(visited[u])) touched.push_back(u);
                        if (!any_bit(next[u])) upcoming.push_back(u);
                        for (std::size_t w = 0; w < kWords; ++w) {
                            next[u][w] |= fresh[w];
                            visited[u][w] |= fresh[w];
                        }
                    }
                }
            }
            for (std::uint32_t v : active) frontier[v] = Mask{};
            Mask level{};
            for (std::uint32_t u : upcoming) {
                for (std::size_t w = 0; w < kWords; ++w) level[w] |= next[u][w];
                frontier[u] = next[u];
                next[u] = Mask{};
            }
            for (std::size_t l = 0; l < lanes; ++l)
                if ((level[l / 64] >> (l % 64)) & 1U) depth[l] = d + 1;
            active.swap(upcoming);
        }

        reach.clear();
        files.clear();
        external.clear();
        security.clear();
        tested.clear();
        files_touched.clear();
        for (std::uint32_t v : touched) {
            const Mask& m = visited[v];
            reach.add(m);
            if (facts.security[v]) security.add(m);
            if (facts.tested[v]) tested.add(m);
            for (std::uint32_t k = 0; k < std::min<std::uint32_t>(facts.external[v], 5); ++k) external.add(m);
            const std::uint32_t f = facts.file_no[v];
            if (!any_bit(file_mask[f])) files_touched.push_back(f);
            for (std::size_t w = 0; w < kWords; ++w) file_mask[f][w] |= m[w];
        }
        for (std::uint32_t f : files_touched) {
            files.add(file_mask[f]);
            file_mask[f] = Mask{};
        }
        for (std::uint32_t v : touched) visited[v] = Mask{};

        for (std::size_t l = 0; l < lanes; ++l) {
            const std::size_t count = reach.count(l);
            if (count <= 1) continue;
            out.push_back({base + l, criticality_of(count, files.count(l), external.count(l), security.count(l),
                                                    tested.count(l), depth[l], any_calls)});
        }
    }
    return out;
}

std::expected<std::vector<Json>, std::string> trace_with(const std::vector<GraphNodeLite>& entries,
                                                         const FlowAdjacency& adj, std::string_view root,
                                                         unsigned max_depth) {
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
        if (w.path_ids.size() <= 1) continue;
        double crit = tracer.criticality(w);
        Json flow = flow_object(entry, w, crit, adj);
        flows.push_back({crit, std::move(flow)});
    }
    std::stable_sort(flows.begin(), flows.end(),
                     [](const Scored& a, const Scored& b) { return a.criticality > b.criticality; });
    std::vector<Json> out;
    out.reserve(flows.size());
    for (auto& f : flows) out.push_back(std::move(f.flow));
    return out;
}

struct TopFlows {
    Json kept = Json::array();
    std::size_t total = 0;
};

// The first `keep` flows of the full ranking, and how many flows there are in all.
TopFlows top_flows(const std::vector<GraphNodeLite>& entries, const FlowAdjacency& adj, std::string_view root,
                   unsigned max_depth, std::uint64_t keep) {
    const std::string fallback_root = root.empty() ? common_file_dir(adj.nodes) : std::string{};
    NodeFacts facts = node_facts(adj, root.empty() ? std::string_view(fallback_root) : root);
    TopFlows out;
    const bool keyed = adj.by_id.size() == adj.nodes.size() && adj.by_symbol.size() == adj.nodes.size();
    if (!keyed) {
        // Repeated ids or symbols (not a graph this system wrote): the plain walk decides.
        auto all = trace_with(entries, adj, root, max_depth);
        out.total = all->size();
        for (std::size_t i = 0; i < all->size() && i < keep; ++i) out.kept.push_back(std::move((*all)[i]));
        return out;
    }
    auto ranked = rank_flows(entries, adj, facts, max_depth);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.criticality > b.criticality; });
    out.total = ranked.size();
    Tracer tracer(adj, facts, max_depth);
    for (std::size_t i = 0; i < ranked.size() && i < keep; ++i) {
        const GraphNodeLite& entry = entries[ranked[i].entry];
        std::optional<std::size_t> start;
        if (auto it = adj.by_symbol.find(entry.symbol); it != adj.by_symbol.end()) start = it->second;
        FlowWalk w = tracer.walk(entry, start);
        out.kept.push_back(flow_object(entry, w, tracer.criticality(w), adj));
    }
    return out;
}

}  // namespace

const GraphNodeLite* FlowAdjacency::node_by_id(std::int64_t id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &nodes[it->second];
}

const GraphNodeLite* FlowAdjacency::node_by_symbol(std::string_view symbol) const {
    auto it = by_symbol.find(symbol);
    return it == by_symbol.end() ? nullptr : &nodes[it->second];
}

bool has_security_word(std::string_view lowered) {
    static constexpr std::array<std::string_view, 25> kWords = {
        "auth",     "login",   "password", "token",   "session", "crypt",    "secret",  "credential", "permission",
        "sql",      "query",   "execute",  "connect", "socket",  "request",  "http",    "sanitize",   "validate",
        "encrypt",  "decrypt", "hash",     "sign",    "verify",  "admin",    "privilege"};
    for (auto w : kWords)
        if (lowered.find(w) != std::string_view::npos) return true;
    return false;
}

std::string_view repo_relative_qname(std::string_view qname, std::string_view root) {
    if (root.empty() || root == "/") return qname;
    if (qname.size() > root.size() && qname.starts_with(root) && qname[root.size()] == '/')
        return qname.substr(root.size() + 1);
    return qname;
}

std::expected<std::vector<GraphNodeLite>, std::string> detect_entry_points(common::Db& db, bool include_tests) {
    std::unordered_set<std::string> targets;
    {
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
        if (!include_tests && (node->is_test || engine::is_test_path(node->file_path))) continue;
        if (has_verilog_kind(node->extra)) continue;
        bool entry = !targets.contains(node->symbol) || decorated_entry(node->extra) ||
                     any_match(name_patterns(), node->name) ||
                     (node->language && *node->language == "php" && any_match(php_patterns(), node->name));
        if (entry) out.push_back(std::move(*node));
    }
    return out;
}

std::expected<FlowAdjacency, std::string> load_flow_adjacency(common::Db& db) {
    FlowAdjacency adj;
    auto nodes = load_nodes(db, false);
    if (!nodes) return std::unexpected(nodes.error());
    adj.nodes = std::move(*nodes);
    adj.by_id.reserve(adj.nodes.size());
    adj.by_symbol.reserve(adj.nodes.size());
    for (std::size_t i = 0; i < adj.nodes.size(); ++i) {
        adj.by_id[adj.nodes[i].id] = i;
        adj.by_symbol[adj.nodes[i].symbol] = i;
    }
    auto st = db.prepare("SELECT kind, caller_symbol, callee_symbol FROM edges WHERE kind IN ('CALLS', 'TESTED_BY')");
    if (!st) return std::unexpected(fmt::format("flow edges 查詢失敗：{}", st.error()));
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("flow edges 讀取失敗：{}", row.error()));
        if (!*row) break;
        auto edge = row_to_edge(*st);
        if (!edge) return std::unexpected(fmt::format("flow edges 讀取失敗：{}", edge.error()));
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
    if (entries->empty()) return Json::array();
    auto adj = load_flow_adjacency(db);
    if (!adj) return std::unexpected(adj.error());
    auto flows = trace_with(*entries, *adj, graph_repo_root(db), max_depth);
    if (!flows) return std::unexpected(flows.error());
    Json out = Json::array();
    for (auto& f : *flows) out.push_back(std::move(f));
    return out;
}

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
    std::unordered_set<std::string_view> wanted(files.begin(), files.end());
    for (auto& flow : *flows) {
        bool hit = false;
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

std::expected<Json, std::string> op_flows(common::Db& db, const QueryArgs& args) {
    const std::uint64_t keep = args.limit.value_or(50);
    auto entries = detect_entry_points(db, false);
    if (!entries) return std::unexpected(entries.error());
    if (entries->empty()) return Json::array();
    auto adj = load_flow_adjacency(db);
    if (!adj) return std::unexpected(adj.error());
    auto flows = top_flows(*entries, *adj, graph_repo_root(db), kFlowDepth, keep);
    if (flows.total > keep) {
        std::string line = fmt::format("[WARN] flows truncated to {} of {} — pass a larger --limit for full output\n",
                                       keep, flows.total);
        std::fputs(line.c_str(), stderr);
    }
    return std::move(flows.kept);
}

std::expected<Json, std::string> op_affected_flows(common::Db& db, const QueryArgs& args) {
    return affected_flows(db, resolve_files(args.repo, args.files), 15, false);
}

}  // namespace tessary::graph_engine
