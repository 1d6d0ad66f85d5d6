#include "index/engine/engine_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/common.h"
#include "core/parallel.h"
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

// One kept source as a lister found it, before the records are put in order.
struct Found {
    identity::SourceRecord rec;
    std::optional<SourceTime> time;
};

// Lists one directory: its subdirectories go to `subdirs`, its kept sources (each examined
// with its own metadata read) to `found`, the JavaScript/TypeScript files it cannot keep for
// their names to `unnamed`. False when the directory cannot be listed.
bool list_directory(const Pending& cur, const fs::path& root, const profile::Profile* prof,
                    std::vector<Pending>& subdirs, std::vector<Found>& found, std::vector<std::string>& unnamed) {
    DIR* d = ::opendir(cur.dir.c_str());
    if (d == nullptr) return false;
    // Closed however the listing ends, memory that ran out included.
    const std::unique_ptr<DIR, int (*)(DIR*)> open_dir(d, ::closedir);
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
            subdirs.push_back({cur.dir / std::string(raw), std::move(rel), cur.under_target || name == "target", lossy});
            continue;
        }
        if (*type != DT_REG) continue;
        auto face = LanguageFace::from_path(fs::path(std::string(raw)));
        if (!face) continue;

        bool keep = true;
        switch (face->value) {
            case LanguageFace::Python: keep = !profile::is_excluded(rel, prof); break;
            case LanguageFace::Rust: keep = !cur.under_target; break;
            case LanguageFace::JavaScript:
            case LanguageFace::TypeScript: keep = !cur.under_target && !profile::is_excluded(rel, prof); break;
        }
        if (!keep) continue;
        if (lossy && (face->value == LanguageFace::JavaScript || face->value == LanguageFace::TypeScript)) {
            unnamed.push_back(std::move(rel));
            continue;
        }

        Found f;
        f.rec.rel = std::move(rel);
        if (lossy) f.rec.raw = (cur.dir / std::string(raw)).lexically_relative(root).native();
        f.rec.face = *face;
        if (have_stat || ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            f.rec.size = static_cast<std::uint64_t>(st.st_size);
            f.time = SourceTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
            if (f.time->secs >= 0) {
                f.rec.mtime_s = static_cast<std::uint64_t>(f.time->secs);
                f.rec.mtime_ns = f.time->nanos;
            }
        }
        found.push_back(std::move(f));
    }
    return true;
}

// The directories still to list, shared by the listers of one walk. A lister that finds the
// queue empty waits while others are still listing (they may add more) and stops when none is.
class WalkQueue {
public:
    explicit WalkQueue(Pending root) { pending_.push_back(std::move(root)); }

    // The next directory, or nothing when the walk is over or has failed.
    std::optional<Pending> take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return failed_ || !pending_.empty() || busy_ == 0; });
        if (failed_ || pending_.empty()) return std::nullopt;
        Pending p = std::move(pending_.back());
        pending_.pop_back();
        ++busy_;
        return p;
    }

    // The directory taken last is listed. Its lister holds none from here on, even when keeping
    // its subdirectories runs out of memory (the lister then calls `fail`).
    void done(std::vector<Pending>& subdirs, bool ok) {
        {
            std::lock_guard lock(mu_);
            --busy_;
            if (!ok) failed_ = true;
            for (auto& s : subdirs) pending_.push_back(std::move(s));
        }
        subdirs.clear();
        cv_.notify_all();
    }

    // A lister stopped on an exception (memory that ran out): the walk fails with the first such,
    // and no lister waits for the directory it held, if it held one.
    void fail(std::exception_ptr error, bool holding) noexcept {
        {
            std::lock_guard lock(mu_);
            if (!error_) error_ = std::move(error);
            if (holding) --busy_;
            failed_ = true;
        }
        cv_.notify_all();
    }

    std::exception_ptr error() {
        std::lock_guard lock(mu_);
        return error_;
    }

    std::size_t waiting() {
        std::lock_guard lock(mu_);
        return pending_.size();
    }

    bool failed() {
        std::lock_guard lock(mu_);
        return failed_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Pending> pending_;
    std::size_t busy_ = 0;
    bool failed_ = false;
    std::exception_ptr error_;
};

// The records in path order, whatever order the listers found them in. Two files whose names
// read the same once invalid UTF-8 is replaced keep the one with the greater original bytes.
SourceWalk assemble(std::vector<Found>& found, std::vector<std::string> unnamed) {
    std::vector<Found*> order(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) order[i] = &found[i];
    std::sort(order.begin(), order.end(), [](const Found* a, const Found* b) {
        return std::tie(a->rec.rel, a->rec.raw) < std::tie(b->rec.rel, b->rec.raw);
    });
    SourceWalk walk;
    std::sort(unnamed.begin(), unnamed.end());
    unnamed.erase(std::unique(unnamed.begin(), unnamed.end()), unnamed.end());
    walk.unnamed_js_ts = std::move(unnamed);
    for (std::size_t i = 0; i < order.size(); ++i) {
        Found& f = *order[i];
        const LanguageFace face = f.rec.face;
        if (f.time) {
            if (!walk.newest || *f.time > *walk.newest) walk.newest = *f.time;
            auto [it, inserted] = walk.newest_by_face.try_emplace(face, *f.time);
            if (!inserted && *f.time > it->second) it->second = *f.time;
        }
        if (i + 1 < order.size() && order[i + 1]->rec.rel == f.rec.rel) continue;
        RecordMap& map = walk.map_for(face);
        std::string key = f.rec.rel;
        map.emplace_hint(map.end(), std::move(key), std::move(f.rec));
    }
    return walk;
}

}  // namespace

std::expected<SourceWalk, std::string> walk_sources(std::string_view repo) {
    // Helpers join the calling thread once the tree shows more than one directory to list, as git
    // spreads its `lstat`s over threads: metadata reads dominate a walk of many files.
    return walk_sources(repo, common::worker_count());
}

std::expected<SourceWalk, std::string> walk_sources(std::string_view repo, unsigned threads) {
    const fs::path root = resolve_repo(repo);
    auto loaded = profile::load_profile(root);
    if (!loaded) return std::unexpected(loaded.error());
    const profile::Profile* prof = loaded->has_value() ? &**loaded : nullptr;
    threads = std::max(threads, 1u);

    if (threads == 1) {
        // One lister, depth first: the first directory that cannot be listed ends the walk.
        std::vector<Pending> stack{{root, "", false, false}};
        std::vector<Found> found;
        std::vector<std::string> unnamed;
        std::vector<Pending> subdirs;
        while (!stack.empty()) {
            Pending cur = std::move(stack.back());
            stack.pop_back();
            if (!list_directory(cur, root, prof, subdirs, found, unnamed))
                return std::unexpected(
                    fmt::format("讀取 {} 失敗：{}", common::lossy_utf8(cur.dir.native()), std::strerror(errno)));
            for (auto& s : subdirs) stack.push_back(std::move(s));
            subdirs.clear();
        }
        return assemble(found, std::move(unnamed));
    }

    WalkQueue queue({root, "", false, false});
    std::vector<std::vector<Found>> found(threads);
    std::vector<std::vector<std::string>> unnamed(threads);
    // Lists the next directory, if any; false when the walk is over for this lister. Nothing
    // escapes it: an exception becomes the walk's failure, rethrown on the calling thread once
    // every helper has ended, and no exception leaves a helper's thread.
    auto list_next = [&](std::size_t slot, std::vector<Pending>& subdirs) noexcept {
        bool holding = false;
        try {
            auto cur = queue.take();
            if (!cur) return false;
            holding = true;
            const bool ok = list_directory(*cur, root, prof, subdirs, found[slot], unnamed[slot]);
            holding = false;
            queue.done(subdirs, ok);
            return true;
        } catch (...) {
            queue.fail(std::current_exception(), holding);
            return false;
        }
    };
    auto lister = [&](std::size_t slot) noexcept {
        std::vector<Pending> subdirs;
        while (list_next(slot, subdirs)) {
        }
    };
    std::vector<std::jthread> helpers;
    {
        // The calling thread lists until there is work to share, then lists beside its helpers.
        std::vector<Pending> subdirs;
        bool shared = false;
        while (!shared) {
            if (!list_next(0, subdirs)) break;
            if (queue.waiting() > 1) {
                shared = true;
                try {
                    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(lister, t);
                } catch (const std::exception&) {
                    // No more threads to be had: the listers running, this one included, finish.
                }
            }
        }
        if (shared) lister(0);
    }
    helpers.clear();
    if (auto error = queue.error()) std::rethrow_exception(error);
    // Which directory a failed walk names must not depend on thread timing: the single lister
    // decides (a failure is rare and costs one more walk).
    if (queue.failed()) return walk_sources(repo, 1);
    std::size_t total = 0;
    for (const auto& part : found) total += part.size();
    found[0].reserve(total);
    for (std::size_t t = 1; t < found.size(); ++t) {
        std::move(found[t].begin(), found[t].end(), std::back_inserter(found[0]));
        std::move(unnamed[t].begin(), unnamed[t].end(), std::back_inserter(unnamed[0]));
    }
    return assemble(found[0], std::move(unnamed[0]));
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
