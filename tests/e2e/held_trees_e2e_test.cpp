// What a Python build holds at once: a source's syntax tree goes as soon as the passes that look
// at its document are done with it, so a build keeps at most one tree a worker, however many
// documents of a batch the passes mend. A tree takes a couple of hundred bytes a byte of source:
// trees kept for a whole batch were the largest part of a build's memory. The real producer runs;
// the build runs in this process, where its trees are counted.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/sqlite.h"
#include "core/ts_parse.h"
#include "index/build.h"
#include "pipeline/build_cmd.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using language::ProducerFamily;
using testing::TempDir;
using testing::write_text;

std::vector<fs::path> producer_dirs() {
    return {fs::path(TESSARY_PLATFORM_DIR), testing::source_dir() / "node_modules" / ".bin"};
}

std::int64_t count_rows(const fs::path& repo, const std::string& sql) {
    auto db = common::connect_ro(repo / ".tessary/graph.db");
    EXPECT_TRUE(db) << (db ? "" : db.error());
    if (!db) return -1;
    auto st = db->prepare(sql);
    EXPECT_TRUE(st);
    if (!st) return -1;
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return row && *row ? st->int64(0) : -1;
}

// Each module is mended by every pass that reads its tree: an overload group, and a fallback `def`
// of a name an import binds, which the producer reads as a use of the import and the branch-def
// pass makes a definition — after the overload mend, so its tree waited for that mend.
TEST(HeldTrees, APythonBuildKeepsAtMostOneTreeAWorker) {
    constexpr int kModules = 24;
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    write_text(repo / "pkg/__init__.py", "");
    std::string impl;
    for (int i = 0; i < kModules; ++i) impl += fmt::format("def helper{0}(x):\n    return x\n\n\n", i);
    write_text(repo / "pkg/impl.py", impl);
    for (int i = 0; i < kModules; ++i)
        write_text(repo / fmt::format("pkg/m{}.py", i),
                   fmt::format("from typing import overload\n\n"
                               "try:\n    from pkg.impl import helper{0}\n"
                               "except ImportError:\n    def helper{0}(x):\n        return -x\n\n\n"
                               "@overload\ndef f{0}(x: int) -> int: ...\n"
                               "@overload\ndef f{0}(x: str) -> str: ...\n"
                               "def f{0}(x):\n    return helper{0}(x)\n",
                               i));
    testing::init_git_repo(repo);

    for (const char* threads : {"1", "3"}) {
        testing::ScopedEnv workers("TESSARY_THREADS", threads);
        ASSERT_EQ(common::ts_trees_alive(), 0u);
        common::ts_trees_restart_peak();
        auto report = build::build_repo(repo.string(), ProducerFamily::Python, producer_dirs(), build::graph_step());
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_LE(common::ts_trees_peak(), std::stoull(threads)) << threads << " threads";
        EXPECT_EQ(common::ts_trees_alive(), 0u) << threads << " threads";
        // The passes did mend what the trees were kept for: every fallback `def` is a node of its
        // module, and each f calls it.
        EXPECT_EQ(count_rows(repo, "SELECT count(*) FROM nodes WHERE symbol GLOB '*`pkg.m*`/helper*().'"), kModules)
            << threads << " threads";
        EXPECT_EQ(count_rows(repo, "SELECT count(*) FROM edges WHERE kind = 'CALLS' AND caller_symbol GLOB "
                                   "'*`pkg.m*`/f*().' AND callee_symbol GLOB '*/helper*().'"),
                  kModules)
            << threads << " threads";
    }
}

}  // namespace
}  // namespace tessary
