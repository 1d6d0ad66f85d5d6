#pragma once
// Moves one repository's share of the retired per-user root (~/.zorvex/tessary) into the
// repository's data directory, once: nothing is overwritten, a cross-device move is copied and
// verified before the source goes, and a second run finds nothing to do.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_output.h"

namespace tessary::sidecar_migrate {

struct Report {
    std::vector<std::string> moved;     // "scip slot → {}", "snapshot: {}", "golden → {}"
    std::vector<std::string> dropped;   // dead artifacts deleted ("index.union.db")
    std::vector<std::string> warnings;  // conflicts left alone
    bool gitignore_ensured = false;     // the data directory had no .gitignore before this run
};

// Entry of the subcommand; `args` begins with the word "sidecar_migrate".
ToolOutput run(const std::vector<std::string>& args);

// `repo_text` is the --repo text as typed; `home` the retired root.
std::expected<Report, std::string> migrate_repo(std::string_view repo_text, const std::filesystem::path& home);

// True when moved; false when the target exists (a warning is added to `report`, the source stays).
std::expected<bool, std::string> move_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                           Report& report);

// `cp -p` and a size check; the source is never touched.
std::expected<void, std::string> copy_verified(const std::filesystem::path& source, const std::filesystem::path& target);
std::expected<void, std::string> copy_dir_verified(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

// home/scip/<repo name>/index.scip when it exists.
std::optional<std::filesystem::path> old_slot_index(const std::filesystem::path& home, std::string_view repo_text);

}  // namespace tessary::sidecar_migrate
