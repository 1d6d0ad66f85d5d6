#include "index/engine/engine_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/common.h"
#include "core/profile.h"
#include "index/engine/engine.h"

namespace tessary::engine {

namespace fs = std::filesystem;

const RecordMap& SourceWalk::map_for(LanguageFace face) const {
    switch (face.value) {
        case LanguageFace::Python: return python;
        case LanguageFace::Rust: return rust;
        case LanguageFace::JavaScript: return javascript;
        case LanguageFace::TypeScript: break;
    }
    return typescript;
}

RecordMap& SourceWalk::map_for(LanguageFace face) {
    return const_cast<RecordMap&>(static_cast<const SourceWalk&>(*this).map_for(face));
}

std::set<std::string> SourceWalk::paths_for_faces(const FaceSet& faces) const {
    std::set<std::string> out;
    for (auto face : faces)
        for (const auto& [rel, _] : map_for(face)) out.insert(out.end(), rel);
    return out;
}

std::optional<SourceTime> SourceWalk::newest_for_faces(const FaceSet& faces) const {
    std::optional<SourceTime> best;
    for (auto face : faces) {
        auto it = newest_by_face.find(face);
        if (it != newest_by_face.end() && (!best || it->second > *best)) best = it->second;
    }
    return best;
}

std::string SourceWalk::fingerprint_for_faces(const FaceSet& faces) const {
    Fnv1a h;
    for (auto face : faces) {
        for (const auto& [rel, _] : map_for(face)) {
            h.feed(face.name());
            h.feed(rel);
        }
    }
    return h.hex();
}

RecordMap SourceWalk::records() && {
    RecordMap all = std::move(python);
    // A path lies in one face map only, so merging never collides.
    all.merge(rust);
    all.merge(javascript);
    all.merge(typescript);
    return all;
}

void Fnv1a::feed(std::string_view text) {
    for (unsigned char c : text) {
        hash_ ^= c;
        hash_ *= 0x100000001b3ULL;
    }
    hash_ *= 0x100000001b3ULL;  // the 0x00 terminator: XOR with zero changes nothing
}

std::string Fnv1a::hex() const { return fmt::format("{:016x}", hash_); }

namespace {

bool skipped_dir_name(std::string_view name) {
    return name.starts_with('.') || name == "venv" || name == "node_modules" || name == "__pycache__";
}

struct Pending {
    fs::path dir;
    std::string rel;  // "" for the root
    bool under_target = false;
    bool lossy = false;  // some component of `rel` had its invalid UTF-8 replaced
};

// The entry's own type (links not followed), or nothing when it cannot be read.
std::optional<unsigned char> entry_type(int dfd, const dirent* e, struct stat& st, bool& have_stat) {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    have_stat = true;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_UNKNOWN;
}

}  // namespace

std::expected<SourceWalk, std::string> walk_sources(std::string_view repo) {
    const fs::path root = resolve_repo(repo);
    auto loaded = profile::load_profile(root);
    if (!loaded) return std::unexpected(loaded.error());
    const profile::Profile* prof = loaded->has_value() ? &**loaded : nullptr;

    SourceWalk walk;
    std::vector<Pending> stack;
    stack.push_back({root, "", false});
    while (!stack.empty()) {
        Pending cur = std::move(stack.back());
        stack.pop_back();
        DIR* d = ::opendir(cur.dir.c_str());
        if (d == nullptr)
            return std::unexpected(
                fmt::format("讀取 {} 失敗：{}", common::lossy_utf8(cur.dir.native()), std::strerror(errno)));
        const int dfd = ::dirfd(d);
        while (true) {
            errno = 0;
            const dirent* e = ::readdir(d);
            if (e == nullptr) break;  // an entry that cannot be read ends nothing but this listing
            std::string_view raw(e->d_name);
            if (raw == "." || raw == "..") continue;
            struct stat st{};
            bool have_stat = false;
            auto type = entry_type(dfd, e, st, have_stat);
            if (!type) continue;
            const std::string name = common::lossy_utf8(raw);
            const bool lossy = cur.lossy || name != raw;
            std::string rel = cur.rel.empty() ? name : cur.rel + "/" + name;
            if (*type == DT_DIR) {
                if (skipped_dir_name(name)) continue;
                stack.push_back(
                    {cur.dir / std::string(raw), std::move(rel), cur.under_target || name == "target", lossy});
                continue;
            }
            if (*type != DT_REG) continue;
            auto face = LanguageFace::from_path(fs::path(std::string(raw)));
            if (!face) continue;

            identity::SourceRecord rec;
            rec.rel = std::move(rel);
            if (lossy) rec.raw = (cur.dir / std::string(raw)).lexically_relative(root).native();
            rec.face = *face;
            std::optional<SourceTime> time;
            if (have_stat || ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                rec.size = static_cast<std::uint64_t>(st.st_size);
                time = SourceTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
                if (time->secs >= 0) {
                    rec.mtime_s = static_cast<std::uint64_t>(time->secs);
                    rec.mtime_ns = time->nanos;
                }
            }

            bool keep = true;
            switch (face->value) {
                case LanguageFace::Python: keep = !profile::is_excluded(rec.rel, prof); break;
                case LanguageFace::Rust: keep = !cur.under_target; break;
                case LanguageFace::JavaScript:
                case LanguageFace::TypeScript:
                    keep = !cur.under_target && !profile::is_excluded(rec.rel, prof);
                    break;
            }
            if (!keep) continue;
            const LanguageFace f = rec.face;
            std::string key = rec.rel;
            walk.map_for(f).insert_or_assign(std::move(key), std::move(rec));
            if (time) {
                if (!walk.newest || *time > *walk.newest) walk.newest = *time;
                auto [it, inserted] = walk.newest_by_face.try_emplace(f, *time);
                if (!inserted && *time > it->second) it->second = *time;
            }
        }
        ::closedir(d);
    }
    return walk;
}

std::string js_ts_profile_fingerprint(std::string_view repo) {
    auto loaded = profile::load_profile(resolve_repo(repo));
    if (!loaded || !loaded->has_value()) return "<none>";
    Fnv1a h;
    for (const auto& prefix : (*loaded)->exclude) h.feed(prefix);
    return h.hex();
}

DocDelta doc_set_delta(const std::set<std::string>& documents, const SourceWalk& walk) {
    FaceSet faces;
    for (const auto& p : documents) {
        std::string_view s(p);
        if (s.size() >= 3 && s.ends_with(".py")) faces.insert(LanguageFace::Python);
        if (s.size() >= 3 && s.ends_with(".rs")) faces.insert(LanguageFace::Rust);
        if ((s.size() >= 3 && s.ends_with(".js")) ||
            (s.size() >= 4 && (s.ends_with(".jsx") || s.ends_with(".mjs") || s.ends_with(".cjs"))))
            faces.insert(LanguageFace::JavaScript);
        if ((s.size() >= 3 && s.ends_with(".ts")) || (s.size() >= 4 && s.ends_with(".tsx")))
            faces.insert(LanguageFace::TypeScript);
    }
    const auto governed = walk.paths_for_faces(faces);
    DocDelta delta;
    for (const auto& p : governed) {
        if (documents.contains(p)) continue;
        ++delta.missing;
        if (delta.examples.size() < 3) delta.examples.push_back(p);
    }
    for (const auto& p : documents)
        if (!governed.contains(p)) ++delta.extra;
    return delta;
}

std::vector<std::string> face_names(const FaceSet& faces) {
    std::vector<std::string> out;
    for (auto f : faces) out.emplace_back(f.name());
    return out;
}

std::optional<LanguageFace> face_from_name(std::string_view name) {
    for (auto f : {LanguageFace::Python, LanguageFace::Rust, LanguageFace::JavaScript, LanguageFace::TypeScript})
        if (LanguageFace(f).name() == name) return LanguageFace(f);
    return std::nullopt;
}

}  // namespace tessary::engine
