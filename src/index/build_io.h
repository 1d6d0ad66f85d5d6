#pragma once
// File writes of the build's private staging files (never of published files, which go through
// common::publish_rename), the decoder's wording, and how the legs run their producers.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/process.h"

namespace tessary::build {

inline constexpr std::string_view kDecodeError = "failed to decode the SCIP Index message (truncated or not protobuf)";
inline constexpr std::string_view kEncodeError = "failed to encode the SCIP Index message";
// A leg that a stop ended between or inside its completion passes (the command then ends with the
// stop's own line).
inline constexpr std::string_view kStoppedInPasses = "收到終止信號——補全已中止、暫存已清除，slot 未變";

// Creates or truncates `path` and writes `bytes`; the error is the system's text alone.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes);

// How every leg starts its producer: PATH as the system's programs see it while `root` is read,
// the producer contained (its process group ends with it and with this process), and ended with
// its group once it makes no progress for common::producer_stall_bound().
common::ProcessOptions producer_options(const std::filesystem::path& root);

// A leg's failure for a producer (`name` as the messages name it) ended for making no progress
// for `bound`, with what it had said on standard error.
std::string stalled_message(std::string_view name, std::chrono::milliseconds bound, std::string_view said);

}  // namespace tessary::build
