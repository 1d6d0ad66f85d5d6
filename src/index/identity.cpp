/*
 * Computes one SHA-256 identity for a set of source files and keeps per-file digests in a cache,
 * so that unchanged files need not be read again. compute_identity drives it: digest_files takes
 * digests from the cache or the files, identity_from folds them into one hash, and only on success
 * does remember_digests store them. load_checked reads the JSON form when it exists and maps the
 * binary form otherwise, so entries sit in `entries` or in `mapped`, and code that reads them must
 * handle both. JSON text goes to a strict fast reader first, then to a slower one that words the
 * errors.
 */
#include "index/identity.h"

#include <algorithm>

#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/common_json.h"
#include "core/fsutil.h"
#include "core/parallel.h"
#include "core/sha256.h"
#include "core/repo_fs.h"
#include "index/engine/engine.h"
#include "index/identity_binary.h"
#include "index/js_ts_corpus.h"

namespace tessary::identity {

namespace fs = std::filesystem;

namespace {

// Renders text as a JSON string literal, quotes and escapes included. The replace handler swaps
// invalid UTF-8 for U+FFFD; with the default handler dump would throw instead.
std::string quote(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Serde-style wording keeps the reasons recognisable to users of earlier versions.
std::string kind_text(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::string: return fmt::format("string {}", quote(v.get<std::string>()));
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

// Parsed JSON holds non-negative integers as unsigned and negative ones as signed, so the two
// checks separate the cases. With `what` as "u64", -5 gives "invalid value: integer `-5`, expected
// u64", while 1.5 falls to the last line and gives "invalid type: floating point `1.5`, expected
// u64".
std::expected<std::uint64_t, std::string> as_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view what) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= max) return n;
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, what));
    }
    if (v.is_number_integer())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), what));
    return std::unexpected(fmt::format("invalid type: {}, expected {}", kind_text(v), what));
}

std::expected<std::string, std::string> as_string(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(fmt::format("invalid type: {}, expected a string", kind_text(v)));
}

// Gives null only for an absent key: a key present with the JSON value null yields a pointer, and
// so fails later as a wrong type and not as a missing field. The pointer leads into `obj` and
// lasts no longer than it does.
const nlohmann::json* field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Presence of all three fields is settled before any type is looked at, so an entry with a bad
// `size` and no `hash` reports the missing hash. Fields with other names are ignored.
std::expected<CacheEntry, std::string> parse_entry(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct CacheEntry", kind_text(v)));
    CacheEntry e;
    const auto* size = field(v, "size");
    if (!size) return std::unexpected(std::string("missing field `size`"));
    const auto* mtime = field(v, "mtime");
    if (!mtime) return std::unexpected(std::string("missing field `mtime`"));
    const auto* hash = field(v, "hash");
    if (!hash) return std::unexpected(std::string("missing field `hash`"));
    auto s = as_unsigned(*size, UINT64_MAX, "u64");
    if (!s) return std::unexpected(s.error());
    e.size = *s;
    if (!mtime->is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a tuple of size 2", kind_text(*mtime)));
    // Checked before the elements are indexed below, since operator[] on a const array does no
    // bounds check.
    if (mtime->size() != 2) return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 2", mtime->size()));
    auto secs = as_unsigned((*mtime)[0], UINT64_MAX, "u64");
    if (!secs) return std::unexpected(secs.error());
    auto nanos = as_unsigned((*mtime)[1], UINT32_MAX, "u32");
    if (!nanos) return std::unexpected(nanos.error());
    // The cast loses nothing, because as_unsigned has already refused nanoseconds above
    // UINT32_MAX. That limit is the width of the field, not one second, so 4000000000 is accepted.
    e.mtime = {*secs, static_cast<std::uint32_t>(*nanos)};
    auto h = as_string(*hash);
    if (!h) return std::unexpected(h.error());
    e.hash = std::move(*h);
    return e;
}

}  // namespace

CachePolicy resolve_policy(CachePolicy default_policy) {
    // getenv gives null for an unset variable, which must be tested before a string_view is built
    // from it.
    const char* v = std::getenv("TESSARY_IDENTITY_CACHE");
    if (v != nullptr && std::string_view(v) == "off") return CachePolicy::Off;
    return default_policy;
}

// Puts the cache beside the index: "a/b.idx" gives "a/identity-cache.json", and a bare "b.idx"
// gives the plain file name, relative to the working directory.
fs::path cache_path_for_slot(const fs::path& index_path) {
    const fs::path dir = index_path.parent_path();
    return dir.empty() ? fs::path(kCacheFileName) : dir / kCacheFileName;
}

std::string render_payload(const CachePayload& payload) {
    std::string out;
    // An estimate that avoids repeated growth, not a limit; longer paths simply make the string
    // grow.
    out.reserve(128 + payload.entries.size() * 160);
    out += fmt::format("{{\n  \"version\": {},\n  \"algo\": {},\n  \"repo\": {},\n  \"entries\": ", payload.version,
                       quote(payload.algo), quote(payload.repo));
    // An empty map is written as {} on the same line, as the loop's layout would leave a blank
    // line between its braces.
    if (payload.entries.empty()) {
        out += "{}\n}";
        return out;
    }
    out += "{\n";
    bool first = true;
    // The separator goes before each entry but the first, so no comma trails the last one. Entries
    // come out in the map's key order, which makes equal payloads render to equal bytes.
    for (const auto& [path, e] : payload.entries) {
        if (!first) out += ",\n";
        first = false;
        out += fmt::format(
            "    {}: {{\n      \"size\": {},\n      \"mtime\": [\n        {},\n        {}\n      ],\n      \"hash\": {}\n    }}",
            quote(path), e.size, e.mtime.first, e.mtime.second, quote(e.hash));
    }
    out += "\n  }\n}";
    return out;
}

namespace {

// The file as this system writes it, read in one pass without building a document tree: a cache
// of tens of thousands of entries is read on every default-slot query. Anything unusual (a
// duplicate key, a wrong type, trailing text) gives nothing, and the general reader then decides
// and words the reason.
std::optional<CachePayload> parse_payload_fast(const simdjson::padded_string_view text) {
    namespace od = simdjson::ondemand;
    // Kept per thread so its buffers are reused from call to call. The document and the strings
    // read from it lean on this parser, so whatever outlives the call is copied into the payload.
    thread_local od::parser parser;
    od::document doc;
    // In simdjson, get() returns an error code that is non-zero on failure, so a true condition
    // here and below means the read failed.
    if (parser.iterate(text).get(doc)) return std::nullopt;
    od::object top;
    if (doc.get_object().get(top)) return std::nullopt;
    CachePayload p;
    bool seen_version = false, seen_algo = false, seen_repo = false, seen_entries = false;
    // The on-demand reader walks forward through the text once, so each value is taken while its
    // member is current, whatever order the keys come in.
    for (auto member : top) {
        std::string_view key;
        od::value value;
        if (member.unescaped_key().get(key) || member.value().get(value)) return std::nullopt;
        if (key == "version") {
            std::uint64_t v = 0;
            // The seen flag is tested first, so a second "version" is refused before its value is
            // read. The range check then makes the narrowing below exact.
            if (seen_version || value.get_uint64().get(v) || v > UINT32_MAX) return std::nullopt;
            p.version = static_cast<std::uint32_t>(v);
            seen_version = true;
        } else if (key == "algo" || key == "repo") {
            std::string_view str;
            // Both keys share this branch; the reference picks the flag that belongs to the
            // current key, and the assignment below picks the matching field.
            bool& seen = key == "algo" ? seen_algo : seen_repo;
            if (seen || value.get_string().get(str)) return std::nullopt;
            (key == "algo" ? p.algo : p.repo) = std::string(str);
            seen = true;
        } else if (key == "entries") {
            od::object entries;
            if (seen_entries || value.get_object().get(entries)) return std::nullopt;
            seen_entries = true;
            for (auto entry : entries) {
                std::string_view path;
                od::object eo;
                if (entry.unescaped_key().get(path) || entry.value().get_object().get(eo)) return std::nullopt;
                CacheEntry e;
                bool has_size = false, has_mtime = false, has_hash = false;
                for (auto field : eo) {
                    std::string_view k;
                    od::value v;
                    if (field.unescaped_key().get(k) || field.value().get(v)) return std::nullopt;
                    if (k == "size") {
                        if (has_size || v.get_uint64().get(e.size)) return std::nullopt;
                        has_size = true;
                    } else if (k == "mtime") {
                        od::array arr;
                        if (has_mtime || v.get_array().get(arr)) return std::nullopt;
                        std::uint64_t parts[2] = {0, 0};
                        std::size_t n = 0;
                        for (auto item : arr) {
                            // The count is tested before parts[n] is written, which keeps a third
                            // element out of the two-slot array. [5, 7] leaves n at 2 and passes;
                            // [5, 7, 9] stops at the 9, and [5] is caught by the check after the
                            // loop.
                            if (n == 2 || item.get_uint64().get(parts[n])) return std::nullopt;
                            ++n;
                        }
                        if (n != 2 || parts[1] > UINT32_MAX) return std::nullopt;
                        e.mtime = {parts[0], static_cast<std::uint32_t>(parts[1])};
                        has_mtime = true;
                    } else if (k == "hash") {
                        std::string_view h;
                        if (has_hash || v.get_string().get(h)) return std::nullopt;
                        e.hash = std::string(h);
                        has_hash = true;
                    }
                }
                if (!has_size || !has_mtime || !has_hash) return std::nullopt;
                const std::size_t before = p.entries.size();
                // Keys written in map order arrive ascending, so the end hint makes each insert
                // constant time. An unsorted file still loads correctly, only with a search for
                // each misplaced key.
                p.entries.emplace_hint(p.entries.end(), std::string(path), std::move(e));
                // emplace_hint returns just an iterator, so an unchanged size is how a duplicate
                // path shows itself.
                if (p.entries.size() == before) return std::nullopt;
            }
        }
    }
    // Text after the object: a location left to read.
    if (const char* rest = nullptr; !doc.current_location().get(rest)) return std::nullopt;
    if (!seen_version || !seen_algo || !seen_repo || !seen_entries) return std::nullopt;
    return p;
}

// The general reader: every deviation gets its own reason.
std::expected<CachePayload, std::string> parse_payload_checked(std::string_view text) {
    // The unordered form: the ordered one searches its keys linearly on every insert.
    nlohmann::json doc;
    // nlohmann reports syntax errors by throwing. Only the parse needs guarding: each typed read
    // further down follows a check of the value's type.
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!doc.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct CachePayload", kind_text(doc)));
    // Must come before the lookups below: operator[] on a non-const object inserts a null for an
    // absent key, which would then be reported as a wrong type.
    for (const char* key : {"version", "algo", "repo", "entries"})
        if (!field(doc, key)) return std::unexpected(fmt::format("missing field `{}`", key));
    CachePayload p;
    auto version = as_unsigned(doc["version"], UINT32_MAX, "u32");
    if (!version) return std::unexpected(version.error());
    p.version = static_cast<std::uint32_t>(*version);
    auto algo = as_string(doc["algo"]);
    if (!algo) return std::unexpected(algo.error());
    p.algo = std::move(*algo);
    auto repo = as_string(doc["repo"]);
    if (!repo) return std::unexpected(repo.error());
    p.repo = std::move(*repo);
    const auto& entries = doc["entries"];
    if (!entries.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", kind_text(entries)));
    // nlohmann's default object is an ordered std::map, so keys arrive ascending and the end hint
    // below holds. The first bad entry ends the whole load; no partial payload is returned.
    for (const auto& [key, value] : entries.items()) {
        auto e = parse_entry(value);
        if (!e) return std::unexpected(e.error());
        p.entries.emplace_hint(p.entries.end(), key, std::move(*e));
    }
    return p;
}

// Takes the string by reference because it may have to enlarge its buffer. An empty result from
// the fast reader is not an error in itself: the general reader may still accept the same text.
std::expected<CachePayload, std::string> parse_padded(std::string& text) {
    // simdjson may read up to SIMDJSON_PADDING bytes past the end of the text, so the buffer must
    // have that much spare capacity. Only the capacity grows; the text and its size stay the same.
    if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    // The fast reader skips fields it does not know without reading them, so nesting is bounded
    // here, before either reader sees the text.
    if (!common::json_depth_within(text)) return std::unexpected(common::json_too_deep_message());
    if (auto fast = parse_payload_fast(simdjson::padded_string_view(text))) return std::move(*fast);
    return parse_payload_checked(text);
}

}  // namespace

// Works on a copy, since a string_view says nothing about readable bytes after its end. Reserving
// before assigning lets one allocation hold both text and padding.
std::expected<CachePayload, std::string> parse_payload(std::string_view text) {
    std::string copy;
    copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    copy.assign(text);
    return parse_padded(copy);
}

// The JSON form takes precedence: the binary form is opened only when stat says the JSON path does
// not exist. A JSON file that is present but rejected does not fall back to the binary one; it
// gives an empty cache with a reason.
std::pair<IdentityCache, std::optional<std::string>> IdentityCache::load_checked(const fs::path& path,
                                                                                 std::string_view repo) {
    IdentityCache cache;
    // Path and repo are set before anything can fail, so even a rejected cache knows where to
    // write and which checkout it belongs to.
    cache.path = path;
    cache.repo = common::lossy_utf8(engine::resolve_repo(repo).native());
    struct stat st;
    // Only ENOENT counts as absent. Other stat failures, such as a denied directory, go on to the
    // JSON read, so that they come back with a reason instead of looking like a fresh start.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        bool missing = false;
        auto mapped = MappedEntries::open(binary_cache_path(path), missing);
        if (!mapped) return {std::move(cache), missing ? std::nullopt : std::optional<std::string>(mapped.error())};
        const auto& m = **mapped;
        // Version, algorithm and repo are checked in this order and the first mismatch is the one
        // reported. The stored strings are raw bytes from the file, so they are made valid UTF-8
        // before entering a message.
        if (m.version() != 1) return {std::move(cache), fmt::format("版本不符（{}）", m.version())};
        if (m.algo() != kAlgo) return {std::move(cache), fmt::format("演算法不符（{}）", common::lossy_utf8(m.algo()))};
        if (m.repo() != cache.repo) return {std::move(cache), fmt::format("repo 不符（{}）", common::lossy_utf8(m.repo()))};
        // Moved in only after all three checks, so a mismatched mapping is dropped with `mapped`
        // and never serves lookups. `entries` stays empty in this case.
        cache.mapped = std::move(*mapped);
        return {std::move(cache), std::nullopt};
    }
    auto text = common::read_regular_file(path, common::kCacheLimit);
    if (!text) return {std::move(cache), fmt::format("讀取失敗：{}", text.error())};
    // Tested ahead of parsing so that bad bytes are reported as a read failure and not as a JSON
    // syntax error.
    if (!simdjson::validate_utf8(text->data(), text->size()))
        return {std::move(cache), std::string("讀取失敗：stream did not contain valid UTF-8")};
    auto payload = parse_padded(*text);
    if (!payload) return {std::move(cache), fmt::format("解析失敗：{}", payload.error())};
    if (payload->version != 1) return {std::move(cache), fmt::format("版本不符（{}）", payload->version)};
    if (payload->algo != kAlgo) return {std::move(cache), fmt::format("演算法不符（{}）", payload->algo)};
    if (payload->repo != cache.repo) return {std::move(cache), fmt::format("repo 不符（{}）", payload->repo)};
    cache.entries = std::move(payload->entries);
    // Written again in the binary form at the next chance, even when no entry changed.
    cache.dirty = true;
    return {std::move(cache), std::nullopt};
}

IdentityCache IdentityCache::load(const fs::path& path, std::string_view repo) {
    auto [cache, reason] = load_checked(path, repo);
    if (reason) common::warn(fmt::format("[WARN] identity cache 棄置（{}）——全量重算\n", *reason));
    // A structured binding is not moved implicitly on return, so without std::move the whole entry
    // map would be copied.
    return std::move(cache);
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
    // The walk saw a regular file, but a pipe or a device may stand there by now.
    struct stat st;
    auto opened = common::open_regular_nonblocking(path, st);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const int fd = *opened;
    auto ctx = common::Sha256::start();
    if (!ctx) {
        ::close(fd);
        return std::unexpected(ctx.error());
    }
    char buf[8192];
    while (true) {
        // A read may return fewer bytes than asked for, so only the first n bytes are hashed. A
        // 10000-byte file read in full chunks comes as 8192, then 1808, then 0, which ends the
        // loop.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; trying again loses nothing.
            if (errno == EINTR) continue;
            // The text is taken before close, which may itself change errno.
            std::string e = std::strerror(errno);
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        ctx->update(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return ctx->hex_final();
}

// Runs in two phases: a serial pass fills `out`, taking hits from the cache and queueing misses,
// then the queued files are hashed in parallel. Only Reuse consults the cache; Refresh and Off
// read each selected file. One unreadable file fails the whole call.
std::expected<std::map<std::string, CacheEntry>, std::string> digest_files(
    const fs::path& repo, const std::map<std::string, SourceRecord>& records, const std::set<LanguageFace>& faces,
    CachePolicy policy, const IdentityCache& cache) {
    // A std::map does not move its nodes when others are inserted, so the slot pointers held in
    // `unread` stay valid while this grows.
    std::map<std::string, CacheEntry> out;
    // Files whose digest must be read, in key order: (their slot in `out`, their record).
    std::vector<std::pair<CacheEntry*, const SourceRecord*>> unread;
    // The two cursors, one per cache form, point just past the last entry found. They only save
    // searches: when the guess is wrong, a full lookup by key follows.
    auto next_cached = cache.entries.begin();
    std::size_t next_mapped = 0;
    const MappedEntries* mapped = cache.mapped.get();
    for (const auto& [key, rec] : records) {
        if (!faces.contains(rec.face)) continue;
        std::string norm = js_ts_corpus::normalize_rel(key);
        std::optional<CacheEntry> cached;
        // Size, seconds and nanoseconds must all be equal. An older time counts as a change just
        // as a newer one does, for instance after a file is restored from a backup.
        const auto matches = [&](std::uint64_t size, std::uint64_t secs, std::uint32_t nanos) {
            return size == rec.size && secs == rec.mtime_s && nanos == rec.mtime_ns;
        };
        // The cache is kept in the walk's order, so the next entry is nearly always the one.
        if (policy == CachePolicy::Reuse && mapped != nullptr) {
            std::optional<std::size_t> at;
            if (next_mapped < mapped->size() && mapped->at(next_mapped).rel == norm) at = next_mapped;
            else at = mapped->index_of(norm);
            if (at) {
                // Advances even when size or time differs, since the entry was still the right one
                // by name and the following record most likely matches its successor.
                next_mapped = *at + 1;
                const auto v = mapped->at(*at);
                if (matches(v.size, v.mtime_s, v.mtime_ns))
                    cached = CacheEntry{std::string(v.hash), v.size, {v.mtime_s, v.mtime_ns}};
            }
        } else if (policy == CachePolicy::Reuse) {
            auto it = next_cached != cache.entries.end() && next_cached->first == norm ? next_cached
                                                                                      : cache.entries.find(norm);
            if (it != cache.entries.end()) {
                next_cached = std::next(it);
                if (matches(it->second.size, it->second.mtime.first, it->second.mtime.second)) cached = it->second;
            }
        }
        const bool hit = cached.has_value();
        // insert_or_assign with a hint returns only an iterator, so comparing sizes tells a new
        // key from a replaced one.
        const std::size_t before = out.size();
        // On a miss the slot gets the record's size and time with an empty hash, which a worker
        // fills in below. `norm` is moved from here and must not be used afterwards.
        auto slot = out.insert_or_assign(out.end(), std::move(norm),
                                         hit ? std::move(*cached) : CacheEntry{{}, rec.size, {rec.mtime_s, rec.mtime_ns}});
        const bool inserted = out.size() != before;
        // Two names that normalise alike: the later one decides, as it replaces the earlier.
        if (!inserted)
            std::erase_if(unread, [&](const auto& u) { return u.first == &slot->second; });
        if (!hit) unread.emplace_back(&slot->second, &rec);
    }
    // Reading dominates when many files changed (a first stamp reads them all): spread the reads,
    // and report the first failure in path order, as a single reader would meet it.
    std::vector<std::optional<std::string>> failures(unread.size());
    // About one worker for each 32 files, capped by worker_count: 31 files give 1, 100 files give
    // 100 / 32 + 1 = 4. Small batches thus avoid the cost of starting threads.
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(common::worker_count(), unread.size() / 32 + 1));
    // No lock is needed: index i writes only its own slot's hash and its own element of
    // `failures`, and the map itself is not changed while workers run.
    common::parallel_for(unread.size(), workers, [&](std::size_t i, unsigned) {
        auto h = sha256_file(repo / open_rel(*unread[i].second));
        if (h) unread[i].first->hash = std::move(*h);
        else failures[i] = std::move(h.error());
    });
    for (std::size_t i = 0; i < unread.size(); ++i)
        if (failures[i]) {
            const fs::path file = repo / open_rel(*unread[i].second);
            return std::unexpected(fmt::format("讀取 {} 失敗：{}", common::lossy_utf8(file.native()), *failures[i]));
        }
    return out;
}

// Reads no files and takes sizes from the records, not from the digests. Modification times stay
// out of the hash, so touching a file without changing it keeps the identity.
std::expected<Identity, std::string> identity_from(const std::map<std::string, SourceRecord>& records,
                                                   const std::set<LanguageFace>& faces,
                                                   const std::map<std::string, CacheEntry>& digests) {
    auto outer = common::Sha256::start();
    if (!outer) return std::unexpected(outer.error());
    // The length 15 covers the 14 characters and the NUL after them; built from the bare literal,
    // the view would stop before the NUL.
    outer->update(std::string_view("tq-identity-v1\0", 15));
    auto next = digests.begin();
    for (const auto& [key, rec] : records) {
        if (!faces.contains(rec.face)) continue;
        const std::string norm = js_ts_corpus::normalize_rel(key);
        // Normalising can disturb the order of the record keys, so the cursor is only a guess,
        // backed by a real lookup.
        auto it = next != digests.end() && next->first == norm ? next : digests.find(norm);
        if (it == digests.end()) return std::unexpected(fmt::format("{} 無內容摘要", norm));
        next = std::next(it);
        // Large enough for the longest 64-bit value, 20 digits. to_chars writes no terminator, so
        // the length comes from the end pointer.
        char size_text[24];
        const auto size_end = std::to_chars(size_text, size_text + sizeof size_text, rec.size).ptr;
        // Each field is followed by a NUL so that neighbours cannot run together: without it, "ab"
        // then "c" would hash the same as "a" then "bc". Changing the fields or their order
        // changes each identity that covers a file.
        for (std::string_view field : {std::string_view(rec.face.name()), std::string_view(norm),
                                       std::string_view(size_text, static_cast<std::size_t>(size_end - size_text)),
                                       std::string_view(it->second.hash)}) {
            outer->update(field);
            outer->update(std::string_view("\0", 1));
        }
    }
    return Identity{outer->hex_final(), std::string(kAlgo)};
}

namespace {

// For a mapped cache both sides are in ascending key order, so one pairwise walk compares them
// without lookups. The size check must come first, as it keeps m.at(i) within the table.
bool same_entries(const IdentityCache& cache, const std::map<std::string, CacheEntry>& digests) {
    if (!cache.mapped) return digests == cache.entries;
    const MappedEntries& m = *cache.mapped;
    if (m.size() != digests.size()) return false;
    std::size_t i = 0;
    for (const auto& [rel, e] : digests) {
        const auto v = m.at(i++);
        if (v.rel != rel || v.hash != e.hash || v.size != e.size || v.mtime_s != e.mtime.first ||
            v.mtime_ns != e.mtime.second)
            return false;
    }
    return true;
}

}  // namespace

// Updates the cache in memory whether or not the file can be written; a failed write only warns,
// since the identity does not depend on it.
void remember_digests(IdentityCache& cache, std::map<std::string, CacheEntry> digests, CachePolicy policy) {
    if (policy == CachePolicy::Off) return;
    // Nothing gained, changed or vanished is the two sets being equal.
    if (!cache.dirty && same_entries(cache, digests)) return;
    // The digests are lent to the payload for rendering and then moved on into the cache, so the
    // map is not copied.
    CachePayload payload{1, std::string(kAlgo), cache.repo, std::move(digests)};
    const std::string bytes = render_binary(payload);
    cache.entries = std::move(payload.entries);
    // Needed because the lookups prefer `mapped` when it is set: left in place, it would hide the
    // new entries.
    cache.mapped.reset();
    std::error_code ec;
    // The error code is not examined here; a directory that could not be made shows up as a
    // failure of the write that follows.
    if (cache.path.has_parent_path()) fs::create_directories(cache.path.parent_path(), ec);
    // The JSON file is removed only after the binary form has been published. In the other order,
    // a failed write would leave neither.
    if (auto w = common::publish_file(binary_cache_path(cache.path), bytes); !w) {
        common::warn(fmt::format("[WARN] identity cache 寫入失敗（{}）——略過（不影響身分計算）\n", w.error()));
    } else if (common::check_owned_path(cache.path)) {
        // The JSON form would be read first from now on, with entries this write has replaced.
        ::unlink(cache.path.c_str());
    }
    cache.dirty = false;
}

// The digests are moved away only after identity_from has read them, and only when it succeeded.
// On any error the cache object and its file stay as they were.
std::expected<Identity, std::string> compute_identity(const fs::path& repo,
                                                      const std::map<std::string, SourceRecord>& records,
                                                      const std::set<LanguageFace>& faces, CachePolicy policy,
                                                      IdentityCache& cache) {
    auto digests = digest_files(repo, records, faces, policy, cache);
    if (!digests) return std::unexpected(digests.error());
    auto id = identity_from(records, faces, *digests);
    if (id) remember_digests(cache, std::move(*digests), policy);
    return id;
}

}  // namespace tessary::identity
