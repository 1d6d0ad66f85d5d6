#pragma once
// The index build: one producer run per language family, staging under names private to the
// attempt, validation, merge by concatenation, publication of `index.scip` by rename, the stamp,
// then the graph step it is handed (the graph is a layer above the index, so the index build only
// knows when to call it).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/language.h"
#include "core/tool_output.h"

namespace tessary::engine {
struct LoadedIndex;
}

namespace tessary::known_calls {
class Store;
}

namespace tessary::build {

using language::ProducerFamily;

struct Report {
    std::filesystem::path repo;          // the resolved repository root
    std::string face;                    // "python-face", "mixed(python+typescript)", "empty(profile-excluded)", ...
    std::vector<std::string> producers;  // one version line per leg that reported one, in leg order
    std::filesystem::path index;         // the slot
    std::vector<std::string> notes;      // in the order they arose
    // The legs' notes of files left out, each also among `notes`: what a search or a check of the
    // producer cost, which a self-heal says too.
    std::vector<std::string> left_out_notes;
    std::optional<std::string> source_identity;
    std::uint64_t nodes = 0;
    std::uint64_t edges = 0;
    std::uint64_t indexes_created = 0;
    std::uint64_t indexes_skipped = 0;
    bool graph_rebuilt = false;  // graph.db existed before and this build replaced it
};

// `crash` set: a runtime failure (status 1); clear: a usage or validation failure (status 2).
struct BuildError {
    std::string message;
    bool crash = false;
};

struct StagedLeg {
    std::filesystem::path part;
    ProducerFamily family;
};

struct SourceCounts {
    std::uint64_t python = 0;
    std::uint64_t rust = 0;
    std::uint64_t js_ts = 0;
};

// The attempt counter behind the staging tags "{pid}-{n}"; the only state kept between builds.
inline std::atomic<std::uint64_t> ATTEMPT{0};

struct GraphOutcome {
    bool built = false;
    std::uint64_t nodes = 0;
    std::uint64_t edges = 0;
    std::uint64_t indexes_created = 0;
    std::uint64_t indexes_skipped = 0;
    std::vector<std::string> notes;  // what the graph left out, for the build's notes
};

// What the build does with the graph beside the slot: `db_path` names the file (removed when the
// corpus turns out empty), `rebuild` derives it from the freshly published, already decoded index
// and the call sites the legs' completion read while it parsed the sources. A `rebuild` failure is
// a crash of the build, which comes after publication.
struct GraphStep {
    std::function<std::filesystem::path(const std::filesystem::path& root)> db_path;
    std::function<std::expected<GraphOutcome, std::string>(const std::filesystem::path& root,
                                                           const std::filesystem::path& slot,
                                                           engine::LoadedIndex& published,
                                                           known_calls::Store& calls)>
        rebuild;
};

// `choice`: one family, or nothing for automatic detection.
std::expected<Report, BuildError> build_repo(std::string_view repo, std::optional<ProducerFamily> choice,
                                             const std::vector<std::filesystem::path>& producer_roots,
                                             const GraphStep& graph_step);

// The PATH entries, then $HOME/.local/bin and $HOME/.cargo/bin.
std::vector<std::filesystem::path> producer_roots();

// Appends the overlay's bytes to the base file, which is replaced by rename.
std::expected<void, std::string> concat_scip(const std::filesystem::path& base, const std::filesystem::path& overlay);

// ".heal-churn" in the slot's directory.
std::filesystem::path churn_marker(const std::filesystem::path& slot);

// "[WARN] producer 版本錯配…" lines (each ending in "\n") for producers whose installed version
// differs from the one the stamp records; Python first.
std::vector<std::string> producer_drift_notes(std::string_view repo, const std::filesystem::path& slot,
                                              const std::vector<std::filesystem::path>& producer_roots);

// Source files by family under `root`, skipping hidden, cache, virtualenv, node_modules and
// target directories; the profile is not consulted.
std::expected<SourceCounts, std::string> count_sources(const std::filesystem::path& root);

// Removes the attempt's partials, merge candidate and scratch directory; never another attempt's.
// Removes the staging files and folders of attempts whose process no longer runs.
void sweep_dead_staging(const std::filesystem::path& scip_dir);

void cleanup_staged(const std::filesystem::path& scip_dir, std::string_view tag);

}  // namespace tessary::build
