#pragma once
// File writes of the build's private staging files (never of published files, which go through
// common::publish_rename), the decoder's wording, and how the legs run their producers.

#include <chrono>
#include <ctime>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "core/common.h"
#include "core/fresh_dir.h"
#include "core/process.h"
#include "proto/scip.pb.h"

namespace tessary::build {

inline constexpr std::string_view kDecodeError = "failed to decode the SCIP Index message (truncated or not protobuf)";
inline constexpr std::string_view kEncodeError = "failed to encode the SCIP Index message";
// A leg that a stop ended between or inside its completion passes (the command then ends with the
// stop's own line).
inline constexpr std::string_view kStoppedInPasses = "收到終止信號——補全已中止、暫存已清除，slot 未變";

inline constexpr std::string_view kEmptyIndex =
    "producer 產出空索引（<128 bytes）——workspace 載入可能失敗；rust-analyzer scip 需傳 repo 目錄（非 Cargo.toml）";

// The size gate of the Python and Rust legs: an index of fewer than engine::kMinIndexBytes bytes
// fails with kEmptyIndex.
std::expected<void, std::string> check_min_size(const std::filesystem::path& part);

// A document whose file reaches outside the repository through a link holds the outside world's
// source, not the repository's: no leg keeps it (the JavaScript/TypeScript corpus holds no links).
bool leads_outside(const std::filesystem::path& resolved_root, std::string_view rel);

// The index a producer's run that passed left as `name` in `run`, the folder made for that run
// inside `stage`: read through the folder's descriptor without following a link at its name, the
// folder then removed, checked against the index bounds and decoded. `producer` names the
// producer in the failure's text; the file's modification time goes to `mtime` when given.
std::expected<scip::Index, std::string> take_run_index(const common::HeldDir& stage, const common::HeldDir& run,
                                                       std::string_view name, std::string_view producer,
                                                       struct timespec* mtime = nullptr);

// Creates or truncates `path` and writes `bytes` (common::write_owned_file: never through a link
// inside the repository's data folder); the error is the system's text alone, or names the refusal.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes);

// How every leg starts its producer: PATH as the system's programs see it while `root` is read,
// the producer contained (its process group ends with it and with this process), and ended with
// its group once it makes no progress for common::producer_stall_bound().
common::ProcessOptions producer_options(const std::filesystem::path& root);

// A leg's failure for a producer (`name` as the messages name it) ended for making no progress
// for `bound`, with what it had said on standard error.
std::string stalled_message(std::string_view name, std::chrono::milliseconds bound, std::string_view said);

// The failure of a leg whose producer's guard was killed or stopped while it ran
// (ProcessResult::guard_lost):
// the producer was ended with it, and nothing it left is published.
std::string guard_lost_message(std::string_view name);

// Notes for the build (common::build_note), naming the producer, that its guard could not trace it
// (ProcessResult::untraced): only its process group ends should this process and the guard be
// killed together. Said once per process and producer, in the first answered report that carries
// it (common::build_note_once). The leg goes on.
void say_untraced(std::string_view name);

// The version line of a leg's producer once the leg needs it. A question that went unanswered is
// a note for the build (common::build_note), naming the producer, each time a leg meets it; the leg
// goes on without a version line.
std::optional<std::string> leg_version(const std::shared_future<common::VersionAnswer>& asked,
                                       const std::filesystem::path& producer);

}  // namespace tessary::build
