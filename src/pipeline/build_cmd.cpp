// The `build` subcommand: options, the one build attempt, and the text or JSON report.

#include <span>
#include <variant>

#include <fmt/format.h>

#include "core/argparse.h"
#include "core/command_scope.h"
#include "core/common.h"
#include "core/common_json.h"
#include "core/termination.h"
#include "graph/graph_db.h"
#include "graph/graph_db_build.h"
#include "index/engine/engine.h"
#include "pipeline/build_cmd.h"

namespace tessary::build {

namespace {

namespace fs = std::filesystem;
using common::path_text;

constexpr std::string_view kUsage =
    "usage: tessary build --repo <repo> [--producer rust|python|typescript] [--json]\n"
    "  --repo REPO              repo root whose data plane gets bootstrapped\n"
    "  --producer rust|python|typescript\n"
    "                           override detection（typescript = JS/TS 共用腿）；\n"
    "                           mixed repos run all legs by default and cat-merge\n"
    "                           into one graph\n"
    "  --json                   machine-readable report\n";

const argparse::ArgSpec& spec() {
    static const argparse::ArgSpec s{
        {{"--repo", "REPO", std::nullopt},
         {"--producer", "rust|python|typescript", std::nullopt},
         {"--json", std::nullopt, std::nullopt}},
        {}};
    return s;
}


std::expected<GraphOutcome, std::string> rebuild_graph(const fs::path& root, const fs::path& slot,
                                                       engine::LoadedIndex& published, known_calls::Store& calls) {
    graph_db::BuildOptions options;
    options.decoded = &published;
    options.calls = &calls;
    auto built = graph_db::build_from_cache_at(root.native(), slot, options);
    if (!built) return std::unexpected(built.error());
    auto ensured = graph_db::ensure_indexes(root.native());
    if (!ensured) return std::unexpected(ensured.error());
    GraphOutcome outcome{.built = true,
                         .nodes = built->nodes,
                         .edges = built->edges,
                         .indexes_created = static_cast<std::uint64_t>(ensured->created),
                         .indexes_skipped = static_cast<std::uint64_t>(ensured->skipped),
                         .notes = {}};
    if (!built->flows_note.empty()) outcome.notes.push_back(built->flows_note);
    return outcome;
}

}  // namespace

const GraphStep& graph_step() {
    static const GraphStep step{[](const fs::path& root) { return graph_db::db_path(root.native()); }, rebuild_graph};
    return step;
}

ToolOutput run(const std::vector<std::string>& args) {
    if (args.empty()) return ToolOutput::fail(common::trim_end(kUsage));
    auto outcome = argparse::parse(spec(), std::span<const std::string>(args).subspan(1));
    if (std::holds_alternative<argparse::Help>(outcome)) return ToolOutput::ok(std::string(kUsage));
    if (auto* error = std::get_if<argparse::Error>(&outcome)) return ToolOutput::fail(error->message);
    const auto& parsed = std::get<argparse::Parsed>(outcome);

    const bool json = parsed.has("--json");
    const auto repo = parsed.value("--repo");
    if (!repo) return ToolOutput::fail("the following arguments are required: --repo");
    std::optional<ProducerFamily> choice;
    if (auto producer = parsed.value("--producer")) {
        choice = ProducerFamily::parse_cli(*producer);
        if (!choice) return ToolOutput::fail(fmt::format("--producer 需為 rust、python 或 typescript（收到：{}）", *producer));
    }

    // A signal that comes once the build has published waits for the answer, which says what was
    // published; one that comes earlier stops the build.
    const common::DeferTermination until_answered;
    // What the build's work must tell its user goes into the report, so that the text and the JSON
    // say it alike, on the command line and in an MCP answer.
    const common::BuildNotes notes;
    auto built = build_repo(*repo, choice, producer_roots(), graph_step());
    if (!built) {
        const std::string message = fmt::format("build: {}", built.error().message);
        return built.error().crash ? ToolOutput::crash(message) : ToolOutput::fail(message);
    }
    common::notes_reported(built->notes);
    return render(*built, json);
}

ToolOutput render(const Report& report, bool json) {
    if (json) {
        // Held, and joined without copies: a report cut short where memory ran out goes without it.
        common::HeldJson producers = common::Json::array();
        for (const auto& p : report.producers) producers.push_back(common::lossy_utf8(p));
        common::HeldJson notes = common::Json::array();
        for (const auto& n : report.notes) notes.push_back(common::lossy_utf8(n));
        common::HeldJson indexes = common::Json::object();
        indexes["created"] = report.indexes_created;
        indexes["skipped"] = report.indexes_skipped;
        common::HeldJson obj = common::Json::object();
        // Room for every key at once: an ordered object that grows copies the lists put in it.
        obj.get_ref<common::Json::object_t&>().reserve(10);
        obj["repo"] = path_text(report.repo);
        obj["face"] = report.face;
        common::put_json(obj, "producer", producers);
        obj["index"] = path_text(report.index);
        obj["nodes"] = report.nodes;
        obj["edges"] = report.edges;
        obj["graph_rebuilt"] = report.graph_rebuilt;
        common::put_json(obj, "indexes", indexes);
        obj["source_identity"] =
            report.source_identity ? common::Json(common::lossy_utf8(*report.source_identity)) : common::Json(nullptr);
        common::put_json(obj, "note", notes);
        return ToolOutput::ok(common::to_json_indent1(obj) + "\n");
    }
    std::string out = fmt::format(
        "[OK] build: {} [{}]\n  index: {}\n  graph: {} nodes / {} edges{}\n  indexes: {} created / {} skipped\n",
        common::terminal_safe(report.repo.native()), report.face, common::terminal_safe(report.index.native()), report.nodes, report.edges,
        report.graph_rebuilt ? "（重建）" : "", report.indexes_created, report.indexes_skipped);
    // Notes quote file names of the repository and what the producers said.
    for (const auto& p : report.producers) out += fmt::format("  producer: {}\n", common::terminal_safe(p));
    for (const auto& n : report.notes) out += fmt::format("  note: {}\n", common::terminal_safe(n));
    return ToolOutput::ok(std::move(out));
}

}  // namespace tessary::build
