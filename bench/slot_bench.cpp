// Cost of the index slot's own work, side by side with what it waits on, medians of --runs
// (default 3) with each command's peak resident size:
//   1. warm `tessary freshness` on a 20,000-file repository against `git status --porcelain`
//      on the same tree (target: at most 2x);
//   2. warm `scip_refs --repo` (which checks the slot's freshness first) against the same query
//      with `--index` on that repository (target: at most 2x);
//   3. a warm answer from the derived databases (built by `--build-cache`) against a cold one
//      that decodes the index itself (target: warm at most 5% of cold);
//   4. tessary's own share of `build` on a generated TypeScript project of 250 files against
//      the producer run alone (target: at most 10% of the producer's time).
//
// usage: slot_bench --tessary BIN --node-modules DIR [--scratch DIR] [--files N] [--runs N]
//                   [--keep] [--only freshness|build]
//        slot_bench --measure PROGRAM [ARGS...]

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.h"
#include "index/cache.h"
#include "index/fndefs.h"
#include "harness.h"
#include "proto/scip.pb.h"

namespace fs = std::filesystem;
using tessary::common::ProcessOptions;
using tessary::common::run_process;

using tessary::bench::median;
using tessary::bench::run_measured;
using tessary::bench::Sample;

namespace {

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "set-up failed: %s\n", what);
        std::exit(2);
    }
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

void git_commit_all(const fs::path& repo) {
    ProcessOptions o;
    o.env_set = {{"GIT_AUTHOR_NAME", "b"}, {"GIT_AUTHOR_EMAIL", "b@b"}, {"GIT_COMMITTER_NAME", "b"},
                 {"GIT_COMMITTER_EMAIL", "b@b"}};
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-C", repo.string(), "init", "-q"},
             {"-C", repo.string(), "add", "-A"},
             {"-C", repo.string(), "commit", "-qm", "bench"}}) {
        auto r = run_process("git", args, o);
        must(r && r->success(), "git");
    }
}

std::string self_path;

Sample measured(const std::vector<std::string>& command, bool want_success = true) {
    auto s = run_measured(self_path, command);
    if (!s || (want_success && s->exit_code != 0)) {
        std::string line;
        for (const auto& a : command) line += a + " ";
        std::fprintf(stderr, "measured command failed: %s\n", line.c_str());
        std::exit(2);
    }
    return *s;
}

void add(std::vector<double>& times, long& peak, const Sample& s) {
    times.push_back(s.wall_ms);
    peak = std::max(peak, s.peak_kb);
}

void print_pair(const char* what, const char* left_name, const std::vector<double>& l, long lpeak,
                const char* right_name, const std::vector<double>& r, long rpeak, const char* target) {
    const double lm = median(l), rm = median(r);
    std::printf("%s (median of %zu): %s %.1f ms (peak %ld kB), %s %.1f ms (peak %ld kB), ratio %.3f (%s)\n", what,
                l.size(), left_name, lm, lpeak, right_name, rm, rpeak, rm > 0 ? lm / rm : 0.0, target);
}

void slot_part(const std::string& tessary, const fs::path& scratch, int files, int runs) {
    const fs::path repo = scratch / "fresh-repo";
    fs::remove_all(repo);
    scip::Index index;
    index.mutable_metadata()->mutable_tool_info()->set_name("bench");
    for (int i = 0; i < files; ++i) {
        const std::string module = fmt::format("pkg{:03}.mod{:05}", i % 200, i);
        const std::string rel = fmt::format("pkg{:03}/mod{:05}.py", i % 200, i);
        write(repo / rel, fmt::format("def f{}(x):\n    return x + {}\n", i, i));
        auto* doc = index.add_documents();
        doc->set_relative_path(rel);
        doc->set_language("python");
        // One definition per file and a reference to the previous file's function.
        auto* def = doc->add_occurrences();
        def->set_symbol(fmt::format("scip-python python bench 1.0 `{}`/f{}().", module, i));
        def->set_symbol_roles(1);
        for (int v : {0, 4, 0, 6}) def->add_range(v);
        if (i > 0) {
            auto* ref = doc->add_occurrences();
            ref->set_symbol(fmt::format("scip-python python bench 1.0 `pkg{:03}.mod{:05}`/f{}().", (i - 1) % 200, i - 1,
                                        i - 1));
            for (int v : {1, 11, 14}) ref->add_range(v);
        }
    }
    write(repo / ".gitignore", ".tessary/\n");
    git_commit_all(repo);
    const fs::path slot = repo / ".tessary/scip/index.scip";
    fs::create_directories(slot.parent_path());
    {
        std::ofstream out(slot, std::ios::binary);
        must(index.SerializeToOstream(&out), "index");
    }
    auto stamped = run_process(tessary, {"scip_refs", "--repo", repo.string(), "--stamp-meta"});
    must(stamped && stamped->success(), "stamp");
    const std::string name = fmt::format("f{}", files / 2);
    const std::vector<std::string> freshness{tessary, "freshness", "--repo", repo.string()};
    const std::vector<std::string> git{"git", "-C", repo.string(), "status", "--porcelain"};
    const std::vector<std::string> by_repo{tessary, "scip_refs", name, "--repo", repo.string()};
    const std::vector<std::string> by_index{tessary, "scip_refs", name, "--index", slot.string()};
    const std::vector<std::string> build_cache{tessary, "scip_refs", "--index", slot.string(), "--build-cache"};
    measured(build_cache);
    // Warm every side once: the page cache, the identity cache and the derived databases.
    measured(freshness);
    measured(git);
    measured(by_repo);
    measured(by_index);

    std::vector<double> t, g, r, x;
    long tp = 0, gp = 0, rp = 0, xp = 0;
    for (int i = 0; i < runs; ++i) {
        add(t, tp, measured(freshness));
        add(g, gp, measured(git));
        add(r, rp, measured(by_repo));
        add(x, xp, measured(by_index));
    }
    print_pair(fmt::format("warm freshness, {} files", files).c_str(), "tessary freshness", t, tp,
               "git status --porcelain", g, gp, "target <= 2");
    print_pair(fmt::format("warm scip_refs, {} files", files).c_str(), "--repo", r, rp, "--index", x, xp,
               "target <= 2");

    // Cold: no derived databases beside the index, so the query decodes the index itself; warm:
    // the databases built by `--build-cache` answer.
    std::vector<double> cold, warm;
    long cp = 0, wp = 0;
    for (int i = 0; i < runs; ++i) {
        fs::remove(tessary::cache::sqlite_path(slot));
        fs::remove(tessary::fndefs::fndefs_path(slot));
        add(cold, cp, measured(by_index));
        measured(build_cache);
        add(warm, wp, measured(by_index));
    }
    print_pair(fmt::format("answer from the derived databases, {} files", files).c_str(), "warm", warm, wp, "cold",
               cold, cp, "target <= 0.05");
}

void build_share_part(const std::string& tessary, const fs::path& node_modules, const fs::path& scratch, int runs) {
    const fs::path repo = scratch / "ts-repo";
    fs::remove_all(repo);
    for (int i = 0; i < 250; ++i) {
        std::string text = fmt::format("import {{ f{} }} from './m{}';\n", (i + 1) % 250, (i + 1) % 250);
        text += fmt::format("export function f{}(x: number): number {{\n  return x > 0 ? f{}(x - 1) : {};\n}}\n", i,
                            (i + 1) % 250, i);
        for (int k = 0; k < 20; ++k)
            text += fmt::format("export class C{}_{} {{ m(y: string): string {{ return y + '{}'; }} }}\n", i, k, k);
        write(repo / "src" / fmt::format("m{}.ts", i), text);
    }
    write(repo / "tsconfig.json", "{\"compilerOptions\":{\"target\":\"ES2022\",\"module\":\"NodeNext\",\"strict\":true},"
                                  "\"include\":[\"src\"]}\n");
    write(repo / ".gitignore", ".tessary/\n");
    git_commit_all(repo);
    const std::string producer = (node_modules / ".bin/scip-typescript").string();
    std::vector<double> b, p;
    long bp = 0, pp = 0;
    const std::vector<std::string> build{"env", fmt::format("TESSARY_NODE_BIN_DIR={}", (node_modules / ".bin").string()),
                                         tessary, "build", "--repo", repo.string(), "--producer", "typescript"};
    const std::vector<std::string> alone{producer, "index", "--cwd", repo.string(), (repo / "tsconfig.json").string(),
                                         "--no-progress-bar", "--output", (scratch / "alone.scip").string()};
    for (int i = 0; i < runs; ++i) {
        add(b, bp, measured(build));
        add(p, pp, measured(alone));
    }
    const double bm = median(b), pm = median(p);
    std::printf("build, 250 TypeScript files (median of %d): tessary build %.0f ms (peak %ld kB), scip-typescript alone "
                "%.0f ms (peak %ld kB), tessary's own share %.1f%% (target <= 10%%)\n",
                runs, bm, bp, pm, pp, 100.0 * (bm - pm) / pm);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--measure") return tessary::bench::measure_main(argc, argv);
    self_path = fs::canonical("/proc/self/exe").string();
    std::string tessary;
    fs::path node_modules, scratch = fs::temp_directory_path() / "tessary-slot-bench";
    int files = 20000, runs = 3;
    bool keep = false, only_freshness = false, only_build = false;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--keep") {
            keep = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string v = argv[++i];
        if (k == "--tessary") tessary = v;
        else if (k == "--node-modules") node_modules = v;
        else if (k == "--scratch") scratch = v;
        else if (k == "--files") files = std::stoi(v);
        else if (k == "--runs") runs = std::stoi(v);
        else if (k == "--only") {
            only_freshness = v == "freshness";
            only_build = v == "build";
        }
    }
    if (tessary.empty() || node_modules.empty()) {
        std::fprintf(stderr, "usage: slot_bench --tessary BIN --node-modules DIR [--scratch DIR] [--files N] [--runs N]\n");
        return 2;
    }
    fs::create_directories(scratch);
    // The producer resolves its own relative arguments: hand every path over absolute.
    scratch = fs::absolute(scratch);
    node_modules = fs::absolute(node_modules);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    if (!only_build) slot_part(tessary, scratch, files, runs);
    if (!only_freshness) build_share_part(tessary, node_modules, scratch, runs);
    if (getloadavg(load, 3) == 3) std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    if (!keep) fs::remove_all(scratch);
    return 0;
}
