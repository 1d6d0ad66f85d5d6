/*
 * Runs a named tool call from raw JSON arguments to an answer. The name is looked up in the
 * catalogue, its Record selects the parameter struct to decode, a builder turns that struct into
 * an argument list or a refusal, and the list goes to the entry function held by the layer.
 * Community drill-down is the exception, calling the graph engine directly. Errors travel as
 * RpcError values: bad arguments stop a call before anything runs. The mutex around community
 * analyses is shared by the whole process, not held per layer object.
 */
#include "mcp/tool_exec.h"

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "core/common_json.h"
#include "core/exception_text.h"
#include "tessary/dispatch.h"
#include "graph/engine/graph_engine.h"
#include "graph/engine/graph_engine_communities.h"
#include "mcp/tool_args.h"
#include "mcp/tool_params.h"

namespace tessary::mcp_server {

const std::string_view kUseUnionNote =
    "[DEPRECATED] use_union is a no-op (v1+ S4): union edges materialize at `graph_db build` time — queries are "
    "full-graph";

namespace {

// The community analyses drive the graph library, which keeps global state; one at a time.
std::mutex& graph_library_mutex() {
    // A function-local static, so every layer object in the process locks the same mutex.
    static std::mutex m;
    return m;
}

// Decides from the first two words of the list: {"graph_query", "communities", ...} takes the
// lock, {"graph_query", "hub", ...} does not. The size test comes first because a list may be
// shorter than two words.
bool uses_graph_library(const std::vector<std::string>& args) {
    return args.size() > 1 && args[0] == "graph_query" && (args[1] == "communities" || args[1] == "arch_overview");
}

// Adds the JSON-RPC code and a prefix to the reader's text, so a call without its root answers
// -32602 with "failed to deserialize parameters: missing field `repo_root`".
template <class T>
std::expected<T, RpcError> decode(const ordered_json& arguments) {
    auto p = decode_params<T>(arguments);
    if (!p) return std::unexpected(RpcError{kInvalidParams, fmt::format("failed to deserialize parameters: {}", p.error())});
    return std::move(*p);
}

}  // namespace

TessaryToolLayer::TessaryToolLayer() : TessaryToolLayer([](const std::vector<std::string>& args) {
    // Through the table, so a subcommand this build lacks answers its usage as the front does.
    return tessary::dispatch(args);
}) {}

TessaryToolLayer::TessaryToolLayer(EntryFunction entry) : entry_(std::move(entry)) {}

ordered_json TessaryToolLayer::list_tools() const { return list_tool_entries(); }

ordered_json TessaryToolLayer::get_tool(std::string_view name) const {
    const ToolDef* tool = find_tool(name);
    // A default-constructed ordered_json is the JSON null promised for an unknown name.
    return tool ? tool_entry(*tool) : ordered_json();
}

ToolAnswer TessaryToolLayer::run(std::vector<std::string> args) const {
    if (uses_graph_library(args)) {
        // Held until run_module has produced its answer, since the return expression is evaluated
        // before the lock is destroyed. Other calls that need the lock wait here for that whole
        // time.
        std::lock_guard lock(graph_library_mutex());
        return run_module(entry_, std::move(args));
    }
    return run_module(entry_, std::move(args));
}

ToolAnswer TessaryToolLayer::run_graph_query(std::vector<std::string> args, bool use_union) const {
    auto answer = run(std::move(args));
    // An error answer has no content to put a note in front of, so it is passed on as it is.
    if (answer && use_union) {
        // Where memory runs out here, the answer and the note go without nlohmann's allocating
        // teardown; the note goes in front by a move into room made first, where nlohmann's own
        // insert would copy it.
        const common::JsonRelease release_answer(*answer);
        ordered_json note = ordered_json::object();
        const common::JsonRelease release_note(note);
        note["type"] = "text";
        note["text"] = kUseUnionNote;
        // Needs "content" to be an array already; get_ref throws on any other type.
        auto& items = (*answer)["content"].get_ref<ordered_json::array_t&>();
        items.reserve(items.size() + 1);
        items.insert(items.begin(), std::move(note));
        // Moves the JSON out into a fresh answer, so that release_answer is left with an emptied
        // value. Returning the local itself could let the guard act on the returned object.
        return ToolAnswer(std::move(*answer));
    }
    return answer;
}

// Has no argument list to build, so it makes the absolute path check itself and formats the
// engine's JSON into a capped text result. Failures the engine returns and exceptions it throws
// both become kInternalError; only thrown ones carry the "lib panic" prefix.
ToolAnswer TessaryToolLayer::get_community(const std::string& repo_root, const std::string& name,
                                           bool include_members) const {
    if (auto ok = require_absolute("repo_root", repo_root); !ok) return std::unexpected(ok.error());
    std::string panic;
    try {
        auto db = graph_engine::open(repo_root);
        if (!db) return std::unexpected(RpcError{kInternalError, db.error()});
        auto community = graph_engine::get_community(*db, name, include_members);
        if (!community) return std::unexpected(RpcError{kInternalError, community.error()});
        const common::JsonRelease release(*community);
        return text_result(apply_text_cap(common::to_json_indent1(*community)));
    } catch (...) {
        // The text is taken inside the handler, while the exception is still current; the answer
        // is built after the handler has ended.
        panic = exception_text();
    }
    return std::unexpected(RpcError{kInternalError, fmt::format("lib panic：{}", panic)});
}

ToolAnswer TessaryToolLayer::call_tool(std::string_view name, const ordered_json& arguments,
                                       const CancelToken&) const {
    const ToolDef* tool = find_tool(name);
    if (!tool) return std::unexpected(RpcError{kInvalidParams, fmt::format("tool not found: {}", name)});

    // Decodes the record, builds the list (or refuses) and runs it with the given runner.
    auto with = [&]<class T>(std::type_identity<T>, auto&& build, auto&& runner) -> ToolAnswer {
        // The type_identity argument exists only to name T, which the call could not otherwise
        // deduce. A decoding error or a refusal returns here, before the runner is reached. The
        // runner gets the record as well as the list because `noted` still has to read use_union
        // from it.
        auto params = decode<T>(arguments);
        if (!params) return std::unexpected(params.error());
        auto args = build(*params);
        if (!args) return std::unexpected(args.error());
        return runner(*params, std::move(*args));
    };
    const auto plain = [&](const auto&, ArgList args) { return run(std::move(args)); };
    // Fits only records that have a use_union member; with any other the call does not compile. An
    // absent or null value counts as false and adds no note.
    const auto noted = [&](const auto& p, ArgList args) {
        return run_graph_query(std::move(args), p.use_union.value_or(false));
    };
    using std::type_identity;

    switch (tool->record) {
        case Record::refs:
            return with(type_identity<RefsParams>{}, [&](const RefsParams& p) { return refs_args(p, name == "callers"); },
                        plain);
        case Record::closure: return with(type_identity<ClosureParams>{}, closure_args, plain);
        case Record::audit: return with(type_identity<AuditParams>{}, audit_args, plain);
        case Record::gq_union: return with(type_identity<GqUnionParams>{}, impact_radius_args, noted);
        case Record::gq_files_only:
            // Here the tool names double as the operation words, so the name is handed on
            // unchanged.
            return with(type_identity<GqFilesOnlyParams>{},
                        [&](const GqFilesOnlyParams& p) { return files_only_args(p, tool->name); }, plain);
        case Record::gq_union_limit:
            return with(type_identity<GqUnionLimitParams>{},
                        [&](const GqUnionLimitParams& p) {
                            // Here they differ: hub_nodes becomes "hub", and bridge_nodes, the one
                            // other tool with this record, becomes "bridge". A third tool sharing
                            // the record would also run as "bridge" unless this choice is
                            // extended.
                            return union_limit_args(p, name == "hub_nodes" ? "hub" : "bridge");
                        },
                        noted);
        case Record::gq_communities: return with(type_identity<GqCommunitiesParams>{}, communities_args, noted);
        case Record::gq_arch_overview: return with(type_identity<GqArchOverviewParams>{}, arch_overview_args, plain);
        case Record::gq_detail: return with(type_identity<GqDetailParams>{}, flows_args, plain);
        case Record::gq_task: return with(type_identity<GqTaskParams>{}, minimal_context_args, plain);
        case Record::gq_files: return with(type_identity<GqFilesParams>{}, review_context_args, plain);
        case Record::gq_search: return with(type_identity<GqSearchParams>{}, search_args, plain);
        case Record::gq_document_symbols:
            return with(type_identity<GqDocumentSymbolsParams>{}, symbols_args, plain);
        case Record::gq_community: {
            auto p = decode<GqCommunityParams>(arguments);
            if (!p) return std::unexpected(p.error());
            return get_community(p->repo_root, p->community_name, p->include_members.value_or(false));
        }
        case Record::build: return with(type_identity<BuildParams>{}, build_args, plain);
        case Record::snapshot: return with(type_identity<SnapshotParams>{}, snapshot_args, plain);
        case Record::delta_tour: return with(type_identity<DeltaTourParams>{}, delta_tour_args, plain);
        case Record::project: return with(type_identity<ProjectParams>{}, project_args, plain);
    }
    // Reached only when a record value matches no case above, as when a new Record is added to the
    // catalogue without a branch here.
    return std::unexpected(RpcError{kInternalError, fmt::format("tool without a body: {}", name)});
}

}  // namespace tessary::mcp_server
