/*
 * Resolves a typed name to one graph node, fetches its call edges as JSON rows, folds them into
 * directory counts and lets the production total decide how deep the hazard search goes. run()
 * drives these steps in that order and prints text or JSON. The rows pass between steps as plain
 * JSON, so the keys written by refs_query must match those read by aggregate and caller_files_of.
 * Steps that return a string error leave the wrapping into a ToolOutput to their caller.
 */
#pragma once
// `hub_refs`: who calls a hub symbol (or what it calls), per directory with a production/test
// split, and the dynamic-dispatch hazards a static graph cannot see.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/hazard.h"
#include "core/common_json.h"
#include "core/profile.h"
#include "core/tool_output.h"
#include "graph/engine/graph_engine.h"

namespace tessary::hub_refs {

using common::Json;
using OrderedCounter = graph_engine::OrderedCounter;

struct AggResult {
    // Cut to the requested number of directories, so the counts may sum to less than total_prod.
    std::vector<std::pair<std::string, std::uint64_t>> prod;
    std::vector<std::pair<std::string, std::uint64_t>> test;
    std::uint64_t total_prod = 0;
    std::uint64_t total_test = 0;
    std::uint64_t excluded = 0;
    std::uint64_t outside = 0;
};

struct HazardStage {
    std::vector<hazard::HazardFinding> findings;
    // Text for the user, or empty when there is nothing to warn about.
    std::optional<std::string> gate;
    // "full", "resident" or "unsupported-js-ts"; it tells an empty list after a scan from one
    // where no scan took place.
    std::string level;
};

ToolOutput run(const std::vector<std::string>& args);

// Resolution and the reference query: a finished ToolOutput ends the command.
std::expected<std::string, ToolOutput> resolve_qualified(std::string_view symbol, std::string_view repo);
std::expected<Json, ToolOutput> resolve_symbol(std::string_view symbol, std::string_view repo, std::string_view direction);
std::expected<Json, std::string> refs_query(const std::filesystem::path& graph, std::string_view query_name,
                                            std::string_view target);
bool require_ok(const Json& reply);
std::set<std::string> caller_files_of(const Json& results, std::string_view repo, const profile::Profile* profile);

std::expected<AggResult, std::string> aggregate(const Json& results, std::string_view repo, std::uint64_t top);
std::expected<HazardStage, std::string> hazard_stage(std::string_view symbol, std::string_view repo,
                                                     std::string_view direction, std::uint64_t total_prod,
                                                     const Json& results, bool force);
Json json_payload(std::string_view symbol, std::string_view target, std::string_view direction, const AggResult& agg,
                  const std::vector<hazard::HazardFinding>& findings, std::uint64_t omitted, std::string_view level,
                  bool supported, const std::optional<std::string>& gate);

}  // namespace tessary::hub_refs
