/*
 * Holds the fixed table of tools and turns its rows into the JSON that clients are shown. A row
 * ties a name and description to a Record value, and that value picks both the input schema
 * published here and the parameter struct the caller decodes into. Lookup hands out pointers into
 * the one static table, which live until the program ends. A listing sorts pointers to the rows
 * and builds each entry afresh, so the table itself is never changed after it is set up.
 */
#include "mcp/tool_catalogue.h"

#include <algorithm>
#include <vector>

#include "core/common_json.h"

namespace tessary::mcp_server {

const std::array<ToolDef, kToolCount>& tool_catalogue() {
    // The array length is fixed by kToolCount. A row too many fails to compile, but a row too few
    // does compile and leaves a last element with an empty name, which would then be listed.
    // Change the count together with the rows. Tools may share a Record: refs and callers do, so
    // code that runs them has to tell them apart by name.
    static const std::array<ToolDef, kToolCount> tools{{
        {"refs", "Symbol truth query (refs/defs, trait disambiguation) over the repo's SCIP index", Record::refs},
        {"callers", "Caller edges of a symbol (sites included; item-level refs noted)", Record::refs},
        {"closure", "Closure of caller edges (BFS; depth default 2, max 10000)", Record::closure},
        {"audit",
         "Completeness audit: graph_audit gaps × SCIP refs (two-pass). Rust-only oracle — partial/non-passing when "
         "the graph carries JS/TS (no JS/TS completeness oracle this arc).",
         Record::audit},
        {"impact_radius", "Blast radius of changed files: impacted nodes/files with best-path impact scores",
         Record::gq_union},
        {"detect_changes",
         "Risk-scored review guidance from changed files: changed functions, test gaps, priorities",
         Record::gq_files_only},
        {"hub_nodes", "Most connected nodes (in+out degree, all edge kinds)", Record::gq_union_limit},
        {"bridge_nodes", "Architectural chokepoints by (sampled) betweenness centrality", Record::gq_union_limit},
        {"list_communities",
         "Communities: directory (QGX Tier-0 parity) or seeded Leiden; detail_level=minimal by default (summary "
         "fields only — use standard for member lists)",
         Record::gq_communities},
        {"architecture_overview",
         "Communities + cross-community edge pairs + high-coupling warnings; detail_level=minimal by default (QGX "
         "_minimal_overview parity)",
         Record::gq_arch_overview},
        {"list_flows",
         "Execution flows from entry points (forward BFS over CALLS, criticality-sorted); limit defaults to 50 — "
         "pass a larger one for more",
         Record::gq_detail},
        {"affected_flows", "Flows whose path touches the changed files", Record::gq_files_only},
        {"get_minimal_context",
         "Ultra-compact entry context: stats, risk band, top communities/flows, next-tool suggestions",
         Record::gq_task},
        {"get_review_context", "Focused review context: impact + source snippets + guidance", Record::gq_files},
        {"semantic_search", "Keyword search (FTS5 with LIKE fallback; embeddings face not adopted)",
         Record::gq_search},
        {"document_symbols",
         "File outline from SCIP defining occurrences (documentSymbol-alike; hover/signatures stay LSP-only)",
         Record::gq_document_symbols},
        {"get_community",
         "Single-community drill-down by partial name; include_members=false by default (QGX get_community parity)",
         Record::gq_community},
        {"build",
         "One-shot data-plane build: detect language faces, spawn producers (pyloom-index / rust-analyzer scip / "
         "scip-typescript — external JS/TS prerequisite), rebuild graph.db + indexes. WRITES <repo>/.tessary/ "
         "(index slot, graph.db). LONG-RUNNING: minutes-level on large repos, no progress reporting — the call "
         "blocks until done; set your client timeout accordingly. Same lib as `tessary build --repo <repo>`",
         Record::build},
        {"snapshot",
         "Boundary snapshot of the current graph.db state (files + module edges + staleness meta). WRITES a dated "
         "snapshot file under <repo>/.tessary/snapshots/ (or out_dir). Requires an existing graph.db (run build "
         "first). Seconds-level. Same lib as `tessary snapshot --repo <repo>`",
         Record::snapshot},
        {"delta_tour",
         "Diff two snapshots into a delta-review CodeTour (git hunk anchors, EP claims comparison). WRITES "
         "<repo>/.tours/delta/<date>-<task>.tour — MCP default is in-repo (unlike the CLI's cwd-relative default); "
         "pass out_dir to override. Pass ABSOLUTE snapshot paths (the snapshot tool's report carries them). "
         "Seconds-level. Same lib as `tessary delta_tour <a> <b> --repo <repo>`",
         Record::delta_tour},
        {"project",
         "Projected-graph overlay for EP planning: compile a declarative plan.toml via pyloom-overlay, report graft "
         "surface + claim verdicts ([projected] = declarations, not evidence). WRITES "
         "<repo>/.tessary/projections/<plan-stem>/; the real index slot stays untouched. Needs pyloom-overlay "
         "resolvable (uv tool install pyloom). Pass an ABSOLUTE plan path (the server's cwd is meaningless to you). "
         "Seconds-level. Same lib as `tessary project --repo <repo> --plan <plan.toml>`",
         Record::project},
    }};
    return tools;
}

// Compares whole names byte for byte, so "Refs" does not find "refs". The null result for an
// unknown name must be checked: call_tool turns it into an error answer, get_tool into a JSON
// null.
const ToolDef* find_tool(std::string_view name) {
    for (const auto& t : tool_catalogue())
        if (t.name == name) return &t;
    return nullptr;
}

// The entries are answers, built where memory may have run out, as the session's replies are: a
// schema is read again from its text rather than copied (a copy cut short goes with nlohmann's
// allocating teardown), and every part goes in without leaving its holder first.
ordered_json tool_entry(const ToolDef& tool) {
    // The schema depends on the record alone, so hub_nodes and bridge_nodes publish the same one
    // under different names and descriptions.
    common::HeldJson schema = common::parse_json(input_schema_text(tool.record));
    ordered_json entry = ordered_json::object();
    // Declared after the entry, so it is destroyed first, while the entry it refers to still
    // exists.
    const common::JsonRelease release_entry(entry);
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    common::put_json(entry, "inputSchema", schema);
    // The result is a new value moved out of the local, which leaves the local null for the guard
    // above. With a plain return of the local, the compiler may build it directly in the caller's
    // result, and the guard would then act on the very value being returned.
    return ordered_json(std::move(entry));
}

ordered_json list_tool_entries() {
    std::vector<const ToolDef*> sorted;
    for (const auto& t : tool_catalogue()) sorted.push_back(&t);
    // Sorts pointers by the name they point to, leaving registration order in the table untouched:
    // refs is the first row, yet affected_flows heads the listing and snapshot ends it. The names
    // are distinct, so an unstable sort still gives one fixed order.
    std::ranges::sort(sorted, {}, &ToolDef::name);
    ordered_json tools = ordered_json::array();
    const common::JsonRelease release_tools(tools);
    for (const auto* t : sorted) {
        common::HeldJson entry = tool_entry(*t);
        tools.push_back(std::move(entry));
    }
    // Moved out into a new value for the same reason as in tool_entry: the guard must find an
    // emptied local.
    return ordered_json(std::move(tools));
}

}  // namespace tessary::mcp_server
