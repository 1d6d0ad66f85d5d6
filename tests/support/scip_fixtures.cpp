/*
 * Supplies SCIP indexes to tests in two ways: by running the real producers on a project folder,
 * or by assembling an index in memory from short specs. Both producer wrappers settle the output
 * path and arguments, then share one runner that checks the result. The in-memory path goes from
 * occurrence specs through an index message to bytes on disk.
 */
#include "support/scip_fixtures.h"

#include <gtest/gtest.h>

#include "core/process.h"
#include "support/test_util.h"

namespace tessary::testing {

namespace fs = std::filesystem;

namespace {

// Left to itself, scip-python asks pip3 and then python3 for the interpreter's packages on every
// run, which costs more than indexing a test project: a test program asks the Python adapter's
// lister once (sharing its kept list when XDG_CACHE_HOME names one). Empty when python3 cannot,
// and scip-python lists them itself.
const fs::path& python_environment() {
    // Static, so the folder outlives every producer run that is handed the file inside it.
    static const TempDir dir;
    static const fs::path file = [] {
        const fs::path out = dir.path() / "environment.json";
        common::ProcessOptions o;
        o.cwd = "/";
        const auto r =
            common::run_process("python3", {(source_dir() / "platform/pyloom_environment.py").string(), out.string()}, o);
        // An empty path is remembered like a good one, so a failed listing is not tried again in
        // this process.
        return r && r->success() && fs::exists(out) ? out : fs::path();
    }();
    return file;
}

// Failures are recorded without ending the test, and `output` is returned either way, so a caller
// may get a path where no file exists.
fs::path run_producer(const std::string& tool, const std::vector<std::string>& args, const fs::path& project,
                      const fs::path& output) {
    common::ProcessOptions o;
    o.cwd = project;
    o.timeout = scaled(std::chrono::minutes(3));
    auto r = common::run_process((source_dir() / "node_modules" / ".bin" / tool).string(), args, o);
    EXPECT_TRUE(r && r->success()) << tool << " failed: " << (r ? r->out + r->err : r.error());
    EXPECT_TRUE(fs::exists(output)) << tool << " wrote no index at " << output;
    return output;
}

}  // namespace

fs::path run_scip_python(const fs::path& project, fs::path output, const std::string& project_name) {
    if (output.empty()) output = project / "index.scip";
    // The project name and version become part of the symbols scip-python writes, so a test that
    // spells out symbols depends on both.
    std::vector<std::string> args{"index", "--quiet", "--project-name", project_name, "--project-version", "0.1.0",
                                  "--cwd", project.string(), "--output", output.string()};
    if (const auto& environment = python_environment(); !environment.empty())
        args.insert(args.end(), {"--environment", environment.string()});
    return run_producer("scip-python", args, project, output);
}

fs::path run_scip_typescript(const fs::path& project, fs::path output) {
    if (output.empty()) output = project / "index.scip";
    // A project's own tsconfig.json is left alone. The default one lets JavaScript and JSX sources
    // be indexed too, and it stays in the project folder afterwards.
    if (!fs::exists(project / "tsconfig.json"))
        write_text(project / "tsconfig.json",
                   R"({"compilerOptions": {"target": "es2020", "module": "commonjs", "allowJs": true, "jsx": "react"}})");
    return run_producer("scip-typescript",
                        {"index", "--no-progress-bar", "--cwd", project.string(), "--output", output.string()}, project,
                        output);
}

OccSpec def_occ(std::string symbol, std::int32_t line, std::int32_t end_line) {
    OccSpec o{std::move(symbol), 0x1, {line, 4, 8}, {}};
    // The range ends past the text of its last line, as a producer's range ends after the body.
    if (end_line >= 0) o.enclosing = {line, 0, end_line, 200};
    return o;
}

// Role 0x8 is SCIP's ReadAccess; a reference has no enclosing range.
OccSpec ref_occ(std::string symbol, std::int32_t line) { return OccSpec{std::move(symbol), 0x8, {line, 2, 6}, {}}; }

// Fills in only paths and occurrences, in the order given: the index has no metadata and no symbol
// information. Ranges are copied unchecked, and an empty enclosing range adds nothing to the
// message.
scip::Index make_index(const std::vector<DocSpec>& docs) {
    scip::Index index;
    for (const auto& d : docs) {
        auto* doc = index.add_documents();
        doc->set_relative_path(d.path);
        for (const auto& o : d.occurrences) {
            auto* occ = doc->add_occurrences();
            occ->set_symbol(o.symbol);
            occ->set_symbol_roles(o.roles);
            for (auto v : o.range) occ->add_range(v);
            for (auto v : o.enclosing) occ->add_enclosing_range(v);
        }
    }
    return index;
}

std::string serialize(const scip::Index& index) {
    std::string bytes;
    EXPECT_TRUE(index.SerializeToString(&bytes));
    return bytes;
}

// Hands the path back so that a call can stand directly as an argument.
fs::path write_bytes(const fs::path& path, const std::string& bytes) {
    write_text(path, bytes);
    return path;
}

fs::path write_index(const fs::path& path, const scip::Index& index) { return write_bytes(path, serialize(index)); }

}  // namespace tessary::testing
