#pragma once
// Delta-review tours: the change between two snapshot commits walked file by file, anchored on
// git hunks and declaration lines, with the EP document's module claims checked against the
// modules that really changed. The git facts, the assembly and the `delta_tour` subcommand.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common.h"
#include "core/common_json.h"
#include "core/tool_output.h"

namespace tessary::delta_tour {

using Json = common::Json;

// --- git facts ---------------------------------------------------------------------------------

struct RangeStatus {
    std::map<std::string, std::vector<std::string>, std::less<>> by_status;  // "A", "M", "D"
    std::map<std::string, std::string, std::less<>> renames;                  // new path -> old path
};

// A commit text handed to git must be an object id (7 to 64 hexadecimal digits): the snapshot
// headers it comes from are plain JSON files, and a text such as "--output=x" would otherwise
// reach git as an option.
bool is_commit_id(std::string_view text);

// The arguments as a bracketed list of quoted texts, for messages.
std::string list_form(const std::vector<std::string>& args);
using common::debug_quote;

// git -C repo args...: its standard output, or "git {} 執行失敗：{}" / "git {} 失敗：{}".
std::expected<std::string, std::string> git_bytes(const std::string& repo, const std::vector<std::string>& args);
std::expected<RangeStatus, std::string> range_status(const std::string& repo, const std::string& before,
                                                     const std::string& after);
// Added or modified path -> new-side line of its first change.
std::expected<std::map<std::string, std::int64_t, std::less<>>, std::string> first_change_lines(
    const std::string& repo, const std::string& before, const std::string& after);
// Subjects of the range's commits touching the path, newest first; empty on any failure.
std::vector<std::string> file_subjects(const std::string& repo, const std::string& before, const std::string& after,
                                       const std::string& path);
// First declaration line of a source file at `after`; 1 when there is none or git cannot show it.
std::int64_t new_file_anchor(const std::string& repo, const std::string& after, const std::string& path);

// --- assembly ----------------------------------------------------------------------------------

// The tour document of a transition value, or a failure text. Warning lines go to `warnings`.
// Held: the document may go away while memory has run out.
std::expected<common::HeldJson, std::string> build_tour(const Json& transition, const std::string& repo,
                                                        const std::optional<std::string>& ep, std::string_view task,
                                                        std::string& warnings);

// --- the `delta_tour` subcommand ---------------------------------------------------------------

std::optional<std::int64_t> iso_to_days(std::string_view text);
std::string local_today();
std::string kebab(std::string_view text);
// Removes the dated ".tour" files of `dir` older than `max_age_days`; the number removed.
std::size_t cleanup_expired(const std::filesystem::path& dir, std::int64_t max_age_days, std::string_view today);

// A task names a file: it may hold no path separator and no NUL.
bool is_file_name_safe(std::string_view text);

ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::delta_tour
