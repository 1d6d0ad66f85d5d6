#pragma once
// The parameter records of the tools and the reader that fills one from a call's arguments,
// with the error texts a client sees.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::mcp_server {

using nlohmann::ordered_json;

struct RefsParams {
    std::string symbol;
    std::string repo_root;
};
struct ClosureParams {
    std::string symbol;
    std::string repo_root;
    std::optional<std::uint32_t> depth;
};
struct AuditParams {
    std::string repo_root;
};
struct BuildParams {
    std::string repo_root;
    std::optional<std::string> producer;
    std::optional<bool> json;
};
struct ProjectParams {
    std::string repo_root;
    std::string plan;
    std::optional<bool> json;
};
struct SnapshotParams {
    std::string repo_root;
    std::optional<std::string> label;
    std::optional<std::string> out_dir;
};
struct DeltaTourParams {
    std::string repo_root;
    std::string snapshot_a;
    std::string snapshot_b;
    std::optional<std::string> ep;
    std::optional<std::string> task;
    std::optional<std::string> out_dir;
};
struct GqUnionParams {
    std::string repo_root;
    std::vector<std::string> files;
    std::optional<std::uint64_t> max_depth;
    std::optional<bool> use_union;
};
struct GqUnionLimitParams {
    std::string repo_root;
    std::optional<std::uint64_t> limit;
    std::optional<bool> use_union;
};
struct GqFilesOnlyParams {
    std::string repo_root;
    std::vector<std::string> files;
};
struct GqFilesParams {
    std::string repo_root;
    std::vector<std::string> files;
    std::optional<std::uint64_t> max_depth;
};
struct GqTaskParams {
    std::string repo_root;
    std::string task;
    std::vector<std::string> files;
};
struct GqDetailParams {
    std::string repo_root;
    std::optional<std::uint64_t> limit;
};
struct GqSearchParams {
    std::string repo_root;
    std::string query;
    std::optional<std::uint64_t> limit;
};
struct GqDocumentSymbolsParams {
    std::string repo_root;
    std::string file;
};
struct GqCommunityParams {
    std::string repo_root;
    std::string community_name;
    std::optional<bool> include_members;
};
struct GqCommunitiesParams {
    std::string repo_root;
    std::optional<std::string> algorithm;
    std::optional<bool> use_union;
    std::optional<std::string> detail_level;
};
struct GqArchOverviewParams {
    std::string repo_root;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> detail_level;
};

// Reads record T from an arguments object; the error is the reader's text ("missing field `x`",
// "invalid type: ..., expected ...", "invalid value: ..., expected ...").
template <class T>
std::expected<T, std::string> decode_params(const ordered_json& arguments);

// How a JSON value is named in a reading error ("integer `3`", "map", ...).
std::string describe_json_value(const ordered_json& value);

}  // namespace tessary::mcp_server
