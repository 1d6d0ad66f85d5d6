#pragma once
// The index stamp `<index>.meta.json`: which commit, when, by which producer and selection an
// index was made, and what it knew about its sources.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/common_json.h"
#include "index/engine/engine.h"
#include "index/engine/engine_walk.h"
#include "index/identity.h"

namespace tessary::engine {

// The rule the lines of a published index follow, recorded in its stamp as "index_format". 1 (or
// no key) is the producers' own counting; 2 counts lines as git does (LF alone), which every
// reader of the index assumes. A slot stamped with another format is stale: its positions may
// sit on the wrong lines, and only the producers can say where they belong.
inline constexpr std::int64_t kIndexFormat = 2;

struct StampError {
    enum Kind { Head, Write };
    Kind kind;
    std::string message;  // Head: git_head's warning line; Write: "sidecar 寫入失敗：{}"

    // The message without trailing whitespace.
    std::string display() const;
};

struct MetaLoad {
    // An object whose "head" is a text, keys in file order; released without a teardown that
    // allocates, so that a stamp held where memory runs out goes away quietly.
    std::optional<common::HeldJson> meta;
    std::vector<std::string> warnings;  // complete lines ending in "\n"
};

std::filesystem::path meta_path(const std::filesystem::path& index);
MetaLoad load_meta(const std::filesystem::path& index);
// The stamp's "head", or "" without a readable stamp.
std::string stamped_head(const std::filesystem::path& index);
// HEAD of the repository; the error is a complete warning line.
std::expected<std::string, std::string> git_head(std::string_view repo);
// "YYYY-MM-DDTHH:MM:SS+00:00", UTC, to the second.
std::string utc_now_iso();

// The governed sources as they were before the producers ran: the walk and every file's digest.
struct SourceObservation {
    SourceWalk walk;
    std::map<std::string, identity::CacheEntry> digests;  // by normalised path
};

// What the stamp's source fields describe: the tree as it is now (an explicit re-stamp), or what
// a build observed before its producers read the sources (none when that could not be read).
struct StampSources {
    bool current = true;
    std::optional<SourceObservation> observed = std::nullopt;
    // The index as already decoded by the caller (the build that just validated it); read from
    // the file when absent.
    const LoadedIndex* index = nullptr;
    // The format of an index the caller has just staged (the build). Without it a re-stamp, which
    // leaves the index's lines as they were, carries the previous stamp's over; without that, the
    // current format is written only when the sources show it (no break that git does not count).
    std::optional<std::int64_t> index_format = std::nullopt;
    // The governed files that the build left out of the index because its producer failed on
    // them alone. Without it a re-stamp carries the previous stamp's "left_out" over.
    std::optional<std::set<std::string>> left_out = std::nullopt;
    // The governed files the build's producers passed over without failing (an index one document
    // short). Without it a re-stamp carries the previous stamp's "not_indexed" over.
    std::optional<std::set<std::string>> not_indexed = std::nullopt;
};

// The stamp's "left_out": the governed files its index leaves out on purpose (none for a stamp
// without the key, as older builds wrote).
std::set<std::string> stamped_left_out(const common::HeldJson& meta);

// The stamp's "left_out_hashes": the content digest of each left-out file as the build that left
// it out read it (none for a stamp without the key).
std::map<std::string, std::string> stamped_left_out_hashes(const common::HeldJson& meta);

// The stamp's "not_indexed": governed files its index lacks though no build left them out on
// purpose (none for a stamp without the key). A slot that lacks one is incomplete.
std::set<std::string> stamped_not_indexed(const common::HeldJson& meta);

// Walks and digests every governed source of the repository (all faces) for a later stamp.
// Nothing when the walk fails or a source cannot be read.
std::optional<SourceObservation> observe_sources(std::string_view repo, const std::filesystem::path& index);

// Writes the stamp beside `index` by temporary file and rename, and answers the stamped head.
// Source fields are computed when the index's documents equal the governed sources, else the
// previous stamp's are carried over (with a warning on standard error when it had some).
std::expected<std::string, StampError> stamp_meta_core(std::string_view repo, const std::filesystem::path& index,
                                                       const std::vector<std::filesystem::path>& tool_dirs,
                                                       std::optional<std::string> producer,
                                                       std::optional<std::string> selection,
                                                       const StampSources& sources = {});

}  // namespace tessary::engine
