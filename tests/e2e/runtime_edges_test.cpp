// `tessary runtime_edges` on trace files in a temporary git repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/common_json.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using common::Json;

// root is initialised from tmp, so tmp has to be declared first. The first test compares the
// commit in the table with the HEAD of this repository.
struct Repo {
    TempDir tmp;
    fs::path root = tmp.path();
    Repo() {
        write_text(root / "README", "x\n");
        init_git_repo(root);
    }
    // A "fee"/"X" event of thread `tid` whose label names a file of this repository.
    std::string ev(const std::string& tid, long long ts, long long dur, const std::string& fn, int line = 1,
                   const std::string& file = "app/m.py") const {
        // tid goes in as raw JSON, so a test can pass the number 7 or the string "7". The path is
        // absolute and lies under root, which lets the repository filter keep the call. The pid is
        // fixed at 1, so calls are kept apart by tid alone.
        return "{\"cat\":\"fee\",\"ph\":\"X\",\"pid\":1,\"tid\":" + tid + ",\"ts\":" + std::to_string(ts) +
               ",\"dur\":" + std::to_string(dur) + ",\"name\":\"" + fn + " (" + (root / file).string() + ":" +
               std::to_string(line) + ")\"}";
    }
};

// Entries are joined just as they are given, so a test can slip in one that is no event, such as
// `[1, 2]`.
std::string trace_of(const std::vector<std::string>& events) {
    std::string s = "{\"traceEvents\": [\n";
    for (std::size_t i = 0; i < events.size(); ++i) s += (i ? ",\n" : "") + events[i];
    return s + "\n]}";
}

// Runs the tool from inside the repository, so the relative trace and table paths of a test
// resolve there. Runs without --repo-root depend on this directory to find the repository.
common::ProcessResult run_in(const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), "runtime_edges");
    common::ProcessOptions o;
    o.cwd = cwd;
    return run_tessary(args, o);
}

// "caller>callee xN" per record, in order.
std::vector<std::string> edge_list(const fs::path& table) {
    // The order is the table's and the count is part of the text, so comparing two lists checks
    // pairs, counts and sorting at once.
    std::vector<std::string> out;
    const Json doc = Json::parse(read_text(table));
    for (const auto& e : doc["edges"])
        out.push_back(e["caller"].get<std::string>() + ">" + e["callee"].get<std::string>() + " x" +
                      std::to_string(e["count"].get<int>()));
    return out;
}

// The first run uses the default options and checks nesting, report and table; the later ones
// reuse its trace and change only the filter and the output path. Ten of the 13 entries are fee/X
// events, and they give seven caller and callee pairs: five on thread 7, one on thread 8 and one
// on thread 9.
TEST(RuntimeEdgesE2E, NestsPerThreadFiltersToTheRepositoryAndWritesTheTable) {
    Repo repo;
    // A call whose path lies outside the repository. The `len` event added on thread 9 below runs
    // from 1 to 2, inside this one's 0 to 50, and so forms the pair ext>len.
    const std::string outside = "{\"cat\":\"fee\",\"ph\":\"X\",\"pid\":1,\"tid\":9,\"ts\":0,\"dur\":50,\"name\":\"ext "
                                "(/usr/lib/python3/json/x.py:3)\"}";
    write_text(repo.root / "runs/t1.json",
               trace_of({
                   // Thread 7 (given as a number and as a string): main encloses a and b; a call
                   // that starts exactly when a ends is a's sibling; equal starts nest the longer
                   // call around the shorter, whatever their order in the file.
                   repo.ev("7", 0, 100, "main", 1), repo.ev("\"7\"", 10, 10, "a", 5), repo.ev("7", 20, 5, "b", 9),
                   repo.ev("7", 30, 4, "c", 12), repo.ev("7", 30, 8, "b", 10),
                   "{\"cat\":\"fee\",\"ph\":\"X\",\"pid\":1,\"tid\":7,\"ts\":31,\"dur\":1,\"name\":\"len\"}",
                   // Thread 8 overlaps thread 7 in time but never forms an edge with it.
                   repo.ev("8", 5, 40, "worker", 20), repo.ev("8", 6, 2, "a", 5),
                   // Two built-ins in a call outside the repository: the edge is dropped.
                   outside,
                   "{\"cat\":\"fee\",\"ph\":\"X\",\"pid\":1,\"tid\":9,\"ts\":1,\"dur\":1,\"name\":\"len\"}",
                   // Other kinds never fail and never form edges, but their pids count.
                   "{\"cat\":\"other\",\"ph\":\"X\",\"pid\":22,\"tid\":1,\"dur\":\"bad\"}",
                   "{\"ph\":\"i\",\"pid\":\"33\"}",
                   "[1, 2]",
               }));
    auto r = run_in(repo.root, {"runs/t1.json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Warnings belong to the report on standard output, as the multi-process line below shows, so
    // a successful run leaves standard error empty.
    EXPECT_EQ(r.err, "");
    // Durations are microseconds, shown as milliseconds rounded to two places: the 10 of `a` gives
    // 0.01, the 4 of `c` gives 0.0. main -> b merges calls of 5 and 8. Higher counts come first,
    // and equal counts keep the order in which the pairs are met, thread 7 before thread 8. The
    // pid "33" is a string and is not listed.
    EXPECT_EQ(r.out,
              "[OK] 5 edges from 13 events -> runs/t1.edges.json\n"
              "[LOG] rg '\"callee\"' runs/t1.edges.json | head -20；load 0.0s / extract+agg 0.0s\n"
              "  top: main -> b x2 p50=0.01ms\n"
              "  top: main -> a x1 p50=0.01ms\n"
              "  top: b -> c x1 p50=0.0ms\n"
              "  top: c -> len x1 p50=0.0ms\n"
              "  top: worker -> a x1 p50=0.0ms\n"
              "[WARN] 多進程 trace（pids=[1, 22]）：邊按 (pid,tid) 分組，跨進程邊不在此列\n");
    const Json doc = Json::parse(read_text(repo.root / "runs/t1.edges.json"));
    std::vector<std::string> keys;
    // The keys are compared in file order, which needs a Json type that keeps it; a sorting one
    // would put commit before repo.
    for (auto it = doc["_meta"].begin(); it != doc["_meta"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"repo", "commit", "created_at", "tool", "trace", "repo_only", "pids",
                                              "total_events", "total_edges"}));
    EXPECT_EQ(doc["_meta"]["repo"], repo.root.filename().string());
    // git ends its answer with a line feed, which trim removes before the comparison.
    EXPECT_EQ(doc["_meta"]["commit"], std::string(common::trim(git(repo.root, {"rev-parse", "HEAD"}))));
    EXPECT_EQ(doc["_meta"]["tool"], "tessary.runtime_edges");
    EXPECT_EQ(doc["_meta"]["trace"], "runs/t1.json");
    EXPECT_EQ(doc["_meta"]["repo_only"], true);
    EXPECT_EQ(doc["_meta"]["pids"], Json::parse("[1, 22]"));
    // Each entry of traceEvents counts here, even `[1, 2]`. The 7 below counts pairs before they
    // are merged and filtered, the outside one included, while the table holds five distinct
    // pairs.
    EXPECT_EQ(doc["_meta"]["total_events"], 13);
    EXPECT_EQ(doc["_meta"]["total_edges"], 7);
    EXPECT_EQ(doc["edges"][0].dump(), R"({"caller":"main","callee":"b","count":2,"p50_ms":0.01,"p95_ms":0.01})");
    EXPECT_EQ(edge_list(repo.root / "runs/t1.edges.json"),
              (std::vector<std::string>{"main>b x2", "main>a x1", "b>c x1", "c>len x1", "worker>a x1"}));
    // The file is written with a one-space indent and no final line feed.
    const std::string text = read_text(repo.root / "runs/t1.edges.json");
    EXPECT_TRUE(text.starts_with("{\n \"_meta\": {\n  \"repo\": ")) << text;
    EXPECT_TRUE(text.ends_with("}\n ]\n}")) << text;

    // Without the filter the outside edge is back; a filter that removes everything warns.
    r = run_in(repo.root, {"runs/t1.json", "--no-repo-only", "--repo-only", "-o", "all.json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // --no-repo-only holds although --repo-only follows it on the command line.
    EXPECT_EQ(Json::parse(read_text(repo.root / "all.json"))["_meta"]["repo_only"], false);
    // The five distinct pairs of the first run, and ext>len.
    EXPECT_EQ(edge_list(repo.root / "all.json").size(), 6u);
    r = run_in(repo.root, {"runs/t1.json", "--repo-root", "/nonexistent-root/r", "-o", "none.json"});
    EXPECT_EQ(r.exit_code, 1) << "the root is not in a git work tree";
    EXPECT_FALSE(fs::exists(repo.root / "none.json"));
    // app2 exists and lies in the work tree, so it is accepted as a root, but the events name
    // files under app. All seven pairs are filtered out, and the run still succeeds and writes a
    // table with no edges.
    fs::create_directories(repo.root / "app2");
    r = run_in(repo.root, {"runs/t1.json", "--repo-root", (repo.root / "app2").string(), "-o", "none.json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[WARN] repo-only 濾除全部 7 邊——trace 內 path 與 --repo-root（" + (repo.root / "app2").string() +
                         "）不符？"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(edge_list(repo.root / "none.json"), std::vector<std::string>{});
}

// load runs from 1 to 11 and from 20 to 30, and parse lies inside the first. That gives main>load
// twice and load>parse and main>save once each, the list the options then narrow.
TEST(RuntimeEdgesE2E, IncludeExcludeAndTop) {
    Repo repo;
    write_text(repo.root / "t.json", trace_of({
                                         repo.ev("1", 0, 100, "main"),
                                         repo.ev("1", 1, 10, "load"),
                                         repo.ev("1", 2, 1, "parse"),
                                         repo.ev("1", 20, 10, "load"),
                                         repo.ev("1", 40, 10, "save"),
                                     }));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> edges;
    };
    // --include keeps a pair when either end matches: load keeps load>parse as well as main>load.
    // An empty pattern matches everything, so it changes nothing as --include and empties the
    // table as --exclude. --top 0 sets no limit, and 18446744073709551615, 2^64 − 1, is the
    // largest value accepted.
    const std::vector<Case> cases{
        {{}, {"main>load x2", "load>parse x1", "main>save x1"}},
        {{"--include", "load"}, {"main>load x2", "load>parse x1"}},
        {{"--include", ""}, {"main>load x2", "load>parse x1", "main>save x1"}},
        {{"--exclude", "parse"}, {"main>load x2", "main>save x1"}},
        {{"--exclude", ""}, {}},
        {{"--include", "main", "--exclude", "save"}, {"main>load x2"}},
        {{"--top", "+2"}, {"main>load x2", "load>parse x1"}},
        {{"--top", "0"}, {"main>load x2", "load>parse x1", "main>save x1"}},
        {{"--top", "18446744073709551615"}, {"main>load x2", "load>parse x1", "main>save x1"}},
    };
    // Each run writes the same t.edges.json, so a case has to read its table before the next one
    // starts.
    for (const auto& c : cases) {
        std::vector<std::string> args{"t.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_in(repo.root, args);
        ASSERT_EQ(r.exit_code, 0) << ::testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(edge_list(repo.root / "t.edges.json"), c.edges) << ::testing::PrintToString(c.args);
        // The empty --exclude is the telling case: no edge is left, yet the warning is about the
        // repository filter alone.
        EXPECT_EQ(r.out.find("[WARN] repo-only"), std::string::npos) << "filters after the repository never warn";
    }
    // Joining with `=` ties the value to its option, so -1 is not taken for an option itself and
    // an empty value still arrives. The last value is 2^64, one past the largest accepted. Exit
    // code 2 marks a command-line error, where an unusable trace gives 1.
    for (const std::string bad : {"-1", "+", "", "1x", "18446744073709551616"}) {
        auto r = run_in(repo.root, {"nonexistent.json", "--top=" + bad});
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_EQ(r.err, "[FAIL] argument --top: invalid int value: '" + bad + "'\n") << "checked before the trace";
    }
}

// Numbers at the edges of 64 bits: starts past the range read as 0, durations past it fail, and an
// end that would overflow saturates instead of wrapping around.
TEST(RuntimeEdgesE2E, HugeIntegersAndSaturatingEnds) {
    Repo repo;
    const std::string r1 = (repo.root / "m.py").string();
    // The events built here carry no pid, so the oversized one in the first entry is the only
    // candidate for the pids list.
    auto fee = [&](const std::string& rest) { return "{\"cat\":\"fee\",\"ph\":\"X\"," + rest + "}"; };
    // An end past 2^63 − 1 keeps its call open: the next call nests inside it. A wrapped end
    // would be negative and close it first.
    write_text(repo.root / "over.json",
               trace_of({"{\"ph\":\"i\",\"pid\":18446744073709551616}",
                         fee("\"tid\":1,\"ts\":10,\"dur\":9223372036854775807,\"name\":\"big (" +
                             r1 + ":1)\""),
                         fee("\"tid\":1,\"ts\":20,\"dur\":1,\"name\":\"inner (" + r1 + ":2)\""),
                         // Below the range the end saturates low, so the call closes at once.
                         fee("\"tid\":2,\"ts\":-10,\"dur\":-9223372036854775807,\"name\":\"neg (" + r1 + ":3)\""),
                         fee("\"tid\":2,\"ts\":0,\"dur\":1,\"name\":\"after (" + r1 + ":4)\""),
                         // A start past the range is 0, so is a fractional one: both nest by duration.
                         fee("\"tid\":3,\"ts\":9223372036854775808,\"dur\":5,\"name\":\"outer (" + r1 + ":5)\""),
                         fee("\"tid\":3,\"ts\":0.5,\"dur\":2,\"name\":\"mid (" + r1 + ":6)\""),
                         // A thread key past the range keeps its digits.
                         fee("\"tid\":123456789012345678901234567890,\"ts\":0,\"dur\":5,\"name\":\"t (" + r1 + ":7)\""),
                         fee("\"tid\":123456789012345678901234567890,\"ts\":1,\"dur\":1,\"name\":\"u (" + r1 + ":8)\"")}));
    auto r = run_in(repo.root, {"over.json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Wrapped, the end of big would be -9223372036854775799, before inner starts at 20. neg>after
    // has to be missing: the end of neg, wrapped, would be 9223372036854775799 and enclose
    // `after`. Compared as text, the key 1234... sorts between 1 and 2, so t>u comes before
    // outer>mid.
    EXPECT_EQ(edge_list(repo.root / "over.edges.json"),
              (std::vector<std::string>{"big>inner x1", "t>u x1", "outer>mid x1"}))
        << "threads in the byte order of their keys";
    EXPECT_EQ(Json::parse(read_text(repo.root / "over.edges.json"))["_meta"]["pids"], Json::array())
        << "a pid past the range is left out";
    // The figure is the callee's duration: inner lasts one microsecond, 0.001 ms, which rounds to
    // 0.0. The length of big would give a huge number instead.
    EXPECT_EQ(Json::parse(read_text(repo.root / "over.edges.json"))["edges"][0]["p50_ms"], 0.0);
}

// Each bad trace must end in its own message, with no report and no table. After the loop come the
// deepest nesting still accepted, the position in a syntax error, files that cannot be read or
// written, and the command line.
TEST(RuntimeEdgesE2E, FailuresLeaveNoTable) {
    Repo repo;
    struct Case {
        std::string name;
        std::string content;  // written as t.json unless empty with `missing`
        int code;
        // Only a prefix, because parser details may follow. Where it ends in a line feed, the
        // whole first line is fixed.
        std::string err_start;
    };
    // A valid event, so a case fails for what surrounds it. It has no pid and its name holds no
    // path, and neither is an error.
    const std::string ok_event = "{\"cat\":\"fee\",\"ph\":\"X\",\"tid\":1,\"ts\":0,\"dur\":1,\"name\":\"f\"}";
    // Bytes that are not UTF-8 are reported as a read failure even though a syntax error comes
    // before them. A fractional dur fails, where a fractional ts is read as 0. A null traceEvents
    // counts as present but empty, and a fee event of phase B is not a function event, so its
    // missing dur is no error.
    const std::vector<Case> cases{
        {"truncated", "{\"traceEvents\": [\n" + ok_event + ",\n", 1, "[FAIL] t.json JSON 解析失敗："},
        {"bad token", "{\"traceEvents\": [\n" + ok_event + ", tru]}", 1, "[FAIL] t.json JSON 解析失敗："},
        {"bad escape", "{\"traceEvents\": [" + ok_event + "], \"x\": \"\\q\"}", 1, "[FAIL] t.json JSON 解析失敗："},
        {"extra data", "{\"traceEvents\": [" + ok_event + "]} {}", 1, "[FAIL] t.json JSON 解析失敗："},
        {"empty", "", 1, "[FAIL] t.json JSON 解析失敗："},
        // The document, its event list and the event make three levels: 510 arrays inside reach 513.
        {"an event nested past 512 levels",
         "{\"traceEvents\": [" + ok_event + ", {\"x\": " + std::string(510, '[') + std::string(510, ']') + "}]}", 1,
         "[FAIL] t.json JSON 解析失敗：JSON nested deeper than 512 levels: line 1 column "},
        {"another key nested far deeper",
         "{\"traceEvents\": [" + ok_event + "], \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
         1, "[FAIL] t.json JSON 解析失敗：JSON nested deeper than 512 levels: line 1 column "},
        {"not UTF-8 after a syntax error", "{\"traceEvents\": [,], \"x\": \"\xff\"}", 1, "[FAIL] t.json 讀取失敗："},
        {"array document", "[" + ok_event + "]", 1, "[FAIL] 非 viztracer 格式（缺 traceEvents）: t.json\n"},
        {"no traceEvents", "{\"events\": []}", 1, "[FAIL] 非 viztracer 格式（缺 traceEvents）: t.json\n"},
        {"fractional dur", "{\"traceEvents\": [{\"cat\":\"fee\",\"ph\":\"X\",\"tid\":1,\"dur\":1.5,\"name\":\"f1\"}]}", 1,
         "[FAIL] fee/X 事件缺 tid/dur 欄位（非 viztracer 慣例格式）: f1\n"},
        {"dur past the range",
         "{\"traceEvents\": [{\"cat\":\"fee\",\"ph\":\"X\",\"tid\":1,\"dur\":9223372036854775808,\"name\":\"f2\"}]}", 1,
         "[FAIL] fee/X 事件缺 tid/dur 欄位（非 viztracer 慣例格式）: f2\n"},
        // The event's name is the trace's text: its controls reach no terminal.
        {"a name that drives the terminal",
         "{\"traceEvents\": [{\"cat\":\"fee\",\"ph\":\"X\",\"tid\":1,\"name\":\"\\u001b[2J\\u009b1m\\u202egnp.\\n[OK]\"}]}", 1,
         "[FAIL] fee/X 事件缺 tid/dur 欄位（非 viztracer 慣例格式）: \\u{1b}[2J\\u{9b}1m\\u{202e}gnp.\\n[OK]\n"},
        {"no tid, no name", "{\"traceEvents\": [" + ok_event + ", {\"cat\":\"fee\",\"ph\":\"X\",\"dur\":1}]}", 1,
         "[FAIL] fee/X 事件缺 tid/dur 欄位（非 viztracer 慣例格式）: \n"},
        {"null events", "{\"traceEvents\": null}", 1, "[FAIL] 無函式事件（trace 可能被 min_duration 全濾或非 viztracer 格式）\n"},
        {"no function event", "{\"traceEvents\": [{\"cat\":\"fee\",\"ph\":\"B\",\"tid\":1}]}", 1,
         "[FAIL] 無函式事件（trace 可能被 min_duration 全濾或非 viztracer 格式）\n"},
    };
    for (const auto& c : cases) {
        write_text(repo.root / "t.json", c.content);
        auto r = run_in(repo.root, {"t.json"});
        EXPECT_EQ(r.exit_code, c.code) << c.name;
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        // This check works because no earlier run in this directory has succeeded; the accepted
        // trace comes after the loop.
        EXPECT_FALSE(fs::exists(repo.root / "t.edges.json")) << c.name;
    }
    // One level less is within the bound.
    write_text(repo.root / "t.json", "{\"traceEvents\": [" + ok_event + ", {\"x\": " + std::string(509, '[') +
                                         std::string(509, ']') + "}]}");
    // Three levels and 509 arrays make 512.
    EXPECT_EQ(run_in(repo.root, {"t.json"}).exit_code, 0);
    fs::remove(repo.root / "t.edges.json");
    // A syntax error names its line and column.
    write_text(repo.root / "t.json", "{\"traceEvents\": [\n" + ok_event + "\n  x]}");
    auto r = run_in(repo.root, {"t.json"});
    EXPECT_NE(r.err.find("line 3 column 3"), std::string::npos) << r.err;

    r = run_in(repo.root, {"missing.json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("[FAIL] missing.json stat 失敗：")) << r.err;
    // The trace is good again, so the failure that follows comes from the output path: its missing
    // directories are not created.
    write_text(repo.root / "t.json", "{\"traceEvents\": [" + ok_event + "]}");
    r = run_in(repo.root, {"t.json", "-o", "no/such/dir/out.json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("[FAIL] no/such/dir/out.json 寫入失敗：")) << r.err;

    // No trace at all, then an unknown option beside a trace that exists; both are command-line
    // errors.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"t.json", "--bogus"}}) {
        r = run_in(repo.root, args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.err.starts_with("[FAIL] ")) << r.err;
    }
    r = run_in(repo.root, {"--help"});
    EXPECT_EQ(r.exit_code, 0);
    // The byte count covers the whole help text without quoting it, so an edit that changes its
    // length has to change this number.
    EXPECT_EQ(r.out.size(), 912u);
    EXPECT_TRUE(r.out.starts_with("usage: runtime_edges [-h] [-o OUTPUT] [--top TOP] [--include INCLUDE]\n"));
}

// Past 200 MiB the report opens with the note; exactly 200 MiB has none. White space pads the
// document to the size, which also carries it across many read chunks.
TEST(RuntimeEdgesE2E, LargeTraceNote) {
    Repo repo;
    // Two calls and one pair, so the two reports can differ only in the note.
    const std::string doc = trace_of({repo.ev("1", 0, 10, "main"), repo.ev("1", 1, 2, "f")});
    // 200 * 1024 * 1024 bytes, and one byte more.
    for (std::uint64_t size : {std::uint64_t{209'715'200}, std::uint64_t{209'715'201}}) {
        {
            // Binary mode keeps each line feed a single byte. The inner block closes the stream,
            // so the contents are written out before the size is checked and the tool runs.
            std::ofstream f(repo.root / "big.json", std::ios::binary | std::ios::trunc);
            f << doc;
            const std::string blanks(1 << 20, ' ');
            // doc is far smaller than either size, so this unsigned subtraction cannot wrap. White
            // space after the closing brace leaves the JSON valid.
            std::uint64_t left = size - doc.size();
            while (left > 0) {
                // The last piece is cut to what is left, so the file ends on the exact byte the
                // limit depends on.
                const auto n = std::min<std::uint64_t>(left, blanks.size());
                f.write(blanks.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        ASSERT_EQ(fs::file_size(repo.root / "big.json"), size);
        auto r = run_in(repo.root, {"big.json"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string ok = "[OK] 1 edges from 2 events -> big.edges.json\n";
        if (size == 209'715'200)
            EXPECT_TRUE(r.out.starts_with(ok)) << r.out;
        else
            EXPECT_TRUE(r.out.starts_with("[WARN] big.json 200MB：json.load 中（數十秒級）\n" + ok)) << r.out;
    }
    fs::remove(repo.root / "big.json");
}

}  // namespace
}  // namespace tessary::testing
