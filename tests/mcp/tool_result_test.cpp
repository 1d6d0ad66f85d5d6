// Mapping entry outputs onto tool answers: combined text, exit codes, the cap, the boundary.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/parallel.h"

#include "mcp/tool_result.h"

namespace tessary::mcp_server {
namespace {

std::string only_text(const ToolAnswer& answer) {
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    EXPECT_EQ(answer->at("content").size(), 1u);
    EXPECT_EQ(answer->at("content")[0]["type"], "text");
    EXPECT_EQ(answer->at("isError"), false);
    return answer->at("content")[0]["text"].get<std::string>();
}

TEST(ToolResult, MapsExitCodesAndCombinesStreams) {
    struct Case {
        ToolOutput output;
        bool ok;
        std::string text;  // the text item, or the error message
    };
    const std::vector<Case> cases = {
        {{"", "", 0}, true, ""},
        {{"a\n", "w\n", 0}, true, "a\n[STDERR]\nw\n"},
        {{"no newline", "w", 0}, true, "no newline[STDERR]\nw"},
        {{"", "[FAIL] x\n", 1}, false, "工具退出碼 1：[STDERR]\n[FAIL] x"},
        {{"", "", 2}, false, "工具退出碼 2："},
        {{" out ", "", -3}, false, "工具退出碼 -3：out"},
        // Unicode white space goes at both ends: NBSP, ideographic space, line separator.
        {{"\xC2\xA0\xE3\x80\x80 body \xE2\x80\xA8", "", 1}, false, "工具退出碼 1：body"},
        // A non-space multi-byte character at the edge stays whole.
        {{"\xE4\xB8\xAD\n", "", 1}, false, "工具退出碼 1：\xE4\xB8\xAD"},
    };
    for (const auto& c : cases) {
        ToolAnswer answer = map_tool_output(c.output);
        ASSERT_EQ(answer.has_value(), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(only_text(answer), c.text);
        else {
            EXPECT_EQ(answer.error().code, kInternalError);
            EXPECT_EQ(answer.error().message, c.text);
        }
    }
}

TEST(ToolResult, CapCutsOnCharacterBoundaryOnlyOnSuccess) {
    const std::string note =
        "\n[TRUNCATED] output exceeded 1048576 bytes — pass a smaller detail_level/limit, or use the CLI face "
        "(graph_query ... | grep/jq)\n";
    const std::string exact(kTextCap, 'x');
    EXPECT_EQ(apply_text_cap(exact), exact);
    EXPECT_EQ(apply_text_cap(exact + "y"), exact + note);
    // A three-byte character starting two bytes before the cap is dropped whole.
    std::string straddle(kTextCap - 2, 'x');
    straddle += "\xE4\xB8\xAD";
    straddle += "tail";
    EXPECT_EQ(apply_text_cap(straddle), std::string(kTextCap - 2, 'x') + note);

    // Failures are not capped.
    const std::string big(5 * kTextCap, 'e');
    ToolAnswer failed = map_tool_output({"", big, 1});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.size(), std::string("工具退出碼 1：[STDERR]\n").size() + big.size());
    EXPECT_EQ(only_text(map_tool_output({exact + "y", "", 0})), exact + note);
}

TEST(ToolResult, EntryThatThrowsIsOneErrorAnswer) {
    ToolAnswer thrown = run_module([](const std::vector<std::string>&) -> ToolOutput { throw std::runtime_error("boom"); }, {"x"});
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().code, kInternalError);
    EXPECT_EQ(thrown.error().message, "lib panic：boom——已隔離為單請求錯誤");

    ToolAnswer odd = run_module([](const std::vector<std::string>&) -> ToolOutput { throw 42; }, {});
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "lib panic：non-string panic payload——已隔離為單請求錯誤");

    std::vector<std::string> seen;
    ToolAnswer ok = run_module(
        [&](const std::vector<std::string>& args) {
            seen = args;
            return ToolOutput{"done", "", 0};
        },
        {"scip_refs", "--", "-x"});
    EXPECT_EQ(only_text(ok), "done");
    EXPECT_EQ(seen, (std::vector<std::string>{"scip_refs", "--", "-x"}));
}

// A streamed answer gives the tool result the whole text would give: below the cap, at it,
// across a character at it, past it (where the stream is told to stop), with and without a
// standard-error text, and when the stream throws.
TEST(ToolResult, StreamedAnswerMatchesTheWholeText) {
    const std::string wide = "\xE4\xB8\xAD";
    const std::vector<std::string> bodies = {
        "",
        "short answer\n",
        std::string(kTextCap - 40, 'x'),
        std::string(kTextCap, 'x'),
        std::string(kTextCap + 1, 'x'),
        std::string(kTextCap - 1, 'x') + wide + "tail",
        std::string(kTextCap - 2, 'x') + wide + std::string(3 * kTextCap, 'y'),
    };
    for (const auto& body : bodies) {
        for (const std::string err : {"", "[WARN] w\n"}) {
            const std::string head = "[OK] head\n";
            const ToolAnswer whole = map_tool_output({head + body, err, 0});
            std::size_t streamed_bytes = 0;
            const ToolAnswer streamed = run_module(
                [&](const std::vector<std::string>&) {
                    ToolOutput output{head, err, 0};
                    output.out_stream = [&](common::OutputSink& sink) {
                        // In pieces, as a writer hands them over; it may stop once nothing more is kept.
                        for (std::size_t at = 0; at < body.size() && !sink.saturated(); at += 4093) {
                            const auto piece = std::string_view(body).substr(at, 4093);
                            sink.write(piece);
                            streamed_bytes += piece.size();
                        }
                    };
                    return output;
                },
                {});
            EXPECT_EQ(only_text(streamed), only_text(whole)) << body.size() << " " << err;
            EXPECT_LE(streamed_bytes, std::min(body.size(), kTextCap + 4093));
        }
    }

    ToolAnswer thrown = run_module(
        [](const std::vector<std::string>&) {
            ToolOutput output{"[OK] x\n", "", 0};
            output.out_stream = [](common::OutputSink&) { throw std::runtime_error("late"); };
            return output;
        },
        {});
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "lib panic：late——已隔離為單請求錯誤");
}

// What an entry warns of while it works (on its own thread or a helper of a parallel pass) goes to
// the server's own standard error and never into its answer, which holds what the entry returned:
// calls side by side on several threads alike.
TEST(ToolResult, WarningsOfTheEntrysWorkStayOutOfItsAnswer) {
    const auto entry = [](const std::string& who, int code) {
        return [who, code](const std::vector<std::string>&) {
            common::warn("[WARN] " + who + " first");
            common::parallel_for(8, 4, [&](std::size_t, unsigned) { common::warn_once("[WARN] " + who + " helper"); });
            return ToolOutput{"[OK] " + who + "\n", "[FAIL] " + who + " own\n", code};
        };
    };
    struct Case {
        std::string who;
        int code;
        std::string expected;  // the text, or the error's message
    };
    const std::vector<Case> cases{
        {"a", 0, "[OK] a\n[STDERR]\n[FAIL] a own\n"},
        {"b", 1, "工具退出碼 1：[OK] b\n[STDERR]\n[FAIL] b own"},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        const ToolAnswer answer = run_module(entry(c.who, c.code), {"x"});
        EXPECT_EQ(c.code == 0 ? only_text(answer) : answer.error().message, c.expected) << c.who;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WARN] a first\n[WARN] a helper\n[WARN] b first\n[WARN] b helper\n");

    const auto expected = [](const std::string& who) { return "[OK] " + who + "\n[STDERR]\n[FAIL] " + who + " own\n"; };
    // The last text of each thread's calls, or the first that was wrong.
    std::vector<std::string> texts(6);
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::jthread> calls;
        for (std::size_t i = 0; i < texts.size(); ++i)
            calls.emplace_back([&, i] {
                const std::string who = fmt::format("c{}", i);
                for (int round = 0; round < 10; ++round) {
                    common::begin_command();
                    texts[i] = only_text(run_module(entry(who, 0), {}));
                    if (texts[i] != expected(who)) break;
                }
            });
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string who = fmt::format("c{}", i);
        EXPECT_EQ(texts[i], expected(who));
        EXPECT_NE(said.find("[WARN] " + who + " helper\n"), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace tessary::mcp_server
