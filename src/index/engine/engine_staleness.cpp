/*
 * Gathers the evidence on whether an index slot still matches its working tree and reduces it to
 * one verdict. The evaluation walks the sources, stats the slot, loads its stamp, then fills a
 * snapshot signal by signal; a drift signal whose inputs are missing stays NotAvailable. A failed
 * walk, slot stat or identity computation ends it with an error, while an unusable stamp costs
 * only the signals that need one.
 */
#include "index/engine/engine_staleness.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/common.h"
#include "index/engine/engine.h"
#include "index/engine/engine_stamp.h"

namespace tessary::engine {

namespace fs = std::filesystem;
using common::Json;

bool StalenessSnapshot::is_stale() const {
    if (undersized || format_drift == DriftState::Differs || !not_indexed.empty()) return true;
    switch (identity_verdict) {
        // Matching content outranks timestamps: a source touched but not changed sets
        // newer_sources, yet the slot stays fresh unless the graph lags.
        case DriftState::Equal: return graph_lag;
        case DriftState::Differs: return true;
        case DriftState::NotAvailable: break;
    }
    return graph_lag || newer_sources || source_set_drift == DriftState::Differs ||
           profile_drift == DriftState::Differs;
}

namespace {

SourceTime mtime_of(const struct stat& st) {
    // Nanoseconds are kept so that two writes within one second can still be ordered.
    return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// The pointer reaches into meta and lives no longer than it; no stamp and no such key both give
// null.
const Json* member(const std::optional<common::HeldJson>& meta, const char* key) {
    if (!meta) return nullptr;
    auto it = meta->find(key);
    return it == meta->end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const std::optional<common::HeldJson>& meta, const char* key) {
    const Json* v = member(meta, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// All or nothing: one non-string or unknown name voids the list, so nothing is compared over a
// partial face set. An empty array still yields a set.
std::optional<FaceSet> stamped_faces(const std::optional<common::HeldJson>& meta) {
    const Json* v = member(meta, "source_faces");
    if (v == nullptr || !v->is_array()) return std::nullopt;
    FaceSet faces;
    for (const auto& item : *v) {
        if (!item.is_string()) return std::nullopt;
        auto f = face_from_name(item.get_ref<const std::string&>());
        if (!f) return std::nullopt;
        faces.insert(*f);
    }
    return faces;
}

DriftState compare(const std::string& a, const std::string& b) {
    return a == b ? DriftState::Equal : DriftState::Differs;
}

}  // namespace

std::expected<StalenessSnapshot, std::string> evaluate_staleness(std::string_view repo, const fs::path& slot,
                                                                 identity::CachePolicy default_policy) {
    if (auto links = check_data_plane_links(resolve_repo(repo)); !links) return std::unexpected(links.error());
    auto walk = walk_sources(repo);
    if (!walk) return std::unexpected(walk.error());

    struct stat st;
    if (::stat(slot.c_str(), &st) != 0)
        return std::unexpected(fmt::format("stat {} 失敗：{}", common::lossy_utf8(slot.native()), std::strerror(errno)));
    const SourceTime slot_time = mtime_of(st);

    MetaLoad loaded = load_meta(slot);
    const auto& meta = loaded.meta;
    const auto stamped = stamped_faces(meta);
    // An absent selection compares unequal, so a slot without a usable stamp is treated as not
    // explicit.
    const bool explicit_selection = text_member(meta, "selection") == "explicit";

    std::optional<FaceSet> current;
    if (!explicit_selection) {
        current.emplace();
        for (auto f : {LanguageFace::Python, LanguageFace::Rust, LanguageFace::JavaScript, LanguageFace::TypeScript})
            if (!walk->map_for(f).empty()) current->insert(f);
    }

    StalenessSnapshot snap;
    snap.undersized = static_cast<std::uint64_t>(st.st_size) < kMinIndexBytes;
    snap.meta_warnings = std::move(loaded.warnings);
    // Stamped faces stay in even when their files are gone, and faces new on disk join them. With
    // {Python} stamped and Rust files present, both are considered; under an explicit selection
    // only Python is.
    if (stamped) {
        snap.faces = *stamped;
        if (current) snap.faces->insert(current->begin(), current->end());
    } else if (current) {
        snap.faces = *current;
    }
    if (snap.faces) {
        auto newest = walk->newest_for_faces(*snap.faces);
        snap.newer_sources = newest && *newest > slot_time;
    } else {
        // Reached when the selection is explicit but the stamped faces are unusable: the newest
        // source of the whole walk decides.
        snap.newer_sources = walk->newest && *walk->newest > slot_time;
    }

    // Uses the stamped faces, not the merged set, since the stored fingerprint covered only those.
    if (auto fp = text_member(meta, "source_set_fingerprint"); fp && stamped)
        snap.source_set_drift = compare(*fp, walk->fingerprint_for_faces(*stamped));

    if (auto fp = text_member(meta, "js_ts_profile_fingerprint");
        fp && stamped && (stamped->contains(LanguageFace::JavaScript) || stamped->contains(LanguageFace::TypeScript)))
        snap.profile_drift = compare(*fp, js_ts_profile_fingerprint(repo));

    // For a slot a/b/index the graph is a/graph.db. A missing graph leaves graph_lag false.
    if (const fs::path dir = slot.parent_path(); !dir.empty()) {
        struct stat gst;
        if (::stat((dir.parent_path() / "graph.db").c_str(), &gst) == 0) snap.graph_lag = mtime_of(gst) < slot_time;
    }

    if (meta) {
        const Json* format = member(meta, "index_format");
        // A missing key, a non-integer or another number all count as Differs.
        const bool current_format = format != nullptr && format->is_number_integer() &&
                                    format->get<std::int64_t>() == kIndexFormat;
        snap.format_drift = current_format ? DriftState::Equal : DriftState::Differs;
    }

    if (meta)
        for (auto& rel : stamped_not_indexed(*meta))
            if (auto f = LanguageFace::from_path(fs::path(rel)); f && walk->map_for(*f).contains(rel))
                snap.not_indexed.push_back(std::move(rel));

    if (auto head = text_member(meta, "head"); head && !head->empty()) {
        auto now = git_head(repo);
        snap.head_drift = now ? compare(*head, *now) : DriftState::NotAvailable;
    }

    auto indexed = text_member(meta, "source_identity");
    // Digests are comparable only under the same algorithm.
    if (indexed && stamped && snap.faces && text_member(meta, "identity_algo") == identity::kAlgo) {
        const auto policy = identity::resolve_policy(default_policy);
        const fs::path root = resolve_repo(repo);
        auto cache = identity::IdentityCache::load(identity::cache_path_for_slot(slot), repo);
        // Consumes the walk, so every other use of it must come earlier.
        auto id = identity::compute_identity(root, std::move(*walk).records(), *snap.faces, policy, cache);
        if (!id) return std::unexpected(id.error());
        snap.identity_verdict = compare(*indexed, id->digest);
        snap.indexed_source_identity = std::move(indexed);
        snap.current_source_identity = std::move(id->digest);
    }
    return snap;
}

}  // namespace tessary::engine
