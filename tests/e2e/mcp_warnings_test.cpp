// What a tool's answer holds and what stays out of it: tessary-mcp over stdio, as a client starts
// it, building small repositories with producer doubles. A build's report says what its user must
// know of the index in its notes, so the JSON report stays JSON; the warnings that library
// routines write go to the server's own standard error, never into an answer.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "index/complete/py_star_search.h"
#include "proto/scip.pb.h"
#include "support/graph_fixture.h"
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

// A `rust-analyzer` in `bin` that indexes as the double does and never answers "--version".
fs::path silent_rust_analyzer(const fs::path& bin) {
    fs::create_directories(bin);
    const fs::path producer = bin / "rust-analyzer";
    make_executable(producer, "#!/bin/sh\n[ \"$1\" = --version ] && exec sleep 600\nexec '" +
                                  std::string(TESSARY_FAKES_DIR) + "/rust-analyzer' \"$@\"\n");
    return producer;
}

fs::path rust_repo(const fs::path& repo) {
    write_text(repo / "src/lib.rs", "pub fn run() -> u32 {\n    1\n}\n");
    init_git_repo(repo);
    return repo;
}

// Options for a child whose environment holds `env` ("NAME=value") and no other TESSARY_ setting.
common::ProcessOptions with_env(const std::vector<std::string>& env) {
    common::ProcessOptions options;
    for (const std::string& entry : env) {
        const auto eq = entry.find('=');
        options.env_set.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const char* const* e = environ; *e != nullptr; ++e)
        if (const std::string_view entry(*e); entry.starts_with("TESSARY_"))
            options.env_unset.emplace_back(entry.substr(0, entry.find('=')));
    return options;
}

struct Session {
    std::map<int, ordered_json> answers;  // by request id
    std::string err;                      // the server's own standard error
    int exit_code = -1;
};

// One stdio session of tessary-mcp (behind `wrapper`, when given) that makes the tool calls in
// `calls` (request ids 1, 2, …) and ends with its input; only `env` is set of TESSARY_ settings.
Session stdio_session(const std::vector<std::string>& wrapper, const std::vector<std::string>& env,
                      const std::vector<std::pair<std::string, ordered_json>>& calls) {
    std::string input = kInit + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    for (std::size_t i = 0; i < calls.size(); ++i)
        input += ordered_json{{"jsonrpc", "2.0"},
                              {"id", static_cast<int>(i + 1)},
                              {"method", "tools/call"},
                              {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}}
                     .dump() +
                 "\n";
    common::ProcessOptions options = with_env(env);
    options.stdin_data = std::move(input);
    std::vector<std::string> words = wrapper;
    words.push_back(kMcp);
    words.push_back("--stdio");
    const std::string program = words.front();
    words.erase(words.begin());
    auto r = common::run_process(program, words, options);
    Session session;
    if (!r) {
        ADD_FAILURE() << r.error();
        return session;
    }
    session.err = r->err;
    session.exit_code = r->signaled ? -1 : r->exit_code;
    for (std::size_t pos = 0, nl; (nl = r->out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        auto message = ordered_json::parse(r->out.substr(pos, nl - pos), nullptr, false);
        if (message.is_object() && message.contains("id") && message["id"].is_number_integer()) {
            const int id = message["id"].get<int>();
            session.answers[id] = std::move(message);
        }
    }
    return session;
}

// The text of a successful tool answer, or a description of what came instead.
std::string answer_text(const Session& session, int id) {
    const auto it = session.answers.find(id);
    if (it == session.answers.end()) return "(no answer) " + session.err;
    if (!it->second.contains("result")) return "(error) " + it->second.dump();
    return it->second["result"]["content"][0]["text"].get<std::string>();
}

std::vector<std::string> notes_of(const ordered_json& report) {
    std::vector<std::string> notes;
    for (const auto& n : report["note"]) notes.push_back(n.get<std::string>());
    return notes;
}

// `build` with `json` of a producer whose "--version" never answers answers JSON, which says so
// in its notes, as the command line's JSON report does; `list_flows` over more flows than it lists
// answers the flows alone, and the truncation warning reaches the server's standard error.
TEST(McpAnswers, JsonBuildStaysJsonAndWarningsGoToTheServersStandardError) {
    TempDir tmp;
    const fs::path producer = silent_rust_analyzer(tmp / "bin");
    const fs::path built = rust_repo(tmp / "rust");
    const fs::path by_cli = rust_repo(tmp / "rust-cli");
    const fs::path flows = tmp / "flows";
    write_flow_graph(flows, 60);

    const std::vector<std::string> env = {
        "PATH=" + (tmp / "bin").string() + ":" + dir_of("git") + ":/usr/local/bin:/usr/bin:/bin",
        "HOME=" + (tmp / "home").string(), "XDG_CACHE_HOME=" + (tmp / "cache").string(),
        // The version question's bound follows the producers' when that is shorter: seconds, not ten.
        "TESSARY_PRODUCER_STALL_SECS=3"};
    const Session session = stdio_session(
        {}, env,
        {{"build", {{"repo_root", built.string()}, {"producer", "rust"}, {"json", true}}},
         {"list_flows", {{"repo_root", flows.string()}}}});
    EXPECT_EQ(session.exit_code, 0) << session.err;

    const std::string note = "[WARN] producer 版本查詢無回應（" + producer.string() +
                             " --version：10s 無進展或 120s 未答，已終止）——本次不記版本行，建置照常";
    const std::string text = answer_text(session, 1);
    const auto report = ordered_json::parse(text, nullptr, false);
    ASSERT_TRUE(report.is_object()) << text;
    EXPECT_EQ(report["face"], "rust-face") << text;
    EXPECT_EQ(report["producer"], ordered_json::array()) << text;
    const std::vector<std::string> notes = notes_of(report);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), note), 1) << text;

    // The command line says the same in the same place.
    const auto r = run_tessary({"build", "--repo", by_cli.string(), "--producer", "rust", "--json"}, with_env(env));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto cli_report = ordered_json::parse(r.out, nullptr, false);
    ASSERT_TRUE(cli_report.is_object()) << r.out;
    EXPECT_EQ(notes_of(cli_report), notes);
    EXPECT_EQ(r.err.find("版本查詢無回應"), std::string::npos) << r.err;

    const std::string listed = answer_text(session, 2);
    EXPECT_TRUE(listed.starts_with("[OK] graph_query flows\n")) << listed;
    EXPECT_EQ(listed.find("[STDERR]"), std::string::npos) << listed;
    const std::string warning = "[WARN] flows truncated to 50 of 60 — pass a larger --limit for full output\n";
    EXPECT_NE(session.err.find(warning), std::string::npos) << session.err;
    EXPECT_EQ(session.err.find("版本查詢無回應"), std::string::npos) << session.err;
}

// A server that cannot trace its producers (run under strace, which traces them first) says so
// once in the notes of the build that met it first, not in every build; no answer carries a
// standard-error section and the JSON reports stay JSON.
TEST(McpAnswers, UntracedProducerIsNotedOncePerServer) {
    const fs::path strace = "/usr/bin/strace";
    ASSERT_TRUE(fs::exists(strace)) << "strace is needed for this test";
    TempDir tmp;
    fs::create_directories(tmp / "bin");
    make_executable(tmp / "bin/rust-analyzer", "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'rust-analyzer 0.0.1'; exit 0; }\nexec '" +
                                                   std::string(TESSARY_FAKES_DIR) + "/rust-analyzer' \"$@\"\n");
    std::vector<std::pair<std::string, ordered_json>> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back({"build",
                         {{"repo_root", rust_repo(tmp / fmt::format("rust{}", i)).string()},
                          {"producer", "rust"},
                          {"json", true}}});
    const Session session = stdio_session(
        {strace.string(), "-f", "-qq", "-e", "trace=none", "-o", "/dev/null"},
        {"PATH=" + (tmp / "bin").string() + ":" + dir_of("git") + ":/usr/local/bin:/usr/bin:/bin",
         "HOME=" + (tmp / "home").string(), "XDG_CACHE_HOME=" + (tmp / "cache").string()},
        calls);
    EXPECT_EQ(session.exit_code, 0) << session.err;

    const std::string note =
        "[WARN] rust-analyzer scip 未受 guard 追蹤（ptrace 不可用）——僅以行程群組看管：tessary 與 guard "
        "一併被終止時，離開該群組的行程可能續跑";
    int noted = 0;
    for (int id = 1; id <= 3; ++id) {
        const std::string text = answer_text(session, id);
        const auto report = ordered_json::parse(text, nullptr, false);
        ASSERT_TRUE(report.is_object()) << id << ": " << text;
        EXPECT_EQ(report["producer"], ordered_json::array({"rust-analyzer 0.0.1"})) << text;
        const std::vector<std::string> notes = notes_of(report);
        noted += static_cast<int>(std::count(notes.begin(), notes.end(), note));
    }
    EXPECT_EQ(noted, 1);
    EXPECT_EQ(session.err.find("未受 guard 追蹤"), std::string::npos) << session.err;
}

// A heal that meets an untraced producer first says so on the server's standard error, which no
// client reads: the note is not used up, and the next `build` answer carries it. The build's
// producer waits until the heal's producer has ended and its partial has been published (the heal
// has met the note by then), so the build meets the note second.
TEST(McpAnswers, UntracedNoteMetByAHealIsInTheNextBuildsAnswer) {
    const fs::path strace = "/usr/bin/strace";
    ASSERT_TRUE(fs::exists(strace)) << "strace is needed for this test";
    TempDir tmp;
    const fs::path healed = rust_repo(tmp / "healed");
    const fs::path built = rust_repo(tmp / "built");
    const fs::path marker = tmp / "healed-part";
    fs::create_directories(tmp / "bin");
    make_executable(tmp / "bin/rust-analyzer",
                    "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'rust-analyzer 0.0.1'; exit 0; }\n"
                    "fake='" + std::string(TESSARY_FAKES_DIR) + "/rust-analyzer'\n"
                    "if [ \"$2\" = '" + fs::canonical(healed).string() + "' ]; then \"$fake\" \"$@\"; rc=$?; "
                    "printf '%s' \"$4\" > '" + marker.string() + "'; exit $rc; fi\n"
                    "i=0\nwhile [ $i -lt 1200 ]; do\n"
                    "  if [ -s '" + marker.string() + "' ] && [ ! -e \"$(cat '" + marker.string() + "')\" ]; then break; fi\n"
                    "  sleep 0.05; i=$((i+1))\ndone\nexec \"$fake\" \"$@\"\n");
    const std::vector<std::string> env = {
        "PATH=" + (tmp / "bin").string() + ":" + dir_of("git") + ":/usr/local/bin:/usr/bin:/bin",
        "HOME=" + (tmp / "home").string(), "XDG_CACHE_HOME=" + (tmp / "cache").string()};
    // Built and traced; then edited, so that the next query heals it.
    const auto first = run_tessary({"build", "--repo", healed.string()}, with_env(env));
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    fs::remove(marker);
    write_text(healed / "src/lib.rs", "pub fn run() -> u32 {\n    2\n}\n");
    commit_all(healed, "edit");

    const Session session =
        stdio_session({strace.string(), "-f", "-qq", "-e", "trace=none", "-o", "/dev/null"}, env,
                      {{"refs", {{"symbol", "run"}, {"repo_root", healed.string()}}},
                       {"build", {{"repo_root", built.string()}, {"producer", "rust"}, {"json", true}}}});
    EXPECT_EQ(session.exit_code, 0) << session.err;

    const std::string note =
        "[WARN] rust-analyzer scip 未受 guard 追蹤（ptrace 不可用）——僅以行程群組看管：tessary 與 guard "
        "一併被終止時，離開該群組的行程可能續跑";
    ASSERT_TRUE(fs::exists(marker)) << "the query did not heal\n" << answer_text(session, 1);
    EXPECT_NE(session.err.find(note), std::string::npos) << session.err;
    const std::string text = answer_text(session, 2);
    const auto report = ordered_json::parse(text, nullptr, false);
    ASSERT_TRUE(report.is_object()) << text;
    const std::vector<std::string> notes = notes_of(report);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), note), 1) << text;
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
// producer's index, reaches the server's standard error, not the `build` answer: a hub that
// star-imports one module more than a search visits, and a use of a name through it.
TEST(McpAnswers, StarImportSearchCutReachesTheServersStandardError) {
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

    const Session session = stdio_session(
        {},
        {"PATH=" + bin.string() + ":" + dir_of("git") + ":/usr/local/bin:/usr/bin:/bin",
         "HOME=" + (tmp / "home").string(), "XDG_CACHE_HOME=" + (tmp / "cache").string()},
        {{"build", {{"repo_root", repo.string()}}}});
    const std::string text = answer_text(session, 1);
    EXPECT_TRUE(text.starts_with("[OK] build: ")) << text.substr(0, 2000);
    EXPECT_EQ(text.find("[STDERR]"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(session.err.find("[WARN] Python 名稱搜尋超過 4096 個模組而中止：1 個名稱未解析（例：far 經 pkg/hub.py）"
                               "——保留 producer 的符號\n"),
              std::string::npos)
        << session.err;
}

}  // namespace
}  // namespace tessary::testing
