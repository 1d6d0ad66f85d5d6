// Whole-process cost of the graph_query operations on a synthetic graph.db, side by side with
// the floor of any of them: reading every node and edge row with a bare prepared SELECT.
//
// The generator writes a graph of --nodes nodes (default 100,000) spread over --files files
// (default 2,000) and --edges edges (default 500,000) whose callee degrees follow a power law,
// with the system's own schema, once per size; later runs reuse the file.
//
// usage: graph_bench --tessary BIN [--scratch DIR] [--runs N] [--nodes N] [--edges N] [--files N]
//        graph_bench --measure PROGRAM [ARGS...]
//        graph_bench --bare-select DB

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"

#include "core/common.h"
#include "core/process.h"
#include "core/sqlite.h"
#include "graph/graph_db.h"

namespace fs = std::filesystem;
using tessary::common::run_process;
using namespace tessary::bench;

namespace {

// ---- The operations measured ---------------------------------------------------------------------
// One entry per operation: its label, its graph_query arguments after the operation word's
// "--repo REPO" ("{files}" stands for the seed file list), and the largest allowed ratio of its
// median wall time to the bare read. Adding an operation to the benchmark is one line here.
struct BenchOp {
    const char* label;
    std::vector<std::string> args;
    double max_ratio;
};

const std::vector<BenchOp> kOps = {
    {"impact_radius (20 files)", {"impact_radius", "--files", "{files}"}, 2.0},
    {"hub", {"hub"}, 2.0},
    {"bridge", {"bridge"}, 10.0},
    {"flows", {"flows"}, 5.0},
    {"communities", {"communities"}, 5.0},
    {"communities --leiden", {"communities", "--leiden"}, 10.0},
    {"arch_overview", {"arch_overview"}, 5.0},
    {"detect_changes (20 files)", {"detect_changes", "--files", "{abs_files}"}, 5.0},
    {"detect_changes (200 files)", {"detect_changes", "--files", "{abs_files_200}"}, 5.0},
    {"affected_flows (20 files)", {"affected_flows", "--files", "{abs_files}"}, 5.0},
    {"review_context (20 files)", {"review_context", "--files", "{abs_files}"}, 3.0},
    {"review_context (200 files)", {"review_context", "--files", "{abs_files_200}"}, 3.0},
    {"minimal_context (20 files)", {"minimal_context", "--files", "{abs_files}"}, 3.0},
    {"minimal_context (200 files)", {"minimal_context", "--files", "{abs_files_200}"}, 3.0},
};

constexpr int kSeedFiles = 20;
constexpr int kChangedFiles = 200;

// ---- Measuring -----------------------------------------------------------------------------------





// The floor: every node row (all thirteen columns the analyses read) and every edge row.
int bare_select(const char* db_path) {
    auto db = tessary::common::connect_ro(db_path);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 2;
    }
    std::size_t bytes = 0, rows = 0;
    for (const char* sql :
         {"SELECT id, kind, name, qname, symbol, file_path, line_start, line_end, language, parent_name, is_test, "
          "community_id, extra FROM nodes",
          "SELECT kind, caller_symbol, callee_symbol FROM edges"}) {
        auto st = db->prepare(sql);
        if (!st) return 2;
        const int cols = st->columns();
        while (true) {
            auto more = st->step();
            if (!more) return 2;
            if (!*more) break;
            ++rows;
            for (int c = 0; c < cols; ++c) bytes += st->text_view(c).size();
        }
    }
    std::printf("%zu rows, %zu bytes\n", rows, bytes);
    return 0;
}

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
std::string load_average() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "?";
    double a = 0, b = 0, c = 0;
    const int got = std::fscanf(f, "%lf %lf %lf", &a, &b, &c);
    std::fclose(f);
    return got == 3 ? fmt::format("{:.1f}/{:.1f}/{:.1f}", a, b, c) : "?";
}

// ---- The synthetic graph -------------------------------------------------------------------------

struct SplitMix {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

std::string rel_file(long f) { return fmt::format("pkg{}/mod{}.py", f % 50, f); }

std::string symbol_of(long i, long files) {
    return fmt::format("scip-python python bench 1.0 `pkg{}.mod{}`/fn{}().", (i % files) % 50, i % files, i);
}

bool generate(const fs::path& repo, long nodes, long edges, long files) {
    const fs::path db_file = repo / ".tessary" / "graph.db";
    fs::create_directories(db_file.parent_path());
    const fs::path tmp = db_file.string() + ".tmp";
    fs::remove(tmp);
    auto opened = tessary::common::Db::open_rw(tmp);
    if (!opened) return false;
    auto& db = *opened;
    auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "generator: %s: %s\n", what.c_str(), db.errmsg().c_str());
        return false;
    };
    if (!tessary::graph_db::create_schema(db)) return fail("schema");
    if (!db.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN")) return fail("begin");
    {
        auto st = db.prepare(
            "INSERT INTO nodes (symbol, kind, name, qname, file_path, line_start, line_end, language, is_test, extra, "
            "updated_at, provenance) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 'Python', ?7, '{\"producer\":\"graph_db\"}', "
            "1.0, 'scip')");
        if (!st) return fail("prepare nodes");
        for (long i = 0; i < nodes; ++i) {
            const long f = i % files;
            const std::string path = (repo / rel_file(f)).string();
            const std::string name = fmt::format("fn{}", i);
            st->bind(1, symbol_of(i, files)).bind(2, i % 10 == 0 ? "Type" : "Function").bind(3, name);
            st->bind(4, path + "::" + name).bind(5, path).bind(6, static_cast<std::int64_t>(1 + i / files));
            st->bind(7, static_cast<std::int64_t>(f % 17 == 0 ? 1 : 0));
            if (!st->run()) return fail("insert node");
        }
    }
    {
        auto st = db.prepare(
            "INSERT INTO edges (kind, caller_symbol, callee_symbol, provenance, file_path, line, updated_at) "
            "VALUES (?1, ?2, ?3, 'scip', ?4, ?5, 1.0)");
        if (!st) return fail("prepare edges");
        SplitMix rng{42};
        // Callee ranks follow a power law (a few very popular functions); callers are uniform.
        // The rank is scattered over the ids so that the popular ones are not neighbours.
        for (long e = 0; e < edges; ++e) {
            const long caller = static_cast<long>(rng.next() % static_cast<std::uint64_t>(nodes));
            const double u = rng.unit();
            const long rank = std::min(nodes - 1, static_cast<long>(std::floor(std::pow(u, 3.0) * nodes)));
            const long callee = static_cast<long>((static_cast<std::uint64_t>(rank) * 2654435761ULL) %
                                                  static_cast<std::uint64_t>(nodes));
            st->bind(1, rng.next() % 7 == 0 ? "REFERENCES" : "CALLS");
            st->bind(2, symbol_of(caller, files)).bind(3, symbol_of(callee, files));
            st->bind(4, (repo / rel_file(caller % files)).string()).bind(5, static_cast<std::int64_t>(e % 500 + 1));
            if (!st->run()) return fail("insert edge");
        }
    }
    if (!tessary::graph_db::create_read_indexes(db)) return fail("read indexes");
    if (!db.exec("INSERT INTO nodes_fts(nodes_fts) VALUES ('rebuild'); COMMIT")) return fail("commit");
    if (!db.exec("PRAGMA journal_mode = DELETE")) return fail("journal mode");
    db.close();
    fs::rename(tmp, db_file);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--measure") return tessary::bench::measure_main(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "--bare-select") return bare_select(argv[2]);

    std::string tessary_bin;
    fs::path scratch = fs::temp_directory_path() / "tessary-graph-bench";
    int runs = 3;
    long nodes = 100000, edges = 500000, files = 2000;
    std::string only;           // run only the operations whose label holds this text
    double time_limit_s = 60;  // per command
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const std::string v = argv[i + 1];
        if (k == "--tessary") tessary_bin = v;
        else if (k == "--scratch") scratch = v;
        else if (k == "--runs") runs = std::max(1, std::atoi(v.c_str()));
        else if (k == "--nodes") nodes = std::max(1L, std::atol(v.c_str()));
        else if (k == "--edges") edges = std::max(0L, std::atol(v.c_str()));
        else if (k == "--files") files = std::max(1L, std::atol(v.c_str()));
        else if (k == "--only") only = v;
        else if (k == "--time-limit") time_limit_s = std::max(1.0, std::atof(v.c_str()));
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (tessary_bin.empty()) {
        std::fprintf(stderr,
                     "usage: graph_bench --tessary BIN [--scratch DIR] [--runs N] [--nodes N] [--edges N] [--files N] "
                     "[--only TEXT] [--time-limit S]\n");
        return 2;
    }
    files = std::min(files, nodes);
    const std::string self = fs::canonical("/proc/self/exe").string();
    const fs::path repo = fs::absolute(scratch) / fmt::format("graph-{}n-{}e-{}f", nodes, edges, files);
    const fs::path db_file = repo / ".tessary" / "graph.db";
    if (!fs::exists(db_file)) {
        std::printf("generating %ld nodes, %ld edges over %ld files in %s ...\n", nodes, edges, files, db_file.c_str());
        std::fflush(stdout);
        const auto t0 = std::chrono::steady_clock::now();
        if (!generate(repo, nodes, edges, files)) return 2;
        std::printf("generated in %.1f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }

    // Relative seeds (matched as path suffixes) and the absolute paths that the change analyses
    // compare exactly, as graph.db stores them. The absolute lists start one file later: with the
    // default sizes every tenth file holds only "Type" nodes, which are never changed functions.
    auto file_list = [&](int count, bool absolute) {
        std::string list;
        for (int f = 0; f < count && f < files; ++f) {
            const std::string rel = rel_file((f * (files / std::min<long>(count, files)) + (absolute ? 1 : 0)) % files);
            list += (f ? "," : "") + (absolute ? (repo / rel).string() : rel);
        }
        return list;
    };
    const std::string seed_files = file_list(kSeedFiles, false);
    const std::string abs_files = file_list(kSeedFiles, true);
    const std::string abs_files_200 = file_list(kChangedFiles, true);
    auto expand = [&](const std::string& arg) -> const std::string& {
        if (arg == "{files}") return seed_files;
        if (arg == "{abs_files}") return abs_files;
        if (arg == "{abs_files_200}") return abs_files_200;
        return arg;
    };

    struct Command {
        std::string label;
        std::vector<std::string> argv;
        double max_ratio;
    };
    std::vector<Command> commands;
    commands.push_back({"(a) bare SELECT of all rows", {self, "--bare-select", db_file.string()}, 0});
    for (const auto& op : kOps) {
        if (!only.empty() && std::string(op.label).find(only) == std::string::npos) continue;
        std::vector<std::string> cmd{tessary_bin, "graph_query", op.args[0], "--repo", repo.string()};
        for (std::size_t i = 1; i < op.args.size(); ++i) cmd.push_back(expand(op.args[i]));
        commands.push_back({op.label, cmd, op.max_ratio});
    }
    setenv("BENCH_TIME_LIMIT_S", fmt::format("{}", time_limit_s).c_str(), 1);

    const std::string load_before = load_average();
    std::vector<std::vector<double>> wall(commands.size()), peak(commands.size()), out(commands.size());
    std::vector<bool> timed_out(commands.size(), false);
    for (int r = 0; r < runs; ++r) {
        for (std::size_t c = 0; c < commands.size(); ++c) {
            if (timed_out[c]) continue;
            auto s = run_measured(self, commands[c].argv);
            if (s && s->exit_code == -2) {
                timed_out[c] = true;
                continue;
            }
            if (!s || s->exit_code != 0) {
                std::fprintf(stderr, "%s failed (run %d)\n", commands[c].label.c_str(), r + 1);
                return 2;
            }
            wall[c].push_back(s->wall_ms);
            peak[c].push_back(static_cast<double>(s->peak_kb));
            out[c].push_back(static_cast<double>(s->out_bytes));
        }
    }

    const double floor_ms = median(wall[0]);
    std::printf("\n%ld nodes, %ld edges, %ld files; medians of %d runs; load average %s before, %s after\n", nodes,
                edges, files, runs, load_before.c_str(), load_average().c_str());
    std::printf("%-30s %10s %10s %10s %8s %8s\n", "command", "wall ms", "peak MB", "out MB", "ratio", "target");
    // A change analysis or a context whose answer is large may spend about 1 s per 100 MB it
    // prints; the two that list flows must also hold at most twice the impact analysis's memory
    // whatever their output size: they write their answer as they go.
    double impact_mb = 0;
    for (std::size_t c = 0; c < commands.size(); ++c)
        if (commands[c].label.starts_with("impact_radius") && !timed_out[c]) impact_mb = median(peak[c]) / 1024.0;
    bool missed = false;
    for (std::size_t c = 0; c < commands.size(); ++c) {
        const std::string target = fmt::format("<={:.0f}", commands[c].max_ratio);
        if (timed_out[c]) {
            missed = true;
            std::printf("%-30s %10s %10s %10s %8s %7s  MISSED (stopped after %.0f s)\n", commands[c].label.c_str(), "-",
                        "-", "-", "-", target.c_str(), time_limit_s);
            continue;
        }
        const double ms = median(wall[c]);
        const double mb = median(peak[c]) / 1024.0;
        const double out_mb = median(out[c]) / (1024.0 * 1024.0);
        if (c == 0) {
            std::printf("%-30s %10.1f %10.1f %10s %8s %8s\n", commands[c].label.c_str(), ms, mb, "-", "1.00", "");
            continue;
        }
        const bool prints_flows = commands[c].label.starts_with("detect_changes") ||
                                  commands[c].label.starts_with("affected_flows");
        const bool prints_much = prints_flows || commands[c].label.starts_with("review_context") ||
                                 commands[c].label.starts_with("minimal_context");
        const double allowance_ms = prints_much ? out_mb / 100.0 * 1000.0 : 0.0;
        const double ratio = ms / floor_ms;
        const bool time_ok = ms <= commands[c].max_ratio * floor_ms + allowance_ms;
        const bool memory_ok = !prints_flows || impact_mb == 0 || mb <= 2 * impact_mb;
        missed = missed || !time_ok || !memory_ok;
        const std::string limit =
            allowance_ms > 0 ? fmt::format("  (limit {:.0f} ms)", commands[c].max_ratio * floor_ms + allowance_ms) : "";
        std::printf("%-30s %10.1f %10.1f %10.1f %8.2f %7s%s%s%s\n", commands[c].label.c_str(), ms, mb, out_mb, ratio,
                    target.c_str(), limit.c_str(), time_ok ? "" : "  MISSED", memory_ok ? "" : "  MEMORY");
    }
    return missed ? 1 : 0;
}
