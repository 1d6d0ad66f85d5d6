#pragma once
// The version line of a Node producer, remembered across runs: asking it starts a whole runtime,
// and the answer changes only when the producer's file does.

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "core/common.h"

namespace tessary::version_memo {

// The folder of the memo: $XDG_CACHE_HOME/tessary when that is absolute, else
// $HOME/.cache/tessary; nothing when neither is known.
std::optional<std::filesystem::path> memo_dir();

// The first line of `program --version`. The answer is remembered under the program's resolved
// path, device, inode, size and modification time, in `memo_dir()` unless that lies beneath
// `repo_root` (a repository must not plant an answer); a replaced program is asked again, and a
// memo that cannot be read counts as absent. Only an answered line is remembered: a program that
// did not answer is asked again by the next run.
std::shared_future<common::VersionAnswer> version_line(const std::filesystem::path& program,
                                                       const std::filesystem::path& repo_root);

}  // namespace tessary::version_memo
