// An edit of a type is a change of it, on repositories built by `tessary build` with the real
// producers: a Python class's header, docstring and attributes, a TypeScript class's fields, an
// interface and a type alias select the type; decorators select what they decorate; an edit in a
// method still selects the method alone; every overload signature of a stub is owned. A review
// of a working tree edited since the build says that the graph is older than the files.

#include <gtest/gtest.h>

#include <set>

#include "core/common_json.h"
#include "support/built_repo.h"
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

// An edit that keeps the lines where they are is reviewed on the graph built before it, which
// still maps them; one that adds lines on the graph of the edit. A blank line between members is
// no line of the type: a method added with the blank line before it changes the method alone.
TEST_F(TypeChangesE2E, AnEditOfATypesOwnLinesSelectsTheType) {
    struct Case {
        const char* what;
        std::string file, from, to;
        std::set<std::string> changed;
        bool rebuild = false;
    };
    const std::vector<Case> cases = {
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
        {"an interface member", "web/box.ts", "  name: string;", "  name: string | null;", {"box.ts::Shape"}},
        {"a type alias", "web/box.ts", "[number, number]", "[number, string]", {"box.ts::Pair"}},
        {"a TypeScript method's body", "web/box.ts", "return ++this.count;", "return this.count++;",
         {"box.ts::Counter.bump"}},
        {"a TypeScript class decorator", "web/box.ts", "@tag\nexport class", "@tag // panel\nexport class",
         {"box.ts::Panel"}},
        {"a TypeScript method decorator", "web/box.ts", "  @tag\n  show", "  @tag // show\n  show",
         {"box.ts::Panel.show"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EditReview review = review_edit(root_, c.file, c.from, c.to, c.rebuild);
        EXPECT_EQ(review.changed, c.changed) << review.run.out;
        EXPECT_EQ(review.gaps.size(), c.changed.size()) << review.run.out;
        EXPECT_TRUE(review.all_scored) << review.run.out;
    }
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
