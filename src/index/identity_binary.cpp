/*
 * Writes and reads the binary form of the identity cache, and gives IdentityCache lookups that
 * work on either form. render_binary lays out a header, the algorithm and repo strings, a table of
 * fixed-size entries and then one run of string bytes that the table points into.
 * MappedEntries::open maps such a file and checks its lengths, offsets and key order once; at and
 * index_of rely on those checks and do none of their own. Numbers are stored in the machine's own
 * byte order.
 */
#include "index/identity_binary.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/repo_fs.h"
#include "index/identity.h"

namespace tessary::identity {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[8] = {'t', 'q', 'i', 'd', 'c', 'a', 'c', 'h'};
// magic, version, algo length, repo length, reserved, entry count, string bytes
constexpr std::size_t kHeaderSize = 8 + 4 * 4 + 8 + 8;
// size, seconds, nanoseconds, path length, digest length, reserved, string offset
constexpr std::size_t kEntrySize = 8 + 8 + 4 + 4 + 4 + 4 + 8;

// Copies through memcpy because the table follows strings of arbitrary length, so its numbers may
// lie at unaligned addresses where a direct cast would be undefined behaviour.
template <class T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void put(std::string& out, T v) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
}

}  // namespace

// Only the directory of `json_path` matters; its file name is replaced. "a/identity-cache.json"
// gives "a/identity-cache.bin".
fs::path binary_cache_path(const fs::path& json_path) {
    const fs::path dir = json_path.parent_path();
    return dir.empty() ? fs::path(kBinaryCacheFileName) : dir / kBinaryCacheFileName;
}

// The order and width of each put must match the offsets read in open and at. Two entries with
// 4-byte paths and 64-byte digests, algo "sha256-v1" and a 2-byte repo take 40 + 9 + 2 + 2 * 40 +
// 136 = 267 bytes.
std::string render_binary(const CachePayload& payload) {
    // Summed beforehand because the header, written first, carries this total and the reader
    // compares it with the file's length.
    std::size_t strings = 0;
    for (const auto& [rel, e] : payload.entries) strings += rel.size() + e.hash.size();
    std::string out;
    out.reserve(kHeaderSize + payload.algo.size() + payload.repo.size() + payload.entries.size() * kEntrySize + strings);
    out.append(kMagic, sizeof kMagic);
    put<std::uint32_t>(out, payload.version);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(payload.algo.size()));
    put<std::uint32_t>(out, static_cast<std::uint32_t>(payload.repo.size()));
    put<std::uint32_t>(out, 0);
    put<std::uint64_t>(out, payload.entries.size());
    put<std::uint64_t>(out, strings);
    out += payload.algo;
    out += payload.repo;
    // Relative to the start of the string bytes, not of the file. With 4-byte paths and 64-byte
    // digests the entries get 0, 68, 136 and so on.
    std::uint64_t offset = 0;
    for (const auto& [rel, e] : payload.entries) {
        put<std::uint64_t>(out, e.size);
        put<std::uint64_t>(out, e.mtime.first);
        put<std::uint32_t>(out, e.mtime.second);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(rel.size()));
        put<std::uint32_t>(out, static_cast<std::uint32_t>(e.hash.size()));
        put<std::uint32_t>(out, 0);
        put<std::uint64_t>(out, offset);
        offset += rel.size() + e.hash.size();
    }
    // Must visit the entries in the same order as the table loop, path before digest, or the
    // offsets already written would point at the wrong bytes.
    for (const auto& [rel, e] : payload.entries) {
        out += rel;
        out += e.hash;
    }
    return out;
}

MappedEntries::~MappedEntries() {
    if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), length_);
}

std::expected<std::shared_ptr<const MappedEntries>, std::string> MappedEntries::open(const fs::path& path,
                                                                                    bool& missing) {
    missing = false;
    if (auto owned = common::check_owned_path(path); !owned)
        return std::unexpected(fmt::format("讀取失敗：{}", owned.error()));
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting for a writer if a pipe stands there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // Lets the caller tell a cache that was never written, which needs no warning, from one
        // that could not be opened.
        missing = errno == ENOENT;
        return std::unexpected(fmt::format("讀取失敗：{}", std::strerror(errno)));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("讀取失敗：not a regular file"));
    }
    const auto length = static_cast<std::size_t>(st.st_size);
    if (length > common::kCacheLimit) {
        ::close(fd);
        return std::unexpected(fmt::format("讀取失敗：file larger than {} bytes", common::kCacheLimit));
    }
    // Makes the fixed header reads below stay inside the mapping, and also rules out an empty
    // file, which mmap would refuse.
    if (length < kHeaderSize) {
        ::close(fd);
        return std::unexpected(std::string("解析失敗：truncated header"));
    }
    // The mapping stays valid after the descriptor is closed, so the descriptor is not kept.
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) return std::unexpected(fmt::format("讀取失敗：{}", std::strerror(errno)));
    // From here on the object owns the mapping, so the early returns below release it through the
    // destructor.
    std::shared_ptr<MappedEntries> m(new MappedEntries());
    m->base_ = static_cast<const unsigned char*>(base);
    m->length_ = length;
    const unsigned char* p = m->base_;
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return std::unexpected(std::string("解析失敗：not an identity cache"));
    m->version_ = load<std::uint32_t>(p + 8);
    const auto algo_len = load<std::uint32_t>(p + 12);
    const auto repo_len = load<std::uint32_t>(p + 16);
    const auto count = load<std::uint64_t>(p + 24);
    const auto strings = load<std::uint64_t>(p + 32);
    // Every length is checked against what is left before it is multiplied or added.
    std::size_t left = length - kHeaderSize;
    if (algo_len > left) return std::unexpected(std::string("解析失敗：truncated header"));
    left -= algo_len;
    if (repo_len > left) return std::unexpected(std::string("解析失敗：truncated header"));
    left -= repo_len;
    // Dividing avoids the overflow that a huge count could cause in count * kEntrySize. With 100
    // bytes left, 100 / 40 allows 2 entries and a count of 3 is refused.
    if (count > left / kEntrySize) return std::unexpected(std::string("解析失敗：truncated entry table"));
    left -= count * kEntrySize;
    // Exact equality refuses both a cut-off file and one with extra bytes at the end.
    if (strings != left) return std::unexpected(std::string("解析失敗：string bytes do not match the file's length"));
    m->algo_ = std::string_view(reinterpret_cast<const char*>(p + kHeaderSize), algo_len);
    m->repo_ = std::string_view(reinterpret_cast<const char*>(p + kHeaderSize + algo_len), repo_len);
    m->table_ = p + kHeaderSize + algo_len + repo_len;
    m->blob_ = m->table_ + count * kEntrySize;
    m->count_ = count;
    std::string_view previous;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = m->table_ + i * kEntrySize;
        // Widened to 64 bits so that the sum of two 32-bit lengths cannot wrap in the check below.
        const std::uint64_t rel_len = load<std::uint32_t>(e + 20);
        const std::uint64_t hash_len = load<std::uint32_t>(e + 24);
        const auto offset = load<std::uint64_t>(e + 32);
        // The offset is tested first, which keeps the subtraction from wrapping. With 136 string
        // bytes, offset 68 and lengths 4 + 64 just fit; offset 69 leaves 67 and is refused.
        if (offset > strings || rel_len + hash_len > strings - offset)
            return std::unexpected(fmt::format("解析失敗：entry {} lies outside the file", i));
        const std::string_view rel(reinterpret_cast<const char*>(m->blob_ + offset), rel_len);
        // Lookups search by halves: the keys must be strictly ascending.
        if (i > 0 && !(previous < rel)) return std::unexpected(fmt::format("解析失敗：entry {} is out of order", i));
        previous = rel;
    }
    return std::shared_ptr<const MappedEntries>(std::move(m));
}

// The caller must keep i below size(). The views in the result point into the mapping, so they
// must not outlive this object.
MappedEntries::View MappedEntries::at(std::size_t i) const {
    const unsigned char* e = table_ + i * kEntrySize;
    const std::size_t rel_len = load<std::uint32_t>(e + 20);
    const std::size_t hash_len = load<std::uint32_t>(e + 24);
    const auto* s = reinterpret_cast<const char*>(blob_ + load<std::uint64_t>(e + 32));
    return View{std::string_view(s, rel_len), std::string_view(s + rel_len, hash_len), load<std::uint64_t>(e),
                load<std::uint64_t>(e + 8), load<std::uint32_t>(e + 16)};
}

// Halves the range [lo, hi) until the key is found or the range is empty. It relies on the
// strictly ascending keys that open enforces; std::map<std::string> sorts by the same byte order,
// so rendered files satisfy it.
std::optional<std::size_t> MappedEntries::index_of(std::string_view rel) const {
    std::size_t lo = 0, hi = count_;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const auto key = at(mid).rel;
        if (key < rel) lo = mid + 1;
        else if (rel < key) hi = mid;
        else return mid;
    }
    return std::nullopt;
}

std::size_t IdentityCache::size() const { return mapped ? mapped->size() : entries.size(); }

// Copies the digest out of the mapping, so the result stays valid after the cache drops it.
std::optional<CacheEntry> IdentityCache::find(std::string_view rel) const {
    if (mapped) {
        auto i = mapped->index_of(rel);
        if (!i) return std::nullopt;
        const auto v = mapped->at(*i);
        return CacheEntry{std::string(v.hash), v.size, {v.mtime_s, v.mtime_ns}};
    }
    auto it = entries.find(std::string(rel));
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, CacheEntry> IdentityCache::all() const {
    if (!mapped) return entries;
    std::map<std::string, CacheEntry> out;
    for (std::size_t i = 0; i < mapped->size(); ++i) {
        const auto v = mapped->at(i);
        // Mapped keys are already ascending, so the end hint builds the map without searching.
        out.emplace_hint(out.end(), std::string(v.rel), CacheEntry{std::string(v.hash), v.size, {v.mtime_s, v.mtime_ns}});
    }
    return out;
}

}  // namespace tessary::identity
