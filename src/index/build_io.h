#pragma once
// File writes of the build's private staging files (never of published files, which go through
// common::publish_rename), and the decoder's wording.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::build {

inline constexpr std::string_view kDecodeError = "failed to decode the SCIP Index message (truncated or not protobuf)";
inline constexpr std::string_view kEncodeError = "failed to encode the SCIP Index message";

// Creates or truncates `path` and writes `bytes`; the error is the system's text alone.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tessary::build
