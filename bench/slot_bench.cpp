// Cost of the index slot's own work, side by side with what it waits on:
//   1. warm `tessary freshness` on a 20,000-file repository against `git status --porcelain`
//      on the same tree (target: at most 2x);
//   2. tessary's own share of `build` on a generated TypeScript project of 250 files against
//      the producer run alone (target: at most 10% of the producer's time).
//
// usage: slot_bench --tessary BIN --node-modules DIR [--scratch DIR] [--files N] [--runs N]
//                   [--keep] [--only freshness]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.h"
#include "harness.h"
#include "proto/scip.pb.h"

namespace fs = std::filesystem;
using tessary::common::ProcessOptions;
using tessary::common::run_process;

using tessary::bench::median;

namespace {

double run_ms(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& o = {}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process(program, args, o);
    const auto end = std::chrono::steady_clock::now();
    if (!r) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), r.error().c_str());
        std::exit(2);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}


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

void freshness_part(const std::string& tessary, const fs::path& scratch, int files, int runs) {
    const fs::path repo = scratch / "fresh-repo";
    fs::remove_all(repo);
    scip::Index index;
    index.mutable_metadata()->mutable_tool_info()->set_name("bench");
    for (int i = 0; i < files; ++i) {
        const std::string rel = fmt::format("pkg{:03}/mod{:05}.py", i % 200, i);
        write(repo / rel, fmt::format("def f{}(x):\n    return x + {}\n", i, i));
        index.add_documents()->set_relative_path(rel);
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
    // Warm both sides once.
    run_ms(tessary, {"freshness", "--repo", repo.string()});
    run_ms("git", {"-C", repo.string(), "status", "--porcelain"});
    std::vector<double> t, g;
    for (int i = 0; i < runs; ++i) {
        t.push_back(run_ms(tessary, {"freshness", "--repo", repo.string()}));
        g.push_back(run_ms("git", {"-C", repo.string(), "status", "--porcelain"}));
    }
    const double tm = median(t), gm = median(g);
    std::printf("freshness, %d files (warm, median of %d): tessary freshness %.1f ms, git status --porcelain %.1f ms, "
                "ratio %.2f (target <= 2)\n",
                files, runs, tm, gm, tm / gm);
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
    ProcessOptions o;
    o.env_set = {{"TESSARY_NODE_BIN_DIR", (node_modules / ".bin").string()}};
    std::vector<double> b, p;
    for (int i = 0; i < runs; ++i) {
        b.push_back(run_ms(tessary, {"build", "--repo", repo.string(), "--producer", "typescript"}, o));
        p.push_back(run_ms(producer, {"index", "--cwd", repo.string(), (repo / "tsconfig.json").string(),
                                      "--no-progress-bar", "--output", (scratch / "alone.scip").string()}));
    }
    const double bm = median(b), pm = median(p);
    std::printf("build, 250 TypeScript files (median of %d): tessary build %.0f ms, scip-typescript alone %.0f ms, "
                "tessary's own share %.1f%% (target <= 10%%)\n",
                runs, bm, pm, 100.0 * (bm - pm) / pm);
}

}  // namespace

int main(int argc, char** argv) {
    std::string tessary;
    fs::path node_modules, scratch = fs::temp_directory_path() / "tessary-slot-bench";
    int files = 20000, runs = 5;
    bool keep = false, only_freshness = false;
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
        else if (k == "--only") only_freshness = v == "freshness";
    }
    if (tessary.empty() || node_modules.empty()) {
        std::fprintf(stderr, "usage: slot_bench --tessary BIN --node-modules DIR [--scratch DIR] [--files N] [--runs N]\n");
        return 2;
    }
    fs::create_directories(scratch);
    freshness_part(tessary, scratch, files, runs);
    if (!only_freshness) build_share_part(tessary, node_modules, scratch, std::max(1, runs / 2));
    if (!keep) fs::remove_all(scratch);
    return 0;
}
