// The pass that gives a `def` bound beside another binding its node costs in proportion to the
// module: an index shaped as scip-python writes `try: from _speedups import fN` /
// `except ImportError: def fN(x)` / `fN(0)`, k times in one module, is mended the same for 1,000
// and 4,000 such defs, with four times the occurrences stepped over, and each source is parsed
// once for all the Python passes. The modules that import from a mended module are read only when
// the producer named what they import by something the pass renames: many modules that import from
// another module of the same last name cost no parse, and a module the pass has read once already
// is not parsed again to follow an import.

#include "index/complete/py_branch_defs.h"

#include <gtest/gtest.h>

#include <string>

#include "index/complete/py_complete.h"
#include "proto/scip.pb.h"
#include "support/test_util.h"
#include "syntax/py_calls.h"

namespace tessary::py_branch_defs {
namespace {

using testing::TempDir;
using testing::write_text;

constexpr std::string_view kModule = "pyrefly python r 0 `pkg.big`/";

void occurrence(scip::Document& doc, int line, int col, int len, const std::string& symbol, bool definition = false) {
    auto* occ = doc.add_occurrences();
    occ->add_range(line), occ->add_range(col), occ->add_range(col + len);
    occ->set_symbol(symbol);
    if (definition) occ->set_symbol_roles(1);
}

// A module of `k` branch defs and a module that needs nothing, written under `root`, with the
// index scip-python makes of them.
scip::Index branch_defs(const std::filesystem::path& root, int k) {
    scip::Index index;
    scip::Document& big = *index.add_documents();
    big.set_relative_path("pkg/big.py");
    occurrence(big, 0, 0, 0, std::string(kModule) + "__init__:", true);
    std::string text;
    for (int i = 0; i < k; ++i) {
        const int line = 6 * i;
        const std::string name = "f" + std::to_string(i);
        const std::string local = "local " + std::to_string(i);
        const std::string fn = std::string(kModule) + name + "().";
        text += "try:\n    from _speedups import " + name + "\nexcept ImportError:\n    def " + name +
                "(x):\n        return x\n" + name + "(0)\n";
        occurrence(big, line + 1, 9, 9, "pyrefly python r 0 `_speedups`/__init__:");
        occurrence(big, line + 1, 26, static_cast<int>(name.size()), local);
        occurrence(big, line + 2, 7, 11, "python-stdlib 3.11 `builtins`/ImportError#");
        occurrence(big, line + 3, 8, static_cast<int>(name.size()), local);
        occurrence(big, line + 3, 9 + static_cast<int>(name.size()), 1, fn + "(x)", true);
        occurrence(big, line + 4, 15, 1, fn + "(x)");
        occurrence(big, line + 5, 0, static_cast<int>(name.size()), local);
    }
    write_text(root / "pkg/big.py", text);

    scip::Document& plain = *index.add_documents();
    plain.set_relative_path("pkg/plain.py");
    occurrence(plain, 0, 0, 0, "pyrefly python r 0 `pkg.plain`/__init__:", true);
    occurrence(plain, 0, 4, 3, "pyrefly python r 0 `pkg.plain`/run().", true);
    for (int r : {0, 0, 1, 12}) plain.mutable_occurrences(1)->add_enclosing_range(r);
    write_text(root / "pkg/plain.py", "def run():\n    return 1\n");
    return index;
}

struct Cost {
    std::uint64_t occurrences = 0, parses = 0;
};

Cost complete_counted(int k) {
    TempDir dir;
    scip::Index index = branch_defs(dir.path(), k);
    const std::uint64_t visited = occurrences_visited(), parses = py_calls::python_parses();
    const auto done = py_complete::complete(index, dir.path());
    Cost cost{occurrences_visited() - visited, py_calls::python_parses() - parses};

    // Every def is its module's function with its body, and the use below it names it; the import
    // keeps the producer's name.
    EXPECT_EQ(done.branch_defs, static_cast<std::size_t>(k));
    const scip::Document& big = index.documents(0);
    for (int i = 0; i < k; i += std::max(1, k / 7)) {
        const std::string fn = std::string(kModule) + "f" + std::to_string(i) + "().";
        const auto& def = big.occurrences(1 + 7 * i + 3);
        EXPECT_EQ(def.symbol(), fn);
        EXPECT_EQ(def.symbol_roles() & 1, 1);
        EXPECT_EQ(def.enclosing_range_size(), 4);
        EXPECT_EQ(big.occurrences(1 + 7 * i + 6).symbol(), fn);
        EXPECT_EQ(big.occurrences(1 + 7 * i + 1).symbol(), "local " + std::to_string(i));
    }
    return cost;
}

TEST(PyBranchDefs, StepsOverOccurrencesInProportionToTheModule) {
    const Cost small = complete_counted(1000), large = complete_counted(4000);
    // One parse of the module that needs mending for every pass; none of the one that needs nothing.
    EXPECT_EQ(small.parses, 1u);
    EXPECT_EQ(large.parses, 1u);
    ASSERT_GT(small.occurrences, 0u);
    // Four times the defs, four times the work (a pass per def over the module's occurrences
    // made it sixteen).
    const double ratio = static_cast<double>(large.occurrences) / static_cast<double>(small.occurrences);
    EXPECT_GT(ratio, 3.6) << small.occurrences << " " << large.occurrences;
    EXPECT_LT(ratio, 4.4) << small.occurrences << " " << large.occurrences;
    // A few steps over each occurrence, whatever the module's size.
    EXPECT_LT(large.occurrences, 8u * 4000u * 7u);
}

// `pkg/util.py` binds `helper` by an import in `try` and a `def` in `except`; `followers` modules
// import it from there and call it, and `bystanders` modules import `thing` from `other/util.py`,
// a module of the same last name whose names nothing renames, and call it. With `looked_at`, every
// importer also declares a name `global` in a function of its own, which the pass reads before it
// can tell that nothing there needs mending.
scip::Index importers(const std::filesystem::path& root, int followers, int bystanders, bool looked_at = false) {
    scip::Index index;
    const std::string util = "pyrefly python r 0 `pkg.util`/";
    scip::Document& mended = *index.add_documents();
    mended.set_relative_path("pkg/util.py");
    occurrence(mended, 0, 0, 0, util + "__init__:", true);
    occurrence(mended, 1, 10, 9, "pyrefly python r 0 `pkg._speedups`/__init__:");
    occurrence(mended, 1, 27, 6, "local 0");
    occurrence(mended, 2, 7, 11, "python-stdlib 3.11 `builtins`/ImportError#");
    occurrence(mended, 3, 8, 6, "local 0");
    occurrence(mended, 3, 15, 1, util + "helper().(x)", true);
    occurrence(mended, 4, 15, 1, util + "helper().(x)");
    write_text(root / "pkg/util.py",
               "try:\n    from ._speedups import helper\nexcept ImportError:\n    def helper(x):\n        return x\n");

    const std::string other = "pyrefly python r 0 `other.util`/";
    scip::Document& namesake = *index.add_documents();
    namesake.set_relative_path("other/util.py");
    occurrence(namesake, 0, 0, 0, other + "__init__:", true);
    occurrence(namesake, 0, 4, 5, other + "thing().", true);
    for (int r : {0, 0, 1, 12}) namesake.mutable_occurrences(1)->add_enclosing_range(r);
    write_text(root / "other/util.py", "def thing():\n    return 1\n");

    // `from <module> import <name>` / blank / blank / `def run():` / `    return <name>(1)`.
    const auto importer = [&](const std::string& stem, const std::string& module, const std::string& name,
                              const std::string& imported) {
        const std::string self = "pyrefly python r 0 `pkg." + stem + "`/";
        scip::Document& doc = *index.add_documents();
        doc.set_relative_path("pkg/" + stem + ".py");
        occurrence(doc, 0, 0, 0, self + "__init__:", true);
        occurrence(doc, 0, 5, static_cast<int>(module.size()), "pyrefly python r 0 `" + module + "`/__init__:");
        occurrence(doc, 0, 13 + static_cast<int>(module.size()), static_cast<int>(name.size()), imported);
        occurrence(doc, 3, 4, 3, self + "run().", true);
        for (int r : {3, 0, 4, 20}) doc.mutable_occurrences(3)->add_enclosing_range(r);
        occurrence(doc, 4, 11, static_cast<int>(name.size()), imported);
        std::string text = "from " + module + " import " + name + "\n\n\ndef run():\n    return " + name + "(1)\n";
        if (looked_at) {
            occurrence(doc, 7, 4, 5, self + "reset().", true);
            for (int r : {7, 0, 9, 14}) doc.mutable_occurrences(5)->add_enclosing_range(r);
            occurrence(doc, 8, 11, 6, self + "_calls.");
            occurrence(doc, 9, 4, 6, self + "_calls.", true);
            text += "\n\ndef reset():\n    global _calls\n    _calls = 0\n";
        }
        write_text(root / doc.relative_path(), text);
    };
    // The producer could not tell what `pkg.util` binds `helper` to: the importer's name is a local
    // of its own that nothing defines.
    for (int i = 0; i < followers; ++i) importer("f" + std::to_string(i), "pkg.util", "helper", "local 0");
    for (int i = 0; i < bystanders; ++i) importer("b" + std::to_string(i), "other.util", "thing", other + "thing().");
    return index;
}

// The parses one completion of `importers(followers, bystanders, looked_at)` makes.
std::uint64_t parses_following(int followers, int bystanders, bool looked_at = false) {
    TempDir dir;
    scip::Index index = importers(dir.path(), followers, bystanders, looked_at);
    const std::uint64_t before = py_calls::python_parses();
    const auto done = py_complete::complete(index, dir.path());
    const std::uint64_t parses = py_calls::python_parses() - before;

    EXPECT_EQ(done.branch_defs, 1u);
    const std::string helper = "pyrefly python r 0 `pkg.util`/helper().";
    EXPECT_EQ(index.documents(0).occurrences(4).symbol(), helper);
    // Each follower's import and call name the def; each bystander's stay the namesake's.
    for (int d = 2; d < index.documents_size(); ++d) {
        const scip::Document& doc = index.documents(d);
        const bool follower = doc.relative_path().starts_with("pkg/f");
        const std::string want = follower ? helper : "pyrefly python r 0 `other.util`/thing().";
        EXPECT_EQ(doc.occurrences(2).symbol(), want) << doc.relative_path();
        EXPECT_EQ(doc.occurrences(4).symbol(), want) << doc.relative_path();
    }
    return parses;
}

TEST(PyBranchDefs, ReadsOnlyTheImportersThatHaveSomethingToFollow) {
    // The mended module once; a module that only shares its last name with it is never parsed, however
    // many there are.
    EXPECT_EQ(parses_following(0, 10), 1u);
    EXPECT_EQ(parses_following(0, 40), 1u);
    // Each module that follows the def is parsed once.
    EXPECT_EQ(parses_following(10, 40), 11u);
    EXPECT_EQ(parses_following(40, 40), 41u);
}

TEST(PyBranchDefs, FollowsWhatTheFirstReadingOfAnImporterLearnt) {
    // Every importer is parsed once while the pass looks at what it needs, the mended module too;
    // the followers among them are not parsed again to follow the def (which made 1 + 2×followers
    // + bystanders).
    struct Case {
        int followers, bystanders;
        std::uint64_t parses;
    };
    for (const Case c : {Case{0, 10, 11}, Case{10, 0, 11}, Case{10, 40, 51}, Case{40, 10, 51}})
        EXPECT_EQ(parses_following(c.followers, c.bystanders, true), c.parses) << c.followers << " " << c.bystanders;
}

}  // namespace
}  // namespace tessary::py_branch_defs
