#include "graph/engine/graph_engine_flows.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/common.h"
#include "core/keyed_hash.h"
#include "core/parallel.h"
#include "graph/engine/graph_engine_ops.h"
#include "graph/engine/graph_engine_scan.h"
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

// Whether a candidate node (a function or test) starts a flow; `called` when some call that is
// not made by a File node targets it.
bool is_entry_point(const GraphNodeLite& node, bool called, bool include_tests) {
    if (!include_tests && (node.is_test || engine::is_test_path(node.file_path))) return false;
    if (has_verilog_kind(node.extra)) return false;
    return !called || decorated_entry(node.extra) || any_match(name_patterns(), node.name) ||
           (node.language && *node.language == "php" && any_match(php_patterns(), node.name));
}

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
    // The callees that have a node, in one array (those of position i start at reach_at[i]): a
    // walk then reads memory in order instead of one allocation per node.
    std::vector<std::uint32_t> reach_at, reach;
    std::vector<std::int64_t> id;
    std::size_t file_count = 0;
};

constexpr std::uint32_t kNoNode = FlowAdjacency::kNone;

NodeFacts node_facts(const FlowAdjacency& adj, std::string_view root) {
    NodeFacts f;
    const std::size_t n = adj.nodes.size();
    f.file_no.resize(n);
    f.external.assign(n, 0);
    f.security.assign(n, 0);
    f.tested.assign(n, 0);
    f.callees.resize(n);
    f.id.resize(n);
    common::ViewMap<std::uint32_t> files;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& node = adj.nodes[i];
        f.id[i] = node.id;
        auto [it, fresh] = files.try_emplace(node.file_path, static_cast<std::uint32_t>(files.size()));
        f.file_no[i] = it->second;
        f.security[i] = has_security_word(unicode_lower(node.name)) ||
                        has_security_word(unicode_lower(repo_relative_qname(node.qname, root)));
        // Rows repeating a symbol share its facts.
        const std::size_t at = adj.distinct_symbols == n ? i : *adj.symbol_position(node.symbol);
        f.tested[i] = adj.tested_at[at];
        f.callees[i] = adj.callees[at];
        f.external[i] = static_cast<std::uint32_t>(std::count(f.callees[i].begin(), f.callees[i].end(), kNoNode));
    }
    f.file_count = files.size();
    f.reach_at.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
        f.reach_at[i + 1] = f.reach_at[i] + static_cast<std::uint32_t>(f.callees[i].size() - f.external[i]);
    f.reach.reserve(f.reach_at[n]);
    for (std::size_t i = 0; i < n; ++i)
        for (std::uint32_t c : f.callees[i])
            if (c != kNoNode) f.reach.push_back(c);
    return f;
}

Json flow_json(const GraphNodeLite& entry, const FlowWalk& w, double criticality, Json files);

struct Tracer {
    const FlowAdjacency& adj;
    const NodeFacts& facts;
    unsigned max_depth;
    // Stamps instead of fresh sets: one walk per entry point over the same positions.
    std::vector<std::uint32_t> seen;
    std::vector<std::uint32_t> file_seen;
    std::uint32_t stamp = 0;
    FlowWalk walk_;

    // With unique ids and symbols a path position is its own node found by id.
    bool keyed;

    Tracer(const FlowAdjacency& a, const NodeFacts& f, unsigned depth)
        : adj(a), facts(f), max_depth(depth), seen(a.nodes.size(), 0), file_seen(f.file_count, 0),
          keyed(is_keyed(a)) {}

    static bool is_keyed(const FlowAdjacency& a) {
        return a.by_id.size() == a.nodes.size() && a.distinct_symbols == a.nodes.size();
    }

    // `start` is the entry point's position in the adjacency, absent when its symbol has no node
    // there (it then has no callees to follow). The walk is breadth-first: the path in visiting
    // order is its own queue, taken level by level. The answer is valid until the next walk.
    const FlowWalk& walk(const GraphNodeLite& entry, std::optional<std::size_t> start) {
        ++stamp;
        FlowWalk& w = walk_;
        w.path_ids.clear();
        w.path_nodes.clear();
        w.depth = 0;
        w.path_ids.push_back(entry.id);
        if (!start) return w;
        seen[*start] = stamp;
        w.path_nodes.push_back(*start);
        if (!adj.any_calls) return w;
        std::size_t level_end = 1;
        std::int64_t d = 0;
        for (std::size_t head = 0; head < w.path_nodes.size(); ++head) {
            if (head == level_end) {
                ++d;
                level_end = w.path_nodes.size();
            }
            w.depth = d;
            if (d >= static_cast<std::int64_t>(max_depth)) break;
            const std::size_t pos = w.path_nodes[head];
            for (std::uint32_t k = facts.reach_at[pos]; k < facts.reach_at[pos + 1]; ++k) {
                const std::uint32_t callee = facts.reach[k];
                if (seen[callee] == stamp) continue;
                seen[callee] = stamp;
                w.path_ids.push_back(facts.id[callee]);
                w.path_nodes.push_back(callee);
            }
        }
        return w;
    }

    double criticality(const FlowWalk& w) {
        // P: the path's nodes found by id.
        std::size_t n = 0, files = 0, external = 0, security = 0, tested = 0;
        ++stamp;
        auto count = [&](std::size_t pos) {
            ++n;
            if (file_seen[facts.file_no[pos]] != stamp) {
                file_seen[facts.file_no[pos]] = stamp;
                ++files;
            }
            external += facts.external[pos];
            security += facts.security[pos] ? 1 : 0;
            tested += facts.tested[pos] ? 1 : 0;
        };
        if (keyed) {
            for (std::size_t pos : w.path_nodes) count(pos);
        } else {
            for (std::int64_t id : w.path_ids)
                if (auto it = adj.by_id.find(id); it != adj.by_id.end()) count(it->second);
        }
        return criticality_of(n, files, external, security, tested, w.depth, adj.any_calls);
    }

    // The flow's files in order of first appearance on the path.
    std::vector<std::string_view> flow_files(const FlowWalk& w) {
        std::vector<std::string_view> files;
        ++stamp;
        for (std::size_t pos : w.path_nodes) {
            const std::uint32_t f = facts.file_no[pos];
            if (file_seen[f] == stamp) continue;
            file_seen[f] = stamp;
            files.push_back(adj.nodes[pos].file_path);
        }
        return files;
    }

    // The flow as printed.
    Json flow_object(const GraphNodeLite& entry, const FlowWalk& w, double criticality) {
        Json files = Json::array();
        for (std::string_view f : flow_files(w)) files.push_back(f);
        return flow_json(entry, w, criticality, std::move(files));
    }

    // The same object written: a path of tens of thousands of ids never becomes a tree.
    void write_flow(common::JsonWriter& out, const GraphNodeLite& entry, const FlowWalk& w, double criticality) {
        const std::vector<std::string_view> files = flow_files(w);
        out.begin_object();
        out.key("name");
        out.string(sanitize_name(entry.name));
        out.key("entry_point");
        out.string(entry.qname);
        out.key("entry_point_id");
        out.integer(entry.id);
        out.key("path");
        out.begin_array();
        out.integers(w.path_ids);
        out.end_array();
        out.key("depth");
        out.integer(w.depth);
        out.key("node_count");
        out.unsigned_integer(w.path_ids.size());
        out.key("file_count");
        out.unsigned_integer(files.size());
        out.key("files");
        out.begin_array();
        for (std::string_view f : files) out.string(f);
        out.end_array();
        out.key("criticality");
        out.number(criticality);
        out.end_object();
    }
};

Json flow_json(const GraphNodeLite& entry, const FlowWalk& w, double criticality, Json files) {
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

// The walk state of one batch; a thread keeps its own across the batches it takes.
struct RankScratch {
    std::vector<Mask> visited, frontier, next, file_mask;
    std::vector<std::uint32_t> touched, active, upcoming, files_touched;
    SlicedCounter reach, files, external, security, tested;

    RankScratch(std::size_t nodes, std::size_t file_count)
        : visited(nodes, Mask{}), frontier(nodes, Mask{}), next(nodes, Mask{}), file_mask(file_count, Mask{}) {}
};

// The flows that start at `starts` (positions, at most kLanes of them; `entry[l]` names lane l's
// entry point), with their criticality, in lane order.
void rank_batch(std::span<const std::uint32_t> starts, std::span<const std::size_t> entry, const FlowAdjacency& adj,
                const NodeFacts& facts, unsigned max_depth, RankScratch& s, std::vector<Ranked>& out) {
    const bool any_calls = adj.any_calls;
    auto& [visited, frontier, next, file_mask, touched, active, upcoming, files_touched, reach, files, external,
           security, tested] = s;
    {
        const std::size_t lanes = starts.size();
        std::vector<std::int64_t> depth(lanes, 0);
        touched.clear();
        active.clear();
        for (std::size_t l = 0; l < lanes; ++l) {
            const std::uint32_t pos = starts[l];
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
            out.push_back({entry[l], criticality_of(count, files.count(l), external.count(l), security.count(l),
                                                    tested.count(l), depth[l], any_calls)});
        }
    }
}

// ---- Criticality without the walk ---------------------------------------------------------------
// Most flows of a large graph reach most of it, so walking every one costs entry points times
// graph. But the criticality saturates: five files, five external calls and a depth of ten give
// their full share, and a flow without security-relevant or tested nodes owes nothing to its size.
// Three passes over the whole graph tell, for every node, whether such nodes lie within the walk's
// depth and whether some node lies ten or more calls beyond it; a short walk from each entry point
// then counts files and external calls until they saturate. Only the flows this does not settle
// (and those small enough to count whole within the short walk's budget) are walked in full.

// Nodes a short walk may count before its flow is left to the full walk.
constexpr std::size_t kShortWalkBudget = 2048;

// Callers of each position (the reverse of facts.reach), compressed.
struct ReverseCalls {
    std::vector<std::uint32_t> at, from;
};

ReverseCalls reverse_calls(const NodeFacts& facts) {
    const std::size_t n = facts.reach_at.size() - 1;
    ReverseCalls r;
    r.at.assign(n + 1, 0);
    for (const std::uint32_t u : facts.reach) ++r.at[u + 1];
    for (std::size_t i = 0; i < n; ++i) r.at[i + 1] += r.at[i];
    r.from.resize(r.at[n]);
    std::vector<std::uint32_t> fill(r.at.begin(), r.at.end() - 1);
    for (std::size_t v = 0; v < n; ++v)
        for (std::uint32_t k = facts.reach_at[v]; k < facts.reach_at[v + 1]; ++k)
            r.from[fill[facts.reach[k]]++] = static_cast<std::uint32_t>(v);
    return r;
}

constexpr std::uint32_t kFar = UINT32_MAX;

// Depth witnesses tried per ranking, each two passes over the graph.
constexpr std::size_t kDepthWitnesses = 16;

// Breadth-first distances from every position of `dist` already at 0, along `at`/`to`, up to
// `limit` (farther positions keep kFar). Answers the last position reached (one of the
// farthest).
std::uint32_t spread_distances(std::vector<std::uint32_t>& dist, const std::vector<std::uint32_t>& at,
                               const std::vector<std::uint32_t>& to, std::uint32_t limit) {
    std::vector<std::uint32_t> queue;
    for (std::size_t v = 0; v < dist.size(); ++v)
        if (dist[v] == 0) queue.push_back(static_cast<std::uint32_t>(v));
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t v = queue[head];
        if (dist[v] >= limit) continue;
        for (std::uint32_t k = at[v]; k < at[v + 1]; ++k) {
            const std::uint32_t u = to[k];
            if (dist[u] != kFar) continue;
            dist[u] = dist[v] + 1;
            queue.push_back(u);
        }
    }
    return queue.empty() ? 0 : queue.back();
}

struct Saturation {
    std::vector<char> near_counted;   // a security-relevant or tested node within the walk's depth
    std::vector<char> near_external;  // a node with external calls within the walk's depth
    std::vector<char> deep;           // the walk from here reaches its depth cap (see below)
    std::int64_t depth_cap = 0;       // min(10, max_depth): the depth whose share is full
};

// `starts` are the positions of every entry point ranked together.
Saturation saturation(const NodeFacts& facts, std::span<const std::uint32_t> starts, unsigned max_depth) {
    const std::size_t n = facts.reach_at.size() - 1;
    const ReverseCalls rev = reverse_calls(facts);
    Saturation s;
    auto near = [&](auto marked) {
        std::vector<std::uint32_t> dist(n, kFar);
        for (std::size_t v = 0; v < n; ++v)
            if (marked(v)) dist[v] = 0;
        spread_distances(dist, rev.at, rev.from, max_depth);
        std::vector<char> out(n);
        for (std::size_t v = 0; v < n; ++v) out[v] = dist[v] != kFar;
        return out;
    };
    s.near_counted = near([&](std::size_t v) { return facts.security[v] || facts.tested[v]; });
    s.near_external = near([&](std::size_t v) { return facts.external[v] != 0; });
    // A walk passes a node at every distance up to that of the farthest node it reaches (at any
    // distance), so a node whose distance from a start is at least depth_cap gives that walk a
    // depth of at least depth_cap. Distances to one node from everywhere are one backward pass;
    // the node farthest from a start not yet settled is a good witness for most other starts.
    s.depth_cap = std::min<std::int64_t>(10, max_depth);
    const auto cap = static_cast<std::uint32_t>(s.depth_cap);
    s.deep.assign(n, 0);
    std::vector<std::uint32_t> dist(n);
    std::size_t witnesses = 0;
    for (const std::uint32_t p : starts) {
        if (witnesses == kDepthWitnesses) break;
        if (s.deep[p] || s.near_counted[p]) continue;
        std::fill(dist.begin(), dist.end(), kFar);
        dist[p] = 0;
        const std::uint32_t far = spread_distances(dist, facts.reach_at, facts.reach, kFar);
        std::fill(dist.begin(), dist.end(), kFar);
        dist[far] = 0;
        spread_distances(dist, rev.at, rev.from, kFar);
        for (std::size_t v = 0; v < n; ++v)
            if (dist[v] != kFar && dist[v] >= cap) s.deep[v] = 1;
        ++witnesses;
    }
    return s;
}

// A thread's state for short walks.
struct ShortWalk {
    std::vector<std::uint32_t> seen, file_seen, queue;
    std::uint32_t stamp = 0;
    ShortWalk(std::size_t nodes, std::size_t file_count) : seen(nodes, 0), file_seen(file_count, 0) {}
};

enum class Settled { kNoFlow, kRanked, kOpen };

// The criticality of the flow from `start` when the short walk settles it.
Settled settle(std::uint32_t start, const NodeFacts& facts, const Saturation& sat, unsigned max_depth, bool any_calls,
               ShortWalk& w, double& criticality) {
    if (++w.stamp == 0) {
        std::fill(w.seen.begin(), w.seen.end(), 0);
        std::fill(w.file_seen.begin(), w.file_seen.end(), 0);
        w.stamp = 1;
    }
    const std::uint32_t stamp = w.stamp;
    // Saturation can settle the flow: it then owes nothing to security-relevant or tested nodes
    // and reaches its full depth share.
    const bool saturable = !sat.near_counted[start] && sat.deep[start];
    const bool no_external = !sat.near_external[start];
    std::size_t count = 0, files = 0, external = 0, security = 0, tested = 0;
    std::int64_t depth = 0;
    auto visit = [&](std::uint32_t v) {
        w.seen[v] = stamp;
        w.queue.push_back(v);
        ++count;
        if (w.file_seen[facts.file_no[v]] != stamp) {
            w.file_seen[facts.file_no[v]] = stamp;
            ++files;
        }
        external += std::min<std::uint32_t>(facts.external[v], 5);
        security += facts.security[v] ? 1 : 0;
        tested += facts.tested[v] ? 1 : 0;
    };
    auto saturated = [&] { return saturable && files >= 5 && (external >= 5 || no_external); };
    w.queue.clear();
    visit(start);
    if (any_calls && max_depth > 0) {
        std::size_t level_end = 1;
        for (std::size_t head = 0; head < w.queue.size(); ++head) {
            if (head == level_end) {
                ++depth;
                level_end = w.queue.size();
            }
            if (depth >= static_cast<std::int64_t>(max_depth)) break;
            const std::uint32_t v = w.queue[head];
            for (std::uint32_t k = facts.reach_at[v]; k < facts.reach_at[v + 1]; ++k) {
                const std::uint32_t u = facts.reach[k];
                if (w.seen[u] == stamp) continue;
                visit(u);
                if (saturated()) {
                    // Files past 5 and external calls past 5 add nothing; without counted nodes
                    // the flow's size adds nothing either.
                    criticality = criticality_of(count, std::min<std::size_t>(files, 5), std::min<std::size_t>(external, 5),
                                                 0, 0, sat.depth_cap, any_calls);
                    return Settled::kRanked;
                }
                if (count > kShortWalkBudget) return Settled::kOpen;
            }
        }
    }
    if (count <= 1) return Settled::kNoFlow;
    // The whole flow was counted; its depth is the level of the last node taken.
    criticality = criticality_of(count, files, external, security, tested, depth, any_calls);
    return Settled::kRanked;
}

// Every entry point that has a flow, with its criticality, in entry order. Requires unique ids
// and symbols (the schema's keys), so that a position stands for exactly one node. Short walks
// and batches run on several threads, each into slots of its own, joined in entry order.
std::vector<Ranked> rank_flows(const std::vector<GraphNodeLite>& entries, const FlowAdjacency& adj,
                               const NodeFacts& facts, unsigned max_depth) {
    const std::size_t n = adj.nodes.size();
    std::vector<std::uint32_t> start(entries.size(), kNoNode);
    std::vector<std::uint32_t> starts;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const auto at = adj.symbol_position(entries[e].symbol);
        if (!at) continue;
        start[e] = static_cast<std::uint32_t>(*at);
        starts.push_back(start[e]);
    }
    const unsigned workers = std::min(common::worker_count(), 8u);
    std::vector<Settled> settled(entries.size(), Settled::kNoFlow);
    std::vector<double> criticality(entries.size(), 0.0);
    if (adj.any_calls && max_depth > 0 && !starts.empty()) {
        const Saturation sat = saturation(facts, starts, max_depth);
        std::vector<std::unique_ptr<ShortWalk>> walks(workers);
        constexpr std::size_t kChunk = 64;
        common::parallel_for((entries.size() + kChunk - 1) / kChunk, workers, [&](std::size_t c, unsigned worker) {
            if (!walks[worker]) walks[worker] = std::make_unique<ShortWalk>(n, facts.file_count);
            for (std::size_t e = c * kChunk; e < std::min(entries.size(), (c + 1) * kChunk); ++e)
                if (start[e] != kNoNode)
                    settled[e] = settle(start[e], facts, sat, max_depth, adj.any_calls, *walks[worker], criticality[e]);
        });
    }

    // The flows left open are walked in full, kLanes at a time.
    std::vector<std::size_t> open;
    for (std::size_t e = 0; e < entries.size(); ++e)
        if (settled[e] == Settled::kOpen) open.push_back(e);
    std::vector<std::uint32_t> open_starts(open.size());
    for (std::size_t i = 0; i < open.size(); ++i) open_starts[i] = start[open[i]];
    const std::size_t batches = (open.size() + kLanes - 1) / kLanes;
    // Each thread's masks cost 192 bytes per node: a few threads take the batches.
    std::vector<std::unique_ptr<RankScratch>> scratch(workers);
    std::vector<std::vector<Ranked>> slots(batches);
    common::parallel_for(batches, workers, [&](std::size_t b, unsigned worker) {
        if (!scratch[worker]) scratch[worker] = std::make_unique<RankScratch>(n, facts.file_count);
        const std::size_t first = b * kLanes, count = std::min(kLanes, open.size() - first);
        rank_batch(std::span(open_starts).subspan(first, count), std::span(open).subspan(first, count), adj, facts,
                   max_depth, *scratch[worker], slots[b]);
    });
    for (auto& slot : slots)
        for (const Ranked& r : slot) {
            settled[r.entry] = Settled::kRanked;
            criticality[r.entry] = r.criticality;
        }
    for (const std::size_t e : open)
        if (settled[e] == Settled::kOpen) settled[e] = Settled::kNoFlow;
    std::vector<Ranked> out;
    for (std::size_t e = 0; e < entries.size(); ++e)
        if (settled[e] == Settled::kRanked) out.push_back({e, criticality[e]});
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
        const std::optional<std::size_t> start = adj.symbol_position(entry.symbol);
        const FlowWalk& w = tracer.walk(entry, start);
        if (w.path_ids.size() <= 1) continue;
        double crit = tracer.criticality(w);
        Json flow = tracer.flow_object(entry, w, crit);
        flows.push_back({crit, std::move(flow)});
    }
    std::stable_sort(flows.begin(), flows.end(),
                     [](const Scored& a, const Scored& b) { return a.criticality > b.criticality; });
    std::vector<Json> out;
    out.reserve(flows.size());
    for (auto& f : flows) out.push_back(std::move(f.flow));
    return out;
}

}  // namespace

// What a flow list needs to write its flows when it is printed: the graph, the per-node facts
// and the order of the flows, or, for a graph with repeated ids or symbols, the flows themselves.
struct FlowListState {
    std::vector<GraphNodeLite> entries;
    FlowAdjacency adj;
    NodeFacts facts;
    unsigned max_depth = 0;
    std::vector<std::size_t> order;  // positions in `entries`, in list order
    std::vector<Json> built;
};

namespace {

// The facts of the adjacency's nodes, against the repository root or, without one, the common
// folder of the nodes' files.
NodeFacts facts_of(const FlowAdjacency& adj, std::string_view root) {
    const std::string fallback_root = root.empty() ? common_file_dir(adj.nodes) : std::string{};
    return node_facts(adj, root.empty() ? std::string_view(fallback_root) : root);
}

// The first `keep` flows of the full ranking into `s`; answers how many flows there are in all.
std::size_t top_flows(FlowListState& s, std::string_view root, std::uint64_t keep) {
    s.facts = facts_of(s.adj, root);
    if (!Tracer::is_keyed(s.adj)) {
        // Repeated ids or symbols (not a graph this system wrote): the plain walk decides.
        auto all = trace_with(s.entries, s.adj, root, s.max_depth);
        for (std::size_t i = 0; i < all->size() && i < keep; ++i) s.built.push_back(std::move((*all)[i]));
        return all->size();
    }
    auto ranked = rank_flows(s.entries, s.adj, s.facts, s.max_depth);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.criticality > b.criticality; });
    for (std::size_t i = 0; i < ranked.size() && i < keep; ++i) s.order.push_back(ranked[i].entry);
    return ranked.size();
}

// The flows that pass a node of a wanted file, in ranking order, into `s`. A flow walks every
// node within `max_depth` calls of its entry point, so it passes a wanted file exactly when its
// entry point lies within `max_depth` calls of a node there: one walk against the calls from
// those nodes finds the entry points to walk, and only those are walked: here together for
// their criticality, and one by one when they are written.
void affected_keyed(FlowListState& s, std::string_view root, const common::ViewSet& wanted) {
    const FlowAdjacency& adj = s.adj;
    s.facts = facts_of(adj, root);
    const NodeFacts& facts = s.facts;
    const unsigned max_depth = s.max_depth;
    const std::size_t n = adj.nodes.size();
    if (!adj.any_calls) return;

    // Files are compared once each, by their number.
    std::vector<signed char> file_wanted(facts.file_count, -1);
    std::vector<std::uint32_t> dist(n, kNoNode);
    std::vector<std::uint32_t> queue;
    for (std::size_t i = 0; i < n; ++i) {
        signed char& w = file_wanted[facts.file_no[i]];
        if (w < 0) w = wanted.contains(adj.nodes[i].file_path) ? 1 : 0;
        if (w == 1) {
            dist[i] = 0;
            queue.push_back(static_cast<std::uint32_t>(i));
        }
    }
    if (queue.empty()) return;

    // Callers of each position, compressed.
    std::vector<std::uint32_t> offsets(n + 1, 0), callers;
    for (std::size_t v = 0; v < n; ++v)
        for (std::uint32_t u : facts.callees[v])
            if (u != kNoNode) ++offsets[u + 1];
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    callers.resize(offsets[n]);
    {
        std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
        for (std::size_t v = 0; v < n; ++v)
            for (std::uint32_t u : facts.callees[v])
                if (u != kNoNode) callers[fill[u]++] = static_cast<std::uint32_t>(v);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t v = queue[head];
        if (dist[v] >= max_depth) continue;
        for (std::uint32_t k = offsets[v]; k < offsets[v + 1]; ++k) {
            const std::uint32_t u = callers[k];
            if (dist[u] != kNoNode) continue;
            dist[u] = dist[v] + 1;
            queue.push_back(u);
        }
    }

    // The entry points within reach are ranked by the batched walks of the flows operation.
    std::vector<GraphNodeLite> reached;
    std::vector<std::size_t> entry_of;
    for (std::size_t e = 0; e < s.entries.size(); ++e) {
        const auto at = adj.symbol_position(s.entries[e].symbol);
        if (!at || dist[*at] == kNoNode) continue;
        reached.push_back(s.entries[e]);
        entry_of.push_back(e);
    }
    auto ranked = rank_flows(reached, adj, facts, max_depth);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.criticality > b.criticality; });
    s.order.reserve(ranked.size());
    for (const auto& r : ranked) s.order.push_back(entry_of[r.entry]);
}

}  // namespace

namespace {

// The flows of a keyed list as elements of the array being written, walked again one by one.
void write_walked(const FlowListState& s, common::JsonWriter& out) {
    Tracer tracer(s.adj, s.facts, s.max_depth);
    for (std::size_t e : s.order) {
        // Past a full sink (a capped tool result) the rest would only be dropped.
        if (out.saturated()) return;
        const GraphNodeLite& entry = s.entries[e];
        const std::optional<std::size_t> start = s.adj.symbol_position(entry.symbol);
        const FlowWalk& w = tracer.walk(entry, start);
        tracer.write_flow(out, entry, w, tracer.criticality(w));
    }
}

}  // namespace

FlowList::FlowList(std::shared_ptr<const FlowListState> state) : state_(std::move(state)) {}

std::size_t FlowList::size() const {
    if (!state_) return 0;
    return state_->built.empty() ? state_->order.size() : state_->built.size();
}

void FlowList::write(common::JsonWriter& out) const {
    out.begin_array();
    // Past a full sink (a capped tool result) the rest would only be dropped.
    if (state_ && !state_->built.empty()) {
        for (const Json& flow : state_->built) {
            if (out.saturated()) break;
            out.json(flow);
        }
    } else if (state_) {
        write_walked(*state_, out);
    }
    out.end_array();
}

Json FlowList::to_json() const {
    Json out = Json::array();
    if (state_ && !state_->built.empty()) {
        for (const Json& flow : state_->built) out.push_back(flow);
    } else if (state_) {
        const FlowListState& s = *state_;
        Tracer tracer(s.adj, s.facts, s.max_depth);
        for (std::size_t e : s.order) {
            const GraphNodeLite& entry = s.entries[e];
            const std::optional<std::size_t> start = s.adj.symbol_position(entry.symbol);
            const FlowWalk& w = tracer.walk(entry, start);
            out.push_back(tracer.flow_object(entry, w, tracer.criticality(w)));
        }
    }
    return out;
}

const GraphNodeLite* FlowAdjacency::node_by_id(std::int64_t id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &nodes[it->second];
}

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
    common::TextSet targets;
    {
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
        if (is_entry_point(*node, targets.contains(node->symbol), include_tests)) out.push_back(std::move(*node));
    }
    return out;
}

std::expected<FlowAdjacency, std::string> load_flow_adjacency(common::Db& db) {
    FlowAdjacency adj;
    auto nodes = load_nodes(db, false);
    if (!nodes) return std::unexpected(nodes.error());
    adj.nodes = std::move(*nodes);
    const std::size_t n = adj.nodes.size();
    adj.by_id.reserve(n);
    for (std::size_t i = 0; i < n; ++i) adj.by_id[adj.nodes[i].id] = i;

    // The nodes in byte order of their symbols (ties in row order), as the edge table numbers its
    // symbols: one merge then finds each edge symbol's node.
    {
        std::vector<std::pair<std::string_view, std::uint32_t>> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = {adj.nodes[i].symbol, static_cast<std::uint32_t>(i)};
        std::sort(order.begin(), order.end());
        adj.by_symbol.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            adj.by_symbol[i] = order[i].second;
            if (i == 0 || order[i].first != order[i - 1].first) ++adj.distinct_symbols;
        }
    }

    // The edge indexes serve when every row of the table is sound; else the flow rows are read
    // one by one, so that a damaged row of another kind still does not concern the flows.
    std::optional<EdgeTable> indexed = edge_table_from_indexes(db);
    std::expected<EdgeTable, std::string> table =
        indexed ? std::expected<EdgeTable, std::string>(std::move(*indexed))
                : edge_table_of_rows(
                      db, "SELECT kind, caller_symbol, callee_symbol FROM edges WHERE kind IN ('CALLS', 'TESTED_BY')",
                      "flow edges");
    if (!table) return std::unexpected(table.error());

    // Each edge symbol's position (the last row of its symbol), by merging the two sorted lists.
    std::vector<std::uint32_t> position(table->symbols.size(), kNoNode);
    for (std::size_t s = 0, k = 0; s < table->symbols.size() && k < n; ++s) {
        const std::string_view text = table->symbols[s];
        while (k < n && adj.nodes[adj.by_symbol[k]].symbol < text) ++k;
        while (k < n && adj.nodes[adj.by_symbol[k]].symbol == text) position[s] = adj.by_symbol[k++];
    }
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
            adj.any_calls = true;
            if (from != kNoNode) adj.callees[from].push_back(to);
            // A recursive call does not make its function a callee of anyone else.
            if (to != kNoNode && to != from && (from == kNoNode || !is_file[from])) adj.called_at[to] = 1;
        } else if (edge.kind == tested) {
            if (from != kNoNode) adj.tested_at[from] = 1;
        }
    }
    return adj;
}

namespace {

// The entry points of detect_entry_points found in the loaded adjacency instead of by a join over
// every edge. Requires unique symbols, so that a symbol names one node and its kind.
std::vector<GraphNodeLite> entry_points_of(const FlowAdjacency& adj, bool include_tests) {
    std::vector<GraphNodeLite> out;
    for (std::size_t i = 0; i < adj.nodes.size(); ++i) {
        const GraphNodeLite& node = adj.nodes[i];
        if ((node.kind == "Function" || node.kind == "Test") &&
            is_entry_point(node, adj.called_at[i] != 0, include_tests))
            out.push_back(node);
    }
    return out;
}

struct FlowInputs {
    std::vector<GraphNodeLite> entries;
    FlowAdjacency adj;  // empty when there are no entry points and it could not be read
};

// The entry points and the adjacency, read once. A failure carries the text of the first reader
// that fails in the order entry points, adjacency; without entry points a failing adjacency is
// an error only when `adjacency_needed`.
std::expected<FlowInputs, std::string> flow_inputs(common::Db& db, bool include_tests, bool adjacency_needed) {
    FlowInputs in;
    auto adj = load_flow_adjacency(db);
    // Whatever the entry-point queries would refuse, the adjacency's stricter reading refuses too.
    if (adj && Tracer::is_keyed(*adj)) {
        in.entries = entry_points_of(*adj, include_tests);
        in.adj = std::move(*adj);
        return in;
    }
    auto entries = detect_entry_points(db, include_tests);
    if (!entries) return std::unexpected(entries.error());
    in.entries = std::move(*entries);
    if (!adj) {
        if (in.entries.empty() && !adjacency_needed) return in;
        return std::unexpected(adj.error());
    }
    in.adj = std::move(*adj);
    return in;
}

}  // namespace

std::expected<Json, std::string> trace_flows(common::Db& db, unsigned max_depth, bool include_tests) {
    auto in = flow_inputs(db, include_tests, false);
    if (!in) return std::unexpected(in.error());
    if (in->entries.empty()) return Json::array();
    auto* entries = &in->entries;
    auto* adj = &in->adj;
    auto flows = trace_with(*entries, *adj, graph_repo_root(db), max_depth);
    if (!flows) return std::unexpected(flows.error());
    Json out = Json::array();
    for (auto& f : *flows) out.push_back(std::move(f));
    return out;
}

std::expected<FlowList, std::string> affected_flow_list(common::Db& db, const std::vector<std::string>& files,
                                                        unsigned max_depth, bool include_tests) {
    if (files.empty()) return FlowList();
    auto in = flow_inputs(db, include_tests, true);
    if (!in) return std::unexpected(in.error());
    if (in->entries.empty()) return FlowList();
    auto s = std::make_shared<FlowListState>();
    s->entries = std::move(in->entries);
    s->adj = std::move(in->adj);
    s->max_depth = max_depth;
    const common::ViewSet wanted(files.begin(), files.end());
    if (!Tracer::is_keyed(s->adj)) {
        // Repeated ids or symbols (not a graph this system wrote): every flow is walked and its
        // path looked up by id, as the path itself names its nodes.
        auto flows = trace_with(s->entries, s->adj, graph_repo_root(db), max_depth);
        if (!flows) return std::unexpected(flows.error());
        for (auto& flow : *flows) {
            bool hit = false;
            for (const auto& id : flow["path"]) {
                if (!id.is_number_integer()) continue;
                const GraphNodeLite* node = s->adj.node_by_id(id.get<std::int64_t>());
                if (node && wanted.contains(node->file_path)) {
                    hit = true;
                    break;
                }
            }
            if (hit) s->built.push_back(std::move(flow));
        }
        return FlowList(std::move(s));
    }
    affected_keyed(*s, graph_repo_root(db), wanted);
    return FlowList(std::move(s));
}

std::expected<Json, std::string> affected_flows(common::Db& db, const std::vector<std::string>& files,
                                                unsigned max_depth, bool include_tests) {
    auto list = affected_flow_list(db, files, max_depth, include_tests);
    if (!list) return std::unexpected(list.error());
    return list->to_json();
}

std::expected<JsonStream, std::string> op_flows(common::Db& db, const QueryArgs& args) {
    const std::uint64_t keep = args.limit.value_or(50);
    auto in = flow_inputs(db, false, false);
    if (!in) return std::unexpected(in.error());
    FlowList list;
    if (!in->entries.empty()) {
        auto s = std::make_shared<FlowListState>();
        s->entries = std::move(in->entries);
        s->adj = std::move(in->adj);
        s->max_depth = kFlowDepth;
        const std::size_t total = top_flows(*s, graph_repo_root(db), keep);
        if (total > keep) {
            std::string line = fmt::format(
                "[WARN] flows truncated to {} of {} — pass a larger --limit for full output\n", keep, total);
            std::fputs(line.c_str(), stderr);
        }
        list = FlowList(std::move(s));
    }
    return [list = std::move(list)](common::JsonWriter& out) { list.write(out); };
}

std::expected<JsonStream, std::string> op_affected_flows(common::Db& db, const QueryArgs& args) {
    auto list = affected_flow_list(db, args.stored_files, kFlowDepth, false);
    if (!list) return std::unexpected(list.error());
    return [list = std::move(*list)](common::JsonWriter& out) { list.write(out); };
}

}  // namespace tessary::graph_engine
