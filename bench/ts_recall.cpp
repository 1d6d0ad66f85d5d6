// Recall and precision of the graph's CALLS edges on a TypeScript code base, against the
// TypeScript compiler's own resolution of every call, `new` and `super(…)` site.
//
// usage: ts_recall --tessary BIN --node-modules DIR --repo REPO [--no-build]
//
// REPO must be a git repository (the files are `git ls-files` *.ts, *.tsx, *.js, *.mjs, *.cjs,
// without declaration files). The program builds it with `tessary build` (unless --no-build), runs
// ts_recall.mjs beside this source with the compiler from DIR, reads REPO/.tessary/graph.db, and
// matches a compiler site (file, line, declaration file, declaration line) with a CALLS edge
// (file_path, line, callee node's file_path, line_start). It prints recall per callee kind and per
// caller kind (sites outside any function the graph can name are counted apart, since the graph
// keeps no edge for them), the uses of getters and setters (no syntactic call, so REFERENCES by
// design), and every CALLS edge that no compiler site explains; then the recall over every call
// site, and by caller kind how many of the edges found name the caller the compiler names (a kind
// starting with "local_" is declared inside a function). Exit 1 when a recall is below 95%, a
// false edge exists or an edge names the wrong caller.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/sqlite.h"

namespace fs = std::filesystem;
using tessary::common::run_process;

namespace {

using Site = std::tuple<std::string, std::int64_t, std::string, std::int64_t>;

struct Tally {
    std::size_t total = 0, found = 0;
    std::vector<std::string> missed;
};

int fail(const std::string& why) {
    std::fprintf(stderr, "ts_recall: %s\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string tessary, node_modules, repo;
    bool build = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--tessary") tessary = next();
        else if (a == "--node-modules") node_modules = next();
        else if (a == "--repo") repo = next();
        else if (a == "--no-build") build = false;
        else return fail("unknown argument " + a);
    }
    if (tessary.empty() || node_modules.empty() || repo.empty())
        return fail("usage: ts_recall --tessary BIN --node-modules DIR --repo REPO [--no-build]");
    repo = fs::canonical(repo).string();
    node_modules = fs::absolute(node_modules).string();

    if (build) {
        auto b = run_process(tessary, {"build", "--repo", repo});
        if (!b || !b->success()) return fail("tessary build failed: " + (b ? b->err + b->out : b.error()));
    }

    auto listed = run_process("git", {"-C", repo, "ls-files", "-z"});
    if (!listed || !listed->success()) return fail("git ls-files failed");
    std::vector<std::string> args = {TS_RECALL_SCRIPT, node_modules, repo};
    for (std::size_t at = 0; at < listed->out.size();) {
        const std::size_t end = listed->out.find('\0', at);
        const std::string f = listed->out.substr(at, end - at);
        at = end == std::string::npos ? listed->out.size() : end + 1;
        if (f.ends_with(".d.ts") || f.starts_with("node_modules/")) continue;
        for (const char* ext : {".ts", ".tsx", ".js", ".mjs", ".cjs"})
            if (f.ends_with(ext)) args.push_back(f);
    }
    const fs::path node = fs::path(node_modules) / ".bin" / "node";
    tessary::common::ProcessOptions opts;
    opts.cwd = repo;
    auto sites = run_process(node.string(), args, opts);
    if (!sites || !sites->success()) return fail("ts_recall.mjs failed: " + (sites ? sites->err : sites.error()));

    auto db = tessary::common::Db::open(tessary::common::sqlite_file_uri(fs::path(repo) / ".tessary" / "graph.db", "mode=ro"),
                                        0x00000001 /* SQLITE_OPEN_READONLY */);
    if (!db) return fail(db.error());
    auto stmt = db->prepare(
        "SELECT e.file_path, e.line, n.file_path, n.line_start, e.callee_symbol, c.file_path, c.line_start FROM edges e "
        "JOIN nodes n ON n.symbol = e.callee_symbol LEFT JOIN nodes c ON c.symbol = e.caller_symbol WHERE e.kind = "
        "'CALLS'");
    if (!stmt) return fail(stmt.error());
    // The graph stores absolute paths.
    const std::string prefix = repo + "/";
    auto relative = [&](std::string p) { return p.starts_with(prefix) ? p.substr(prefix.size()) : p; };
    std::map<Site, std::string> calls;
    // The callers (file, line of the node) that the CALLS edges of a site name.
    std::map<Site, std::set<std::pair<std::string, std::int64_t>>> callers_at;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        const Site s{relative(stmt->text(0)), stmt->int64(1), relative(stmt->text(2)), stmt->int64(3)};
        calls.emplace(s, stmt->text(4));
        if (sqlite3_column_type(stmt->raw(), 5) != SQLITE_NULL)
            callers_at[s].emplace(relative(stmt->text(5)), stmt->int64(6));
    }
    std::map<Site, std::string> referenced;
    {
        auto refs = db->prepare(
            "SELECT e.file_path, e.line, n.file_path, n.line_start, e.kind FROM edges e JOIN nodes n ON "
            "n.symbol = e.callee_symbol");
        if (!refs) return fail(refs.error());
        while (true) {
            auto row = refs->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            referenced.emplace(Site{relative(refs->text(0)), refs->int64(1), relative(refs->text(2)), refs->int64(3)},
                               refs->text(4));
        }
    }

    std::map<std::string, Tally> by_callee, by_caller;
    struct Precision {
        std::size_t found = 0, right = 0;
        std::vector<std::string> wrong;
    };
    std::map<std::string, Precision> precision;
    std::size_t all_sites = 0, all_found = 0;
    std::set<Site> explained;
    std::size_t top = 0, top_found = 0, self = 0, self_found = 0, uses = 0, uses_calls = 0, uses_refs = 0;
    std::size_t at = 0;
    const std::string& out = sites->out;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const auto j = nlohmann::json::parse(out.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (j.is_discarded()) continue;
        const Site s{j["file"].get<std::string>(), j["line"].get<std::int64_t>(), j["target_file"].get<std::string>(),
                     j["target_line"].get<std::int64_t>()};
        explained.insert(s);
        const std::string kind = j["kind"], caller = j["caller"], target_kind = j["target_kind"];
        const bool hit = calls.contains(s);
        const std::string where = fmt::format("{}:{} → {} {}:{}", std::get<0>(s), std::get<1>(s),
                                              j["target"].get<std::string>(), std::get<2>(s), std::get<3>(s));
        if (kind == "accessor_use") {
            ++uses;
            if (hit) ++uses_calls;
            else if (referenced.contains(s)) ++uses_refs;
            continue;
        }
        ++all_sites;
        if (hit) ++all_found;
        if (caller == "top") {
            ++top;
            if (hit) ++top_found;
            continue;
        }
        if (j.value("self", false)) {
            ++self;
            if (hit) ++self_found;
            continue;
        }
        if (hit) {
            // The edge names the caller the compiler names: the node at the caller's name.
            Precision& p = precision[caller];
            ++p.found;
            const auto named = callers_at.find(s);
            if (named != callers_at.end() && named->second.contains({std::get<0>(s), j.value("caller_line", 0)})) ++p.right;
            else p.wrong.push_back(where);
        }
        const std::string callee_kind =
            kind == "call" ? target_kind : (target_kind.starts_with("local_") ? "local_" + kind : kind);
        for (auto* t : {&by_callee[callee_kind], &by_caller[caller]}) {
            ++t->total;
            if (hit) ++t->found;
            else t->missed.push_back(where);
        }
    }

    bool ok = true;
    auto print = [&](const char* title, const std::map<std::string, Tally>& m) {
        fmt::print("{}\n", title);
        for (const auto& [k, t] : m) {
            const double r = t.total == 0 ? 1.0 : static_cast<double>(t.found) / static_cast<double>(t.total);
            fmt::print("  {:<16} {:>6} / {:<6} {:6.1f}%\n", k, t.found, t.total, 100.0 * r);
            if (r < 0.95) ok = false;
        }
    };
    print("recall by callee kind (sites inside a function the graph names)", by_callee);
    print("recall by caller kind (callees the graph names)", by_caller);
    fmt::print("calls of a function by itself: {} (the graph keeps none; {} CALLS)\n", self, self_found);
    fmt::print("sites outside any named function: {} (the graph keeps none; {} CALLS)\n", top, top_found);
    fmt::print("getter/setter uses: {} ({} CALLS, {} REFERENCES)\n", uses, uses_calls, uses_refs);
    std::size_t false_edges = 0;
    for (const auto& [s, callee] : calls) {
        if (explained.contains(s)) continue;
        ++false_edges;
        fmt::print("  false edge: {}:{} → {}\n", std::get<0>(s), std::get<1>(s), callee);
    }
    fmt::print("CALLS edges: {}; false: {}\n", calls.size(), false_edges);
    fmt::print("recall over every call site: {} / {} {:.1f}%\n", all_found, all_sites,
               all_sites == 0 ? 100.0 : 100.0 * static_cast<double>(all_found) / static_cast<double>(all_sites));
    fmt::print("precision by caller kind (edges found that name the compiler's caller)\n");
    std::size_t wrong_callers = 0;
    for (const auto& [k, p] : precision) {
        fmt::print("  {:<16} {:>6} / {:<6} {:6.1f}%\n", k, p.right, p.found,
                   p.found == 0 ? 100.0 : 100.0 * static_cast<double>(p.right) / static_cast<double>(p.found));
        wrong_callers += p.wrong.size();
    }
    const std::size_t limit = std::getenv("TS_RECALL_MISSED") ? std::stoul(std::getenv("TS_RECALL_MISSED")) : 8;
    for (const auto& [k, t] : by_callee)
        for (std::size_t i = 0; i < t.missed.size() && i < limit; ++i) fmt::print("  missed {}: {}\n", k, t.missed[i]);
    for (const auto& [k, p] : precision)
        for (std::size_t i = 0; i < p.wrong.size() && i < limit; ++i) fmt::print("  wrong caller {}: {}\n", k, p.wrong[i]);
    if (false_edges > 0 || wrong_callers > 0) ok = false;
    return ok ? 0 : 1;
}
