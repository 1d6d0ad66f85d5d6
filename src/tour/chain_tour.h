#pragma once
// Chain tours: one CodeTour per scenario of a call-stack markdown document (trees of frames in
// fenced blocks), each frame's file reference resolved in the repository and, when a code graph
// is at hand, re-anchored on where the code is defined now.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "core/sqlite.h"
#include "core/tool_output.h"
#include "tour/tour.h"
#include "tour/tour_manifest.h"

namespace tessary::chain_tour {

using tour::Json;

// --- Reading call-stack documents ----------------------------------------------------------------

struct ChainBlock {
    std::string title;               // the heading in force at the opening fence, trimmed
    std::vector<std::string> lines;  // raw lines between the fences ("\r" kept)
};

struct Frame {
    std::optional<std::size_t> parent;  // index in the same block's frame list
    std::size_t depth = 0;
    std::string prefix;  // the indentation characters as written
    std::string text;    // code text without the file reference, trimmed
    std::optional<std::string> file;
    std::optional<std::int64_t> line;  // present exactly when `file` is
    std::string note;
    std::string ident;
};

std::vector<ChainBlock> parse_blocks(std::string_view text);
std::vector<Frame> parse_frames(const std::vector<std::string>& lines);
// The identifier that names a frame's code: calls first, then the longest; the last dotted part.
std::string best_ident(std::string_view text);

// --- Resolving file references ---------------------------------------------------------------------

struct Resolution {
    std::optional<std::filesystem::path> path;
    std::string strategy;  // "direct", "suffix", "ctx", "ambiguous" or "none"
};

// One per document: later answers follow the directories that earlier answers went to.
class PathResolver {
public:
    static std::expected<PathResolver, std::string> create(const std::filesystem::path& repo);

    Resolution resolve(std::string_view reference);
    void bump_dir(const std::filesystem::path& path);

    const std::filesystem::path& root() const { return root_; }
    const std::vector<std::filesystem::path>& roots() const { return roots_; }

private:
    std::filesystem::path root_;
    std::vector<std::filesystem::path> roots_;
    std::optional<profile::Profile> profile_;
    std::map<std::string, std::size_t, std::less<>> dir_counts_;
};

// "ok", "drift" (within 8 lines), "drift-far" (elsewhere in the file), "missing", or "nocheck"
// (no needle, no file).
std::string check_anchor(const std::filesystem::path& root, const std::filesystem::path& path, std::int64_t line,
                         std::string_view needle);

// --- Re-anchoring on graph.db ------------------------------------------------------------------

struct GraphHit {
    std::string status = "noref";
    std::optional<std::int64_t> line;
    std::optional<std::string> symbol;
    std::optional<std::string> file;
    std::vector<std::string> candidates;
};


class GraphAnchor {
public:
    static std::expected<GraphAnchor, std::string> open(const std::filesystem::path& db,
                                                        const std::filesystem::path& repo);
    GraphHit anchor(const std::filesystem::path& path, std::int64_t line, std::string_view name,
                    std::string_view anchor_status);
    void close() { db_.close(); }

private:
    common::Db db_;
    std::filesystem::path root_;
};

// --- Assembly --------------------------------------------------------------------------------------

struct ScenarioTours {
    std::vector<Json> tours;
    std::size_t frames = 0;
    std::size_t skipped = 0;
    std::map<std::string, std::size_t, std::less<>> dist;
};

std::expected<ScenarioTours, std::string> build_tours(const std::filesystem::path& doc,
                                                      const std::filesystem::path& repo,
                                                      const std::optional<std::filesystem::path>& graph);

// Writes NN.tour per scenario below `out_dir`, all or nothing; returns the written paths.
std::expected<std::vector<std::filesystem::path>, std::string> write_tours(const std::vector<Json>& tours,
                                                                           const std::filesystem::path& out_dir,
                                                                           const std::set<std::size_t>& primary);

struct FamilyDecision {
    std::string family;
    bool redirect = false;
};
// The family (a tour folder below the tours root) that already holds tours of `source`, other
// than `out_text` itself.
std::optional<FamilyDecision> dup_family_decision(const tour_manifest::Manifest& manifest, std::string_view out_text,
                                                  std::string_view source, bool explicit_out);

ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::chain_tour
