#include "graph/engine/graph_engine_changes.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/common.h"
#include "core/keyed_hash.h"
#include "core/process.h"
#include "graph/engine/graph_engine_context.h"
#include "graph/engine/graph_engine_extra.h"
#include "graph/engine/graph_engine_flows.h"
#include "graph/engine/graph_engine_ops.h"
#include "graph/engine/graph_engine_scan.h"
#include "graph/graph_db.h"

namespace tessary::graph_engine {

namespace {

const RE2& safe_ref_re() {
    static const RE2 re(std::string(SAFE_REF), RE2::Quiet);
    return re;
}

const RE2& hunk_re() {
    static const RE2 re(R"(^@@ .+? \+(\d+)(?:,(\d+))? @@)", RE2::Quiet);
    return re;
}

// The old side's line count, which together with the new side's tells where the hunk body ends.
const RE2& hunk_old_re() {
    static const RE2 re(R"(^@@ -\d+(?:,(\d+))? )", RE2::Quiet);
    return re;
}

std::optional<std::int64_t> read_decimal(std::string_view text) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// git's C-style quoting of a path that holds a quote, a backslash or a control character (and,
// unless core.quotePath is off, any byte above 0x7f). `text` starts at the opening quote.
std::optional<std::string> unquote_c_style(std::string_view text) {
    if (text.size() < 2 || text.front() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            if (i + 1 != text.size()) return std::nullopt;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        switch (char e = text[i]) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            default: {
                if (e < '0' || e > '3' || i + 2 >= text.size()) return std::nullopt;
                int v = e - '0';
                for (int k = 1; k <= 2; ++k) {
                    char d = text[i + k];
                    if (d < '0' || d > '7') return std::nullopt;
                    v = v * 8 + (d - '0');
                }
                out += static_cast<char>(v);
                i += 2;
            }
        }
    }
    return std::nullopt;
}

// The new path of a "+++ " header line, or nothing when the line names no "b/" path (a deleted
// file's "/dev/null", or not a header at all). git ends the path with a TAB when it holds a blank.
std::optional<std::string> new_side_path(std::string_view line) {
    constexpr std::string_view kHeader = "+++ ";
    if (!line.starts_with(kHeader)) return std::nullopt;
    std::string_view rest = line.substr(kHeader.size());
    if (rest.ends_with('\t')) rest.remove_suffix(1);
    std::string path;
    if (rest.starts_with('"')) {
        auto unquoted = unquote_c_style(rest);
        if (!unquoted) return std::nullopt;
        path = std::move(*unquoted);
    } else {
        path = std::string(rest);
    }
    if (!path.starts_with("b/") || path.size() == 2) return std::nullopt;
    return path.substr(2);
}

std::int64_t last_line(std::int64_t first, std::int64_t count) {
    if (count == 0) return first;
    std::int64_t last = 0;
    if (__builtin_add_overflow(first, count - 1, &last)) return std::numeric_limits<std::int64_t>::max();
    return last;
}

}  // namespace

bool is_safe_ref(std::string_view ref) {
    return !ref.starts_with('-') && RE2::FullMatch(ref, safe_ref_re());
}

ChangedRanges parse_unified_diff(std::string_view diff) {
    ChangedRanges ranges;
    std::vector<LineRange>* current = nullptr;
    // Lines still owed to the body of the current hunk: an added line that reads like a file
    // header ("+++ b/...") is content, not the start of another file.
    std::int64_t old_left = 0;
    std::int64_t new_left = 0;

    std::size_t pos = 0;
    while (pos < diff.size()) {
        std::size_t nl = diff.find('\n', pos);
        std::string_view line = diff.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? diff.size() : nl + 1;
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        if ((old_left > 0 || new_left > 0) && !line.empty()) {
            char c = line.front();
            if (c == '+' || c == '-' || c == ' ' || c == '\\') {
                if (c == '+' || c == ' ') --new_left;
                if (c == '-' || c == ' ') --old_left;
                continue;
            }
        }
        old_left = new_left = 0;

        if (auto path = new_side_path(line)) {
            current = &ranges[*path];
            continue;
        }
        std::string first_text, count_text;
        re2::StringPiece input(line.data(), line.size());
        if (RE2::PartialMatch(input, hunk_re(), &first_text, &count_text)) {
            std::int64_t first = read_decimal(first_text).value_or(0);
            std::int64_t count = read_decimal(count_text).value_or(1);
            if (current) current->emplace_back(first, last_line(first, count));
            new_left = count;
            std::string old_count_text;
            if (RE2::PartialMatch(input, hunk_old_re(), &old_count_text))
                old_left = read_decimal(old_count_text).value_or(1);
        }
    }
    return ranges;
}

std::expected<ChangedRanges, std::string> diff_ranges(const std::string& repo, const std::string& base) {
    if (!is_safe_ref(base)) return std::unexpected(fmt::format("Invalid git ref rejected: {}", base));
    // One diff form whatever the configuration says: no external or text-converting diff
    // drivers, no colour, the standard prefixes, unquoted non-ASCII paths, and paths relative
    // to `repo` even when it lies below the top of its work tree.
    auto run = common::run_git({"-c", "core.quotePath=false", "-C", repo, "diff", "--no-ext-diff",
                                           "--no-color", "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/",
                                           "--relative", "--unified=0", base, "--"});
    if (!run) return std::unexpected(fmt::format("git diff 執行失敗：{}", run.error()));
    if (!run->success()) {
        // Outside a work tree git takes the arguments for a comparison of two files and answers
        // with its whole usage text.
        auto inside = common::run_git({"-C", repo, "rev-parse", "--is-inside-work-tree"});
        if (inside && !inside->success())
            return std::unexpected(fmt::format("git diff 失敗：{} 不是 git 倉庫", repo));
        return std::unexpected(fmt::format("git diff 失敗：{}", common::trim_end(common::lossy_utf8(run->err))));
    }
    return parse_unified_diff(common::lossy_utf8(run->out));
}

ChangedRanges absolute_ranges(const ChangedRanges& relative, const std::string& repo) {
    const std::filesystem::path root = common::resolve(repo);
    ChangedRanges out;
    for (const auto& [path, list] : relative) out.emplace(common::path_text(root / path), list);
    return out;
}

namespace {


constexpr std::size_t kMaxChangedNodes = 500;
constexpr std::size_t kMaxReviewPriorities = 10;
constexpr std::size_t kMaxUntestedNames = 5;
constexpr std::uint64_t kFlowDepth = 15;

// One pass over every node row; `slot_of` sees the stored path and says whether the row is
// wanted, and only wanted rows are read further, by `take` (the table is scanned once whatever
// the number of files).
template <typename SlotOf, typename Take>
std::expected<void, std::string> scan_nodes(common::Db& db, std::string_view what, SlotOf&& slot_of, Take&& take) {
    auto st = db.prepare(fmt::format("SELECT {} FROM nodes", kNodeColumns));
    if (!st) return std::unexpected(fmt::format("{} 查詢失敗：{}", what, st.error()));
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(fmt::format("{} 讀取失敗：{}", what, more.error()));
        if (!*more) return {};
        auto wanted = slot_of(st->text_view(5));
        if (!wanted) continue;
        if (auto taken = take(*wanted, *st); !taken)
            return std::unexpected(fmt::format("{} 讀取失敗：{}", what, taken.error()));
    }
}

// Takes one row of a wanted path, with the path's position; fails with the row's fault.
using TakeRow = std::function<std::expected<void, std::string>(std::size_t, const common::Stmt&)>;

// Hands `take` each row stored under one of `paths`, with the path's position, in table order.
std::expected<void, std::string> nodes_at_exact_paths(common::Db& db, const std::vector<std::string_view>& paths,
                                                      const TakeRow& take) {
    common::ViewMap<std::size_t> slot;
    for (std::size_t i = 0; i < paths.size(); ++i) slot.emplace(paths[i], i);
    return scan_nodes(
        db, "nodes by file",
        [&](std::string_view stored) -> std::optional<std::size_t> {
            auto it = slot.find(stored);
            if (it == slot.end()) return std::nullopt;
            return it->second;
        },
        take);
}

// `stored` ends with `path` and `path` starts a component there: "b.py" names "/r/b.py" but not
// "/r/ab.py", and "_" or "%" in a name are just characters.
bool ends_at_component(std::string_view stored, std::string_view path) {
    if (path.empty() || stored.size() <= path.size() || !stored.ends_with(path)) return false;
    return path.front() == '/' || stored[stored.size() - path.size() - 1] == '/';
}

std::string_view last_component(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// For the paths of `missing`, which no node names exactly: hands `take` the rows whose stored
// path ends with them, once for each such path.
std::expected<void, std::string> nodes_by_path_suffix(common::Db& db, const std::vector<std::string_view>& paths,
                                                      const std::vector<std::size_t>& missing, const TakeRow& take) {
    common::ViewMap<std::vector<std::size_t>> by_last;
    for (std::size_t i : missing) by_last[last_component(paths[i])].push_back(i);
    std::vector<std::size_t> hits;
    return scan_nodes(
        db, "suffix",
        [&](std::string_view stored) -> std::optional<int> {
            hits.clear();
            auto it = by_last.find(last_component(stored));
            if (it == by_last.end()) return std::nullopt;
            for (std::size_t i : it->second)
                if (ends_at_component(stored, paths[i])) hits.push_back(i);
            if (hits.empty()) return std::nullopt;
            return 0;
        },
        [&](int, const common::Stmt& row) -> std::expected<void, std::string> {
            for (const std::size_t hit : hits)
                if (auto taken = take(hit, row); !taken) return taken;
            return {};
        });
}

// Sorted, with touching and overlapping runs joined; every run has first <= last.
void merge_runs(std::vector<LineRange>& ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::size_t n = 0;
    for (const auto& r : ranges) {
        // Past the first test r.first > back.second, so r.first - 1 cannot overflow.
        if (n > 0 && (r.first <= ranges[n - 1].second || r.first - 1 == ranges[n - 1].second))
            ranges[n - 1].second = std::max(ranges[n - 1].second, r.second);
        else
            ranges[n++] = r;
    }
    ranges.resize(n);
}

// Whether a range of `ranges` (sorted and joined) meets the lines first..last.
bool meets(const std::vector<LineRange>& ranges, std::int64_t first, std::int64_t last) {
    // The first range that does not end before the run.
    auto it = std::lower_bound(ranges.begin(), ranges.end(), first,
                               [](const LineRange& r, std::int64_t line) { return r.second < line; });
    return it != ranges.end() && it->first <= last;
}

// Whether one of the lines a node owns lies in `ranges`: its "bodies" when the builder stored
// them (a function whose definitions and bodies have other code between them, a type without its
// methods), else its span start..end. Bodies are read within the span: the run that holds its
// first line may begin before it (the decorators of its definition), nothing may end past its
// last. The runs are met as the text streams past, none of them held.
bool owns_a_line_in(std::int64_t start, std::int64_t end, std::string_view extra,
                    const std::vector<LineRange>& ranges) {
    bool any = false;
    bool hit = false;
    const bool bodies = extra_bodies(
        extra,
        [&](std::int64_t first, std::int64_t stored_last) {
            const std::int64_t last = std::min(stored_last, end);
            if (first > last || last < start) return;
            any = true;
            if (!hit) hit = meets(ranges, first, last);
        },
        [&] { any = hit = false; });
    if (bodies && any) return hit;
    return start <= end && meets(ranges, start, end);
}

// A candidate node of a change, with what the report reads of its `extra`.
struct ChangeNode {
    GraphNodeLite node;  // `extra` not read
    bool verilog = false;  // its `extra` names a "verilog_kind": no node of a change
    // An interface or a type alias ("scip_kind" of a type node), or a function without a body
    // (a method signature, a declaration): nothing a test can call.
    bool uncallable = false;
};

ChangeNode change_node(GraphNodeLite&& node, std::string_view extra) {
    ChangeNode c{std::move(node)};
    c.verilog = extra_has_key(extra, "verilog_kind");
    if (c.node.kind != "Type") {
        c.uncallable = extra_has_key(extra, "bodyless");
    } else {
        const auto kind = extra_string(extra, "scip_kind");
        c.uncallable = kind && (*kind == "Interface" || *kind == "TypeAlias");
    }
    return c;
}

std::expected<ChangeNode, std::string> change_node(const common::Stmt& row) {
    auto node = row_to_node(row, ExtraRead::skip);
    if (!node) return std::unexpected(node.error());
    return change_node(std::move(*node), extra_text(row));
}

// The nodes whose own lines a range touches, files in key order, each symbol once.
std::expected<std::vector<ChangeNode>, std::string> change_nodes_in(common::Db& db, const ChangedRanges& ranges) {
    std::vector<ChangeNode> result;
    if (ranges.empty()) return result;
    std::vector<std::string_view> paths;
    paths.reserve(ranges.size());
    for (const auto& [path, list] : ranges) paths.push_back(path);

    std::vector<std::vector<LineRange>> sorted;
    sorted.reserve(ranges.size());
    for (const auto& [path, list] : ranges) {
        sorted.push_back(list);
        merge_runs(sorted.back());
    }
    // Only the nodes a range touches are kept, and of the others nothing but the lines is read.
    std::vector<std::vector<ChangeNode>> found(paths.size());
    std::vector<bool> named(paths.size(), false);
    const TakeRow take = [&](std::size_t i, const common::Stmt& row) -> std::expected<void, std::string> {
        named[i] = true;
        auto node = row_to_node(row, ExtraRead::skip);
        if (!node) return std::unexpected(node.error());
        if (!node->line_start || !node->line_end) return {};
        const std::string_view extra = extra_text(row);
        if (!owns_a_line_in(*node->line_start, *node->line_end, extra, sorted[i])) return {};
        found[i].push_back(change_node(std::move(*node), extra));
        return {};
    };
    if (auto r = nodes_at_exact_paths(db, paths, take); !r) return std::unexpected(r.error());
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (!named[i]) missing.push_back(i);
    if (!missing.empty()) {
        auto r = nodes_by_path_suffix(db, paths, missing, take);
        if (!r) return std::unexpected(r.error());
    }

    common::TextSet seen;
    for (auto& nodes : found) {
        for (auto& c : nodes) {
            if (seen.contains(c.node.symbol)) continue;
            seen.insert(c.node.symbol);
            result.push_back(std::move(c));
        }
    }
    return result;
}

// Scores many nodes on one connection, each query prepared once.
class RiskScorer {
public:
    explicit RiskScorer(common::Db& db) : db_(db), tests_(db), root_(graph_repo_root(db)) {}
    RiskScorer(common::Db& db, const EdgeTable& edges) : db_(db), tests_(db, edges), root_(graph_repo_root(db)) {}

    std::expected<double, std::string> score(const GraphNodeLite& node) {
        auto flow = flow_weight(node);
        if (!flow) return std::unexpected(flow.error());
        auto callers = distinct_callers(node);
        if (!callers) return std::unexpected(callers.error());
        const double cross = cross_community_term(node, *callers);
        auto tests = tests_.count(node.symbol);
        if (!tests) return std::unexpected(tests.error());

        double base = (std::min(*flow, 0.25) + cross) +
                      (std::min(static_cast<double>(*tests) / 5.0, 1.0) * (-0.25) + 0.3);
        if (security_relevant(node)) base = base + 0.2;
        double risk = std::min(static_cast<double>(callers->size()) / 20.0, 0.1) + base;
        risk = std::clamp(risk, 0.0, 1.0);
        return py_round(risk, 4);
    }

    TestReach& tests() { return tests_; }

private:
    std::expected<double, std::string> flow_weight(const GraphNodeLite& node) {
        auto st = criticalities_.get(db_);
        if (!st) return std::unexpected(fmt::format("flow criticalities 查詢失敗：{}", st.error()));
        (*st)->bind(1, node.id);
        double sum = 0.0;
        bool any = false;
        while (true) {
            auto more = (*st)->step();
            if (!more) return std::unexpected(fmt::format("flow criticalities 讀取失敗：{}", more.error()));
            if (!*more) break;
            sum += (*st)->real(0);
            any = true;
        }
        if (any) return sum;
        auto count = memberships_.get(db_);
        if (!count) return std::unexpected(fmt::format("flow memberships 查詢失敗：{}", count.error()));
        (*count)->bind(1, node.id);
        auto row = (*count)->step();
        if (!row) return std::unexpected(fmt::format("flow memberships 查詢失敗：{}", row.error()));
        return 0.05 * static_cast<double>(*row ? (*count)->int64(0) : 0);
    }

    std::expected<std::vector<std::string>, std::string> distinct_callers(const GraphNodeLite& node) {
        if (const SymbolEdges* g = tests_.edges()) {
            std::vector<std::string> out;
            auto id = g->find(node.symbol);
            if (!id) return out;
            std::vector<std::uint32_t> seen;
            for (const auto& link : g->calls_in(*id)) seen.push_back(link.other);
            std::sort(seen.begin(), seen.end());
            seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
            out.reserve(seen.size());
            for (const auto caller : seen) out.emplace_back(g->text(caller));
            return out;
        }
        auto st = callers_.get(db_);
        if (!st) return std::unexpected(fmt::format("callers 查詢失敗：{}", st.error()));
        (*st)->bind(1, node.symbol);
        std::vector<std::string> out;
        while (true) {
            auto more = (*st)->step();
            if (!more) return std::unexpected(fmt::format("callers 讀取失敗：{}", more.error()));
            if (!*more) return out;
            out.push_back((*st)->text(0));
        }
    }

    // A caller whose community cannot be read simply does not count.
    double cross_community_term(const GraphNodeLite& node, const std::vector<std::string>& callers) {
        if (callers.empty() || !node.community_id) return 0.0;
        auto st = community_.get(db_);
        if (!st) return 0.0;
        std::uint64_t count = 0;
        for (const auto& caller : callers) {
            // Callers repeat from one changed node to the next: each is looked up once.
            auto known = community_of_.find(caller);
            if (known == community_of_.end()) {
                (*st)->reset();
                (*st)->bind(1, caller);
                auto row = (*st)->step();
                std::optional<std::int64_t> community;
                if (row && *row && !(*st)->is_null(0)) community = (*st)->int64(0);
                known = community_of_.emplace(caller, community).first;
            }
            if (known->second && *known->second != *node.community_id) ++count;
        }
        return std::min(static_cast<double>(count) * 0.05, 0.15);
    }

    // The checkout's own location never counts: only the name and the qualified name below the
    // repository root.
    bool security_relevant(const GraphNodeLite& node) const {
        return has_security_word(unicode_lower(node.name)) ||
               has_security_word(unicode_lower(repo_relative_qname(node.qname, root_)));
    }

    common::Db& db_;
    TestReach tests_;
    std::string root_;
    ReusedStmt criticalities_{
        "SELECT f.criticality FROM flows f JOIN flow_memberships fm ON fm.flow_id = f.id WHERE fm.node_id = ?1"};
    ReusedStmt memberships_{"SELECT COUNT(*) FROM flow_memberships WHERE node_id = ?1"};
    ReusedStmt callers_{"SELECT DISTINCT caller_symbol FROM edges WHERE kind = 'CALLS' AND callee_symbol = ?1"};
    ReusedStmt community_{"SELECT community_id FROM nodes WHERE symbol = ?1"};
    common::TextMap<std::optional<std::int64_t>> community_of_;
};

// The kinds of a change: functions, and types where a line of the diff selects them (a type's own
// lines, its header, decorators and fields, are a change of it as a function's are of the
// function); a whole file given without a diff is read for its functions, as a type's lines are
// then all the file's. "Class" and "Test" are an outside graph's kinds.
bool changed_kind(std::string_view kind, bool by_lines) {
    return kind == "Function" || kind == "Class" || kind == "Test" || (by_lines && kind == "Type");
}

Json opt_line(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::expected<std::vector<GraphNodeLite>, std::string> map_changes_to_nodes(common::Db& db,
                                                                           const ChangedRanges& ranges) {
    auto found = change_nodes_in(db, ranges);
    if (!found) return std::unexpected(found.error());
    std::vector<GraphNodeLite> result;
    result.reserve(found->size());
    for (auto& c : *found) result.push_back(std::move(c.node));
    return result;
}

std::expected<double, std::string> compute_risk_score(common::Db& db, const GraphNodeLite& node) {
    RiskScorer scorer(db);
    return scorer.score(node);
}

namespace {

// The report without its "affected_flows", and those flows (empty unless `with_flows`).
struct ChangeParts {
    common::HeldJson report;
    FlowList flows;
};

// The changed nodes of whole files, in report order.
struct ChangedNodes {
    std::vector<ChangeNode> nodes;  // at most kMaxChangedNodes
    bool truncated = false;            // there were more
};

// The changed nodes of `files`: files as given (a file named twice contributes its nodes twice,
// as two lookups would), each file's nodes in table order. Every row of the files is checked as
// row_to_node checks it, but only the nodes kept are read whole: a large change holds thousands.
// Functions only of the types: a whole file is no line of a diff.
// Nothing when the node table has no row ids to come back to.
std::optional<std::expected<ChangedNodes, std::string>> changed_nodes_of_files(common::Db& db,
                                                                               const std::vector<std::string>& files) {
    using Result = std::expected<ChangedNodes, std::string>;
    constexpr std::string_view kWhat = "nodes by file";
    auto scan = db.prepare(fmt::format("SELECT {}, rowid FROM nodes", kNodeColumns));
    if (!scan) return std::nullopt;
    common::ViewMap<std::size_t> slot;
    for (std::size_t i = 0; i < files.size(); ++i) slot.emplace(files[i], i);
    std::vector<std::vector<std::int64_t>> rows(files.size());
    const int rowid_col = scan->columns() - 1;
    while (true) {
        auto more = scan->step();
        if (!more) return Result(std::unexpected(fmt::format("{} 讀取失敗：{}", kWhat, more.error())));
        if (!*more) break;
        auto it = slot.find(scan->text_view(5));
        if (it == slot.end()) continue;
        auto view = view_node_row(*scan);
        if (!view) return Result(std::unexpected(fmt::format("{} 讀取失敗：{}", kWhat, view.error())));
        if (!changed_kind(view->kind, false)) continue;
        if (extra_has_key(view->extra, "verilog_kind")) continue;
        rows[it->second].push_back(scan->int64(rowid_col));
    }

    ChangedNodes out;
    std::vector<std::int64_t> kept;
    std::size_t total = 0;
    for (const auto& file : files) {
        const auto& of_file = rows[slot.at(file)];
        total += of_file.size();
        for (std::size_t k = 0; k < of_file.size() && kept.size() < kMaxChangedNodes; ++k) kept.push_back(of_file[k]);
    }
    out.truncated = total > kMaxChangedNodes;

    auto fetch = db.prepare(fmt::format("SELECT {} FROM nodes WHERE rowid = ?1", kNodeColumns));
    if (!fetch) return Result(std::unexpected(fmt::format("{} 查詢失敗：{}", kWhat, fetch.error())));
    common::IdMap<std::size_t> first_of;
    out.nodes.reserve(kept.size());
    for (const auto rowid : kept) {
        if (auto seen = first_of.find(rowid); seen != first_of.end()) {
            out.nodes.push_back(out.nodes[seen->second]);
            continue;
        }
        fetch->reset();
        fetch->bind(1, rowid);
        auto row = fetch->step();
        if (!row) return Result(std::unexpected(fmt::format("{} 讀取失敗：{}", kWhat, row.error())));
        if (!*row) return Result(std::unexpected(fmt::format("{} 讀取失敗：row {} vanished", kWhat, rowid)));
        auto node = change_node(*fetch);
        if (!node) return Result(std::unexpected(fmt::format("{} 讀取失敗：{}", kWhat, node.error())));
        first_of.emplace(rowid, out.nodes.size());
        out.nodes.push_back(std::move(*node));
    }
    return Result(std::move(out));
}

// `files_given`: how many files the user named, which the summary counts; a name that matched
// several stored paths, or none, is one of them.
std::expected<ChangeParts, std::string> change_parts(common::Db& db, const std::vector<std::string>& files,
                                                     std::size_t files_given, const ChangedRanges* ranges,
                                                     bool with_flows, const EdgeTable* edges) {
    std::vector<ChangeNode> changed;
    bool truncated = false;
    auto whole_files = !ranges && !files.empty() ? changed_nodes_of_files(db, files) : std::nullopt;
    if (whole_files) {
        if (!*whole_files) return std::unexpected(whole_files->error());
        changed = std::move((*whole_files)->nodes);
        truncated = (*whole_files)->truncated;
    } else {
        std::vector<ChangeNode> candidates;
        if (ranges) {
            auto mapped = change_nodes_in(db, *ranges);
            if (!mapped) return std::unexpected(mapped.error());
            candidates = std::move(*mapped);
        } else if (!files.empty()) {
            std::vector<std::string_view> paths(files.begin(), files.end());
            std::vector<std::vector<ChangeNode>> found(paths.size());
            auto read = nodes_at_exact_paths(db, paths, [&](std::size_t i, const common::Stmt& row) -> std::expected<void, std::string> {
                auto node = change_node(row);
                if (!node) return std::unexpected(node.error());
                found[i].push_back(std::move(*node));
                return {};
            });
            if (!read) return std::unexpected(read.error());
            // A file named twice contributes its nodes twice, as two lookups would.
            common::ViewMap<std::size_t> first_slot;
            for (std::size_t i = 0; i < paths.size(); ++i) {
                auto [it, fresh] = first_slot.emplace(paths[i], i);
                for (const auto& node : found[it->second]) candidates.push_back(node);
            }
        }
        for (auto& c : candidates)
            if (changed_kind(c.node.kind, ranges != nullptr) && !c.verilog) changed.push_back(std::move(c));
        truncated = changed.size() > kMaxChangedNodes;
        if (truncated) changed.resize(kMaxChangedNodes);
    }

    RiskScorer scorer = edges ? RiskScorer(db, *edges) : RiskScorer(db);
    common::HeldJson changed_functions = Json::array();
    std::vector<double> scores;
    scores.reserve(changed.size());
    double risk_score = 0.0;
    for (const auto& [node, verilog, uncallable] : changed) {
        auto score = scorer.score(node);
        if (!score) return std::unexpected(score.error());
        common::HeldJson entry = node_dict(node);
        entry["risk_score"] = *score;
        changed_functions.push_back(std::move(entry));
        scores.push_back(*score);
        risk_score = std::max(risk_score, *score);
    }

    FlowList flows;
    if (with_flows) {
        auto found = affected_flow_list(db, files, kFlowDepth, false);
        if (!found) return std::unexpected(found.error());
        flows = std::move(*found);
    }
    const std::size_t flow_count = flows.size();

    common::HeldJson test_gaps = Json::array();
    std::vector<std::string> gap_names;
    // Tested: a "TESTED_BY" edge of an outside graph, or a call from a test, the only evidence a
    // graph of this system's builder holds. The scorer has already looked up every changed node.
    // No test can call an interface, a type alias or a function without a body: a change of one
    // is no gap.
    for (const auto& [node, verilog, uncallable] : changed) {
        if (node.is_test || uncallable) continue;
        auto tested = scorer.tests().tested(node.symbol);
        if (!tested) return std::unexpected(tested.error());
        if (*tested) continue;
        common::HeldJson gap = Json::object();
        gap["name"] = sanitize_name(node.name);
        gap["qualified_name"] = sanitize_name(node.qname);
        gap["file"] = node.file_path;
        gap["line_start"] = opt_line(node.line_start);
        gap["line_end"] = opt_line(node.line_end);
        // Methods of one name differ by their class, in the object and in the summary line.
        gap["parent_name"] = node.parent_name ? Json(sanitize_name(*node.parent_name)) : Json(nullptr);
        if (node.parent_name && !node.parent_name->empty())
            gap_names.push_back(sanitize_name(*node.parent_name) + "." + gap["name"].get<std::string>());
        else
            gap_names.push_back(gap["name"].get<std::string>());
        test_gaps.push_back(std::move(gap));
    }

    std::vector<std::size_t> order(changed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    common::HeldJson priorities = Json::array();
    for (std::size_t k = 0; k < order.size() && k < kMaxReviewPriorities; ++k)
        priorities.push_back(changed_functions[order[k]]);

    std::string summary = fmt::format(
        "Analyzed {} changed file(s):\n  - {} changed function(s)/class(es)\n  - {} affected flow(s)\n"
        "  - {} test gap(s)\n  - Overall risk score: {:.2f}",
        files_given, changed.size(), flow_count, test_gaps.size(), risk_score);
    if (!gap_names.empty()) {
        std::vector<std::string_view> untested;
        for (const auto& n : gap_names) {
            if (untested.size() == kMaxUntestedNames) break;
            if (std::find(untested.begin(), untested.end(), n) == untested.end()) untested.push_back(n);
        }
        summary += fmt::format("\n  - Untested: {}", fmt::join(untested, ", "));
    }
    if (truncated)
        summary += "\n  - Warning: analysis capped at 500 functions (set QGX_MAX_CHANGED_FUNCS to adjust)";

    // "affected_flows" comes last, after the parts a reader needs first: a capped reader (a tool
    // result of 1 MiB) would otherwise lose everything after hundreds of megabytes of flows.
    ChangeParts parts;
    parts.report = Json::object();
    parts.report["summary"] = std::move(summary);
    parts.report["risk_score"] = risk_score;
    common::put_json(parts.report, "changed_functions", changed_functions);
    common::put_json(parts.report, "test_gaps", test_gaps);
    common::put_json(parts.report, "review_priorities", priorities);
    parts.report["functions_truncated"] = truncated;
    parts.flows = std::move(flows);
    return parts;
}

}  // namespace

std::expected<common::HeldJson, std::string> change_report(common::Db& db, const std::vector<std::string>& files,
                                                           const ChangedRanges* ranges, FlowDetail flow_detail,
                                                           const EdgeTable* edges) {
    auto parts = change_parts(db, files, files.size(), ranges, flow_detail == FlowDetail::values, edges);
    if (!parts) return std::unexpected(parts.error());
    common::HeldJson flows = parts->flows.to_json();
    common::put_json(parts->report, "affected_flows", flows);
    return std::move(parts->report);
}

std::expected<Json, std::string> detect_changes(common::Db& db, const std::vector<std::string>& files,
                                                const ChangedRanges* ranges) {
    return change_report(db, files, ranges, FlowDetail::values);
}

std::expected<JsonStream, std::string> op_detect_changes(common::Db& db, const QueryArgs& args) {
    const std::vector<std::string>& files = args.stored_files;
    std::expected<ChangeParts, std::string> parts;
    if (!args.base || args.base->empty()) {
        parts = change_parts(db, files, args.files.size(), nullptr, true, nullptr);
    } else {
        auto relative = diff_ranges(args.repo, *args.base);
        if (!relative) return std::unexpected(relative.error());
        // The new side's lines are read against the graph's: a file edited since the build shifts them.
        std::vector<std::string> diffed;
        for (const auto& [path, list] : *relative) diffed.push_back(path);
        if (auto drift = graph_db::drifted_files_warn(args.repo, diffed); drift && args.drift_warning)
            *args.drift_warning = *drift + "\n";
        const ChangedRanges ranges = absolute_ranges(*relative, args.repo);
        parts = change_parts(db, files, args.files.size(), &ranges, true, nullptr);
    }
    if (!parts) return std::unexpected(parts.error());
    return [report = std::move(parts->report), flows = std::move(parts->flows)](common::JsonWriter& out) {
        out.begin_object();
        for (auto it = report.begin(); it != report.end(); ++it) {
            out.key(it.key());
            out.json(it.value());
        }
        out.key("affected_flows");
        flows.write(out);
        out.end_object();
    };
}

}  // namespace tessary::graph_engine
