#pragma once
// Migration of tours written in the older form: line anchors derived from the stated lines,
// numbered cross-references turned into tour links, stray brackets made full-width.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/tool_output.h"
#include "tour/tour.h"

namespace tessary::tour_upgrade {

using tour::Json;

// Tour number → title key of the tour that carries it.
using NumberMap = std::map<std::int64_t, std::string>;

struct Counts {
    std::size_t added = 0;
    std::size_t skipped = 0;
    std::size_t crossrefs = 0;
};

Counts upgrade_tour(Json& doc, const std::filesystem::path& repo, const NumberMap& numbers);
std::optional<std::string> build_step_pattern(const Json& step, const std::filesystem::path& repo);
// The same, reading each source file through the run's cache.
Counts upgrade_tour(Json& doc, const std::filesystem::path& repo, const NumberMap& numbers, tour::LineCache& cache);
std::optional<std::string> build_step_pattern(const Json& step, const std::filesystem::path& repo,
                                              tour::LineCache& cache);
// "^[ \t]*{}[ \t]*$" around the trimmed line with its pattern metacharacters escaped, spaces plain.
std::string line_pattern(std::string_view line);
void set_step_desc(Json& step, std::string text);
std::pair<std::string, std::size_t> revive_crossrefs(std::string_view text, const NumberMap& numbers);
std::pair<std::string, std::size_t> sanitize_brackets(std::string_view text);

ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::tour_upgrade
