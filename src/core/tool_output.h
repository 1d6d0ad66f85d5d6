#pragma once
// The result every subcommand entry hands back, and the message-line convention.

#include <string>
#include <string_view>

namespace tessary {

// `out` and `err` stand for the standard-output and standard-error texts: the names
// stdout/stderr are macros in the C library and cannot be member names.
struct ToolOutput {
    std::string out;
    std::string err;
    int code = 0;

    static ToolOutput ok(std::string out, std::string err = {});
    static ToolOutput fail(std::string_view message);   // status 2
    static ToolOutput crash(std::string_view message);  // status 1
};

std::string msg_line(std::string_view tag, std::string_view message);

// "0.9.3+" and the build's short commit hash, without a newline.
std::string version_face();

}  // namespace tessary
