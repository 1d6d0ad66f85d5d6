// How the completion and call-site passes grow with what one file holds. For each shape below it
// generates one source file (with a SCIP index of the definitions a producer would give) at two
// sizes, and beside it a control file of the same size that holds the same kind of code without
// the shape, then runs on each, in a child process of its own with a time limit:
//   - the completion of the index (`ts_complete::complete` or `py_complete::complete`, which runs
//     the nested naming, the literal and link passes, the Python defs, own classes and star imports);
//   - the call-site detector over the file (`js_ts_calls::call_sites`, with the TypeScript repair
//     step, or `py_calls::call_sites`);
//   - the graph builder on the completed index (`graph_db::build_from_cache_at`: call sites again,
//     caller attribution, the lines each node owns, the inserts).
// It prints each pass's cost in ms, the ratio to the control of the same size, and how much each
// grew from the small size to the large one against how much the file grew. A pass that keeps
// pace with its file grows as the control does; one quadratic in the shape grows with the square.
//
// usage: pass_scaling [--scratch DIR] [--kb N] [--factor F] [--time-limit S] [--only TEXT] [--keep]
//   --kb        the small size in KiB (default 256); the large one is F times that (default 4)
//   --only      runs the shapes whose name holds TEXT

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "core/process.h"
#include "core/ts_grammars.h"
#include "graph/graph_db_build.h"
#include "index/complete/py_complete.h"
#include "index/complete/ts_complete.h"
#include "proto/scip.pb.h"
#include "syntax/js_ts_calls.h"
#include "syntax/py_calls.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

// A source under construction with the definitions its producer would report.
struct Source {
    std::string path;  // the main file's
    std::string text;
    int line = 0;
    std::vector<scip::Occurrence> defs;
    struct Other {
        std::string path, text;
        std::vector<scip::Occurrence> defs;
    };
    std::vector<Other> others;  // further files of the repository

    void add(std::string_view s) {
        text += s;
        for (char c : s) line += c == '\n';
    }
    void define(std::string symbol, int at_line, int col, int len, int end_line = -1) {
        scip::Occurrence occ;
        occ.add_range(at_line), occ.add_range(col), occ.add_range(col + len);
        occ.set_symbol(std::move(symbol));
        occ.set_symbol_roles(1);
        if (end_line >= 0) {
            occ.add_enclosing_range(at_line), occ.add_enclosing_range(0), occ.add_enclosing_range(end_line),
                occ.add_enclosing_range(1);
        }
        defs.push_back(std::move(occ));
    }
};

constexpr std::string_view kTs = "scip-typescript npm bench 1.0.0 `a.ts`/";
constexpr std::string_view kPy = "scip-python python bench 0.1 a/";

Source ts_source() {
    Source s{"a.ts", {}, 0, {}, {}};
    s.define(std::string(kTs), 0, 0, 0);
    return s;
}
Source py_source() {
    Source s{"a.py", {}, 0, {}, {}};
    s.define(std::string(kPy) + "__init__:", 0, 0, 0);
    return s;
}

// Each shape: a generator of n repeated units, and its control (the same code without the shape).
struct Shape {
    std::string name, what;
    std::function<Source(std::size_t)> make, control;
};

// `x: number` followed by n comments with no blank between, then a generic call signature at the
// start of a line: the repair step looks for a blank to put the separator in.
Source ts_comment_run(std::size_t n, bool shape) {
    Source s = ts_source();
    s.add("interface I {\n  x: number");
    if (!shape) s.add(";\n");
    for (std::size_t i = 0; i < n; ++i) s.add("/*c*/");
    s.add(shape ? "\n<B>(b: B): B\n}\n" : "\n  m(): void\n}\n");
    return s;
}

// An interface of n members each followed by a generic call signature on the next line: n repairs
// inside one node of 2n children.
Source ts_generic_signatures(std::size_t n, bool shape) {
    Source s = ts_source();
    s.add("interface I {\n");
    for (std::size_t i = 0; i < n; ++i) s.add(shape ? fmt::format("  m{}: number\n  <B>(b: B): B\n", i) : fmt::format("  m{}: number;\n  n(b: B): B;\n", i));
    s.add("}\n");
    return s;
}

// One function that declares the same name in n callbacks: n namesakes, numbered.
Source ts_namesakes(std::size_t n, bool shape) {
    Source s = ts_source();
    s.add("function cb(f: () => void) { f(); }\n");
    s.define(std::string(kTs) + "cb().", 0, 9, 2, 0);
    const int run_line = s.line;
    s.add("function run() {\n");
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = shape ? "inner" : fmt::format("i{}", i);
        s.define(fmt::format("local {}", i), s.line, 22, static_cast<int>(name.size()));
        s.add(fmt::format("  cb(() => {{ function {}() {{ return 1; }} }});\n", name));
    }
    s.add("}\n");
    s.define(std::string(kTs) + "run().", run_line, 9, 3, s.line - 1);
    return s;
}

// Functions nested in one another n deep (the control: n functions side by side).
Source ts_nesting(std::size_t n, bool shape) {
    Source s = ts_source();
    for (std::size_t i = 0; i < n; ++i) {
        s.define(i == 0 || !shape ? std::string(kTs) + fmt::format("f{}().", i) : fmt::format("local {}", i), s.line, 9,
                 static_cast<int>(fmt::format("f{}", i).size()));
        s.add(shape ? fmt::format("function f{}() {{ g();\n", i) : fmt::format("function f{}() {{ g(); }}\n", i));
    }
    if (shape)
        for (std::size_t i = 0; i < n; ++i) s.add("}\n");
    return s;
}

// n calls on one line (a minified file) against the same calls one to a line.
Source ts_long_line(std::size_t n, bool shape) {
    Source s = ts_source();
    s.add("function f() { return 1; }\n");
    s.define(std::string(kTs) + "f().", 0, 9, 1, 0);
    s.add("function g() {");
    for (std::size_t i = 0; i < n; ++i) s.add(shape ? "f();" : "f();\n");
    s.add("}\n");
    return s;
}

// n object literals with a method each, held by module-level variables (the literal passes).
Source ts_literals(std::size_t n, bool shape) {
    Source s = ts_source();
    for (std::size_t i = 0; i < n; ++i) {
        s.define(std::string(kTs) + fmt::format("o{}.", i), s.line, 6, static_cast<int>(fmt::format("o{}", i).size()));
        s.add(shape ? fmt::format("const o{} = {{ run() {{ return o{}.run(); }} }};\n", i, i)
                    : fmt::format("function o{}() {{ return o{}(); }}  ;;;;;\n", i, i));
    }
    return s;
}

// A region the parser cannot read: one error node of n children (the control: n statements).
Source ts_error_run(std::size_t n, bool shape) {
    Source s = ts_source();
    for (std::size_t i = 0; i < n; ++i) s.add(shape ? "@ " : "a;");
    s.add("\nafter();\n");
    return s;
}

// n module-level literals with a method and classes with a property of a function type, each
// followed by a function left open: the parser reads no statement, and the root is an error node
// that holds them all side by side (the control closes the functions, the same code in a program
// the parser reads).
Source ts_open_functions(std::size_t n, bool shape) {
    Source s = ts_source();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string o = fmt::format("o{}", i), c = fmt::format("C{}", i), f = fmt::format("f{}", i);
        s.define(std::string(kTs) + o + ".", s.line, 6, static_cast<int>(o.size()));
        s.define(std::string(kTs) + c + "#", s.line + 1, 6, static_cast<int>(c.size()));
        s.define(std::string(kTs) + c + "#read.", s.line + 1, static_cast<int>(c.size()) + 9, 4);
        s.define(std::string(kTs) + f + "().", s.line + 2, 9, static_cast<int>(f.size()));
        s.add(fmt::format("const {0} = {{ run() {{ return {0}.run(); }} }};\nclass {1} {{ read?: () => void; }}\n"
                          "function {2}() {{ return 1{3}\n",
                          o, c, f, shape ? "" : " }"));
    }
    return s;
}

// n decorators stacked on one def.
Source py_decorators(std::size_t n, bool shape) {
    Source s = py_source();
    s.add("def d(f):\n    return f\n");
    s.define(std::string(kPy) + "d().", 0, 4, 1, 1);
    if (shape) {
        for (std::size_t i = 0; i < n; ++i) s.add("@d\n");
        s.define(std::string(kPy) + "f().", s.line, 4, 1, s.line + 1);
        s.add("def f():\n    pass\n");
    } else {
        for (std::size_t i = 0; i < n / 4; ++i) {
            s.define(std::string(kPy) + fmt::format("f{}().", i), s.line + 1, 4, static_cast<int>(fmt::format("f{}", i).size()),
                     s.line + 1);
            s.add(fmt::format("@d\ndef f{}(): pass\n", i));
        }
    }
    return s;
}

// n star imports of the package's other module, then a call of what it passes on.
Source py_star_fan(std::size_t n, bool shape) {
    Source s = py_source();
    s.others.push_back({"b.py", "def f():\n    return 1\n", {}});
    for (std::size_t i = 0; i < n; ++i) s.add(shape ? "from b import *\n" : "import b as bb\n");
    s.add("def g():\n    return f()\n");
    s.define(std::string(kPy) + "g().", s.line - 2, 4, 1, s.line - 1);
    return s;
}

// A module of the package beside a.py, with the definitions its producer would report: its module
// and a function for each of `names`.
Source::Other py_module(const std::string& name, std::string text, const std::vector<std::string>& names) {
    Source::Other o{name + ".py", std::move(text), {}};
    const auto def = [&](std::string symbol, int line, int col, int len) {
        scip::Occurrence& occ = o.defs.emplace_back();
        occ.add_range(line), occ.add_range(col), occ.add_range(col + len);
        occ.set_symbol(std::move(symbol));
        occ.set_symbol_roles(1);
    };
    const std::string prefix = fmt::format("scip-python python bench 0.1 {}/", name);
    def(prefix + "__init__:", 0, 0, 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        o.text += fmt::format("def {}():\n    return 1\n", names[i]);
        def(prefix + names[i] + "().", static_cast<int>(2 * i), 4, static_cast<int>(names[i].size()));
    }
    return o;
}

// n distinct attributes `hub.nK()` of a module that star-imports n/5 modules, which define the
// names between them: each name is searched through the fan (past its bound, so some are cut).
// The control: the same uses of a hub that star-imports one module defining them all, beside the
// other modules, unused.
Source py_star_names(std::size_t n, bool shape) {
    Source s = py_source();
    const std::size_t fan = std::max<std::size_t>(1, n / 5);
    std::vector<std::vector<std::string>> defined(fan);
    for (std::size_t i = 0; i < n; ++i) defined[shape ? i % fan : 0].push_back(fmt::format("n{}", i));
    std::string hub;
    for (std::size_t k = 0; k < fan; ++k) {
        if (shape || k == 0) hub += fmt::format("from m{} import *\n", k);
        s.others.push_back(py_module(fmt::format("m{}", k), "", defined[k]));
    }
    s.others.push_back(py_module("hub", hub, {}));
    s.add("import hub\n");
    for (std::size_t i = 0; i < n; ++i) {
        s.define("scip-python python bench 0.1 hub/__init__:", s.line, 0, 3);
        s.defs.back().set_symbol_roles(0);
        s.add(fmt::format("hub.n{}()\n", i));
    }
    return s;
}

// n functions each defined in the `except` branch of a `try` that imports it, and called below:
// scip-python names each `def` as a use of the import's local symbol. The control binds the name by
// an assignment in that branch.
Source py_branch_defs(std::size_t n, bool shape) {
    Source s = py_source();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string f = fmt::format("f{}", i), local = fmt::format("local {}", i);
        s.add("try:\n");
        s.define(local, s.line, 19, static_cast<int>(f.size()));
        s.add(fmt::format("    from _x import {}\nexcept ImportError:\n", f));
        s.define(local, s.line, shape ? 8 : 4, static_cast<int>(f.size()));
        s.defs.back().set_symbol_roles(0);
        s.add(shape ? fmt::format("    def {}():\n        return {}\n", f, i) : fmt::format("    {} = None\n", f));
        s.define(local, s.line, 0, static_cast<int>(f.size()));
        s.defs.back().set_symbol_roles(0);
        s.add(fmt::format("{}()\n", f));
    }
    return s;
}

// One function with n nested defs of one name.
Source py_namesakes(std::size_t n, bool shape) {
    Source s = py_source();
    const int run_line = s.line;
    s.add("def run():\n");
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = shape ? "inner" : fmt::format("i{}", i);
        s.define(std::string(kPy) + "run()." + name + "().", s.line, 8, static_cast<int>(name.size()), s.line + 1);
        s.add(fmt::format("    def {}():\n        return 1\n", name));
    }
    s.define(std::string(kPy) + "run().", run_line, 4, 3, s.line - 1);
    return s;
}

// n calls on one line against one to a line.
Source py_long_line(std::size_t n, bool shape) {
    Source s = py_source();
    s.add("def f():\n    return 1\n");
    s.define(std::string(kPy) + "f().", 0, 4, 1, 1);
    s.add("def g():\n    x = [");
    for (std::size_t i = 0; i < n; ++i) s.add(shape ? "f()," : "f(),\n");
    s.add("]\n");
    return s;
}

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = [] {
        std::vector<Shape> v;
        const auto add = [&](std::string name, std::string what, Source (*f)(std::size_t, bool)) {
            v.push_back({std::move(name), std::move(what), [f](std::size_t n) { return f(n, true); },
                         [f](std::size_t n) { return f(n, false); }});
        };
        add("ts-comment-run", "n comments between a member and a generic signature", ts_comment_run);
        add("ts-generic-signatures", "n members each followed by a generic signature", ts_generic_signatures);
        add("ts-namesakes", "n functions of one name in one function's callbacks", ts_namesakes);
        add("ts-nesting", "functions nested n deep", ts_nesting);
        add("ts-long-line", "n calls on one line", ts_long_line);
        add("ts-literals", "n module-level literals with a method", ts_literals);
        add("ts-error-run", "an error node of n children", ts_error_run);
        add("ts-open-functions", "n literals and typed properties among functions left open", ts_open_functions);
        add("py-decorators", "n decorators on one def", py_decorators);
        add("py-star-fan", "n star imports", py_star_fan);
        add("py-star-names", "n names through a fan of n/5 star imports", py_star_names);
        add("py-namesakes", "n nested defs of one name", py_namesakes);
        add("py-branch-defs", "n defs in the except branch of an import", py_branch_defs);
        add("py-long-line", "n calls on one line", py_long_line);
        return v;
    }();
    return all;
}

// The unit count that makes `make` about `bytes` long.
std::size_t units_for(const std::function<Source(std::size_t)>& make, std::size_t bytes) {
    const std::size_t probe = 1000;
    const std::size_t base = make(0).text.size();
    const std::size_t per = std::max<std::size_t>(1, (make(probe).text.size() - base) / probe);
    return bytes > base ? (bytes - base) / per : 1;
}

bool write_file(const fs::path& p, std::string_view text) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The child: generates one file and runs the passes over it; prints "complete calls graph bytes".
int run_one(const fs::path& dir, const std::string& shape_name, bool control, std::size_t bytes) {
    const Shape* shape = nullptr;
    for (const auto& s : shapes())
        if (s.name == shape_name) shape = &s;
    if (shape == nullptr) return 2;
    const auto& make = control ? shape->control : shape->make;
    const Source src = make(units_for(make, bytes));
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!write_file(dir / src.path, src.text)) return 2;
    for (const auto& o : src.others)
        if (!write_file(dir / o.path, o.text)) return 2;
    scip::Index index;
    index.mutable_metadata()->set_project_root("file://" + dir.string());
    scip::Document* doc = index.add_documents();
    doc->set_relative_path(src.path);
    doc->set_language(src.path.ends_with(".py") ? "python" : "typescript");
    for (const auto& occ : src.defs) *doc->add_occurrences() = occ;
    for (const auto& o : src.others) {
        scip::Document* other = index.add_documents();
        other->set_relative_path(o.path);
        if (!o.defs.empty()) other->set_language(doc->language());
        for (const auto& occ : o.defs) *other->add_occurrences() = occ;
    }

    const bool py = src.path.ends_with(".py");
    auto t = std::chrono::steady_clock::now();
    const std::uint64_t steps_before = common::ts_steps.load();
    if (py) (void)py_complete::complete(index, dir);
    else (void)ts_complete::complete(index, dir);
    const double complete_ms = ms_since(t);
    const std::uint64_t steps = common::ts_steps.load() - steps_before;

    t = std::chrono::steady_clock::now();
    const std::set<std::string> paths{src.path};
    std::size_t sites = py ? py_calls::call_sites(dir, paths).keys.size() : js_ts_calls::call_sites(dir, paths).keys.size();
    const double calls_ms = ms_since(t);

    const fs::path slot = dir / ".tessary" / "scip" / "index.scip";
    std::string bytes_out;
    if (!index.SerializeToString(&bytes_out) || !write_file(slot, bytes_out)) return 2;
    t = std::chrono::steady_clock::now();
    auto built = graph_db::build_from_cache_at(dir.string(), slot);
    const double graph_ms = ms_since(t);
    if (!built) std::fprintf(stderr, "graph: %s\n", built.error().c_str());
    std::printf("%.1f %.1f %.1f %zu %zu %llu\n", complete_ms, calls_ms, graph_ms, src.text.size(), sites,
                static_cast<unsigned long long>(steps));
    return 0;
}

struct Cost {
    bool ok = false;
    std::string why;
    double complete = 0, calls = 0, graph = 0;
    std::size_t bytes = 0;
    unsigned long long steps = 0;  // syntax nodes the completion stepped to
    double total() const { return complete + calls + graph; }
};

Cost measure(const std::string& self, const fs::path& scratch, const std::string& shape, bool control, std::size_t bytes,
             int limit_s, bool keep) {
    const fs::path dir = scratch / fmt::format("{}-{}-{}", shape, control ? "control" : "shape", bytes);
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(limit_s);
    auto r = common::run_process(self, {"--one", shape, control ? "control" : "shape", std::to_string(bytes), dir.string()},
                                 options);
    Cost c;
    if (!keep) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    if (!r) return c.why = r.error(), c;
    if (r->timed_out) return c.why = fmt::format("> {} s", limit_s), c;
    if (!r->success()) return c.why = "failed: " + r->err, c;
    std::size_t sites = 0;
    if (std::sscanf(r->out.c_str(), "%lf %lf %lf %zu %zu %llu", &c.complete, &c.calls, &c.graph, &c.bytes, &sites,
                    &c.steps) != 6)
        return c.why = "no figures: " + r->out, c;
    c.ok = true;
    return c;
}

std::string cell(const Cost& c) {
    if (!c.ok) return c.why;
    return fmt::format("{:.0f} ({:.0f}+{:.0f}+{:.0f})", c.total(), c.complete, c.calls, c.graph);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "--one")
        return run_one(args[4], args[1], args[2] == "control", static_cast<std::size_t>(std::stoull(args[3])));

    fs::path scratch = fs::temp_directory_path() / fmt::format("pass-scaling-{}", ::getpid());
    std::size_t kb = 256, factor = 4;
    int limit = 300;
    std::string only;
    bool keep = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool more = i + 1 < args.size();
        if (args[i] == "--scratch" && more) scratch = args[++i];
        else if (args[i] == "--kb" && more) kb = std::stoull(args[++i]);
        else if (args[i] == "--factor" && more) factor = std::stoull(args[++i]);
        else if (args[i] == "--time-limit" && more) limit = std::stoi(args[++i]);
        else if (args[i] == "--only" && more) only = args[++i];
        else if (args[i] == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: pass_scaling [--scratch DIR] [--kb N] [--factor F] [--time-limit S] [--only TEXT] [--keep]\n");
            return 2;
        }
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("load %.1f; sizes %zu KiB and %zu KiB; ms as total (completion+call sites+graph build)\n", load[0], kb,
                kb * factor);
    std::printf("%-22s %-26s %-26s %-26s %-26s %8s %8s %8s %8s\n", "shape", "small", "control", "large", "control", "growth",
                "control", "steps", "control");
    int slow = 0;
    for (const Shape& s : shapes()) {
        if (!only.empty() && s.name.find(only) == std::string::npos) continue;
        const std::size_t small = kb * 1024, large = small * factor;
        const Cost a = measure(self, scratch, s.name, false, small, limit, keep);
        const Cost ac = measure(self, scratch, s.name, true, small, limit, keep);
        const Cost b = measure(self, scratch, s.name, false, large, limit, keep);
        const Cost bc = measure(self, scratch, s.name, true, large, limit, keep);
        const auto growth = [](const Cost& x, const Cost& y) {
            return x.ok && y.ok && x.total() > 0 ? fmt::format("{:.1f}", y.total() / x.total()) : std::string("-");
        };
        // The syntax nodes the completion stepped to: a count, which the machine's load leaves alone.
        const auto step_growth = [](const Cost& x, const Cost& y) {
            return x.ok && y.ok && x.steps > 0 ? fmt::format("{:.1f}", static_cast<double>(y.steps) / static_cast<double>(x.steps))
                                               : std::string("-");
        };
        std::printf("%-22s %-26s %-26s %-26s %-26s %8s %8s %8s %8s\n", s.name.c_str(), cell(a).c_str(), cell(ac).c_str(),
                    cell(b).c_str(), cell(bc).c_str(), growth(a, b).c_str(), growth(ac, bc).c_str(),
                    step_growth(a, b).c_str(), step_growth(ac, bc).c_str());
        // A pass that grew clearly faster than the file and ends well past the same pass on the
        // control: a fixed cost shared by both (a parse) would hide it in the totals.
        bool faster = !b.ok;
        if (a.ok && b.ok && bc.ok)
            for (const auto pass : {&Cost::complete, &Cost::calls, &Cost::graph})
                faster = faster || (b.*pass > 1.25 * static_cast<double>(factor) * a.*pass &&
                                    b.*pass > 4.0 * bc.*pass + 200.0);
        if (faster) ++slow;
        std::fflush(stdout);
    }
    getloadavg(load, 3);
    std::printf("load %.1f at the end; %d shape(s) grew faster than the file\n", load[0], slow);
    std::error_code ec;
    if (!keep) fs::remove_all(scratch, ec);
    return slow == 0 ? 0 : 1;
}
