#pragma once
// The source walk: which files of a repository a complete index is expected to hold, per
// language face, with the fingerprints over that set.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/language.h"
#include "index/identity.h"

namespace tessary::engine {

using language::LanguageFace;
using FaceSet = std::set<LanguageFace>;
using RecordMap = std::map<std::string, identity::SourceRecord>;

// A modification time; compares by seconds, then nanoseconds. Times before the epoch are kept.
struct SourceTime {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const SourceTime&) const = default;
};

struct SourceWalk {
    RecordMap python, rust, javascript, typescript;
    std::optional<SourceTime> newest;
    std::map<LanguageFace, SourceTime> newest_by_face;
    // JavaScript/TypeScript files whose path is not valid UTF-8, as shown (U+FFFD in place of the
    // invalid bytes), byte order: their producer names files by path text, which cannot name
    // them, so they are not governed.
    std::vector<std::string> unnamed_js_ts;

    const RecordMap& map_for(LanguageFace face) const;
    RecordMap& map_for(LanguageFace face);

    std::set<std::string> paths_for_faces(const FaceSet& faces) const;
    std::optional<SourceTime> newest_for_faces(const FaceSet& faces) const;
    std::string fingerprint_for_faces(const FaceSet& faces) const;
    // All four maps merged; moves the records out.
    RecordMap records() &&;
};

struct DocDelta {
    std::vector<std::string> examples;  // at most 3, byte order
    std::uint64_t missing = 0;
    std::uint64_t extra = 0;
};

// FNV-1a 64-bit over each text followed by one 0x00 byte; 16 lower-case hex digits.
class Fnv1a {
public:
    void feed(std::string_view text);
    std::string hex() const;

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// The root is resolve_repo of the text. Fails with the profile's message or with
// "讀取 {} 失敗：{}" for a directory that cannot be listed.
std::expected<SourceWalk, std::string> walk_sources(std::string_view repo);
// The same walk with `threads` listers (1: the calling thread alone); the answer does not depend
// on the count.
std::expected<SourceWalk, std::string> walk_sources(std::string_view repo, unsigned threads);

// Fingerprint of the profile's own exclude list, or "<none>" without a loadable profile.
std::string js_ts_profile_fingerprint(std::string_view repo);

DocDelta doc_set_delta(const std::set<std::string>& documents, const SourceWalk& walk);

// Face names in set order (python, rust, javascript, typescript).
std::vector<std::string> face_names(const FaceSet& faces);
// The face of a name of the four, else nothing.
std::optional<LanguageFace> face_from_name(std::string_view name);

}  // namespace tessary::engine
