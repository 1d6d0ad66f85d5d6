// A working tree may hold what git cannot commit: a named pipe that a hook or an unpacked archive
// put where a configuration file or a source belongs. A link to a device git commits as it is, and
// a link to a folder out of the repository may lead to a pipe there.
// Opening either for reading waits for a writer that never comes, or reads without end. The build,
// run with the real producers and a stall bound far beyond the test's own limit, ends as promptly
// as without the entry and answers exactly as without it; a run that outlives the limit is killed
// with everything it started and reported as a hang.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/common.h"
#include "core/process.h"
#include "index/engine/engine.h"
#include "support/case_name.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SpecialEntry {
    std::string what;
    std::string rel;
    std::string link_to;  // empty: a named pipe
    // Not empty: the pipe stands at this path in a folder out of the repository, and `rel` is a
    // link to that folder.
    std::string outside = {};
};

std::ostream& operator<<(std::ostream& os, const SpecialEntry& e) { return os << e.what; }

std::vector<SpecialEntry> special_entries() {
    return {
        {"pyproject.toml", "pyproject.toml", ""},
        {"pyrightconfig.json", "pyrightconfig.json", ""},
        {"setup.cfg", "setup.cfg", ""},
        {"setup.py", "setup.py", ""},
        {"package.json", "package.json", ""},
        {"tsconfig.json", "tsconfig.json", ""},
        {"Cargo.toml", "Cargo.toml", ""},
        {"a Python source", "pkg/extra.py", ""},
        {"a TypeScript source", "web/extra.ts", ""},
        {"a file in node_modules", "node_modules/dep/index.js", ""},
        {"a package in a folder the producers scan", "pkg/inner/__init__.py", ""},
        {"pyproject.toml linked to a device", "pyproject.toml", "/dev/zero"},
        {"package.json linked to a device", "package.json", "/dev/zero"},
        {"a source in a folder out of the repository that a link leads to", "pkg/ext", "", "mod.py"},
        {"pyproject.toml in a folder out of the repository that a link leads to", "vendor", "", "pyproject.toml"},
    };
}

// Far beyond the test's own limit: a pass never comes from the stall watch ending a producer.
constexpr const char* kStallSecs = "3600";

class SpecialFilesE2E : public ::testing::TestWithParam<SpecialEntry> {};

struct Built {
    bool hung = false;
    int exit_code = -1;
    std::string out, err;
    std::chrono::milliseconds took{};
};

Built run_build(const fs::path& repo) {
    common::ProcessOptions o = producers();
    o.env_set.emplace_back("TESSARY_PRODUCER_STALL_SECS", kStallSecs);
    // Ended, with all it started, when it runs past the limit; scaled to the machine, the limit
    // stays well below the stall bound.
    o.timeout = std::min<std::chrono::milliseconds>(scaled(std::chrono::milliseconds(90s)), 30min);
    o.contain = true;
    // A device read without end would take the machine's memory before the limit.
    auto [program, args] = under_limit(fmt::format("--as={}", 4096ull << 20), tessary_bin().string());
    args.insert(args.end(), {"build", "--repo", repo.string(), "--json"});
    const auto start = std::chrono::steady_clock::now();
    auto r = common::run_process(program, args, o);
    Built b;
    b.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) return b;
    b.hung = r->timed_out;
    b.exit_code = r->exit_code;
    b.out = r->out;
    b.err = r->err;
    return b;
}

// What the build answers: every occurrence of the published index (the symbols carry the Python
// project's identity), the graph's size, and the callers the queries find in each language.
std::string answers(const fs::path& repo, const Built& b) {
    std::vector<std::string> lines;
    auto loaded = engine::load_index(repo / ".tessary/scip/index.scip");
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
    if (loaded)
        for (const auto& d : loaded->index().documents())
            for (const auto& o : d.occurrences())
                lines.push_back(fmt::format("{} {} [{}] {}", d.relative_path(), o.symbol(), fmt::join(o.range(), ","),
                                            o.symbol_roles()));
    std::sort(lines.begin(), lines.end());
    const auto json = nlohmann::json::parse(b.out, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << b.out;
    if (!json.is_discarded()) lines.push_back(fmt::format("graph {} nodes {} edges", json.value("nodes", -1), json.value("edges", -1)));
    common::ProcessOptions q;
    q.env_set = {{"TESSARY_AUTOHEAL", "off"}};
    for (const char* name : {"f", "h"}) {
        auto r = run_tessary({"scip_refs", name, "--callers", "--repo", repo.string()}, q);
        lines.push_back(fmt::format("{} → {}: {}", name, r.exit_code, r.out));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

TEST_P(SpecialFilesE2E, TheBuildNeitherHangsNorAnswersOtherwise) {
    const SpecialEntry& c = GetParam();
    TempDir tmp;
    const fs::path repo = common::resolve(tmp.path()) / "repo";
    write_text(repo / "pkg/__init__.py", "def f():\n    return 1\n");
    write_text(repo / "main.py", "from pkg import f\n\n\ndef g():\n    return f()\n");
    write_text(repo / "web/a.ts", "export function h(): number {\n  return 1;\n}\n");
    write_text(repo / "web/b.ts", "import { h } from \"./a\";\n\nexport function k(): number {\n  return h();\n}\n");
    init_git_repo(repo);

    const Built before = run_build(repo);
    ASSERT_FALSE(before.hung);
    ASSERT_EQ(before.exit_code, 0) << before.err;
    const std::string expected = answers(repo, before);

    fs::create_directories((repo / c.rel).parent_path());
    if (!c.outside.empty()) {
        const fs::path out = tmp / "outside";
        fs::create_directories((out / c.outside).parent_path());
        ASSERT_EQ(::mkfifo((out / c.outside).c_str(), 0600), 0);
        fs::create_symlink(out, repo / c.rel);
    } else if (c.link_to.empty()) {
        ASSERT_EQ(::mkfifo((repo / c.rel).c_str(), 0600), 0);
    } else {
        fs::create_symlink(c.link_to, repo / c.rel);
    }
    const Built after = run_build(repo);
    ASSERT_FALSE(after.hung) << c.what << ": the build hung and was killed after " << after.took.count() << " ms\n"
                             << after.err;
    ASSERT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(answers(repo, after), expected);
    // Still the entry it was: nothing opened it for writing or replaced it.
    struct stat st {};
    ASSERT_EQ(::lstat((repo / c.rel).c_str(), &st), 0);
    EXPECT_TRUE(c.link_to.empty() && c.outside.empty() ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Each, SpecialFilesE2E, ::testing::ValuesIn(special_entries()),
                         [](const ::testing::TestParamInfo<SpecialEntry>& info) { return case_name_of(info.param.what); });

}  // namespace
}  // namespace tessary::testing
