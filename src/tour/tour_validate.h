#pragma once
// Mechanical validation of a tour corpus: file links, tour links, line anchors and the manifest.
// The checks only read; warnings go straight into the report, failures come back as lines.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_output.h"
#include "tour/tour.h"

namespace tessary::tour_validate {

using tour::Json;

struct TourEntry {
    std::string path;  // below the repository, "/"-separated
    Json doc;
    std::filesystem::path file;  // where it was read
};

struct TourRefMatch {
    std::optional<std::string> label;
    std::optional<std::string> target;
    std::optional<std::string> step;
};

using KeyIndex = std::map<std::string, std::vector<std::string>, std::less<>>;
using TourMap = std::map<std::string, const Json*, std::less<>>;
using FailList = std::vector<std::string>;

// How tour links name a tour: for a numbered title ("01 - Parser - details") the text between its
// first and second "-", trimmed; otherwise the whole title.
std::string ts_key(std::string_view title);
KeyIndex key_index(const std::vector<TourEntry>& tours);

// Every tour link of a text, left to right; the search stops early when the engine gives up.
std::vector<TourRefMatch> tour_refs(std::string_view text);
// Targets (group 2, always beginning with ".") of the Markdown file links of a text.
std::vector<std::string> file_link_targets(std::string_view text);

// 0-based indices of the lines in which the pattern finds a match; none when it does not compile.
std::vector<std::size_t> hits(const std::vector<std::string_view>& lines, const std::string& pattern);

struct LinkCheck {
    FailList fails;
    std::size_t resolved = 0;
};
LinkCheck check_links(std::string_view tour_path, const Json& doc, const KeyIndex& index, const TourMap& tours,
                      std::string& report);
FailList check_files(std::string_view tour_path, const Json& doc, const std::filesystem::path& repo);
FailList check_anchors(std::string_view tour_path, const Json& doc, const std::filesystem::path& repo,
                       std::string& report);
// The same, reading each anchor file through the run's cache.
FailList check_anchors(std::string_view tour_path, const Json& doc, const std::filesystem::path& repo,
                       std::string& report, tour::LineCache& cache);
FailList check_manifest(const std::filesystem::path& repo, std::string_view corpus_dir,
                        const std::vector<TourEntry>& tours, std::string& report);

// The manifest key of a tour named by its tour path.
std::string manifest_key(std::string_view tour_path, std::string_view corpus_dir);

// The corpus in path order; without `include_all`, tours below "delta" or "dev-fixture" folders
// are left out unread. The first unreadable or malformed tour stops the walk.
std::expected<std::vector<TourEntry>, std::string> iter_tours(const std::filesystem::path& repo,
                                                              std::string_view corpus_dir, bool include_all);

ToolOutput validate(const std::filesystem::path& repo, std::string_view corpus_dir, bool manifest);
// The same with the caller's cache of anchor files (a command that read them already).
ToolOutput validate(const std::filesystem::path& repo, std::string_view corpus_dir, bool manifest,
                    tour::LineCache& cache);
ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::tour_validate
