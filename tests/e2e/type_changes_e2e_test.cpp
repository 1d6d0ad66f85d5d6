// An edit of a type is a change of it, on repositories built by `tessary build` with the real
// producers: a Python class's header, docstring and attributes, a TypeScript class's fields, an
// interface and a type alias select the type; decorators select what they decorate; an edit in a
// method still selects the method alone; every overload signature of a stub is owned. A review
// of a working tree edited since the build says that the graph is older than the files.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/common_json.h"
#include "support/built_repo.h"
#include "support/case_name.h"
#include "support/edit_review.h"
#include "support/node_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using common::Json;

const std::string kShapes =
    "import functools\n"
    "from typing import overload\n"
    "\n"
    "\n"
    "class Circle:\n"
    "    \"\"\"A circle.\"\"\"\n"
    "\n"
    "    sides = 0\n"
    "\n"
    "    def __init__(self, r):\n"
    "        self.r = r\n"
    "\n"
    "    @functools.lru_cache(maxsize=1)\n"
    "    def area(self):\n"
    "        return 3 * self.r * self.r\n"
    "\n"
    "\n"
    "@functools.lru_cache(maxsize=1)\n"
    "def unit():\n"
    "    return Circle(1)\n"
    "\n"
    "\n"
    "@overload\n"
    "def conv(x: int) -> int: ...\n"
    "@overload\n"
    "def conv(x: str) -> str: ...\n"
    "def conv(x):\n"
    "    return x\n";
const std::string kStub =
    "from typing import overload\n"
    "\n"
    "@overload\n"
    "def conv(x: int) -> int: ...\n"
    "@overload\n"
    "def conv(x: str) -> str: ...\n";
const std::string kBox =
    "export interface Shape {\n"
    "  name: string;\n"
    "}\n"
    "\n"
    "export type Pair = [number, number];\n"
    "\n"
    "export class Counter {\n"
    "  private count = 0;\n"
    "\n"
    "  bump(): number {\n"
    "    return ++this.count;\n"
    "  }\n"
    "}\n"
    "\n"
    "function tag(value: any, context: any) {\n"
    "  return value;\n"
    "}\n"
    "\n"
    "@tag\n"
    "export class Panel {\n"
    "  label = \"x\";\n"
    "\n"
    "  @tag\n"
    "  show(): string {\n"
    "    return this.label;\n"
    "  }\n"
    "}\n";

class TypeChangesE2E : public BuiltRepoTest<TypeChangesE2E> {
public:
    static RepoFiles files() {
        return {
            {"pkg/__init__.py", ""},
            {"pkg/shapes.py", kShapes},
            {"pkg/stub.pyi", kStub},
            {"web/box.ts", kBox},
            {"package.json", "{\"name\": \"fixture\", \"version\": \"0.0.0\"}\n"},
            {"tsconfig.json", "{\"compilerOptions\": {\"strict\": true, \"target\": \"ES2022\"}, \"include\": [\"web\"]}\n"},
        };
    }
};

// The labels of the changed nodes of a review's answer.
std::set<std::string> changed_of(const common::ProcessResult& r) {
    std::set<std::string> out;
    const std::string head = "[OK] graph_query detect_changes\n";
    EXPECT_TRUE(r.out.starts_with(head)) << r.out << r.err;
    if (!r.out.starts_with(head)) return out;
    const Json report = Json::parse(r.out.substr(head.size()));
    for (const auto& f : report.at("changed_functions")) out.insert(node_label(f));
    return out;
}

struct TypeEdit {
    const char* what;
    std::string file, from, to;
    std::set<std::string> changed;
    bool rebuild = false;
    bool gap = true;  // the changed node is untested: no test can call an interface or a type alias
};

// An edit that keeps the lines where they are is reviewed on the graph built before it, which
// still maps them; one that adds lines (`rebuild`) on the graph of the edit. A blank line between
// members is no line of the type: a method added with the blank line before it changes the
// method alone.
const std::vector<TypeEdit>& type_edits() {
    static const std::vector<TypeEdit> cases = {
        {"a class attribute added", "pkg/shapes.py", "    sides = 0\n", "    sides = 0\n    kind = \"round\"\n",
         {"shapes.py::Circle"}, true},
        {"a method added", "pkg/shapes.py", "        return 3 * self.r * self.r\n",
         "        return 3 * self.r * self.r\n\n    def grow(self):\n        return 2\n", {"shapes.py::Circle.grow"}, true},
        {"a class attribute edited", "pkg/shapes.py", "sides = 0", "sides = 4", {"shapes.py::Circle"}},
        {"the class header", "pkg/shapes.py", "class Circle:", "class Circle(object):", {"shapes.py::Circle"}},
        {"the class docstring", "pkg/shapes.py", "A circle.", "A round circle.", {"shapes.py::Circle"}},
        {"a method's body", "pkg/shapes.py", "self.r = r", "self.r = r + 0", {"shapes.py::Circle.__init__"}},
        {"a method's decorator", "pkg/shapes.py", "maxsize=1)\n    def area", "maxsize=2)\n    def area",
         {"shapes.py::Circle.area"}},
        {"a function's decorator", "pkg/shapes.py", "maxsize=1)\ndef unit", "maxsize=2)\ndef unit", {"shapes.py::unit"}},
        {"an overload's decorator", "pkg/shapes.py", "@overload\ndef conv(x: str)", "@overload  # text\ndef conv(x: str)",
         {"shapes.py::conv"}},
        {"the second overload of a module", "pkg/shapes.py", "def conv(x: str) -> str", "def conv(x: bytes) -> str",
         {"shapes.py::conv"}},
        {"the second overload of a stub", "pkg/stub.pyi", "def conv(x: str) -> str", "def conv(x: bytes) -> str",
         {"stub.pyi::conv"}},
        {"the second overload's decorator in a stub", "pkg/stub.pyi", "@overload\ndef conv(x: str)",
         "@overload  # text\ndef conv(x: str)", {"stub.pyi::conv"}},
        {"a TypeScript field edited", "web/box.ts", "private count = 0;", "private count = 1;", {"box.ts::Counter"}},
        {"a TypeScript field added", "web/box.ts", "private count = 0;\n", "private count = 0;\n  private step = 1;\n",
         {"box.ts::Counter"}, true},
        {"an interface member", "web/box.ts", "  name: string;", "  name: string | null;", {"box.ts::Shape"}, false,
         false},
        {"a type alias", "web/box.ts", "[number, number]", "[number, string]", {"box.ts::Pair"}, false, false},
        {"a TypeScript method's body", "web/box.ts", "return ++this.count;", "return this.count++;",
         {"box.ts::Counter.bump"}},
        {"a TypeScript class decorator", "web/box.ts", "@tag\nexport class", "@tag // panel\nexport class",
         {"box.ts::Panel"}},
        {"a TypeScript method decorator", "web/box.ts", "  @tag\n  show", "  @tag // show\n  show",
         {"box.ts::Panel.show"}},
    };
    return cases;
}

void expect_review(const TypeEdit& c, const EditReview& review) {
    EXPECT_EQ(review.changed, c.changed) << review.run.out;
    EXPECT_EQ(review.gaps.size(), c.gap ? c.changed.size() : 0) << review.run.out;
    EXPECT_TRUE(review.all_scored) << review.run.out;
}

TEST_F(TypeChangesE2E, AnEditOfATypesOwnLinesSelectsTheType) {
    for (const auto& c : type_edits()) {
        if (c.rebuild) continue;
        SCOPED_TRACE(c.what);
        expect_review(c, review_edit(root_, c.file, c.from, c.to));
    }
}

// An edit that adds lines costs a build with both producers: each runs on a copy of the suite's
// built repository of its own, as a test of its own, and keeps its edit and graph.
std::vector<TypeEdit> rebuilt_edits() {
    std::vector<TypeEdit> out;
    for (const auto& c : type_edits())
        if (c.rebuild) out.push_back(c);
    return out;
}

class TypeChangesRebuiltE2E : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TypeChangesRebuiltE2E, AnEditThatAddsLinesSelectsTheType) {
    const TypeEdit c = rebuilt_edits().at(GetParam());
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path root = template_root(common::resolve(tmp.path()));
    RepoFiles files = TypeChangesE2E::files();
    files.emplace_back(".gitignore", ".tessary/\n");
    std::string log;
    bool built = true;
    from_template(root, "TypeChangesE2E", files, producer_files(), [&] {
        init_git_repo(root);
        built = build_for_template(root, producers(), log);
    });
    ASSERT_TRUE(built) << log;
    expect_review(c, review_edit(root, c.file, c.from, c.to, ReviewedOn::graph_after_kept));
}

INSTANTIATE_TEST_SUITE_P(EachEdit, TypeChangesRebuiltE2E, ::testing::Range<std::size_t>(0, rebuilt_edits().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return case_name_of(rebuilt_edits().at(info.param).what);
                         });

const std::string kGeometry =
    "from typing import Protocol\n"
    "\n"
    "\n"
    "class Shape(Protocol):\n"
    "    name: str\n"
    "\n"
    "\n"
    "class Square:\n"
    "    def __init__(self, side):\n"
    "        self.side = side\n"
    "\n"
    "    def area(self):\n"
    "        return self.side * self.side\n"
    "\n"
    "\n"
    "def make_square(side):\n"
    "    return Square(side)\n"
    "\n"
    "\n"
    "def total(shapes):\n"
    "    return sum(s.area() for s in shapes)\n";
const std::string kGeometryTest =
    "from pkg.geometry import make_square\n"
    "\n"
    "\n"
    "def test_make_square():\n"
    "    assert make_square(2).side == 2\n";
const std::string kShapesTs =
    "export interface Shape {\n"
    "  name: string;\n"
    "}\n"
    "\n"
    "export type Id = string | number;\n"
    "\n"
    "export class Circle {\n"
    "  constructor(public r: number) {}\n"
    "\n"
    "  area(): number {\n"
    "    return this.r * this.r;\n"
    "  }\n"
    "}\n"
    "\n"
    "export function make(r: number): Circle {\n"
    "  return new Circle(r);\n"
    "}\n"
    "\n"
    "export function describe(s: Shape, id: Id): string {\n"
    "  return s.name + String(id);\n"
    "}\n";

class WholeFileReviewE2E : public BuiltRepoTest<WholeFileReviewE2E> {
public:
    static RepoFiles files() {
        return {
            {"pkg/__init__.py", ""},
            {"pkg/geometry.py", kGeometry},
            {"tests/test_geometry.py", kGeometryTest},
            {"web/shapes.ts", kShapesTs},
            {"package.json", "{\"name\": \"fixture\", \"version\": \"0.0.0\"}\n"},
            {"tsconfig.json", "{\"compilerOptions\": {\"strict\": true, \"target\": \"ES2022\"}, \"include\": [\"web\"]}\n"},
        };
    }
};

// gap_label of each test gap of an answer, in order.
std::vector<std::string> gap_labels(const Json& gaps) {
    std::vector<std::string> out;
    for (const auto& g : gaps) out.push_back(gap_label(g));
    return out;
}

std::vector<std::string> changed_labels(const Json& report) {
    std::vector<std::string> out;
    for (const auto& f : report.at("changed_functions")) out.push_back(node_label(f));
    return out;
}

// A whole file is reviewed for its functions: its interfaces, type aliases and classes are no
// changed nodes, so they neither crowd the functions out of "Untested:" and the key entities nor
// raise the risk. A diff line selects a type; a class so selected may be untested, an interface
// (a TypeScript interface, a Python protocol) or a type alias never is: no test can call one.
TEST_F(WholeFileReviewE2E, TypesAreChangedWhereADiffLineSelectsThemAndOnlyClassesAreUntested) {
    const std::vector<std::string> functions = {
        "shapes.ts::Circle.constructor", "shapes.ts::Circle.area",    "shapes.ts::make",
        "shapes.ts::describe",           "geometry.py::Square.__init__", "geometry.py::Square.area",
        "geometry.py::make_square",      "geometry.py::total"};
    std::vector<std::string> untested = functions;
    std::erase(untested, "geometry.py::make_square");  // its test calls it

    const Json whole = graph_query_answer("detect_changes", {"--files", "web/shapes.ts,pkg/geometry.py"});
    EXPECT_EQ(changed_labels(whole), functions) << whole.dump(1);
    EXPECT_EQ(gap_labels(whole.at("test_gaps")), untested);
    const std::string summary = whole.at("summary").get<std::string>();
    EXPECT_TRUE(summary.starts_with("Analyzed 2 changed file(s):\n  - 8 changed function(s)/class(es)\n")) << summary;
    EXPECT_NE(summary.find("  - 7 test gap(s)\n"), std::string::npos) << summary;
    EXPECT_TRUE(summary.ends_with("  - Untested: Circle.constructor, Circle.area, make, describe, Square.__init__"))
        << summary;
    double highest = 0;
    for (const auto& f : whole.at("changed_functions")) highest = std::max(highest, f.at("risk_score").get<double>());
    EXPECT_EQ(whole.at("risk_score").get<double>(), highest);

    const Json context = graph_query_answer("minimal_context", {"--task", "review", "--files", "web/shapes.ts,pkg/geometry.py"});
    EXPECT_EQ(context.at("key_entities"), Json({"Circle.constructor", "Circle.area", "make", "describe", "Square.__init__"}));
    EXPECT_TRUE(context.at("summary").get<std::string>().ends_with(" 7 test gaps.")) << context.at("summary");

    const Json review = graph_query_answer("review_context", {"--files", "web/shapes.ts,pkg/geometry.py"});
    EXPECT_EQ(gap_labels(review.at("context").at("test_gaps")), untested) << review.dump(1);

    // One commit edits a line of each type and the body of a function; no line moves, so the
    // graph built before it maps the diff.
    const auto edit = [&](const std::string& file, const std::string& from, const std::string& to) {
        std::string text = read_text(root_ / file);
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        write_text(root_ / file, text);
    };
    edit("web/shapes.ts", "  name: string;", "  name: string | null;");
    edit("web/shapes.ts", "string | number", "string | bigint");
    edit("web/shapes.ts", "export class Circle {", "export class Circle implements Shape {");
    edit("pkg/geometry.py", "    name: str\n", "    name: bytes\n");
    edit("pkg/geometry.py", "class Square:", "class Square(object):");
    edit("pkg/geometry.py", "return sum(", "return 0 + sum(");
    commit_all(root_, "edit every kind");
    const Json diffed = graph_query_answer("detect_changes", {"--base", "HEAD~1"});
    git(root_, {"reset", "--quiet", "--hard", "HEAD~1"});
    const std::vector<std::string> changed = changed_labels(diffed);
    EXPECT_EQ(std::set<std::string>(changed.begin(), changed.end()),
              (std::set<std::string>{"shapes.ts::Shape", "shapes.ts::Id", "shapes.ts::Circle", "geometry.py::Shape",
                                     "geometry.py::Square", "geometry.py::total"}))
        << diffed.dump(1);
    const std::vector<std::string> gaps = gap_labels(diffed.at("test_gaps"));
    EXPECT_EQ(std::set<std::string>(gaps.begin(), gaps.end()),
              (std::set<std::string>{"shapes.ts::Circle", "geometry.py::Square", "geometry.py::total"}))
        << diffed.dump(1);
}

const std::string kDrift =
    "class Circle:\n"
    "    sides = 0\n"
    "\n"
    "    def __init__(self, r):\n"
    "        self.r = r\n";

class GraphDriftE2E : public BuiltRepoTest<GraphDriftE2E> {
public:
    static RepoFiles files() { return {{"pkg/__init__.py", ""}, {"pkg/drift.py", kDrift}}; }
};

// An uncommitted edit that shifts lines, reviewed against HEAD: warned until the graph is built
// again, and then answered right; a file written again with the same content is no drift.
TEST_F(GraphDriftE2E, AReviewOfFilesEditedSinceTheBuildSaysSo) {
    const std::string warning = "[WARN] diff 中 1 個檔案在建圖後已變更（pkg/drift.py）";
    const auto review = [&] {
        return run_tessary({"graph_query", "detect_changes", "--base", "HEAD", "--repo", root_.string()});
    };
    // The file is written again unchanged: the content matches what the graph was built from.
    write_text(root_ / "pkg/drift.py", kDrift);
    auto r = review();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("建圖後已變更"), std::string::npos) << r.err;

    std::string text = kDrift;
    text.replace(text.find("\n    def __init__"), 1, "\n    kind = \"round\"\n\n");
    write_text(root_ / "pkg/drift.py", text);
    r = review();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("`tessary build --repo <repo>`"), std::string::npos) << r.err;

    auto built = run_tessary({"build", "--repo", root_.string()}, producers());
    ASSERT_EQ(built.exit_code, 0) << built.err;
    r = review();
    git(root_, {"checkout", "--quiet", "--", "pkg/drift.py"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("建圖後已變更"), std::string::npos) << r.err;
    EXPECT_EQ(changed_of(r), std::set<std::string>{"drift.py::Circle"}) << r.out;
}

}  // namespace
}  // namespace tessary::testing
