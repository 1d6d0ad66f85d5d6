// What the command-line program warns of on standard error reaches an MCP client in the tool's
// answer: tessary-mcp in its HTTP mode, building small repositories with producer doubles.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "index/complete/py_star_search.h"
#include "proto/scip.pb.h"
#include "support/mcp_http.h"
#include "support/scip_fixtures.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The directory of `program` on this process's PATH.
std::string dir_of(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return dir;
        if (colon == std::string::npos) break;
        rest.erase(0, colon + 1);
    }
    return "/usr/bin";
}

void make_executable(const fs::path& path, const std::string& script) {
    write_text(path, script);
    fs::permissions(path, fs::perms::owner_all);
}

std::size_t lines_in(const fs::path& file) {
    if (!fs::exists(file)) return 0;
    const std::string text = read_text(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The text of a successful tool answer, or a description of what came instead.
std::string answer_text(const ordered_json& reply) {
    if (!reply.is_object()) return "(no answer)";
    if (!reply.contains("result")) return "(error) " + reply.dump();
    return reply["result"]["content"][0]["text"].get<std::string>();
}

// `build` over MCP: the warning of a producer whose "--version" never answers is in the answer,
// after its notes as the command-line program's standard error follows its output, and a later
// build of the same server asks the producer again. The note on JavaScript and TypeScript files
// left out for their names comes with the answer too.
TEST(McpToolWarnings, BuildAnswersCarryWhatTheCommandLineWarnsOf) {
    TempDir tmp;
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    const fs::path asked = tmp / "asked";
    const fs::path producer = bin / "rust-analyzer";
    make_executable(producer, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo asked >> '" + asked.string() +
                                  "'; exec sleep 600; fi\nexec '" + std::string(TESSARY_FAKES_DIR) +
                                  "/rust-analyzer' \"$@\"\n");
    const fs::path rust_repo = tmp / "rust";
    write_text(rust_repo / "src/lib.rs", "pub fn run() -> u32 {\n    1\n}\n");
    init_git_repo(rust_repo);
    const fs::path ts_repo = tmp / "ts";
    write_text(ts_repo / "web/app.ts", "export function app(): number {\n  return 1;\n}\n");
    write_text(ts_repo / "web/bad\xfe.ts", "export function bad(): number {\n  return 2;\n}\n");
    init_git_repo(ts_repo);

    const std::uint16_t port = free_port();
    const std::string path = bin.string() + ":" + (source_dir() / "node_modules/.bin").string() + ":" + dir_of("node") +
                             ":" + dir_of("git") + ":/usr/local/bin:/usr/bin:/bin";
    // The version question's bound follows the producers' when that is shorter: seconds, not ten.
    HttpServer server(std::to_string(port), {},
                      {"PATH=" + path, "HOME=" + (tmp / "home").string(), "XDG_CACHE_HOME=" + (tmp / "cache").string(),
                       "TESSARY_PRODUCER_STALL_SECS=3"});
    const std::string sid = start_session(port);
    ASSERT_FALSE(sid.empty()) << server.stderr_text();

    const std::string warning = "\n[STDERR]\n[WARN] producer 版本查詢無回應（" + producer.string() +
                                " --version：10s 無進展或 120s 未答，已終止）——本次不記版本行，建置照常\n";
    for (int build = 1; build <= 2; ++build) {
        const std::string text =
            answer_text(call_tool(port, sid, build, "build", {{"repo_root", rust_repo.string()}, {"producer", "rust"}}));
        EXPECT_TRUE(text.starts_with("[OK] build: ")) << build << ": " << text;
        EXPECT_TRUE(text.ends_with(warning)) << build << ": " << text;
        EXPECT_EQ(text.find("  producer: "), std::string::npos) << build << ": " << text;
        EXPECT_EQ(lines_in(asked), static_cast<std::size_t>(build)) << "each build asks the producer once";
    }

    const std::string text = answer_text(call_tool(port, sid, 3, "build", {{"repo_root", ts_repo.string()}}));
    EXPECT_TRUE(text.starts_with("[OK] build: ")) << text;
    EXPECT_NE(text.find("  note: [WARN] typescript 腿略過 1 個檔名非 UTF-8 的檔案（producer 以路徑文字指名檔案——未入索引，例："
                        "web/bad\xef\xbf\xbd.ts）\n"),
              std::string::npos)
        << text;

    // The server's own standard error carried none of it.
    EXPECT_EQ(server.read_stderr_until("[WARN] producer", std::chrono::milliseconds(200)).find("[WARN]"),
              std::string::npos)
        << server.stderr_text();
}

// A hand-made Python document: its text on disk, its path and its occurrences.
struct PyDoc {
    scip::Document& doc;
    PyDoc& at(const std::string& symbol, int role, std::vector<int> range) {
        auto* o = doc.add_occurrences();
        o->set_symbol("pyrefly python r 0 " + symbol);
        o->set_symbol_roles(role);
        for (int v : range) o->add_range(v);
        return *this;
    }
};

PyDoc add_py_doc(scip::Index& index, const fs::path& repo, const std::string& path, const std::string& text,
                 const std::string& module) {
    write_text(repo / path, text);
    auto& d = *index.add_documents();
    d.set_relative_path(path);
    return PyDoc{d}.at(module + "/__init__:", 1, {0, 0, 0});
}

// The warning of a star-import search cut short, said while the Python leg completes the
// producer's index, is in the `build` answer: a hub that star-imports one module more than a
// search visits, and a use of a name through it.
TEST(McpToolWarnings, BuildAnswerCarriesAStarImportSearchCut) {
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    scip::Index index;
    add_py_doc(index, repo, "pkg/__init__.py", "", "`pkg`");
    std::string hub;
    for (std::size_t i = 0; i < py_star_search::kVisitsPerName; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "m%04zu", i);
        const std::string module = std::string("`pkg.") + name + "`";
        PyDoc d = add_py_doc(index, repo, std::string("pkg/") + name + ".py", "def near():\n    pass\n", module);
        if (i == 0) d.at(module + "/far().", 1, {0, 4, 8});
        hub += std::string("from .") + name + " import *\n";
    }
    add_py_doc(index, repo, "pkg/hub.py", hub, "`pkg.hub`");
    add_py_doc(index, repo, "pkg/use.py", "from .hub import *\n\n\ndef g():\n    far()\n", "`pkg.use`")
        .at("`hub`/__init__:", 8, {0, 5, 9})
        .at("`pkg.use`/g().", 1, {3, 4, 5})
        .at("`hub`/__init__:", 8, {4, 4, 7});
    init_git_repo(repo);
    const fs::path produced = write_index(tmp / "produced.scip", index);
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    // The Python producer's double hands over the index made above.
    make_executable(bin / "pyloom-index", "#!/bin/sh\n[ \"$1\" = --version ] && { echo 9.9; exit 0; }\ncat '" +
                                              produced.string() + "' > \"$4\"\n");

    const std::uint16_t port = free_port();
    HttpServer server(std::to_string(port), {},
                      {"PATH=" + bin.string() + ":" + dir_of("git") + ":/usr/local/bin:/usr/bin:/bin",
                       "HOME=" + (tmp / "home").string(), "XDG_CACHE_HOME=" + (tmp / "cache").string()});
    const std::string sid = start_session(port);
    ASSERT_FALSE(sid.empty()) << server.stderr_text();
    const std::string text = answer_text(call_tool(port, sid, 1, "build", {{"repo_root", repo.string()}}));
    EXPECT_TRUE(text.starts_with("[OK] build: ")) << text.substr(0, 2000);
    const auto marker = text.find("\n[STDERR]\n");
    ASSERT_NE(marker, std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("[WARN] Python 名稱搜尋超過 4096 個模組而中止：1 個名稱未解析（例：far 經 pkg/hub.py）——保留 "
                        "producer 的符號\n",
                        marker),
              std::string::npos)
        << text.substr(marker);
}

}  // namespace
}  // namespace tessary::testing
