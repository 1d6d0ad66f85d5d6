// A committed file whose syntax tree does not fit in memory costs its own completion and call
// sites, not the build: `tessary build` under an address-space limit at which the repository
// without that file builds still builds with it, says so in one note, and keeps every other
// file's nodes and calls.

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/common.h"
#include "core/heap_pages.h"
#include "core/sqlite.h"
#include "syntax/py_calls.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1u << 20;

// The bytes of heap a Python syntax tree of `text` holds, per byte of text.
double python_tree_bytes_per_byte(const std::string& text) {
    const auto held = [] {
        const struct mallinfo2 m = mallinfo2();
        return static_cast<double>(m.uordblks + m.hblkhd);
    };
    const double before = held();
    const common::TsTree tree = py_calls::parse_python(text);
    EXPECT_TRUE(tree);
    return (held() - before) / static_cast<double>(text.size());
}

// The head of the large file: a function whose call the graph would type CALLS, and a word that
// makes the Python completion read the file. Unclosed parentheses follow, which scip-python reads
// as a run of syntax errors and tree-sitter keeps as a tree of about 180 bytes a byte.
constexpr const char* kLargeHead =
    "from typing import overload\n\nfrom a import g\n\n\ndef big_caller():\n    return g()\n\n";

// Programs on PATH in front of the producers: the producers run without the limit, which is
// tessary's (Node reserves more address space at start than the limits here allow).
fs::path unlimited_producers(const fs::path& dir) {
    const fs::path bin = dir / "bin";
    const std::vector<std::pair<std::string, fs::path>> real = {
        {"pyloom-index", fs::path(TESSARY_PLATFORM_DIR) / "pyloom-index"},
        {"scip-typescript", source_dir() / "node_modules/.bin/scip-typescript"}};
    for (const auto& [name, program] : real) {
        write_text(bin / name, fmt::format("#!/bin/sh\nulimit -S -v unlimited\nexec '{}' \"$@\"\n", program.string()));
        fs::permissions(bin / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    return bin;
}

// `tessary build` of `repo` with its address space limited to `limit` bytes (soft limit only, so
// that the producers can lift it).
common::ProcessResult build_under(const fs::path& repo, std::uint64_t limit, const fs::path& bin) {
    common::ProcessOptions o;
    const char* inherited = std::getenv("PATH");
    o.env_set = {{"PATH", bin.string() + ":" + TESSARY_PLATFORM_DIR + ":" + (source_dir() / "node_modules/.bin").string() +
                              ":" + (inherited ? inherited : "/usr/bin:/bin")},
                 {"TESSARY_NODE_BIN_DIR", bin.string()},
                 {"TESSARY_AUTOHEAL", "off"}};
    o.timeout = scaled(std::chrono::milliseconds(300s));
    auto r = common::run_process(
        "prlimit", {fmt::format("--as={}:", limit), "--", tessary_bin().string(), "build", "--repo", repo.string()}, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_FALSE(r->timed_out) << r->err;
    return *r;
}

void write_small_files(const fs::path& repo) {
    write_text(repo / "a.py", "def f():\n    return g()\n\n\ndef g():\n    return 1\n");
    write_text(repo / "b.ts",
               "export function h(): number {\n  return k();\n}\n\nexport function k(): number {\n  return 1;\n}\n");
}

// (caller's name, callee's name, kind) of every edge of the built graph.
std::vector<std::tuple<std::string, std::string, std::string>> edges_of(const fs::path& repo) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    auto db = common::connect_ro(repo / ".tessary/graph.db");
    EXPECT_TRUE(db) << db.error();
    if (!db) return out;
    auto st = db->prepare(
        "SELECT a.name, b.name, e.kind FROM edges e JOIN nodes a ON a.symbol = e.caller_symbol "
        "JOIN nodes b ON b.symbol = e.callee_symbol ORDER BY 1, 2, 3");
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    while (true) {
        auto row = st->step();
        EXPECT_TRUE(row) << row.error();
        if (!row || !*row) break;
        out.emplace_back(st->text(0), st->text(1), st->text(2));
    }
    return out;
}

using Edge = std::tuple<std::string, std::string, std::string>;

TEST(StarvedParseE2E, AFileWhoseTreeDoesNotFitCostsItsOwnPassesNotTheBuild) {
    if (!kMemoryLimitsApply || !common::kHeapPagesApply)
        GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any limit here";
    TempDir dir;
    const fs::path bin = unlimited_producers(dir.path());

    // The lowest of a few limits at which the repository without the large file builds.
    const fs::path plain = dir / "plain";
    write_small_files(plain);
    init_git_repo(plain);
    std::uint64_t limit = 0;
    std::string tried;
    for (std::uint64_t mib : {256, 384, 512, 768, 1024, 1536}) {
        const auto r = build_under(plain, mib * kMiB, bin);
        if (r.exit_code == 0) {
            limit = mib * kMiB;
            break;
        }
        tried += fmt::format("{} MiB: {}{}\n", mib, r.out, r.err);
    }
    ASSERT_NE(limit, 0u) << "the repository without the large file builds under none of the limits:\n" << tried;
    EXPECT_EQ(edges_of(plain), (std::vector<Edge>{{"f", "g", "CALLS"}, {"h", "k", "CALLS"}}));

    // A large file whose syntax tree alone needs half as much again as the whole limit, within
    // the size the call-site detection reads (4 MiB).
    const double per_byte = python_tree_bytes_per_byte(std::string(kLargeHead) + std::string(64 * 1024, ')'));
    ASSERT_GT(per_byte, 10.0);
    const auto parens = static_cast<std::size_t>(std::ceil(1.5 * static_cast<double>(limit) / per_byte));
    ASSERT_LT(parens + std::string(kLargeHead).size(), 4 * kMiB)
        << per_byte << " bytes a byte: the large file would pass the call-site detection's bound";

    const fs::path repo = dir / "repo";
    write_small_files(repo);
    write_text(repo / "big.py", std::string(kLargeHead) + std::string(parens, ')') + "\n");
    init_git_repo(repo);
    const auto r = build_under(repo, limit, bin);
    ASSERT_EQ(r.exit_code, 0) << "limit " << limit / kMiB << " MiB\n" << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("[OK] build")) << r.out;
    EXPECT_NE(r.out.find("note: [WARN] 1 個檔案剖析時記憶體不足——略過其補全與 call site（文檔保留 producer 原樣、refs "
                         "全標 REFERENCES，例：big.py）\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.err.find("記憶體不足（配置失敗）"), std::string::npos) << r.err;
    // The large file keeps what its producer gave it (its function and its use of g), without a
    // call site; every other file's calls were found after the memory it took came back.
    EXPECT_EQ(edges_of(repo),
              (std::vector<Edge>{{"big_caller", "g", "REFERENCES"}, {"f", "g", "CALLS"}, {"h", "k", "CALLS"}}));
}

}  // namespace
}  // namespace tessary::testing
