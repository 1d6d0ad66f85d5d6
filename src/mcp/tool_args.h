#pragma once
// The argument list each tool hands its subcommand entry, with the checks the server makes
// before anything runs (closed sets, comma-free file names, absolute paths, out_dir inside the
// repository, option-like texts kept out of option position).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool_layer.h"
#include "mcp/tool_params.h"

namespace tessary::mcp_server {

using ArgList = std::vector<std::string>;
using ArgsOrRefusal = std::expected<ArgList, RpcError>;

// -32602 unless `path` is absolute; `field` names the argument in the message.
std::expected<void, RpcError> require_absolute(std::string_view field, const std::string& path);

ArgsOrRefusal refs_args(const RefsParams& p, bool callers);
ArgsOrRefusal closure_args(const ClosureParams& p);
ArgsOrRefusal audit_args(const AuditParams& p);
ArgsOrRefusal build_args(const BuildParams& p);
ArgsOrRefusal snapshot_args(const SnapshotParams& p);
ArgsOrRefusal delta_tour_args(const DeltaTourParams& p);
ArgsOrRefusal project_args(const ProjectParams& p);

ArgsOrRefusal impact_radius_args(const GqUnionParams& p);
// `op` is "detect_changes" or "affected_flows".
ArgsOrRefusal files_only_args(const GqFilesOnlyParams& p, std::string_view op);
// `op` is "hub" or "bridge".
ArgsOrRefusal union_limit_args(const GqUnionLimitParams& p, std::string_view op);
ArgsOrRefusal communities_args(const GqCommunitiesParams& p);
ArgsOrRefusal arch_overview_args(const GqArchOverviewParams& p);
ArgsOrRefusal flows_args(const GqDetailParams& p);
ArgsOrRefusal minimal_context_args(const GqTaskParams& p);
ArgsOrRefusal review_context_args(const GqFilesParams& p);
ArgsOrRefusal search_args(const GqSearchParams& p);
ArgsOrRefusal symbols_args(const GqDocumentSymbolsParams& p);

}  // namespace tessary::mcp_server
