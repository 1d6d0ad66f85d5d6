#pragma once
// `scip_refs`: definitions and references, callers and caller closures of a symbol, the index
// stamp and the two derived databases, all on one SCIP index.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sqlite.h"
#include "core/tool_output.h"
#include "index/build_heal.h"
#include "index/engine/engine.h"

namespace tessary::cli {

inline constexpr std::string_view kUsage =
    "usage: scip_refs [-h] [--index INDEX] [--audit] [--repo REPO]\n"
    "                 [--stamp-meta] [--build-cache]\n"
    "                 [--callers | --closure [--depth N]] [query]\n";

inline constexpr std::uint64_t kDefaultDepth = 2;
inline constexpr std::uint64_t kMaxDepth = 10000;

// The entry of the subcommand; `args` starts with "scip_refs". Every outcome is a ToolOutput.
ToolOutput run(const std::vector<std::string>& args);

// ---- Option reading ---------------------------------------------------------------------------

struct ScipRefsArgs {
    std::optional<std::string> index;
    std::optional<std::string> repo;
    std::optional<std::string> depth;  // as typed
    std::optional<std::string> query;  // present even when empty
    bool stamp_meta = false;
    bool build_cache = false;
    bool callers = false;
    bool closure = false;
    bool audit = false;
};
struct ArgsHelp {};
struct ArgsError {
    std::string message;
};
using ArgsOutcome = std::variant<ArgsHelp, ArgsError, ScipRefsArgs>;

// Reads the options with the shared parser's wording; stops at the first help request or error.
ArgsOutcome parse_args(std::span<const std::string> args);
// The exclusion, requirement and range checks, in their order; sets `depth` (2 without --depth).
std::optional<std::string> cross_check(const ScipRefsArgs& args, std::uint64_t& depth);

// The standard-error lines that the self-heal of the default slot adds before the query answers.
std::string heal_lines(const build::HealOutcome& outcome);

// ---- Modes ------------------------------------------------------------------------------------

struct DefsRefs {
    engine::DefsMap defs;
    engine::RefsMap refs;
};

// Definitions and references through the query face, falling back to the SCIP file when the
// database query fails. Warnings go to `err`.
std::expected<DefsRefs, std::string> query_defs_refs(const std::filesystem::path& index, const engine::Query& query,
                                                     std::string& err);
std::expected<DefsRefs, std::string> protobuf_answers(const std::filesystem::path& index, const engine::Query& query);

// Where the callers and closure modes read reference rows.
struct RowsOracle {
    struct Sqlite {
        common::Db db;
    };
    struct Protobuf {
        engine::LoadedIndex index;
    };
    std::variant<Sqlite, Protobuf> kind;
};

struct CallersContext {
    std::optional<std::string> provenance;
    RowsOracle rows;
    engine::DefsMap defs;
    engine::SpansByFile spans;
};
struct NoDefinitions {
    std::optional<std::string> provenance;
};
struct FrontFailure {
    std::string message;
};
using CallersFront = std::variant<FrontFailure, NoDefinitions, CallersContext>;

CallersFront callers_front(const std::filesystem::path& index, std::optional<std::string_view> repo,
                           std::string_view query, std::string& err);
ToolOutput callers_mode(const std::filesystem::path& index, std::optional<std::string_view> repo, std::string_view query,
                        std::string& err);
ToolOutput closure_mode(const std::filesystem::path& index, std::optional<std::string_view> repo, std::string_view query,
                        std::uint64_t depth, std::string& err);
ToolOutput stamp_meta_mode(const std::filesystem::path& index, std::string_view repo);
ToolOutput build_cache_mode(const std::filesystem::path& index, std::string& err);

}  // namespace tessary::cli
