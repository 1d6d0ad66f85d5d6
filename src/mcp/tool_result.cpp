/*
 * Turns what a subcommand entry returns or throws into the answer to one tool call. The entry's
 * output is first cut down, then its two streams are joined, and the exit code decides between a
 * JSON result and an RPC error. The size cap and its note belong to the successful path, the
 * trimming to the error path. No state is kept between calls.
 */
#include "mcp/tool_result.h"

#include <exception>

#include <fmt/format.h>

#include "core/common_json.h"
#include "core/exception_text.h"

namespace tessary::mcp_server {

namespace {

// The zero-width space 0x200B lies just past the range ending at 0x200A, so it is not trimmed.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the well-formed character of `len` bytes at `p`; anything else is no white space.
char32_t decode(std::string_view s, std::size_t at, std::size_t len) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    // A lone byte from 0x80 up becomes 0xFFFD, which is no white space. Returned as it is, a stray
    // 0x85 or 0xA0 byte would be trimmed like the character of that number.
    if (len == 1) return b(0) < 0x80 ? b(0) : 0xFFFD;
    // The lead byte gives its low bits, and each later byte adds six: E3 80 80 starts as 3,
    // becomes 0xC0, then 0x3000.
    char32_t c = len == 2 ? (b(0) & 0x1F) : len == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (b(i) & 0x3F);
    }
    return c;
}

// Continuation bytes and impossible leads count as one byte; decode then turns them down.
std::size_t lead_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

std::string combined_text(const ToolOutput& output) {
    if (output.err.empty()) return output.out;
    std::string text;
    // 9 is the length of "[STDERR]\n".
    text.reserve(output.out.size() + 9 + output.err.size());
    text += output.out;
    text += "[STDERR]\n";
    text += output.err;
    return text;
}

std::string apply_text_cap(std::string text) {
    if (text.size() <= kTextCap) return text;
    std::size_t cut = kTextCap;
    // Byte kTextCap starts the first dropped character; step back while it continues one.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // The note comes after the cut, so the returned text is longer than kTextCap by the note.
    text.resize(cut);
    text += fmt::format(
        "\n[TRUNCATED] output exceeded {} bytes — pass a smaller detail_level/limit, or use the CLI face "
        "(graph_query ... | grep/jq)\n",
        kTextCap);
    return text;
}

ordered_json text_result(std::string text) {
    // Each part left behind by memory that ran out goes without nlohmann's allocating teardown.
    ordered_json item = ordered_json::object();
    // Declared after the value it guards, so its destructor runs while that value still exists.
    const common::JsonRelease release_item(item);
    item["type"] = "text";
    item["text"] = std::move(text);
    ordered_json content = ordered_json::array();
    const common::JsonRelease release_content(content);
    content.push_back(std::move(item));
    ordered_json result = ordered_json::object();
    const common::JsonRelease release_result(result);
    common::put_json(result, "content", content);
    result["isError"] = false;
    // Moved out, so the release above finds it empty.
    return ordered_json(std::move(result));
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t len = lead_length(static_cast<unsigned char>(text[begin]));
        if (begin + len > text.size() || !is_white_space(decode(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const std::size_t len = end - start;
        // The lead found by stepping back must claim exactly the bytes up to the end. For E3 80 80
        // the step back covers two bytes and the length is 3, as the lead says; a stray
        // continuation byte ends the trimming.
        if (lead_length(static_cast<unsigned char>(text[start])) != len || !is_white_space(decode(text, start, len)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

ToolAnswer map_tool_output(const ToolOutput& output) {
    std::string text = combined_text(output);
    if (output.code == 0) return text_result(apply_text_cap(std::move(text)));
    return std::unexpected(
        RpcError{kInternalError, fmt::format("工具退出碼 {}：{}", output.code, trim_unicode_space(text))});
}

ToolAnswer run_module(const EntryFunction& entry, std::vector<std::string> args) {
    std::string panic;
    try {
        ToolOutput output = entry(args);
        args.clear();
        // One byte past the cap is enough to cut exactly where the whole text would be cut.
        settle_stream(output, kTextCap + 1);
        // Mapped inside the try, so that an exception from joining, cutting or wrapping the text
        // also becomes an error answer.
        return map_tool_output(output);
    } catch (...) {
        panic = exception_text();
    }
    return std::unexpected(RpcError{kInternalError, fmt::format("lib panic：{}——已隔離為單請求錯誤", panic)});
}

}  // namespace tessary::mcp_server
