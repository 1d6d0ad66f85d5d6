#include "core/tool_output.h"

#include <fmt/format.h>

#include "core/common.h"
#include "tessary/build_info.h"

namespace tessary {

ToolOutput ToolOutput::ok(std::string out, std::string err) {
    return ToolOutput{std::move(out), std::move(err), 0};
}

ToolOutput ToolOutput::fail(std::string_view message) {
    return ToolOutput{{}, msg_line("FAIL", message), 2};
}

ToolOutput ToolOutput::crash(std::string_view message) {
    return ToolOutput{{}, msg_line("FAIL", message), 1};
}

bool settle_stream(ToolOutput& output, std::size_t limit) {
    if (!output.out_stream) return false;
    auto stream = std::move(output.out_stream);
    output.out_stream = nullptr;
    common::CappedStringSink sink(output.out, limit);
    stream(sink);
    return sink.dropped() > 0;
}

// A message quotes paths, file names and what other programs said, from wherever it arose: it is
// escaped here, where every failure and tagged line passes. Escaping is idempotent, so parts
// escaped before stay as they are.
std::string msg_line(std::string_view tag, std::string_view message) {
    return fmt::format("[{}] {}\n", tag, common::terminal_safe(message, true));
}

std::string version_face() { return fmt::format("0.9.3+{}", kBuildCommit); }

}  // namespace tessary
