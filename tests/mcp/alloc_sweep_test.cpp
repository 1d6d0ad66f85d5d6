// Every tool call whose allocations start failing at some point of the call, with nothing set
// aside for the failure: the call ends with the answer it gives when memory suffices, with the
// error for memory, or with no answer (when even that did not fit), and the process goes on. The
// failing allocator (tests/fakes/fail_new.cpp) fails the allocations of every thread of the
// process, so a failure also lands in the threads a call starts. Each tool sweeps its points in a
// process of its own, several tools side by side; each point runs in a fork of that process.
//
// The suite sweeps a spread of points per tool. TESSARY_SWEEP_POINTS=all sweeps every allocation
// (bench/alloc_sweep_bench.cpp runs that), a number sweeps that many; TESSARY_SWEEP_TOOLS (names
// separated by commas) limits the tools. The sweep lands on a point that ends the process only where
// the counts before it line up with its spread, and they shift with the length of the temporary
// folder's path: the calls where the sweep of every point found one are swept at every point, on a
// small graph, by a test of their own below.

#include <execinfo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common_json.h"
#include "core/exception_text.h"
#include "core/json_writer.h"
#include "core/output_sink.h"
#include "core/process.h"
#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_context.h"
#include "graph/engine/graph_engine_ops.h"
#include "mcp/session.h"
#include "mcp/tool_exec.h"
#include "support/failing_allocator.h"
#include "support/graph_fixture.h"
#include "support/scip_fixtures.h"
#include "support/rerun_ran.h"
#include "support/scoped_env.h"
#include "support/test_util.h"
#include "tessary/dispatch.h"

namespace tessary::mcp_server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildMode = "TESSARY_ALLOC_SWEEP_TOOL";
constexpr const char* kEngineMode = "TESSARY_ALLOC_SWEEP_ENGINE";
constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Points a tool sweeps in the suite: the tools that run the producer (directly or in a heal) cost
// a producer run at every point past it.
constexpr std::size_t kSuitePoints = 60;
constexpr std::size_t kSuitePointsWithProducer = 14;
// Tools swept side by side.
constexpr unsigned kSideBySide = 4;
// The tools are swept in this many tests, so that none of them runs long on a loaded machine.
constexpr std::size_t kShares = 4;

bool is_memory_error(const ordered_json& reply) {
    return reply.is_object() && reply.contains("error") && reply["error"]["code"] == kInternalError &&
           reply["error"]["message"].get<std::string>().find(kOutOfMemoryText) != std::string::npos;
}

// A small Python project, committed: what the tools that build, audit, snapshot, tour and
// project work on.
const std::vector<std::pair<std::string, std::string>> kProject{
    {"pyproject.toml", "[project]\nname = \"shopcore\"\nversion = \"1.0.0\"\n"},
    {"pkg/__init__.py", ""},
    {"pkg/util.py",
     "def helper(x):\n    return x + 1\n\n\nclass Greeter:\n    def greet(self, name):\n        return helper(len(name))\n"},
    {"pkg/orders/__init__.py", ""},
    {"pkg/orders/cart.py", "from pkg.util import helper\n\n\ndef total(items):\n    return sum(helper(i) for i in items)\n"},
    {"app.py", "from pkg.util import Greeter, helper\n\n\ndef main():\n    return Greeter().greet(\"a\") + helper(2)\n"},
    {".gitignore", ".tessary/\n"},
};

struct ToolCase {
    std::string tool;
    ordered_json arguments;
    bool needs_project = false;  // works on the committed project, built with the producer
    bool writes = false;         // its answer may change with what an earlier point left behind
};

// Every tool of the server. The symbol and graph tools answer from a file of thousands of
// definitions and a graph of hundreds of functions; the others work on the committed project.
std::vector<ToolCase> tool_cases(const fs::path& synthetic, const fs::path& project, const fs::path& scratch) {
    const std::string repo = synthetic.string();
    const std::string real = project.string();
    const ordered_json files = ordered_json::array({"src/m0.py", "src/m1.py", "src/m2.py"});
    const std::string hub = "f0";
    const std::string snap = (scratch / "snapshot.json").string();
    return {
        {"document_symbols", {{"repo_root", repo}, {"file", "src/big.py"}}},
        {"refs", {{"repo_root", repo}, {"symbol", hub}}},
        {"callers", {{"repo_root", repo}, {"symbol", hub}}},
        {"closure", {{"repo_root", repo}, {"symbol", hub}, {"depth", 3}}},
        {"impact_radius", {{"repo_root", repo}, {"files", files}}},
        {"detect_changes", {{"repo_root", repo}, {"files", files}}},
        {"hub_nodes", {{"repo_root", repo}, {"limit", 50}}},
        {"bridge_nodes", {{"repo_root", repo}, {"limit", 50}}},
        {"list_communities", {{"repo_root", repo}, {"detail_level", "standard"}}},
        {"architecture_overview", {{"repo_root", repo}, {"detail_level", "standard"}}},
        {"list_flows", {{"repo_root", repo}, {"limit", 200}}},
        {"affected_flows", {{"repo_root", repo}, {"files", files}}},
        {"get_minimal_context", {{"repo_root", repo}, {"task", "review"}, {"files", files}}},
        {"get_review_context", {{"repo_root", repo}, {"files", files}}},
        {"semantic_search", {{"repo_root", repo}, {"query", "f1"}, {"limit", 200}}},
        {"get_community", {{"repo_root", repo}, {"community_name", "src-f0"}, {"include_members", true}}},
        {"audit", {{"repo_root", real}}, true},
        {"build", {{"repo_root", real}, {"producer", "python"}}, true, true},
        // Folders written to lie inside the repository: one outside it is refused before any work.
        {"snapshot", {{"repo_root", real}, {"out_dir", (project / ".tessary/sweep-snapshots").string()}}, true, true},
        {"delta_tour",
         {{"repo_root", real}, {"snapshot_a", snap}, {"snapshot_b", snap}, {"task", "t"},
          {"out_dir", (project / ".tessary/sweep-tours").string()}},
         true, true},
        {"project", {{"repo_root", real}, {"plan", (scratch / "plans/p.toml").string()}}, true, true},
    };
}

// The index and graph the symbol and graph tools read: one file with many definitions, whose
// outline is a tree of thousands of entries, another that refers to the first of them many times.
void write_synthetic(const fs::path& root) {
    testing::DocSpec doc{"src/big.py", {}};
    for (int i = 0; i < 3000; ++i)
        doc.occurrences.push_back(testing::def_occ(fmt::format("scip-python python pkg 1.0 big/f{}().", i), i));
    testing::DocSpec user{"src/user.py", {}};
    for (int i = 0; i < 300; ++i)
        user.occurrences.push_back(testing::ref_occ(fmt::format("scip-python python pkg 1.0 big/f{}().", i % 7), i));
    testing::write_index(root / ".tessary/scip/index.scip", testing::make_index({doc, user}));
    testing::write_graph_db(root, testing::call_graph(root, 400, 12));
}

// The committed project built with the real producer, a snapshot of it, and a plan whose overlay
// is the project's own index; false when a step failed (said on standard error).
bool write_project(const fs::path& project, const fs::path& scratch) {
    for (const auto& [rel, text] : kProject) testing::write_text(project / rel, text);
    testing::init_git_repo(project);
    const auto built = tessary::dispatch({"build", "--repo", project.string(), "--producer", "python"});
    if (built.code != 0) {
        std::fprintf(stderr, "build: %s%s\n", built.out.c_str(), built.err.c_str());
        return false;
    }
    const fs::path first = scratch / "first";
    const auto snap = tessary::dispatch({"snapshot", "--repo", project.string(), "--out-dir", first.string()});
    std::error_code none;
    const fs::directory_iterator made(first, none);
    if (snap.code != 0 || none || made == fs::directory_iterator()) {
        std::fprintf(stderr, "snapshot: %s%s\n", snap.out.c_str(), snap.err.c_str());
        return false;
    }
    fs::copy_file(made->path(), scratch / "snapshot.json");
    const fs::path plan = scratch / "plans";
    testing::write_text(plan / "p.toml", "# read by the overlay tool only\n");
    fs::create_directories(plan / "sources");
    fs::create_directories(plan / "overlay-fixture");
    fs::copy_file(project / ".tessary/scip/index.scip", plan / "overlay-fixture/overlay.scip",
                  fs::copy_options::overwrite_existing);
    testing::write_text(plan / "overlay-fixture/overlay-report.toml",
                        "graph_rev = \"0000000\"\nproject = \"shopcore\"\nversion = \"1.0.0\"\nminted_edges = 1\n"
                        "overlay_files = [\"app.py\"]\n\n[[symbols]]\nmodule = \"app\"\nname = \"main\"\n\n"
                        "[[claims]]\nto_module = \"pkg.util\"\nto_name = \"helper\"\n");
    return true;
}

// The points to fail from: `points` spread evenly over [0, total], or every one.
// In the child that runs one point: a point whose call never ends fails by the alarm's signal,
// and one that ends the process says where (the stack is whole when terminate runs).
void arm_point_child() {
    alarm(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(testing::scaled(std::chrono::seconds(120))).count()));
    std::set_terminate([] {
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
        std::abort();
    });
}

std::vector<std::size_t> sweep_points(std::size_t total, std::optional<std::size_t> points) {
    std::vector<std::size_t> out;
    const std::size_t steps = points ? std::max<std::size_t>(std::min(*points, total), 1) : total;
    for (std::size_t k = 0; k <= steps; ++k) out.push_back(total * k / steps);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The points a tool sweeps: TESSARY_SWEEP_POINTS, or the suite's share.
std::optional<std::size_t> points_setting(bool needs_project) {
    const char* text = std::getenv("TESSARY_SWEEP_POINTS");
    if (text != nullptr && std::string_view(text) == "all") return std::nullopt;
    if (text != nullptr && std::atoi(text) > 0) return static_cast<std::size_t>(std::atoi(text));
    return needs_project ? kSuitePointsWithProducer : kSuitePoints;
}

// What a reply says, for comparing one with another: the result's text, or the error's code and
// message; with `kind_only`, only whether it is a result or an error of which code.
std::string reply_face(const ordered_json& reply, bool kind_only) {
    if (reply.contains("result")) {
        if (kind_only) return fmt::format("result isError={}", reply["result"].value("isError", true));
        return reply["result"].dump();
    }
    if (reply.contains("error")) {
        if (kind_only) return fmt::format("error {}", reply["error"].value("code", 0));
        return reply["error"].dump();
    }
    return "neither: " + reply.dump();
}

// One tool's sweep, in a process of its own. Exits with the number of points whose call did not
// end as it should (capped), or a code above 200 for a set-up that failed.
[[noreturn]] void child_sweep(const std::string& tool) {
    const auto [from, stop] = testing::failing_allocator();
    if (from == nullptr || stop == nullptr) std::_Exit(203);
    testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path synthetic = root / "graph";
    const fs::path project = root / "shop";
    const fs::path scratch = root / "scratch";
    // The producers from the build's platform folder and the Node packages, the overlay tool's
    // double, git; a home of the test's own.
    const char* path = std::getenv("PATH");
    std::string search =
        fmt::format("{}:{}:{}:{}", TESSARY_PLATFORM_DIR, (testing::source_dir() / "node_modules/.bin").string(),
                    (testing::source_dir() / "tests/fakes/pyloom_overlay").string(), path ? path : "");
    // With TESSARY_SWEEP_PRODUCER=replay the producer runs once, in the set-up, and every later
    // run copies what it wrote and printed: the sweep is of this process's allocations, which
    // a copy costs as the real run does, and a point then costs milliseconds, not seconds.
    const char* producer = std::getenv("TESSARY_SWEEP_PRODUCER");
    const bool replay = producer != nullptr && std::string_view(producer) == "replay";
    const fs::path replay_dir = root / "replay";
    if (replay) {
        search.insert(0, (testing::source_dir() / "tests/fakes/replay_pyloom").string() + ":");
        fs::create_directories(replay_dir);
        ::setenv("REPLAY_DIR", replay_dir.c_str(), 1);
        ::setenv("REPLAY_REAL", TESSARY_PLATFORM_DIR "/pyloom-index", 1);
    }
    ::setenv("PATH", search.c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("TESSARY_NODE_BIN_DIR");
    ::unsetenv("TESSARY_IDENTITY_CACHE");

    std::optional<ToolCase> found;
    for (auto& c : tool_cases(synthetic, project, scratch))
        if (c.tool == tool) found = c;
    if (!found) std::_Exit(204);
    const ToolCase& c = *found;
    if (c.needs_project) {
        if (!write_project(project, scratch)) std::_Exit(211);
        if (replay) ::unsetenv("REPLAY_REAL");
    } else {
        write_synthetic(synthetic);
    }
    const std::string call = ordered_json{{"jsonrpc", "2.0"},
                                          {"id", 1},
                                          {"method", "tools/call"},
                                          {"params", {{"name", c.tool}, {"arguments", c.arguments}}}}
                                 .dump();

    McpSession session(std::make_shared<TessaryToolLayer>());
    if (session.handle(*decode_message(kInit).message).reply->contains("error")) std::_Exit(205);
    std::size_t counted = 0;
    auto run = [&](std::size_t first) -> std::optional<ordered_json> {
        auto outcome = session.handle(*decode_message(call).message);
        if (!outcome.call) std::_Exit(206);
        from(first);
        auto reply = session.run_call(*outcome.call);
        counted = stop();
        return reply ? std::optional<ordered_json>(static_cast<const ordered_json&>(*reply)) : std::nullopt;
    };
    // The first call makes what is derived once; the second counts what a call allocates and is
    // the answer every point must give when memory suffices; a third says whether that answer is
    // the same from call to call, so that a point's answer can be held to it whole.
    run(SIZE_MAX);
    const std::optional<ordered_json> expected = run(SIZE_MAX);
    const std::size_t total = counted;
    const std::optional<ordered_json> again = run(SIZE_MAX);
    if (!expected || !again) std::_Exit(207);
    const bool kind_only = c.writes || reply_face(*expected, false) != reply_face(*again, false);
    const std::string want = reply_face(*expected, kind_only);
    if (total < 100) {
        // So few allocations cannot be the tool's work: the call was refused or failed before it.
        std::fprintf(stderr, "%s: the call made only %zu allocations, not the tool's work; it answered %s\n",
                     tool.c_str(), total, expected->dump().substr(0, 300).c_str());
        std::_Exit(208);
    }

    std::vector<std::size_t> points = sweep_points(total, points_setting(c.needs_project));
    // TESSARY_SWEEP_FROM starts the sweep at a point, to look again at one that failed.
    if (const char* first = std::getenv("TESSARY_SWEEP_FROM"))
        std::erase_if(points, [from_point = std::strtoull(first, nullptr, 10)](std::size_t p) { return p < from_point; });
    int failed = 0;
    std::size_t first_failed = SIZE_MAX;
    const auto started = std::chrono::steady_clock::now();
    // TESSARY_SWEEP_PROGRESS names a file that says every hundred points how far a long sweep
    // has come, so that one stopped before its end can be taken up from there.
    const char* progress = std::getenv("TESSARY_SWEEP_PROGRESS");
    std::size_t done = 0;
    for (const std::size_t point : points) {
        if (progress != nullptr && done++ % 100 == 0) {
            if (std::FILE* f = std::fopen(progress, "w")) {
                std::fprintf(f, "%s: at point %zu of %zu, %d failed, %.1f s\n", tool.c_str(), point, total, failed,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
                std::fclose(f);
            }
        }
        const pid_t pid = fork();
        if (pid < 0) std::_Exit(209);
        if (pid == 0) {
            arm_point_child();
            const auto reply = run(point);
            if (reply && !is_memory_error(*reply) && reply_face(*reply, kind_only) != want) {
                std::fprintf(stderr, "%s at %zu of %zu: %s\n  expected %s\n", tool.c_str(), point, total,
                             reply->dump().substr(0, 400).c_str(), want.substr(0, 400).c_str());
                std::_Exit(8);
            }
            std::_Exit(0);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) std::_Exit(210);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
        if (WIFSIGNALED(status))
            std::fprintf(stderr, "%s at %zu of %zu: ended by signal %d\n", tool.c_str(), point, total, WTERMSIG(status));
        ++failed;
        first_failed = std::min(first_failed, point);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "%s: %zu allocations, %zu points in %.1f s, %d failed (first at %zu)\n", tool.c_str(), total,
                 points.size(), seconds, failed, first_failed == SIZE_MAX ? 0 : first_failed);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::_Exit(std::min(failed, 200));
}

// The tools that share `share` sweeps: of TESSARY_SWEEP_TOOLS, or of every one.
std::vector<std::string> tools_to_sweep(std::size_t share) {
    std::vector<std::string> all;
    // The tools on the committed project take longest (its set-up runs the producer, and the
    // build runs it again at every point): they are dealt out first, one to each share, and
    // start first in it; the others fill the remaining sweepers meanwhile.
    std::size_t dealt = 0;
    for (const bool producer : {true, false})
        for (const auto& c : tool_cases("/", "/", "/"))
            if (c.needs_project == producer && dealt++ % kShares == share) all.push_back(c.tool);
    const char* text = std::getenv("TESSARY_SWEEP_TOOLS");
    if (text == nullptr || *text == '\0') return all;
    std::vector<std::string> chosen;
    std::stringstream names(text);
    for (std::string name; std::getline(names, name, ',');)
        if (std::find(all.begin(), all.end(), name) != all.end()) chosen.push_back(name);
    return chosen;
}

// Whether a sweep's standard error holds its summary line: the child ran the sweep of `tool`.
bool swept(const std::string& err, const std::string& tool) {
    for (std::size_t at = err.find(tool + ": "); at != std::string::npos; at = err.find(tool + ": ", at + 1))
        if ((at == 0 || err[at - 1] == '\n') && err.find(" allocations, ", at) < err.find('\n', at)) return true;
    return false;
}

class McpMemory : public ::testing::TestWithParam<std::size_t> {};

TEST_P(McpMemory, ToolCallEndsWhereverItsAllocationsStartFailing) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the failing allocator is not loaded beside a sanitizer's";
    if (const char* tool = std::getenv(kChildMode)) child_sweep(tool);
    // A point that aborts leaves no core file behind.
    const testing::ScopedRlimit no_core(RLIMIT_CORE, rlimit{0, 0});
    const std::vector<std::string> tools = tools_to_sweep(GetParam());
    if (tools.empty()) GTEST_SKIP() << "TESSARY_SWEEP_TOOLS names none of this share's tools";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::string(info->test_suite_name()) + "." + info->name();
    std::vector<common::ProcessResult> ends(tools.size());
    std::vector<std::string> not_run(tools.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> sweepers;
    for (unsigned t = 0; t < kSideBySide; ++t)
        sweepers.emplace_back([&] {
            for (std::size_t i; (i = next++) < tools.size();) {
                const testing::SelfRerun child(self, {{kChildMode, tools[i]}, {"LD_PRELOAD", TESSARY_FAKES_DIR "/fail_new.so"}});
                auto r = child.run({});
                if (!r) not_run[i] = r.error();
                else if (!testing::ran_case(*r, self)) not_run[i] = "the child did not start its case:\n" + r->out;
                if (r) ends[i] = std::move(*r);
            }
        });
    for (auto& t : sweepers) t.join();
    for (std::size_t i = 0; i < tools.size(); ++i) {
        SCOPED_TRACE(tools[i]);
        const auto& r = ends[i];
        // The child's own summary line, then what failed.
        std::fputs(r.err.c_str(), stdout);
        if (r.exit_code != 0) std::fputs(r.out.c_str(), stdout);
        EXPECT_EQ(not_run[i], "");
        EXPECT_TRUE(swept(r.err, tools[i])) << "no summary of the sweep:\n" << r.err;
        EXPECT_FALSE(r.signaled) << r.term_signal;
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Share, McpMemory, ::testing::Range<std::size_t>(0, kShares));

// The graph answers the sweep of every point found ending the process, each swept at every point
// of the call on a small graph, so that the points that matter are always among those swept: the
// review context once ended it from the destructor of the change report it had read, whose tree
// allocated to take itself apart while the failure unwound. Each call's outcome is a child's exit
// code: 0 the answer given with memory to spare, 1 a failure text, 2 std::bad_alloc; 3 anything else.
using EngineCall = std::function<std::expected<std::string, std::string>(common::Db&)>;

// The text of a streamed answer.
struct TextSink final : common::OutputSink {
    std::string text;
    void write(std::string_view bytes) override { text.append(bytes); }
};

int engine_outcome(const fs::path& repo, const EngineCall& call, const std::string* want) {
    try {
        auto db = graph_engine::open(repo.string());
        if (!db) return 1;
        auto answer = call(*db);
        if (!answer) return 1;
        return want == nullptr || *answer == *want ? 0 : 3;
    } catch (const std::bad_alloc&) {
        return 2;
    } catch (...) {
        return 3;
    }
}

[[noreturn]] void child_engine_sweep(const fs::path& repo, std::string_view only) {
    const auto [from, stop] = testing::failing_allocator();
    if (from == nullptr || stop == nullptr) std::_Exit(203);
    const std::vector<std::string> given{"src/m0.py", "src/m1.py"};
    const std::vector<std::string> stored{(repo / "src/m0.py").string(), (repo / "src/m1.py").string()};
    const std::vector<std::pair<const char*, EngineCall>> calls{
        // As the server asks for it: streamed.
        {"review context",
         [&](common::Db& db) -> std::expected<std::string, std::string> {
             graph_engine::QueryArgs args;
             args.op = "review_context";
             args.repo = repo.string();
             args.files = given;
             args.stored_files = stored;
             args.include_source = true;
             args.max_lines = 20;
             auto stream = graph_engine::op_review_context(db, args);
             if (!stream) return std::unexpected(stream.error());
             TextSink sink;
             common::JsonWriter out(sink);
             (*stream)(out);
             out.flush();
             return std::move(sink.text);
         }},
        {"minimal context",
         [&](common::Db& db) -> std::expected<std::string, std::string> {
             auto answer = graph_engine::get_minimal_context(db, "review", stored);
             if (!answer) return std::unexpected(answer.error());
             const common::JsonRelease release(*answer);
             return answer->dump();
         }},
    };
    int failed = 0;
    for (const auto& [name, call] : calls) {
        if (name != only) continue;
        std::string want;
        {
            auto db = graph_engine::open(repo.string());
            auto answer = db ? call(*db) : std::expected<std::string, std::string>(std::unexpected(db.error()));
            if (!answer) std::_Exit(204);
            want = std::move(*answer);
        }
        from(SIZE_MAX);
        const int whole = engine_outcome(repo, call, &want);
        const std::size_t total = stop();
        if (whole != 0 || total < 100) std::_Exit(205);
        for (std::size_t point = 0; point <= total; ++point) {
            const pid_t pid = fork();
            if (pid < 0) std::_Exit(206);
            if (pid == 0) {
                from(point);
                const int outcome = engine_outcome(repo, call, nullptr);
                stop();
                std::_Exit(outcome);
            }
            int status = 0;
            if (waitpid(pid, &status, 0) != pid) std::_Exit(207);
            if (WIFEXITED(status) && WEXITSTATUS(status) <= 2) continue;
            const bool signaled = WIFSIGNALED(status);
            std::fprintf(stderr, "%s at %zu of %zu: %s %d\n", name, point, total, signaled ? "signal" : "exit",
                         signaled ? WTERMSIG(status) : WEXITSTATUS(status));
            ++failed;
        }
        std::fprintf(stderr, "%s: %zu points\n", name, total + 1);
    }
    std::_Exit(std::min(failed, 200));
}

// Sweeps one of the two calls in a child of its own; each is a test of its own, so that the two
// long sweeps run side by side.
void sweep_engine_call(const char* call, const std::string& self) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the failing allocator is not loaded beside a sanitizer's";
    if (const char* repo = std::getenv(kEngineMode)) child_engine_sweep(repo, call);
    const testing::ScopedRlimit no_core(RLIMIT_CORE, rlimit{0, 0});
    testing::TempDir dir;
    const fs::path repo = fs::canonical(dir.path()) / "shop";
    for (int i = 0; i < 3; ++i) testing::write_text(repo / fmt::format("src/m{}.py", i), "def f():\n    return 1\n");
    testing::write_graph_db(repo, testing::call_graph(repo, 24, 3));
    const testing::SelfRerun child(self, {{kEngineMode, repo.string()}, {"LD_PRELOAD", TESSARY_FAKES_DIR "/fail_new.so"}});
    auto r = child.run({});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(testing::ran_case(*r, self)) << r->out;
    // The call swept, every point ended as it may.
    EXPECT_NE(r->err.find(std::string(call) + ": "), std::string::npos) << r->err;
    EXPECT_FALSE(r->signaled) << r->term_signal;
    EXPECT_EQ(r->exit_code, 0) << r->err;
}

TEST(McpMemoryEveryPoint, ReviewContextEndsWhereverItsAllocationsStartFailing) {
    sweep_engine_call("review context", "McpMemoryEveryPoint.ReviewContextEndsWhereverItsAllocationsStartFailing");
}

TEST(McpMemoryEveryPoint, MinimalContextEndsWhereverItsAllocationsStartFailing) {
    sweep_engine_call("minimal context", "McpMemoryEveryPoint.MinimalContextEndsWhereverItsAllocationsStartFailing");
}

// Answers that end in an error (and one result the server adds to), and the protocol's own
// answers, each swept at every point: the last points of an error-ending call lay out the error
// reply itself, which a spread of points never lands on. Each child sweeps one table and exits with the number of points that ended
// otherwise than with the answer given with memory to spare, the error for memory, no answer, or
// (for a message the transports hand to the session) std::bad_alloc thrown back to them.
constexpr const char* kErrorMode = "TESSARY_ALLOC_SWEEP_ERRORS";
constexpr const char* kProtocolMode = "TESSARY_ALLOC_SWEEP_PROTOCOL";

// Forks for every point from 0 to `total`; `outcome(point)` runs in the child, with allocations
// failing from `point` on, and returns an empty text when the point ended as it may, else what
// came. Returns the points that failed.
int sweep_every_point(const std::string& name, std::size_t total, const std::function<std::string(std::size_t)>& outcome) {
    int failed = 0;
    for (std::size_t point = 0; point <= total; ++point) {
        const pid_t pid = fork();
        if (pid < 0) std::_Exit(206);
        if (pid == 0) {
            arm_point_child();
            const std::string wrong = outcome(point);
            if (wrong.empty()) std::_Exit(0);
            std::fprintf(stderr, "%s at %zu of %zu: %s\n", name.c_str(), point, total, wrong.substr(0, 400).c_str());
            std::_Exit(8);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) std::_Exit(207);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
        if (WIFSIGNALED(status))
            std::fprintf(stderr, "%s at %zu of %zu: ended by signal %d\n", name.c_str(), point, total, WTERMSIG(status));
        ++failed;
    }
    std::fprintf(stderr, "%s: %zu points, %d failed\n", name.c_str(), total + 1, failed);
    return failed;
}

struct ErrorCall {
    std::string name;
    std::string tool;
    ordered_json arguments;
    int code;  // the error's code when memory suffices; 0 for a result
};

[[noreturn]] void child_error_sweep(const fs::path& root) {
    const auto [from, stop] = testing::failing_allocator();
    if (from == nullptr || stop == nullptr) std::_Exit(203);
    const std::string empty = (root / "empty").string();
    const std::vector<ErrorCall> calls{
        {"no graph", "hub_nodes", {{"repo_root", empty}, {"limit", 5}}, kInternalError},
        {"no graph for an audit", "audit", {{"repo_root", empty}}, kInternalError},
        {"no index", "callers", {{"repo_root", empty}, {"symbol", "f"}}, kInternalError},
        {"no index for the outline", "document_symbols", {{"repo_root", empty}, {"file", "a.py"}}, kInternalError},
        {"no community", "get_community", {{"repo_root", empty}, {"community_name", "x"}}, kInternalError},
        {"a relative root", "impact_radius", {{"repo_root", "shop"}, {"files", {"a.py"}}}, kInvalidParams},
        {"an argument of the wrong type", "list_flows", {{"repo_root", empty}, {"limit", "many"}}, kInvalidParams},
        {"no such tool", "no_such_tool", ordered_json::object(), kInvalidParams},
        // Not an error: the deprecation note goes in front of a result already laid out.
        {"a deprecation note", "hub_nodes", {{"repo_root", (root / "small").string()}, {"limit", 3}, {"use_union", true}}, 0},
    };
    McpSession session(std::make_shared<TessaryToolLayer>());
    if (session.handle(*decode_message(kInit).message).reply->contains("error")) std::_Exit(205);
    int failed = 0;
    for (const ErrorCall& c : calls) {
        const std::string text = ordered_json{{"jsonrpc", "2.0"},
                                              {"id", 1},
                                              {"method", "tools/call"},
                                              {"params", {{"name", c.tool}, {"arguments", c.arguments}}}}
                                     .dump();
        auto run = [&](std::size_t first, std::size_t& counted) -> std::optional<ordered_json> {
            auto outcome = session.handle(*decode_message(text).message);
            if (!outcome.call) std::_Exit(206);
            from(first);
            auto reply = session.run_call(*outcome.call);
            counted = stop();
            return reply ? std::optional<ordered_json>(static_cast<const ordered_json&>(*reply)) : std::nullopt;
        };
        std::size_t total = 0;
        run(SIZE_MAX, total);
        const std::optional<ordered_json> expected = run(SIZE_MAX, total);
        const bool as_meant = expected && (c.code == 0 ? expected->contains("result")
                                                       : expected->contains("error") && (*expected)["error"]["code"] == c.code);
        if (!as_meant) {
            std::fprintf(stderr, "%s: not the answer it is meant to give: %s\n", c.name.c_str(),
                         expected ? expected->dump().c_str() : "no answer");
            std::_Exit(208);
        }
        const std::string want = reply_face(*expected, false);
        failed += sweep_every_point(c.name, total, [&](std::size_t point) -> std::string {
            std::size_t ignored = 0;
            const auto reply = run(point, ignored);
            if (!reply || is_memory_error(*reply) || reply_face(*reply, false) == want) return {};
            return reply->dump() + "\n  expected " + want;
        });
    }
    std::_Exit(std::min(failed, 200));
}

// A message as a transport hands it over: decoded, answered by the session, the answer laid out
// on the wire, everything it made gone again; its wire text, none for no answer, or "bad_alloc"
// when memory running out came back to the transport.
std::string answer_on_wire(McpSession& session, std::string_view text) {
    try {
        Decoded decoded = decode_message(text);
        if (decoded.reply) return framed_wire(*decoded.reply);
        McpSession::Outcome outcome = session.handle(*decoded.message);
        return outcome.reply ? framed_wire(*outcome.reply) : std::string();
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    }
}

[[noreturn]] void child_protocol_sweep() {
    const auto [from, stop] = testing::failing_allocator();
    if (from == nullptr || stop == nullptr) std::_Exit(203);
    struct Message {
        std::string name;
        std::string text;
        bool initialized;  // sent in a session whose initialize was answered
    };
    const std::vector<Message> messages{
        {"initialize", kInit, false},
        {"a second initialize", kInit, true},
        {"ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})", true},
        {"tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", true},
        {"tools/list before initialize", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", false},
        {"an unknown method", R"({"jsonrpc":"2.0","id":3,"method":"resources/list","params":{}})", true},
        {"params not an object", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":[1]})", true},
        {"a tool name not a text", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":7}})", true},
        {"arguments not an object",
         R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"hub_nodes","arguments":[]}})", true},
        {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true},
        {"malformed text", R"({"jsonrpc":"2.0","id":7,"method")", true},
        {"no object", "[1,2]", true},
        {"no jsonrpc", R"({"id":8,"method":"ping"})", true},
    };
    const auto layer = std::make_shared<TessaryToolLayer>();
    int failed = 0;
    for (const Message& m : messages) {
        // A session of its own for every run, as the message finds it.
        auto fresh = [&] {
            auto session = std::make_unique<McpSession>(layer);
            if (m.initialized) answer_on_wire(*session, kInit);
            return session;
        };
        const std::string want = answer_on_wire(*fresh(), m.text);
        // Counted on one session; every point gets its own copy of another, as yet untouched.
        const auto counted = fresh();
        const auto session = fresh();
        from(SIZE_MAX);
        if (answer_on_wire(*counted, m.text) != want) std::_Exit(208);
        const std::size_t total = stop();
        failed += sweep_every_point(m.name, total, [&](std::size_t point) -> std::string {
            from(point);
            const std::string wire = answer_on_wire(*session, m.text);
            stop();
            if (wire == want || wire.empty() || wire == "bad_alloc") return {};
            const ordered_json reply = ordered_json::parse(wire, nullptr, false);
            if (is_memory_error(reply)) return {};
            return wire + "\n  expected " + want;
        });
    }
    std::_Exit(std::min(failed, 200));
}

// Runs one of the two sweeps in a child that loads the failing allocator.
void sweep_answers(const char* mode, const std::string& self, const std::function<void(const fs::path&)>& child) {
    if (!testing::kMemoryLimitsApply) GTEST_SKIP() << "the failing allocator is not loaded beside a sanitizer's";
    if (const char* root = std::getenv(mode)) child(root);
    const testing::ScopedRlimit no_core(RLIMIT_CORE, rlimit{0, 0});
    testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "empty");
    testing::write_graph_db(root / "small", testing::call_graph(root / "small", 24, 3));
    const testing::SelfRerun rerun(self, {{mode, root.string()}, {"LD_PRELOAD", TESSARY_FAKES_DIR "/fail_new.so"}});
    auto r = rerun.run({});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(testing::ran_case(*r, self)) << r->out;
    std::fputs(r->err.c_str(), stdout);
    EXPECT_NE(r->err.find(" points, 0 failed"), std::string::npos) << r->err;
    EXPECT_FALSE(r->signaled) << r->term_signal;
    EXPECT_EQ(r->exit_code, 0) << r->err;
}

TEST(McpMemoryEveryPoint, ErrorAnswersEndWhereverTheirAllocationsStartFailing) {
    sweep_answers(kErrorMode, "McpMemoryEveryPoint.ErrorAnswersEndWhereverTheirAllocationsStartFailing",
                  child_error_sweep);
}

TEST(McpMemoryEveryPoint, ProtocolAnswersEndWhereverTheirAllocationsStartFailing) {
    sweep_answers(kProtocolMode, "McpMemoryEveryPoint.ProtocolAnswersEndWhereverTheirAllocationsStartFailing",
                  [](const fs::path&) { child_protocol_sweep(); });
}

}  // namespace
}  // namespace tessary::mcp_server
