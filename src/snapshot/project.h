#pragma once
// Projection of planned code: the overlay tool turns a plan and its hypothetical sources into an
// overlay index, which is appended to a copy of the real index in the plan's projection slot;
// the planned symbols and integration claims are then judged against both faces.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_output.h"
#include "index/callers.h"
#include "index/engine/engine.h"

namespace tessary::project {

struct Entry {
    std::string module;
    std::string name;
    bool operator==(const Entry&) const = default;
};

struct Claim {
    std::string to_module;
    std::string to_name;
    std::optional<std::string> note;
    bool operator==(const Claim&) const = default;
};

// The overlay tool's "overlay-report.toml", read leniently: a key of the wrong type is absent.
struct Report {
    std::string graph_rev = "unstamped";
    std::string project;
    std::string version;
    std::vector<Entry> touched;
    std::vector<Entry> symbols;
    std::vector<Claim> claims;
    std::uint64_t minted_edges = 0;
    std::set<std::string> overlay_files;
};

std::expected<Report, std::string> parse_report(std::string_view text);

struct QueryFace {
    engine::LoadedIndex index;
    engine::SpansByFile spans;
};

std::expected<QueryFace, std::string> load_query_face(const std::filesystem::path& index_path);

// Callers of the definitions of `name` whose symbol holds "`module`/"; none when there is none.
std::optional<callers::CallersResult> callers_of(const QueryFace& face, std::string_view name, std::string_view module);

// (file, line) → the caller symbol holding that site; item-level sites map to "" and win.
using SiteMap = std::map<callers::Site, std::string>;
SiteMap site_map(const callers::CallersResult& result);

std::string note_suffix(const std::optional<std::string>& note);

// The verdicts and the report, text or JSON.
std::string evaluate(const QueryFace& real, const QueryFace& projected, const Report& report,
                     const std::filesystem::path& slot, const std::filesystem::path& real_index, bool json);

// Appends the names (not paths) of every non-directory entry under `dir`, descending first.
std::expected<void, std::string> collect_source_files(const std::filesystem::path& dir, std::vector<std::string>& names);

struct Failure {
    std::string text;
    int code = 2;  // 2: usage or validation; 1: runtime
};

std::expected<std::string, Failure> project_repo(std::string_view repo, std::string_view plan,
                                                 const std::vector<std::filesystem::path>& tool_roots, bool json);

ToolOutput run(const std::vector<std::string>& args);

}  // namespace tessary::project
