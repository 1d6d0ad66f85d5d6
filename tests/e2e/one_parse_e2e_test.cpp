// What a build parses: each source once, in the completion, whose tree also gives the graph its
// call sites; and a graph built that way holds the same edges as one built alone, which parses
// every file itself. What it holds: a tree goes as soon as the passes that look at its document
// are done with it. The real producers run; the build runs in this process, where its parses and
// its trees are counted.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/common.h"
#include "core/sqlite.h"
#include "core/ts_parse.h"
#include "graph/graph_db_build.h"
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

using Edge = std::tuple<std::string, std::string, std::string, std::string, std::string>;

std::set<Edge> edges(const fs::path& repo) {
    std::set<Edge> out;
    auto db = common::connect_ro(repo / ".tessary/graph.db");
    EXPECT_TRUE(db) << (db ? "" : db.error());
    if (!db) return out;
    auto st = db->prepare("SELECT kind, caller_symbol, callee_symbol, file_path, line FROM edges");
    EXPECT_TRUE(st);
    if (!st) return out;
    for (;;) {
        auto row = st->step();
        EXPECT_TRUE(row);
        if (!row || !*row) break;
        out.emplace(st->text(0), st->text(1), st->text(2), st->text(3), st->text(4));
    }
    return out;
}

// The files whose calls the graph typed "CALLS".
std::set<std::string> files_with_calls(const std::set<Edge>& all) {
    std::set<std::string> out;
    for (const auto& [kind, caller, callee, file, line] : all)
        if (kind == "CALLS") out.insert(fs::path(file).filename().string());
    return out;
}

struct Built {
    std::uint64_t build_parses = 0;  // of the whole build, the graph included
    std::uint64_t alone_parses = 0;  // of `graph_db build` on the index the build published
    std::set<Edge> built, alone;
};

Built build_then_graph_alone(const fs::path& repo, ProducerFamily family) {
    Built out;
    const std::uint64_t before = common::ts_parses();
    auto report = build::build_repo(repo.string(), family, producer_dirs(), build::graph_step());
    out.build_parses = common::ts_parses() - before;
    EXPECT_TRUE(report) << (report ? "" : report.error().message);
    out.built = edges(repo);
    const std::uint64_t again = common::ts_parses();
    auto alone = graph_db::build_from_cache(repo.string());
    out.alone_parses = common::ts_parses() - again;
    EXPECT_TRUE(alone) << (alone ? "" : alone.error());
    out.alone = edges(repo);
    return out;
}

std::set<std::string> numbered(const std::string& stem, const std::string& ext, int n) {
    std::set<std::string> out;
    for (int i = 0; i < n; ++i) out.insert(fmt::format("{}{}.{}", stem, i, ext));
    return out;
}

// Files that every pass of the completion reads: a TypeScript module of calls, and a Python one
// that names `overload`, whose tree the passes need. A Python package's empty __init__.py needs no
// pass and holds no reference: nobody parses it.
TEST(OneParse, ABuildParsesEachSourceOnceAndTheGraphAloneParsesEachOnce) {
    struct Case {
        ProducerFamily family;
        std::string folder, ext;
        const char* module;  // {0}: the module's number
    };
    const std::vector<Case> cases = {
        {ProducerFamily::TypeScript, "src", "ts",
         "export function leaf{0}(x: number): number {{\n    return x + {0};\n}}\n\n"
         "export class Box{0} {{\n    run(): number {{\n        return leaf{0}(1);\n    }}\n}}\n\n"
         "export function top{0}(): number {{\n    const b = new Box{0}();\n    return b.run() + leaf{0}(2);\n}}\n"},
        {ProducerFamily::Python, "pkg", "py",
         "from typing import overload\n\n\n@overload\ndef f{0}(x: int) -> int: ...\n"
         "@overload\ndef f{0}(x: str) -> str: ...\ndef f{0}(x):\n    return g{0}(x)\n\n\n"
         "def g{0}(x):\n    return x\n"},
    };
    constexpr int kFiles = 6;
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path repo = tmp / "repo";
        for (int i = 0; i < kFiles; ++i)
            write_text(repo / c.folder / fmt::format("m{}.{}", i, c.ext), fmt::format(fmt::runtime(c.module), i));
        if (c.family == ProducerFamily::Python) write_text(repo / c.folder / "__init__.py", "");
        testing::init_git_repo(repo);
        const Built b = build_then_graph_alone(repo, c.family);
        // The completion parses each file and hands its calls on: the graph parses none again.
        EXPECT_EQ(b.build_parses, static_cast<std::uint64_t>(kFiles)) << c.ext;
        EXPECT_EQ(b.alone_parses, static_cast<std::uint64_t>(kFiles)) << c.ext;
        EXPECT_EQ(files_with_calls(b.built), numbered("m", c.ext, kFiles)) << c.ext;
        EXPECT_EQ(b.built, b.alone) << c.ext;
    }
}

// The calls read off the completion's trees are the calls the graph finds by itself, also where
// the two readings differ: a lone CR, which the Python passes read as a line end and the call-site
// lines do not (the file is parsed once all the same); a file the parser cannot read whole;
// TypeScript the grammar misreads until repaired.
TEST(OneParse, TheGraphOfABuildHoldsTheEdgesOfTheGraphBuiltAlone) {
    TempDir tmp;
    const fs::path py = tmp / "py";
    const std::string overloaded =
        "from typing import overload\n\n\n@overload\ndef f(x: int) -> int: ...\n@overload\n"
        "def f(x: str) -> str: ...\ndef f(x):\n    return g(x)\n\n\ndef g(x):\n    return x\n";
    write_text(py / "pkg/lf.py", overloaded);
    std::string lone_cr = overloaded, crlf;
    for (char& c : lone_cr)
        if (c == '\n') c = '\r';
    lone_cr += "\n\ndef h():\n    return g(1) + f(2)\n";
    for (char c : overloaded) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_text(py / "pkg/lone_cr.py", lone_cr);
    write_text(py / "pkg/crlf.py", crlf);
    write_text(py / "pkg/broken.py", overloaded + "\ndef k(:\n    return g(1)\n");
    testing::init_git_repo(py);
    const Built p = build_then_graph_alone(py, ProducerFamily::Python);
    EXPECT_FALSE(p.built.empty());
    EXPECT_EQ(p.built, p.alone);
    // The file with a lone CR too is parsed once: its calls are read in its own lines off that tree.
    EXPECT_EQ(p.build_parses, 4u);

    const fs::path ts = tmp / "ts";
    write_text(ts / "src/a.ts",
               "export function g(x: number): number {\n    return x;\n}\n"
               "export class Base {\n    constructor(public n: number) {}\n}\n"
               "export class Child extends Base {\n    constructor() {\n        super(g(1));\n    }\n}\n");
    // An object type's member followed by a generic call signature on the next line.
    write_text(ts / "src/repaired.ts",
               "import { g } from './a';\n"
               "export interface Pick {\n    name: string\n    <T>(value: T): T;\n}\n"
               "export function use(): number {\n    return g(2) + g(3);\n}\n");
    write_text(ts / "src/broken.ts",
               "import { g } from './a';\nexport function bad(): number {\n    return g(4) +;\n}\n"
               "export function fine(): number {\n    return g(5);\n}\n");
    write_text(ts / "src/c.js", "import { g } from './a';\nexport function viaJs() {\n    return g(6);\n}\n");
    testing::init_git_repo(ts);
    const Built t = build_then_graph_alone(ts, ProducerFamily::TypeScript);
    EXPECT_FALSE(t.built.empty());
    EXPECT_EQ(t.built, t.alone);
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

// Modules that follow a fallback `def` through their imports: `pkg/base.py` binds each helper by
// an import in `try` and a `def` in `except`, each first-hop module imports one from there, each
// second-hop module imports it from a first-hop one. The branch-def pass parses the importers
// only once every mend is known, after the passes of one document are done; their calls must
// still reach the graph from that parse. A first-hop module that another pass had parsed already
// (it names `overload`) is not parsed again to follow its import.
TEST(OneParse, TheImportersOfAFallbackDefAreParsedOnceABuild) {
    struct Case {
        const char* shape;
        const char* first_hop_note;  // a line of each first-hop module that another pass may read
        const char* beside_import;   // a statement on the first-hop import's line, before it
    };
    const std::vector<Case> cases = {
        {"plain importers", "", ""},
        {"importers another pass parses first", "# no overload here: a word that makes the overload pass look\n", ""},
        {"importers whose import shares its line", "", "x = 1; "},
        {"importers whose import shares its line below another import", "import os\n", "x = 1; "},
    };
    constexpr int kNames = 8;
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path repo = tmp / "repo";
        write_text(repo / "pkg/__init__.py", "");
        std::string base;
        for (int i = 0; i < kNames; ++i)
            base += fmt::format("try:\n    from ._speedups import helper{0}\nexcept ImportError:\n"
                                "    def helper{0}(x):\n        return x + {0}\n\n\n",
                                i);
        write_text(repo / "pkg/base.py", base);
        for (int i = 0; i < kNames; ++i) {
            write_text(repo / fmt::format("pkg/a{}.py", i),
                       fmt::format("{1}{2}from pkg.base import helper{0}\n\n\ndef run{0}(x):\n    return helper{0}(x) * 2\n",
                                   i, c.first_hop_note, c.beside_import));
            write_text(repo / fmt::format("pkg/b{}.py", i),
                       fmt::format("from pkg.a{0} import helper{0}, run{0}\n\n\n"
                                   "def use{0}(x):\n    return run{0}(helper{0}(x))\n",
                                   i));
        }
        testing::init_git_repo(repo);
        const Built b = build_then_graph_alone(repo, ProducerFamily::Python);
        // base.py and every importer, once each; the empty package file is parsed by nobody.
        const auto files = static_cast<std::uint64_t>(1 + 2 * kNames);
        EXPECT_EQ(b.build_parses, files) << c.shape;
        EXPECT_EQ(b.alone_parses, files) << c.shape;
        EXPECT_EQ(b.built, b.alone) << c.shape;
        // The imports were followed: both hops call the fallback `def`.
        for (const char* hop : {"a", "b"})
            EXPECT_EQ(count_rows(repo, fmt::format("SELECT count(*) FROM edges WHERE kind = 'CALLS' AND file_path GLOB "
                                                   "'*/pkg/{}*.py' AND callee_symbol GLOB '*`pkg.base`/helper*().'",
                                                   hop)),
                      kNames)
                << c.shape << " " << hop;
    }
}

// A tree takes a couple of hundred bytes a byte of source: trees kept for a whole batch were the
// largest part of a build's memory. Each module is mended by every pass that reads its tree: an
// overload group, and a fallback `def` of a name an import binds, which the producer reads as a
// use of the import and the branch-def pass makes a definition after the overload mend, so the
// tree once waited for that mend.
TEST(OneParse, APythonBuildKeepsAtMostOneTreeAWorker) {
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
