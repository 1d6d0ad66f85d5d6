#pragma once
// Whether a published index still describes the working tree: the signals of one evaluation
// and the one verdict rule every caller applies.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/engine/engine_walk.h"
#include "index/identity.h"

namespace tessary::engine {

enum class DriftState : std::uint8_t { Equal = 0, Differs = 1, NotAvailable = 2 };

struct StalenessSnapshot {
    std::optional<std::string> indexed_source_identity;  // present only when the identities were compared
    std::optional<std::string> current_source_identity;
    std::optional<FaceSet> faces;  // the faces considered; absent when none could be determined
    bool newer_sources = false;    // a considered source is newer than the slot file
    bool graph_lag = false;        // graph.db exists and is older than the slot file
    bool undersized = false;       // the slot is smaller than any index a producer can write
    DriftState source_set_drift = DriftState::NotAvailable;
    DriftState profile_drift = DriftState::NotAvailable;
    DriftState identity_verdict = DriftState::NotAvailable;
    DriftState head_drift = DriftState::NotAvailable;  // reported only; never part of the verdict
    // The stamp's "index_format" against kIndexFormat: Differs when the stamp lacks it or names
    // another (the index's lines may follow an older rule); NotAvailable without a stamp.
    DriftState format_drift = DriftState::NotAvailable;
    // Why the stamp beside the slot was not used (load_meta's warning lines); the verdict then
    // stands on the signals that need no stamp.
    std::vector<std::string> meta_warnings;
    // Governed files the stamp says its index lacks though no build left them out on purpose (a
    // producer that passed over them), those the walk still finds: the slot is incomplete.
    std::vector<std::string> not_indexed;

    // An undersized slot, an incomplete one, or one of another index format, is stale whatever
    // else holds. Equal identity: stale when graph_lag. Differs: stale. NotAvailable: graph_lag,
    // newer sources, or a differing source-set or profile fingerprint.
    bool is_stale() const;
};

// No producer output, and so no published slot, is smaller than this.
inline constexpr std::uint64_t kMinIndexBytes = 128;

// Fails when the walk fails, the slot cannot be examined ("stat {} 失敗：{}") or a source
// cannot be read for the identity. Callers pass CachePolicy::Reuse; TESSARY_IDENTITY_CACHE may
// turn it off.
std::expected<StalenessSnapshot, std::string> evaluate_staleness(std::string_view repo,
                                                                 const std::filesystem::path& slot,
                                                                 identity::CachePolicy default_policy);

}  // namespace tessary::engine
