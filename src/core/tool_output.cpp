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

std::string msg_line(std::string_view tag, std::string_view message) {
    return fmt::format("[{}] {}\n", tag, message);
}

std::string version_face() { return fmt::format("0.9.3+{}", kBuildCommit); }

}  // namespace tessary
