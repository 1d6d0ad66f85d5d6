// Cost of building graph.db, on the large real index of the scip_refs benchmark and on the demo
// repository:
//   (a) a bare insert of the same node and edge rows into an empty SQLite file (one transaction,
//       prepared statements): the ceiling for the builder's insert phase on this machine;
//   (b) the builder itself, in this process with its phase times, and as `tessary graph_db build`;
//   (c) the producers' time for the same repository, which the whole graph build should stay
//       well below.
//
// usage: graph_build_bench --tessary BIN [--scratch DIR] [--index FILE] [--source FILE]
//                          [--node-modules DIR] [--demo DIR] [--platform DIR] [--runs N]
// The large index is the one bench_scip_refs makes (<scratch>/typescript.scip, indexed from
// <scratch>/typescript-lib/typescript.js); run that target once first.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness.h"

#include "core/process.h"
#include "core/sqlite.h"
#include "graph/graph_db.h"
#include "graph/graph_db_build.h"

namespace fs = std::filesystem;
using tessary::common::run_process;
using namespace tessary::bench;

namespace {



// Puts one file at a path whose directories may not exist yet. The error from create_directories
// is overwritten by copy_file, so the copy alone decides the result: if the directory could not be
// made, the copy fails too and is what gets reported. A file already at the target is replaced.
bool copy_over(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) std::fprintf(stderr, "copy %s -> %s: %s\n", from.c_str(), to.c_str(), ec.message().c_str());
    return !ec;
}

// The rows of a built graph, re-inserted into an empty file with the same schema: nothing but
// SQLite's own insert cost.
std::expected<double, std::string> bare_insert(const fs::path& built, const fs::path& scratch) {
    using tessary::common::Db;
    // The built graph is only read here. It is opened read-only so that measuring cannot change
    // the file the rows come from.
    auto src = Db::open(tessary::common::sqlite_file_uri(built, "mode=ro"), SQLITE_OPEN_READONLY);
    if (!src) return std::unexpected(src.error());
    // Each row owns its strings, because text taken from a statement has to outlast the step that
    // produced it. There is no line_end: the insert below writes the start line into both columns.
    struct Node {
        std::string symbol, kind, name, qname, file, language, extra, provenance;
        std::int64_t line, is_test;
    };
    struct Edge {
        std::string kind, caller, callee, provenance, file;
        std::int64_t line;
    };
    // Every row is held in memory before the clock starts, so the figure holds no time for reading
    // the source.
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    {
        // The column order here must match the field order of Node, which is filled by position:
        // eight texts, then line_start and is_test. Ordering by id gives the inserts the same
        // sequence as the rows had in the built graph.
        auto st = src->prepare("SELECT symbol, kind, name, qname, file_path, language, extra, provenance, line_start, "
                               "is_test FROM nodes ORDER BY id");
        if (!st) return std::unexpected(st.error());
        while (*st->step())
            nodes.push_back({st->text(0), st->text(1), st->text(2), st->text(3), st->text(4), st->text(5), st->text(6),
                             st->text(7), st->int64(8), st->int64(9)});
        // Edge is filled by position as well: five texts, then the line.
        auto et = src->prepare("SELECT kind, caller_symbol, callee_symbol, provenance, file_path, line FROM edges ORDER BY id");
        if (!et) return std::unexpected(et.error());
        while (*et->step()) edges.push_back({et->text(0), et->text(1), et->text(2), et->text(3), et->text(4), et->int64(5)});
    }
    // The file of an earlier round is deleted first, so that each round inserts into an empty
    // database and not on top of the rows of the last one.
    const fs::path target = scratch / "bare-insert.db";
    std::error_code ec;
    fs::remove(target, ec);
    auto db = Db::open_rw(target);
    if (!db) return std::unexpected(db.error());
    (void)db->exec("PRAGMA synchronous = OFF; PRAGMA cache_size = -65536;");
    // The schema is in place before the clock starts; its cost is not part of the insert time.
    // Whatever it defines on the two tables is still paid for by each insert.
    if (auto r = tessary::graph_db::create_schema(*db); !r) return std::unexpected(r.error());
    const auto start = Clock::now();
    // One transaction around all rows. Without it SQLite would commit after every single insert,
    // and the figure would be about commits instead of inserts.
    if (auto r = db->exec("BEGIN"); !r) return std::unexpected(r.error());
    // Parameter ?6 is used twice, for line_start and line_end, so eleven bound values fill twelve
    // columns.
    auto ns = db->prepare(
        "INSERT INTO nodes (symbol, kind, name, qname, file_path, line_start, line_end, language, extra, updated_at, "
        "is_test, provenance) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, ?9, ?10, ?11)");
    auto es = db->prepare(
        "INSERT INTO edges (kind, caller_symbol, callee_symbol, provenance, file_path, line, confidence, "
        "confidence_tier, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1.0, 'EXTRACTED', ?7)");
    if (!ns || !es) return std::unexpected(std::string("prepare failed"));
    for (const auto& n : nodes) {
        // The views point into the strings of the nodes vector, which is not changed again before
        // the function returns. The numbers follow the column list of the INSERT above, not the
        // order of the fields in Node.
        ns->bind(1, std::string_view(n.symbol)).bind(2, std::string_view(n.kind)).bind(3, std::string_view(n.name))
            .bind(4, std::string_view(n.qname)).bind(5, std::string_view(n.file)).bind(6, n.line)
            .bind(7, std::string_view(n.language)).bind(8, std::string_view(n.extra)).bind(9, 1.0).bind(10, n.is_test)
            .bind(11, std::string_view(n.provenance));
        if (auto r = ns->run(); !r) return std::unexpected(r.error());
    }
    for (const auto& e : edges) {
        es->bind(1, std::string_view(e.kind)).bind(2, std::string_view(e.caller)).bind(3, std::string_view(e.callee))
            .bind(4, std::string_view(e.provenance)).bind(5, std::string_view(e.file)).bind(6, e.line).bind(7, 1.0);
        if (auto r = es->run(); !r) return std::unexpected(r.error());
    }
    // The clock stops before COMMIT, so the time covers BEGIN, the two prepares and the inserts. A
    // failed COMMIT still turns the result into an error.
    const double insert_ms = ms_since(start);
    if (auto r = db->exec("COMMIT"); !r) return std::unexpected(r.error());
    return insert_ms;
}

// The settings of one run. An empty index or source is filled in from scratch by main, and an
// empty demo leaves the demo repository out.
struct Options {
    std::string tessary;
    fs::path scratch = "bench-scratch", index, source, node_modules = "node_modules", demo, platform;
    int runs = 5;
};

// The environment for the demo's `tessary build`, in which the producers are looked up by name.
// The first match in PATH wins, so platform comes before node_modules/.bin, and both before the
// caller's own PATH. With platform /p, node_modules /m and PATH /bin the value is
// "/p:/m/.bin:/bin".
std::vector<std::pair<std::string, std::string>> producer_env(const Options& o) {
    const char* path = std::getenv("PATH");
    return {{"PATH", o.platform.string() + ":" + (o.node_modules / ".bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

// Runs one git command inside repo. The identity is given on the command line, before the
// subcommand as git requires, so that a commit works on a machine with no git user set up. False
// means that git could not be started or that it failed.
bool git(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> full{"-C", repo.string(), "-c", "user.name=bench", "-c", "user.email=bench@example.invalid"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run_process("git", full);
    return r && r->success();
}

}  // namespace

// The order of the steps matters: the builds in process and by command leave the graph.db that the
// bare insert copies its rows from, and the producer is compared with the command's median. Exit
// status 2 means bad arguments or missing inputs, 1 a step that failed or a target missed, 0 all
// targets met.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--tessary") o.tessary = v;
        else if (k == "--scratch") o.scratch = v;
        else if (k == "--index") o.index = v;
        else if (k == "--source") o.source = v;
        else if (k == "--node-modules") o.node_modules = v;
        else if (k == "--demo") o.demo = v;
        else if (k == "--platform") o.platform = v;
        else if (k == "--runs") o.runs = std::max(1, std::atoi(v.c_str()));
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (o.tessary.empty()) {
        std::fprintf(stderr, "usage: graph_build_bench --tessary BIN [--scratch DIR] [--index FILE] [--source FILE] "
                             "[--node-modules DIR] [--demo DIR] [--platform DIR] [--runs N]\n");
        return 2;
    }
    // Derived only after all options are read, so that --scratch counts wherever it stands on the
    // command line.
    if (o.index.empty()) o.index = o.scratch / "typescript.scip";
    if (o.source.empty()) o.source = o.scratch / "typescript-lib" / "typescript.js";
    if (!fs::exists(o.index) || !fs::exists(o.source)) {
        std::fprintf(stderr, "%s or %s missing: run `cmake --build build --target bench_scip_refs` once first\n",
                     o.index.c_str(), o.source.c_str());
        return 2;
    }

    // The large repository: the indexed file and its index in the default slot.
    const fs::path repo = o.scratch / "graph-repo";
    std::error_code ec;
    // Starts from an empty repository, so nothing an earlier run of this program left there can
    // affect the builds. The rounds below do share it: from the second on, they find the graph.db
    // of the round before.
    fs::remove_all(repo, ec);
    if (!copy_over(o.source, repo / "typescript.js") || !copy_over(o.index, repo / ".tessary/scip/index.scip")) return 1;

    // Each element of phases_sum collects one phase's times, one per round, for the median;
    // nothing is added up.
    std::vector<double> total, insert, phases_sum[10];
    tessary::graph_db::GraphBuildReport report;
    for (int i = 0; i < o.runs; ++i) {
        tessary::graph_db::BuildPhases ph;
        tessary::graph_db::BuildOptions options;
        // The builder writes its phase times through this pointer, so ph has to live until the
        // build returns. It is new in each round.
        options.phases = &ph;
        const auto t = Clock::now();
        auto r = tessary::graph_db::build_from_cache_at(repo.string(), repo / ".tessary/scip/index.scip", options);
        const double whole = ms_since(t);
        if (!r) {
            std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
            return 1;
        }
        // Only the last round's report is kept; the counts printed below come from it.
        report = *r;
        total.push_back(whole);
        // The order must match names further down, and insert must stay at index 5, where the
        // comparison with the bare insert picks it up.
        const double parts[] = {ph.input, ph.scan, ph.call_sites, ph.attribution, ph.setup,
                                ph.insert, ph.finish, ph.derived, ph.publish};
        for (int p = 0; p < 9; ++p) phases_sum[p].push_back(parts[p]);
    }
    std::vector<double> cli;
    for (int i = 0; i < o.runs; ++i) {
        // This time includes starting the process and its exit, unlike the in-process figure.
        const auto t = Clock::now();
        auto r = run_process(o.tessary, {"graph_db", "build", "--repo", repo.string()});
        cli.push_back(ms_since(t));
        if (!r || !r->success()) {
            std::fprintf(stderr, "tessary graph_db build failed: %s\n", r ? r->err.c_str() : r.error().c_str());
            return 1;
        }
    }
    std::vector<double> bare;
    for (int i = 0; i < o.runs; ++i) {
        auto b = bare_insert(repo / ".tessary/graph.db", o.scratch);
        if (!b) {
            std::fprintf(stderr, "bare insert failed: %s\n", b.error().c_str());
            return 1;
        }
        bare.push_back(*b);
    }

    std::printf("large index: %s (%.1f MB): %llu nodes, %llu edges (%llu CALLS), %llu flows, %llu communities; "
                "%d runs, medians\n",
                o.index.c_str(), static_cast<double>(fs::file_size(o.index)) / 1e6,
                static_cast<unsigned long long>(report.nodes), static_cast<unsigned long long>(report.edges),
                static_cast<unsigned long long>(report.calls_edges), static_cast<unsigned long long>(report.flows),
                static_cast<unsigned long long>(report.communities), o.runs);
    const char* names[] = {"input", "scan", "call sites", "attribution", "setup", "insert", "finish", "derived", "publish"};
    for (int p = 0; p < 9; ++p) std::printf("  builder %-12s %9.1f ms\n", names[p], median(phases_sum[p]));
    const double a = median(bare), b_insert = median(phases_sum[5]);
    std::printf("  (a) bare insert of the same rows      %9.1f ms\n", a);
    std::printf("  (b) builder insert phase              %9.1f ms   b/a = %.2f (target <= 2)\n", b_insert, b_insert / a);
    std::printf("  (b) builder in process, whole         %9.1f ms\n", median(total));
    std::printf("  (b) tessary graph_db build, process   %9.1f ms\n", median(cli));
    // With a bare insert of 400 ms, the builder's insert phase may take up to 800 ms.
    bool ok = b_insert <= 2 * a;

    // The producer of the large repository, timed once: it takes about half a minute.
    {
        const fs::path project = o.source.parent_path();
        const fs::path out = o.scratch / "graph-bench-producer.scip";
        tessary::common::ProcessOptions po;
        po.cwd = project;
        const auto t = Clock::now();
        // The size limit is raised because scip-typescript leaves out files larger than it, and
        // the one file to index here is very large.
        auto r = run_process((o.node_modules / ".bin" / "scip-typescript").string(),
                             {"index", "--no-progress-bar", "--max-file-byte-size", "100mb", "--output", out.string()}, po);
        const double producer = ms_since(t);
        if (!r || !r->success()) {
            std::fprintf(stderr, "scip-typescript failed\n");
            return 1;
        }
        // Process against process: the command's time is used, not the in-process one. A producer
        // that takes 30,000 ms allows the graph build 3,000 ms.
        const double share = median(cli) / producer;
        std::printf("  (c) scip-typescript on the same file  %9.1f ms   graph/producer = %.3f (target <= 0.10)\n", producer,
                    share);
        ok = ok && share <= 0.10;
    }

    // The demo repository: a whole `tessary build` with the real producers, and the graph alone.
    if (!o.demo.empty() && fs::exists(o.demo)) {
        // Works on a copy, so that the demo directory itself gets no .git and no build output. The
        // old copy has to go first, since fs::copy without an overwrite option reports an error
        // for files that already exist.
        const fs::path shop = o.scratch / "graph-demo";
        fs::remove_all(shop, ec);
        fs::copy(o.demo, shop, fs::copy_options::recursive, ec);
        if (ec || !git(shop, {"init", "-q", "-b", "main"}) || !git(shop, {"add", "-A"}) ||
            !git(shop, {"commit", "-q", "-m", "demo"})) {
            std::fprintf(stderr, "cannot set up the demo repository\n");
            return 1;
        }
        tessary::common::ProcessOptions po;
        po.env_set = producer_env(o);
        std::vector<double> whole, graph;
        // At most three rounds, whatever --runs says, as each one runs the real producers.
        for (int i = 0; i < std::min(o.runs, 3); ++i) {
            auto t = Clock::now();
            auto r = run_process(o.tessary, {"build", "--repo", shop.string()}, po);
            whole.push_back(ms_since(t));
            if (!r || !r->success()) {
                std::fprintf(stderr, "tessary build failed: %s\n", r ? r->err.c_str() : r.error().c_str());
                return 1;
            }
            t = Clock::now();
            // Rebuilds the graph alone, after the full build of the same round has produced its
            // inputs. It runs without the extended PATH.
            r = run_process(o.tessary, {"graph_db", "build", "--repo", shop.string()});
            graph.push_back(ms_since(t));
            if (!r || !r->success()) return 1;
        }
        // The producers are not timed directly: everything in `tessary build` beyond the graph
        // build counts as theirs. A whole of 20,000 ms with a graph of 500 ms gives 19,500 ms and
        // a ratio of 0.026.
        const double g = median(graph), producers = median(whole) - g;
        std::printf("demo repository: tessary build %9.1f ms, graph_db build %7.1f ms, producers about %9.1f ms   "
                    "graph/producers = %.3f (target <= 0.10)\n",
                    median(whole), g, producers, g / producers);
        ok = ok && g / producers <= 0.10;
    }
    std::printf("%s\n", ok ? "[OK] targets met" : "[WARN] a target was missed");
    return ok ? 0 : 1;
}
