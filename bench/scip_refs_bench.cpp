// Whole-process cost of a symbol query on a large real index, side by side:
//   (a) a bare arena decode of the index (the floor of any query on the SCIP face),
//   (b) `tessary scip_refs NAME --index FILE` with no database beside the index (SCIP face),
//   (c) the same after `--build-cache` (SQLite face).
// Each program runs under a measuring copy of this program, so the peak resident size read from
// getrusage(RUSAGE_CHILDREN) is that one child's.
//
// usage: scip_refs_bench --tessary BIN --arena-parse BIN [--node-modules DIR] [--scratch DIR]
//                        [--index FILE] [--name NAME] [--runs N]
//        scip_refs_bench --measure PROGRAM [ARGS...]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"

#include "core/fsutil.h"
#include "core/process.h"

namespace fs = std::filesystem;
using tessary::common::run_process;
using namespace tessary::bench;

namespace {





// typescript.js wraps the whole compiler in one arrow function, so every function in it would be
// a local symbol that no query can name. Without the wrapper they become the file's own symbols.
std::optional<std::string> unwrapped_typescript(const fs::path& file) {
    auto text = tessary::common::read_file(file);
    if (!text) return std::nullopt;
    const std::string open = "var ts = {}; ((module) => {\n";
    const auto head = text->find(open);
    const auto tail = text->rfind("})({ get exports()");
    if (head == std::string::npos || tail == std::string::npos || tail < head) return std::nullopt;
    const auto tail_end = text->find('\n', tail);
    text->erase(tail, tail_end == std::string::npos ? std::string::npos : tail_end - tail);
    text->replace(head, open.size(), "var ts = {};\n");
    return std::move(*text);
}

bool make_index(const fs::path& node_modules, const fs::path& scratch, const fs::path& out) {
    const fs::path project = scratch / "typescript-lib";
    std::error_code ec;
    fs::create_directories(project, ec);
    auto source = unwrapped_typescript(node_modules / "typescript" / "lib" / "typescript.js");
    if (!source) {
        std::fprintf(stderr, "cannot read or unwrap %s\n", (node_modules / "typescript" / "lib" / "typescript.js").c_str());
        return false;
    }
    if (!tessary::common::publish_file(project / "typescript.js", *source)) return false;
    auto w = tessary::common::publish_file(
        project / "tsconfig.json",
        R"({"compilerOptions":{"allowJs":true,"checkJs":false,"noEmit":true,"target":"es2020","module":"commonjs"},"include":["typescript.js"]})"
        "\n");
    if (!w) return false;
    std::fprintf(stderr, "indexing %s with scip-typescript (about half a minute)...\n", (project / "typescript.js").c_str());
    tessary::common::ProcessOptions opts;
    opts.cwd = project;
    auto r = run_process((node_modules / ".bin" / "scip-typescript").string(),
                         {"index", "--no-progress-bar", "--max-file-byte-size", "100mb", "--output", out.string()}, opts);
    if (!r || !r->success()) {
        std::fprintf(stderr, "scip-typescript failed: %s%s\n", r ? r->err.c_str() : r.error().c_str(), r ? r->out.c_str() : "");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--measure") return tessary::bench::measure_main(argc, argv);

    std::string tessary, arena, name = "createSourceFile";
    fs::path node_modules = "node_modules", scratch = "bench-scratch", index;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--tessary") tessary = v;
        else if (k == "--arena-parse") arena = v;
        else if (k == "--node-modules") node_modules = v;
        else if (k == "--scratch") scratch = v;
        else if (k == "--index") index = v;
        else if (k == "--name") name = v;
        else if (k == "--runs") runs = std::max(1, std::atoi(v.c_str()));
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (tessary.empty() || arena.empty()) {
        std::fprintf(stderr, "usage: scip_refs_bench --tessary BIN --arena-parse BIN [--node-modules DIR] "
                             "[--scratch DIR] [--index FILE] [--name NAME] [--runs N]\n");
        return 2;
    }
    std::error_code ec;
    fs::create_directories(scratch, ec);
    if (index.empty()) {
        index = scratch / "typescript.scip";
        if (!fs::exists(index) && !make_index(node_modules, scratch, index)) return 1;
    }

    // Two copies: one stays bare (SCIP face), the other gets the derived databases.
    const fs::path bare = scratch / "face-scip" / "index.scip";
    const fs::path cached = scratch / "face-sqlite" / "index.scip";
    for (const auto& p : {bare, cached}) {
        fs::remove_all(p.parent_path(), ec);
        fs::create_directories(p.parent_path(), ec);
        fs::copy_file(index, p, ec);
        if (ec) {
            std::fprintf(stderr, "copy %s: %s\n", p.c_str(), ec.message().c_str());
            return 1;
        }
    }
    auto built = run_process(tessary, {"scip_refs", "--build-cache", "--index", cached.string()});
    if (!built || !built->success()) {
        std::fprintf(stderr, "--build-cache failed: %s\n", built ? built->err.c_str() : built.error().c_str());
        return 1;
    }
    std::fputs(built->out.c_str(), stdout);

    // The two faces must agree before their costs are worth comparing.
    auto on_scip = run_process(tessary, {"scip_refs", name, "--index", bare.string()});
    auto on_sqlite = run_process(tessary, {"scip_refs", name, "--index", cached.string()});
    if (!on_scip || !on_sqlite || on_scip->exit_code != 0 || on_scip->out != on_sqlite->out) {
        std::fprintf(stderr, "the two faces do not agree on %s (exit %d / %d)\n", name.c_str(),
                     on_scip ? on_scip->exit_code : -1, on_sqlite ? on_sqlite->exit_code : -1);
        return 1;
    }

    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::vector<std::vector<std::string>> commands = {
        {arena, bare.string()},
        {tessary, "scip_refs", name, "--index", bare.string()},
        {tessary, "scip_refs", name, "--index", cached.string()},
    };
    std::vector<std::vector<double>> wall(3), peak(3);
    for (int round = 0; round < runs; ++round) {
        for (std::size_t c = 0; c < commands.size(); ++c) {
            auto s = run_measured(self, commands[c]);
            if (!s || s->exit_code != 0) {
                std::fprintf(stderr, "measurement of command %zu failed\n", c);
                return 1;
            }
            wall[c].push_back(s->wall_ms);
            peak[c].push_back(static_cast<double>(s->peak_kb));
        }
    }

    const char* labels[] = {"(a) arena parse", "(b) scip_refs, SCIP face", "(c) scip_refs, SQLite face"};
    double w[3], m[3];
    std::printf("index: %s (%.1f MB), query: %s, %d runs each, medians\n", index.c_str(),
                static_cast<double>(fs::file_size(index)) / 1e6, name.c_str(), runs);
    for (int c = 0; c < 3; ++c) {
        w[c] = median(wall[c]);
        m[c] = median(peak[c]);
        std::printf("  %-28s wall %9.1f ms   peak RSS %9.1f MB\n", labels[c], w[c], m[c] / 1024.0);
    }
    const double ba = w[1] / w[0], cb = w[2] / w[1];
    std::printf("  time   b/a = %.3f (target <= 1.5)   c/b = %.4f (target <= 0.05)\n", ba, cb);
    std::printf("  memory b/a = %.3f                   c/b = %.4f\n", m[1] / m[0], m[2] / m[1]);
    const bool ok = ba <= 1.5 && cb <= 0.05;
    std::printf("%s\n", ok ? "[OK] targets met" : "[WARN] a target was missed");
    return ok ? 0 : 1;
}
