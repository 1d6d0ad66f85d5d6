/*
 * Supplies sources and a hand-made SCIP index that describes them, so that a graph built from the
 * two can be checked against known answers. `write_repo` puts the sources on disk and stores what
 * `index()` returns in the repository's default slot. The source texts and the positions in
 * `index()` depend on each other: a line or column moved in one must be moved in the other.
 */
#include "support/graph_build_fixture.h"

#include "support/scip_fixtures.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::testing::graph_build_fixture {

namespace fs = std::filesystem;

// The symbols below are put together from this prefix at start-up, in the order of their
// definitions, so it has to stay above them.
const std::string PY = "scip-python python demo 0.1 ";
const std::string MAIN = PY + "`app.main`/main().";
const std::string RUN = PY + "`app.main`/run().";
const std::string DUP = PY + "`app.dup`/dup().";
const std::string HELPER = PY + "`app.util`/helper().";
const std::string WIDGET = PY + "`app.util`/Widget#";
const std::string INIT = PY + "`app.util`/Widget#__init__().";
const std::string VALUE = PY + "`app.util`/VALUE.";
const std::string PRINT = "scip-python python python-stdlib 3.11 builtins/print().";
const std::string TS = "scip-typescript npm demo 1.0 ";
const std::string FMT = TS + "web/`app.ts`/fmt().";
const std::string RENDER = TS + "web/`app.ts`/render().";

const std::string kMainPy =
    "from app.util import helper, Widget\n"
    "\n"
    "def main():\n"
    "    helper(1); helper(2)\n"
    "    w = Widget()\n"
    "    return helper\n"
    "\n"
    "def run():\n"
    "    run()\n"
    "    main()\n"
    "    print(w)\n"
    "def dup():\n"
    "    pass\n";
const std::string kUtilPy =
    "def helper(x):\n"
    "    return x\n"
    "\n"
    "class Widget:\n"
    "    def __init__(self):\n"
    "        helper(0)\n"
    "\n"
    "VALUE = helper(3)\n"
    "\n"
    "def dup():\n"
    "    pass\n";
const std::string kAppTs =
    "export function fmt(v: number): string {\n"
    "  return String(v);\n"
    "}\n"
    "export function render(): string {\n"
    "  const f = fmt; return fmt(1);\n"
    "}\n";

namespace {

// The range is a single line with a start and an end column. Its width is always 3, so only the
// start follows the source, not the length of the name.
OccSpec ref_at(const std::string& symbol, int line, int column) {
    return OccSpec{symbol, 0x8, {line, column, column + 3}, {}};
}

}  // namespace

// Lines are 0-based here, as SCIP has them; a reference sits at its name's column.
scip::Index index() {
    return make_index({
        DocSpec{"app/main.py",
                {def_occ(MAIN, 2, 5), ref_at(HELPER, 3, 4), ref_at(HELPER, 3, 15), ref_at(INIT, 4, 8),
                 ref_at(HELPER, 5, 11), def_occ(RUN, 7, 10), ref_at(RUN, 8, 4), ref_at(MAIN, 9, 4), ref_at(PRINT, 10, 4),
                 ref_at("local 1", 10, 10), def_occ(DUP, 11, 12)}},
        DocSpec{"app/util.py",
                {def_occ(HELPER, 0, 1), def_occ(WIDGET, 3), def_occ(INIT, 4, 5), ref_at(HELPER, 5, 8), def_occ(VALUE, 7),
                 ref_at(HELPER, 7, 8), def_occ(DUP, 9, 10)}},
        DocSpec{"web/app.ts", {def_occ(FMT, 0, 2), def_occ(RENDER, 3, 5), ref_at(FMT, 4, 12), ref_at(FMT, 4, 24)}},
    });
}

fs::path write_repo(const fs::path& repo) {
    write_text(repo / "app/main.py", kMainPy);
    write_text(repo / "app/util.py", kUtilPy);
    write_text(repo / "web/app.ts", kAppTs);
    const fs::path slot = default_slot(repo);
    fs::create_directories(slot.parent_path());
    write_index(slot, index());
    return slot;
}

}  // namespace tessary::testing::graph_build_fixture
