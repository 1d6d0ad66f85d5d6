#include "index/shadow_tree.h"

#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/common.h"
#include "core/fsutil.h"
#include "core/repo_fs.h"

namespace tessary::shadow_tree {

namespace fs = std::filesystem;

namespace {

// Links of the repository followed one inside another on the way to a left-out file, directories
// made for them, and entries made inside those: beyond these a link that reaches a left-out file
// is missing, as links that lead back up or fan out at every level would have the tree grow
// without end. The repository's own directories are each made once at most and need no bound.
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kMaxDirs = 4096;
constexpr std::size_t kMaxLinkedEntries = 1u << 16;

std::string child_of(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// Where the link `at` leads in the repository, every link on the way followed: its path there, ""
// also for a folder outside that holds the repository (which reaches all of it), nothing for
// anywhere else outside, which is never looked into.
std::optional<std::string> lands_in(const fs::path& at, const fs::path& resolved_root) {
    const fs::path target = common::resolve(at);
    if (auto inside = common::path_remainder(target, resolved_root)) return inside->native();
    if (common::path_remainder(resolved_root, target)) return std::string();
    return std::nullopt;
}

class Maker {
public:
    Maker(Links& links, const std::set<std::string>& left_out)
        : root_(links.root()), resolved_root_(common::resolve(root_)), reaching_(links.reaching(left_out)) {}

    // Lays `to` out as the repository's directory `rel` ("" for the root), reached through `hops`
    // links of the repository.
    std::expected<void, std::string> mirror(const std::string& rel, const fs::path& to, int hops) {
        const fs::path from = rel.empty() ? root_ : root_ / rel;
        auto listed = common::list_dir(from);
        if (!listed)
            return std::unexpected(fmt::format("讀取 {} 失敗：{}", common::path_text(from), listed.error().message()));
        std::error_code ec;
        for (const auto& entry : *listed) {
            if (rel.empty() && entry.name == ".tessary") continue;
            // Below a link the tree copies what the repository has elsewhere: within a bound.
            if (hops > 0 && linked_entries_ >= kMaxLinkedEntries) break;
            const fs::path dest = to / entry.name;
            // What the entry stands for in the repository: itself, or where a link of the
            // repository leads inside it. A file left out is missing under every path it has.
            std::string target = child_of(rel, entry.name);
            bool followed = false;
            if (entry.type == fs::file_type::symlink) {
                auto inside = lands_in(entry.path, resolved_root_);
                if (!inside) {
                    if (auto made = link(entry.path, dest, hops); !made) return made;
                    continue;
                }
                target = std::move(*inside);
                followed = true;
            }
            const std::string key = common::lossy_utf8(target);
            if (reaching_.contains(key)) continue;
            const bool is_dir = followed ? fs::is_directory(root_ / target, ec) : entry.type == fs::file_type::directory;
            if (!is_dir || !holds(key)) {
                if (auto made = link(entry.path, dest, hops); !made) return made;
                continue;
            }
            // A left-out file lies below: the directory is laid out, or, where a link cannot be
            // followed once more, missing.
            if (followed && (hops >= kMaxLinkHops || on_way_.contains(key))) continue;
            const bool copy = followed || hops > 0;
            if (copy && dirs_ >= kMaxDirs) continue;
            fs::create_directory(dest, ec);
            if (ec) return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(dest), ec.message()));
            if (copy) {
                ++dirs_;
                ++linked_entries_;
            }
            on_way_.insert(key);
            auto made = mirror(target, dest, followed ? hops + 1 : hops);
            on_way_.erase(key);
            if (!made) return made;
        }
        return {};
    }

private:
    // Whether a path reaching a left-out file lies below the repository's directory `key`.
    bool holds(const std::string& key) const {
        if (key.empty()) return !reaching_.empty();
        const std::string below = key + "/";
        auto it = reaching_.lower_bound(below);
        return it != reaching_.end() && it->starts_with(below);
    }

    std::expected<void, std::string> link(const fs::path& target, const fs::path& at, int hops) {
        std::error_code ec;
        fs::create_symlink(target, at, ec);
        if (ec) return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(at), ec.message()));
        if (hops > 0) ++linked_entries_;
        return {};
    }

    fs::path root_;
    fs::path resolved_root_;
    const std::set<std::string> reaching_;
    std::set<std::string> on_way_{""};  // the directories being laid out, outermost first
    std::size_t dirs_ = 0;
    std::size_t linked_entries_ = 0;
};

}  // namespace

Links::Links(fs::path root) : root_(std::move(root)) {}

std::set<std::string> Links::reaching(const std::set<std::string>& left_out) {
    if (left_out.empty()) return {};
    if (!by_target_) {
        // One listing a directory, no link followed: a deep tree, links that lead back up and
        // links that lead out cost what the repository holds, once.
        by_target_.emplace();
        const fs::path resolved_root = common::resolve(root_);
        std::vector<std::string> stack{""};
        while (!stack.empty()) {
            const std::string rel = std::move(stack.back());
            stack.pop_back();
            // A directory that cannot be listed cannot be read through a link either.
            auto listed = common::list_dir(rel.empty() ? root_ : root_ / rel);
            if (!listed) continue;
            ++dirs_listed_;
            for (const auto& entry : *listed) {
                if (rel.empty() && entry.name == ".tessary") continue;
                if (entry.type == fs::file_type::directory) {
                    stack.push_back(child_of(rel, entry.name));
                } else if (entry.type == fs::file_type::symlink) {
                    if (auto inside = lands_in(entry.path, resolved_root))
                        (*by_target_)[common::lossy_utf8(*inside)].push_back(common::lossy_utf8(child_of(rel, entry.name)));
                }
            }
        }
    }
    // From each path that reaches a left-out file up through the directories holding it: a link
    // that leads to one of them reaches it too. A directory passed once has had its links taken.
    std::set<std::string> out;
    common::TextSet passed;
    std::vector<std::string> work(left_out.begin(), left_out.end());
    while (!work.empty()) {
        const std::string path = std::move(work.back());
        work.pop_back();
        if (!out.insert(path).second) continue;
        std::string_view at = path;
        for (bool self = true;; self = false) {
            if (!self && !passed.emplace(at).second) break;
            if (auto it = by_target_->find(at); it != by_target_->end())
                for (const auto& from : it->second)
                    if (!out.contains(from)) work.push_back(from);
            if (at.empty()) break;
            const auto slash = at.rfind('/');
            at = slash == std::string_view::npos ? std::string_view() : at.substr(0, slash);
        }
    }
    return out;
}

std::expected<void, std::string> make(Links& links, const fs::path& dest, const std::set<std::string>& left_out) {
    // The tree lies in the repository's data folder: a link on the way there is removed or
    // refused, never followed.
    if (auto gone = common::remove_owned(dest); !gone)
        return std::unexpected(fmt::format("清除 {} 失敗：{}", common::path_text(dest), gone.error()));
    if (auto made = common::make_owned_dirs(dest); !made)
        return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(dest), made.error()));
    // Only directories of the repository are made anew (never written through a link, which
    // would write where the link leads).
    Maker maker(links, left_out);
    return maker.mirror("", dest, 0);
}

std::expected<void, std::string> make(const fs::path& root, const fs::path& dest, const std::set<std::string>& left_out) {
    Links links(root);
    return make(links, dest, left_out);
}

}  // namespace tessary::shadow_tree
