#include "index/engine/engine_stamp.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/common_json.h"
#include "core/common_time.h"
#include "core/fsutil.h"
#include "core/git_head.h"
#include "core/repo_fs.h"
#include "core/process.h"
#include "index/engine/engine.h"
#include "index/engine/engine_walk.h"
#include "index/git_lines.h"
#include "index/identity.h"
#include "index/js_ts_corpus.h"

namespace tessary::engine {

namespace fs = std::filesystem;
using common::Json;

std::string StampError::display() const { return std::string(common::trim_end(message)); }

fs::path meta_path(const fs::path& index) {
    return index.parent_path() / (index.filename().native() + ".meta.json");
}

MetaLoad load_meta(const fs::path& index) {
    MetaLoad r;
    const fs::path path = meta_path(index);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return r;
    constexpr std::string_view kDamaged = "[WARN] index meta 損壞（[SRC] 缺 index 版本）：{}\n";
    auto text = common::read_regular_file(path, common::kManifestLimit);
    if (!text) {
        r.warnings.push_back(fmt::format(fmt::runtime(kDamaged), text.error()));
        return r;
    }
    if (common::lossy_utf8(*text) != *text) {
        r.warnings.push_back(fmt::format(fmt::runtime(kDamaged), "stream did not contain valid UTF-8"));
        return r;
    }
    auto parsed = common::parse_json_bounded(*text);
    if (!parsed) {
        // The parser quotes what it read, and the stamp is the repository's file.
        r.warnings.push_back(fmt::format(fmt::runtime(kDamaged), common::terminal_safe(parsed.error())));
        return r;
    }
    common::HeldJson doc = std::move(*parsed);
    auto head = doc.is_object() ? doc.find("head") : doc.end();
    if (!doc.is_object() || head == doc.end() || !head->is_string()) {
        r.warnings.emplace_back("[WARN] index meta 形狀非預期（[SRC] 缺 index 版本）\n");
        return r;
    }
    r.meta = std::move(doc);
    return r;
}

std::string stamped_head(const fs::path& index) {
    auto m = load_meta(index);
    if (!m.meta) return {};
    const auto& h = (*m.meta)["head"];
    return h.is_string() ? h.get<std::string>() : std::string();
}

std::expected<std::string, std::string> git_head(std::string_view repo) {
    if (auto plain = common::read_head_plain(std::string(repo))) return std::move(*plain);
    auto r = common::run_git({"-C", std::string(repo), "rev-parse", "HEAD"});
    if (!r) return std::unexpected(std::string("[WARN] git 不在 PATH——[SRC] 略過 repo HEAD\n"));
    std::string head(common::trim(common::lossy_utf8(r->out)));
    if (head.empty() || !r->success())
        return std::unexpected(fmt::format("[WARN] git rev-parse 失敗——[SRC] 略過 repo HEAD：{}\n",
                                           common::terminal_safe(common::trim_end(common::lossy_utf8(r->err)))));
    return head;
}

std::string utc_now_iso() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return common::utc_iso_seconds(secs < 0 ? 0 : secs);
}

namespace {

constexpr const char* kSourceKeys[] = {"source_faces", "source_set_fingerprint", "js_ts_profile_fingerprint",
                                       "source_identity", "identity_algo"};

std::string repo_text(std::string_view repo) {
    std::error_code ec;
    auto canon = fs::canonical(fs::path(std::string(repo)), ec);
    return common::lossy_utf8(ec ? std::string(repo) : canon.native());
}

std::optional<std::string> text_of(const std::optional<common::HeldJson>& meta, const char* key) {
    if (!meta) return std::nullopt;
    auto it = meta->find(key);
    if (it == meta->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The format an index shows by itself, for a stamp that no stager described and no earlier stamp
// did: the current one when no document's source holds a break its producer counts and git does
// not, so that both counts give the same lines; nothing when one does, or cannot be read.
std::optional<std::int64_t> evident_format(std::string_view repo, const LoadedIndex& loaded) {
    const fs::path root = resolve_repo(repo);
    for (const auto& doc : loaded.index().documents()) {
        const auto face = LanguageFace::from_path(fs::path(doc.relative_path()));
        // rust-analyzer ends lines at LF alone, as git does.
        if (face == LanguageFace::Rust) continue;
        const auto breaks = face == LanguageFace::Python ? git_lines::Breaks::Python : git_lines::Breaks::TypeScript;
        auto text = common::read_repo_file(root, js_ts_corpus::normalize_rel(doc.relative_path()), common::kSourceLimit);
        if (!text || git_lines::has_other_breaks(*text, breaks)) return std::nullopt;
    }
    return kIndexFormat;
}

// Whether the stamp beside `index` was written after the index was: a stamp older than its index
// describes an index that has since been replaced (a producer run by hand over the slot).
bool stamp_postdates_index(const fs::path& index) {
    struct stat is {}, ms {};
    if (::stat(index.c_str(), &is) != 0 || ::stat(meta_path(index).c_str(), &ms) != 0) return false;
    if (ms.st_mtim.tv_sec != is.st_mtim.tv_sec) return ms.st_mtim.tv_sec > is.st_mtim.tv_sec;
    return ms.st_mtim.tv_nsec >= is.st_mtim.tv_nsec;
}

// Whether the documents are the governed sources but those the build left out of its producers'
// corpora (`left_out`), because the producer failed on them alone.
bool complete_without_left_out(const std::set<std::string>& governed, const std::set<std::string>& documents,
                               const std::set<std::string>& left_out) {
    if (governed == documents) return true;
    for (const auto& rel : governed)
        if (!documents.contains(rel) && !left_out.contains(rel)) return false;
    for (const auto& rel : documents)
        if (!governed.contains(rel)) return false;
    return true;
}

// The source fields, when the index (null when it cannot be read) holds exactly the governed
// sources and every one of them can be read.
std::optional<std::vector<std::pair<std::string, common::HeldJson>>> source_fields(std::string_view repo, const fs::path& index,
                                                                       const StampSources& sources,
                                                                       const LoadedIndex* loaded,
                                                                       const std::set<std::string>& left_out) {
    if (!sources.current && !sources.observed) return std::nullopt;
    if (loaded == nullptr) return std::nullopt;
    FaceSet faces;
    std::set<std::string> documents;
    for (const auto& doc : loaded->index().documents()) {
        documents.insert(doc.relative_path());
        if (auto f = LanguageFace::from_path(fs::path(doc.relative_path()))) faces.insert(*f);
    }
    if (faces.empty()) return std::nullopt;
    // A face whose every file was left out is still the index's: its files' edits make it stale.
    for (const auto& rel : left_out)
        if (auto f = LanguageFace::from_path(fs::path(rel))) faces.insert(*f);
    std::expected<SourceWalk, std::string> walk =
        sources.current ? walk_sources(repo) : std::expected<SourceWalk, std::string>(sources.observed->walk);
    if (!walk) return std::nullopt;
    if (!complete_without_left_out(walk->paths_for_faces(faces), documents, left_out)) return std::nullopt;

    // Held: the fields and the stamp may go away while memory has run out.
    std::vector<std::pair<std::string, common::HeldJson>> fields;
    common::HeldJson face_list = Json(face_names(faces));
    fields.emplace_back("source_faces", std::move(face_list));
    fields.emplace_back("source_set_fingerprint", walk->fingerprint_for_faces(faces));
    if (faces.contains(LanguageFace::JavaScript) || faces.contains(LanguageFace::TypeScript))
        fields.emplace_back("js_ts_profile_fingerprint", js_ts_profile_fingerprint(repo));

    std::expected<identity::Identity, std::string> id;
    if (sources.current) {
        auto cache = identity::IdentityCache::load(identity::cache_path_for_slot(index), repo);
        id = identity::compute_identity(resolve_repo(repo), std::move(*walk).records(), faces,
                                        identity::resolve_policy(identity::CachePolicy::Refresh), cache);
    } else {
        // The digests taken before the producers ran: an edit made since then leaves the slot stale.
        id = identity::identity_from(std::move(*walk).records(), faces, sources.observed->digests);
        if (id) {
            auto cache = identity::IdentityCache::load(identity::cache_path_for_slot(index), repo);
            identity::remember_digests(cache, sources.observed->digests,
                                       identity::resolve_policy(identity::CachePolicy::Refresh));
        }
    }
    if (!id) return std::nullopt;
    fields.emplace_back("source_identity", id->digest);
    fields.emplace_back("identity_algo", id->algo);
    return fields;
}

}  // namespace

namespace {

// The strings of a stamp's list under `key`; anything else there (a stamp another writer made) is
// no entry.
std::set<std::string> stamped_paths(const common::HeldJson& meta, std::string_view key) {
    std::set<std::string> out;
    if (!meta.is_object()) return out;
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_array()) return out;
    for (const auto& rel : *it)
        if (rel.is_string()) out.insert(rel.get<std::string>());
    return out;
}

}  // namespace

std::set<std::string> stamped_left_out(const common::HeldJson& meta) { return stamped_paths(meta, "left_out"); }

std::set<std::string> stamped_not_indexed(const common::HeldJson& meta) { return stamped_paths(meta, "not_indexed"); }

std::map<std::string, std::string> stamped_left_out_hashes(const common::HeldJson& meta) {
    std::map<std::string, std::string> out;
    if (!meta.is_object()) return out;
    auto it = meta.find("left_out_hashes");
    if (it == meta.end() || !it->is_object()) return out;
    for (const auto& [rel, hash] : it->items())
        if (hash.is_string()) out.emplace(rel, hash.get<std::string>());
    return out;
}

std::optional<SourceObservation> observe_sources(std::string_view repo, const fs::path& index) {
    auto walk = walk_sources(repo);
    if (!walk) return std::nullopt;
    const FaceSet all{LanguageFace::Python, LanguageFace::Rust, LanguageFace::JavaScript, LanguageFace::TypeScript};
    const auto policy = identity::resolve_policy(identity::CachePolicy::Refresh);
    // Quietly: a damaged cache is reported by the stamp that goes on to use these digests.
    auto cache = identity::IdentityCache::load_checked(identity::cache_path_for_slot(index), repo).first;
    RecordMap records;
    for (auto face : all)
        for (const auto& [rel, rec] : walk->map_for(face)) records.emplace(rel, rec);
    auto digests = identity::digest_files(resolve_repo(repo), records, all, policy, cache);
    if (!digests) return std::nullopt;
    return SourceObservation{std::move(*walk), std::move(*digests)};
}

std::expected<std::string, StampError> stamp_meta_core(std::string_view repo, const fs::path& index,
                                                       const std::vector<fs::path>& tool_dirs,
                                                       std::optional<std::string> producer,
                                                       std::optional<std::string> selection,
                                                       const StampSources& sources) {
    auto head = git_head(repo);
    if (!head) return std::unexpected(StampError{StampError::Head, head.error()});
    auto previous = load_meta(index).meta;

    if (!producer) {
        auto prev = text_of(previous, "producer");
        if (prev && !prev->empty() && *prev != "<unresolved>") producer = std::move(prev);
        else
            producer = common::producer_version("pyloom-index", common::system_tool_dirs(resolve_repo(repo), tool_dirs))
                           .value_or("<unresolved>");
    }
    if (!selection) selection = text_of(previous, "selection").value_or("auto");

    common::HeldJson stamp = Json::object();
    stamp["repo"] = repo_text(repo);
    stamp["head"] = *head;
    stamp["stamped_at"] = utc_now_iso();
    stamp["tool"] = "tessary.scip_refs";
    stamp["producer"] = *producer;
    stamp["selection"] = *selection;

    // Decoded once for the format and the source fields, unless the caller has it decoded already.
    std::optional<LoadedIndex> own;
    const LoadedIndex* loaded = sources.index;
    if (loaded == nullptr) {
        if (auto read = load_index(index)) {
            own.emplace(std::move(*read));
            loaded = &*own;
        }
    }

    Json* previous_format = nullptr;
    if (previous && stamp_postdates_index(index))
        if (auto it = previous->find("index_format"); it != previous->end() && !it->is_null()) previous_format = &*it;
    if (sources.index_format) {
        stamp["index_format"] = *sources.index_format;
    } else if (previous_format != nullptr) {
        common::put_json(stamp, "index_format", *previous_format);
    } else if (loaded != nullptr) {
        if (auto evident = evident_format(repo, *loaded)) stamp["index_format"] = *evident;
    }

    // What the index leaves out on purpose describes the index: a re-stamp keeps it only while
    // the stamp is the index's own.
    // Each with its content as the build read it, so that a later build knows which are unchanged.
    std::set<std::string> left_out;
    std::map<std::string, std::string> left_out_hashes;
    if (sources.left_out) {
        left_out = *sources.left_out;
        if (sources.observed)
            for (const auto& rel : left_out)
                if (auto d = sources.observed->digests.find(rel); d != sources.observed->digests.end())
                    left_out_hashes.emplace(rel, d->second.hash);
    } else if (previous && stamp_postdates_index(index)) {
        left_out = stamped_left_out(*previous);
        left_out_hashes = stamped_left_out_hashes(*previous);
    }
    if (!left_out.empty()) {
        // Put in without copying the stamp's members as it grows: a copy cut short by memory
        // that runs out is taken apart by nlohmann's allocating teardown, which ends the process.
        common::HeldJson list = Json::array();
        for (const auto& rel : left_out) list.push_back(rel);
        common::put_json(stamp, "left_out", list);
        if (!left_out_hashes.empty()) {
            common::HeldJson hashes = Json::object();
            for (const auto& [rel, hash] : left_out_hashes)
                if (left_out.contains(rel)) hashes[rel] = hash;
            common::put_json(stamp, "left_out_hashes", hashes);
        }
    }

    // What the producers passed over describes the index too, as what the build left out does.
    std::set<std::string> not_indexed;
    if (sources.not_indexed) not_indexed = *sources.not_indexed;
    else if (previous && stamp_postdates_index(index)) not_indexed = stamped_not_indexed(*previous);
    if (!not_indexed.empty()) {
        common::HeldJson list = Json::array();
        for (const auto& rel : not_indexed) list.push_back(rel);
        common::put_json(stamp, "not_indexed", list);
    }

    if (auto fields = source_fields(repo, index, sources, loaded, left_out)) {
        for (auto& [k, v] : *fields) common::put_json(stamp, k.c_str(), v);
    } else if (previous) {
        auto has = [&](const char* key) {
            auto it = previous->find(key);
            return it != previous->end() && !it->is_null();
        };
        const bool carried = has("source_set_fingerprint") || has("source_identity");
        // Moved over, not copied, for the same reason as the lists above: the earlier stamp is
        // not read again.
        for (const char* key : kSourceKeys)
            if (auto it = previous->find(key); it != previous->end() && !it->is_null()) common::put_json(stamp, key, *it);
        if (carried)
            common::warn("[WARN] stamp-meta：索引文檔集與磁碟語料不一致——保留既有 source-set fingerprint／source identity"
                         "（drift 保持可見；重跑 build 產出一致配對）\n\n");
    }

    // Published by rename: a stamp cut short by a crash would lose the carried-over source fields.
    if (auto w = common::publish_file(meta_path(index), common::to_json_indent2(stamp) + "\n"); !w)
        return std::unexpected(StampError{StampError::Write, fmt::format("sidecar 寫入失敗：{}", w.error())});
    return *head;
}

}  // namespace tessary::engine
