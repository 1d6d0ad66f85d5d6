#pragma once
// Query-time self-heal: make the published index current before it answers, under a lock shared
// by every process, with a cool-down that stops rebuild loops.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "index/build.h"

namespace tessary::build {

// What `ensure_fresh` answers. Every line is a complete line ending in a line feed.
struct HealOutcome {
    // The slot is fresh, or there is no slot; nothing was done.
    struct Fresh {};
    // This process rebuilt the slot. `nodes` is 0 when the graph was not rebuilt (a half success).
    struct Healed {
        std::vector<std::string> lines;
        double seconds = 0;
        std::uint64_t nodes = 0;
    };
    // Another process held the lock and, once it let go, the slot was fresh.
    struct PeerHealed {};
    // The existing index must answer; the lines say why.
    struct ServedStale {
        std::vector<std::string> lines;
    };
    // The check or the heal could not be carried out.
    struct Failed {
        std::string message;
    };

    std::variant<Fresh, Healed, PeerHealed, ServedStale, Failed> value;
};

// The held heal lock. Letting it go deletes the lock file, but only while the file is still the
// one this holder created: a holder that outlived the takeover age must not remove the lock of
// the process that took over.
class HealLock {
public:
    HealLock(std::filesystem::path path, dev_t dev, ino_t ino, std::string content);
    HealLock(HealLock&& other) noexcept;
    HealLock& operator=(HealLock&&) = delete;
    HealLock(const HealLock&) = delete;
    HealLock& operator=(const HealLock&) = delete;
    ~HealLock();

    const std::filesystem::path& path() const { return path_; }
    // Whether the file at the lock's path is still the one this holder created.
    bool still_ours() const;

private:
    std::filesystem::path path_;
    dev_t dev_;
    ino_t ino_;
    std::string content_;
    bool active_ = true;
};

inline constexpr const char* kHealLockName = ".heal.lock";

// Judges the repository's default slot and heals it when stale. Never creates a first index.
HealOutcome ensure_fresh(const std::string& repo, const std::vector<std::filesystem::path>& producer_roots,
                         const GraphStep& graph_step);

// Rebuilds the default slot under the heal lock whatever the staleness verdict says: for a slot
// that cannot be decoded although its stamp still matches the tree.
HealOutcome heal_now(const std::string& repo, const std::vector<std::filesystem::path>& producer_roots,
                     const GraphStep& graph_step);

// Takes the lock in `dir`: the held lock, nothing when another process holds it, or a message
// when the lock file cannot be created.
std::expected<std::optional<HealLock>, std::string> acquire_heal_lock(const std::filesystem::path& dir);

// Builds the definitions-and-references database beside `index` when it is absent or stale,
// under the slot's heal lock (a peer that holds it is waited for, and may leave it fresh). Fails
// when the index cannot be loaded or the database cannot be written.
std::expected<void, std::string> ensure_refs_db(const std::filesystem::path& index);

// Whether a churn marker beside `slot` still suspends heals (TESSARY_HEAL_COOLDOWN_SECS).
bool churn_cooldown_active(const std::filesystem::path& slot);
void write_churn_marker(const std::filesystem::path& slot);

}  // namespace tessary::build
