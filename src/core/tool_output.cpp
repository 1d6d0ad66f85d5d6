#include "core/tool_output.h"

#include <fmt/format.h>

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

std::string msg_line(std::string_view tag, std::string_view message) {
    return fmt::format("[{}] {}\n", tag, message);
}

std::string version_face() { return fmt::format("0.9.3+{}", kBuildCommit); }

}  // namespace tessary
