#pragma once
// The result every subcommand entry hands back, and the message-line convention.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/output_sink.h"

namespace tessary {

// `out` and `err` stand for the standard-output and standard-error texts: the names
// stdout/stderr are macros in the C library and cannot be member names.
struct ToolOutput {
    std::string out;
    std::string err;
    int code = 0;
    // The rest of standard output, after `out`, written when the answer is delivered: an answer
    // of hundreds of megabytes goes to its reader as it is laid out instead of being held whole.
    // Everything that can fail has happened before; it runs at most once.
    std::function<void(common::OutputSink&)> out_stream = {};

    static ToolOutput ok(std::string out, std::string err = {});
    static ToolOutput fail(std::string_view message);   // status 2
    static ToolOutput crash(std::string_view message);  // status 1
};

// Runs the output stream into `out`, which then holds at most `limit` bytes; true when bytes
// were left out.
bool settle_stream(ToolOutput& output, std::size_t limit = std::string::npos);

std::string msg_line(std::string_view tag, std::string_view message);

// "0.9.3+" and the build's short commit hash, without a newline.
std::string version_face();

}  // namespace tessary
