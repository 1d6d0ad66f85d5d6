#pragma once
// Content identity: one SHA-256 over the governed sources' faces, paths, sizes and digests, with
// a per-slot cache of file digests keyed by size and modification time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/language.h"

namespace tessary::identity {

using language::LanguageFace;

// One governed source file as the walk saw it.
struct SourceRecord {
    std::string rel;            // below the repository root, "/"-joined, lossy UTF-8
    std::uint64_t size = 0;     // 0 when the metadata could not be read
    std::uint64_t mtime_s = 0;  // 0 with mtime_ns 0 when the time is unknown or before the epoch
    std::uint32_t mtime_ns = 0;
    LanguageFace face = LanguageFace::Python;
    std::string raw;  // the path's own bytes, kept only when `rel` had bytes replaced
};

// The file's own relative path: `rel` names it for every comparison, but a name that was not
// valid UTF-8 can only be opened by its original bytes.
inline const std::string& open_rel(const SourceRecord& rec) { return rec.raw.empty() ? rec.rel : rec.raw; }

struct CacheEntry {
    std::string hash;
    std::uint64_t size = 0;
    std::pair<std::uint64_t, std::uint32_t> mtime{0, 0};
    bool operator==(const CacheEntry&) const = default;
};

// The content of the cache file.
struct CachePayload {
    std::uint32_t version = 1;
    std::string algo;
    std::string repo;
    std::map<std::string, CacheEntry> entries;
};

inline constexpr std::string_view kAlgo = "sha256-v1";
inline constexpr std::string_view kCacheFileName = "identity-cache.json";
// The form this system writes: read in place through a memory map, since freshness reads it on
// every default-slot query. The JSON form is still read where it is met, and the next write
// replaces it.
inline constexpr std::string_view kBinaryCacheFileName = "identity-cache.bin";

class MappedEntries;

enum class CachePolicy : std::uint8_t { Refresh = 0, Reuse = 1, Off = 2 };

struct IdentityCache {
    std::filesystem::path path;  // the JSON form's name; the binary form lies beside it
    std::string repo;
    // The entries read from a JSON cache, or those last written; `mapped` holds them instead when
    // they were read from the binary form.
    std::map<std::string, CacheEntry> entries;
    std::shared_ptr<const MappedEntries> mapped;
    bool dirty = false;

    std::size_t size() const;
    std::optional<CacheEntry> find(std::string_view rel) const;
    // Every entry, in key order (a copy when they are mapped).
    std::map<std::string, CacheEntry> all() const;

    // Never fails: a missing file is an empty cache without a reason; a file that cannot be read,
    // parsed or that belongs to another version, algorithm or checkout is an empty cache with
    // the reason.
    static std::pair<IdentityCache, std::optional<std::string>> load_checked(const std::filesystem::path& path,
                                                                             std::string_view repo);
    // As load_checked, reporting a reason on standard error.
    static IdentityCache load(const std::filesystem::path& path, std::string_view repo);
};

struct Identity {
    std::string digest;
    std::string algo{kAlgo};
};

// Off when TESSARY_IDENTITY_CACHE is exactly "off", else the default.
CachePolicy resolve_policy(CachePolicy default_policy);

std::filesystem::path cache_path_for_slot(const std::filesystem::path& index_path);
// The binary form beside the JSON cache file `json_path`.
std::filesystem::path binary_cache_path(const std::filesystem::path& json_path);

// The binary form's bytes, and its reader: the error is "解析失敗：…" for a file that is not
// one, or the same reasons as the JSON form's for another version, algorithm or checkout.
std::string render_binary(const CachePayload& payload);

// The two-space JSON text of the cache file (no final line feed).
std::string render_payload(const CachePayload& payload);
// Parses the cache file's text; the error is the parser's text.
std::expected<CachePayload, std::string> parse_payload(std::string_view text);

// `records` is the walk's merged map (SourceWalk::records). Fails with "讀取 {} 失敗：{}" when a
// source cannot be read; the cache file is then left as it was. Under Refresh and Reuse the
// cache is updated and written when it gained or lost an entry.
std::expected<Identity, std::string> compute_identity(const std::filesystem::path& repo,
                                                      const std::map<std::string, SourceRecord>& records,
                                                      const std::set<LanguageFace>& faces, CachePolicy policy,
                                                      IdentityCache& cache);

// The content digests of the records of `faces`, keyed by normalised path; under Reuse an entry
// whose size and time still match is taken from the cache instead of the file. The error is
// "讀取 {} 失敗：{}".
std::expected<std::map<std::string, CacheEntry>, std::string> digest_files(
    const std::filesystem::path& repo, const std::map<std::string, SourceRecord>& records,
    const std::set<LanguageFace>& faces, CachePolicy policy, const IdentityCache& cache);

// The identity of the records of `faces` from digests taken earlier; fails when one is missing.
std::expected<Identity, std::string> identity_from(const std::map<std::string, SourceRecord>& records,
                                                   const std::set<LanguageFace>& faces,
                                                   const std::map<std::string, CacheEntry>& digests);

// Makes `digests` the cache's content and writes the file when that changed anything (not under Off).
void remember_digests(IdentityCache& cache, std::map<std::string, CacheEntry> digests, CachePolicy policy);

// SHA-256 of a file streamed in 8 KiB reads, 64 lower-case hex digits; the error is the system's text.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace tessary::identity
