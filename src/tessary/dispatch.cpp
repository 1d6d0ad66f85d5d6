/*
 * Picks the function that runs a command from the first argument. One table serves both the lookup
 * and the help and usage texts, so a word added there appears in all of them. dispatch opens the
 * command scope, then tries the help and version flags, then the table, and otherwise answers with
 * the usage text and code 2.
 */
#include "tessary/dispatch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audit/boundary.h"
#include "audit/boundary_build.h"
#include "audit/graph_audit.h"
#include "audit/hub_refs.h"
#include "core/command_scope.h"
#include "graph/engine/graph_engine.h"
#include "graph/graph_db_build.h"
#include "index/freshness.h"
#include "index/sidecar_migrate.h"
#include "pipeline/build_cmd.h"
#include "pipeline/cli.h"
#include "pipeline/refresh.h"
#include "snapshot/project.h"
#include "snapshot/runtime_edges.h"
#include "snapshot/snapshot.h"
#include "tour/chain_tour.h"
#include "tour/delta_tour.h"
#include "tour/tour_arc.h"
#include "tour/tour_manifest.h"
#include "tour/tour_upgrade.h"
#include "tour/tour_validate.h"

namespace tessary {

const std::array<SubcommandWord, 21>& subcommand_table() {
    // The array's size is part of its type, so a new row needs the count raised here and in the
    // header. "refresh" and "hook" share one entry function.
    static const std::array<SubcommandWord, 21> table{{
        {"scip_refs", cli::run},
        {"snapshot", snapshot::run},
        {"graph_audit", graph_audit::run},
        {"hub_refs", hub_refs::run},
        {"boundary", boundary::run},
        {"boundary_build", boundary_build::run},
        {"build", build::run},
        {"chain_tour", chain_tour::run},
        {"delta_tour", delta_tour::run},
        {"tour", tour::run},
        {"tour_manifest", tour_manifest::run},
        {"tour_validate", tour_validate::run},
        {"tour_upgrade", tour_upgrade::run},
        {"runtime_edges", runtime_edges::run},
        {"graph_query", graph_engine::run},
        {"graph_db", graph_db::run},
        {"sidecar_migrate", sidecar_migrate::run},
        {"project", project::run},
        {"refresh", refresh::run},
        {"hook", refresh::run},
        {"freshness", freshness::run},
    }};
    return table;
}

namespace {

std::string joined_words(std::string_view sep) {
    std::vector<std::string_view> words;
    for (const auto& w : subcommand_table()) words.push_back(w.word);
    return fmt::format("{}", fmt::join(words, sep));
}

}  // namespace

ToolOutput dispatch(const std::vector<std::string>& args) {
    // Comes before the flags are looked at, so the help, version and usage answers are also given
    // inside a begun command.
    common::begin_command();
    if (!args.empty()) {
        const std::string& first = args.front();
        // Flags count only in first place: `build --help` goes to the build entry.
        if (first == "-h" || first == "--help")
            return ToolOutput::ok(fmt::format("tessary \u2014 toolchain umbrella ({})\n", joined_words(", ")));
        if (first == "-V" || first == "--version") return ToolOutput::ok(version_face() + "\n");
        // The entry receives all arguments, its own word still at the front. A row with a null
        // entry falls through to the usage text.
        for (const auto& w : subcommand_table())
            if (w.word == first && w.entry != nullptr) return w.entry(args);
    }
    // No arguments and an unknown word both end here, with the text in the error output.
    return ToolOutput{{}, fmt::format("usage: tessary <{}> [args]\n", joined_words("|")), 2};
}

}  // namespace tessary
