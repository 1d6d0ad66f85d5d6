#include "index/shadow_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/common.h"
#include "core/dir_fd.h"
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

// A folder of the repository opened beneath its root, no link followed on the way: one that has
// become a link since it was seen to be a folder is refused, not listed through the link.
std::expected<common::UniqueFd, std::string> open_source(int root, const std::string& rel, const fs::path& shown,
                                                         const Moments& moments) {
    if (moments.before_listing) moments.before_listing(shown);
    auto opened = common::open_dir_beneath(root, rel);
    if (!opened)
        return std::unexpected(fmt::format("讀取 {} 失敗：{}", common::path_text(shown), common::beneath_error_text(opened.error())));
    return std::move(*opened);
}

class Maker {
public:
    Maker(Links& links, const std::set<std::string>& left_out, int root_fd)
        : root_(links.root()),
          moments_(links.moments()),
          root_fd_(root_fd),
          resolved_root_(common::resolve(root_)),
          reaching_(links.reaching(left_out)) {}

    // Lays the tree's folder open at `to` (shown as `to_path`) out as the repository's directory
    // `rel` ("" for the root), open at `from`, reached through `hops` links of the repository.
    // Every entry is made inside `to` itself, so a folder of the tree renamed or swapped for a
    // link meanwhile takes nothing made after it elsewhere.
    std::expected<void, std::string> mirror(const std::string& rel, common::UniqueFd from, int to,
                                            const fs::path& to_path, int hops) {
        const fs::path from_path = rel.empty() ? root_ : root_ / rel;
        auto listed = common::list_dir_at(from.get(), from_path);
        if (!listed)
            return std::unexpected(fmt::format("讀取 {} 失敗：{}", common::path_text(from_path), listed.error().message()));
        from = common::UniqueFd();
        for (const auto& entry : *listed) {
            if (rel.empty() && entry.name == ".tessary") continue;
            // A pipe, a socket or a device is never in a tree, whether the walk saw it or it came
            // after.
            if (entry.type != fs::file_type::directory && entry.type != fs::file_type::regular &&
                entry.type != fs::file_type::symlink)
                continue;
            // Below a link the tree copies what the repository has elsewhere: within a bound.
            if (hops > 0 && linked_entries_ >= kMaxLinkedEntries) break;
            const fs::path dest = to_path / entry.name;
            // What the entry stands for in the repository: itself, or where a link of the
            // repository leads inside it. A file left out is missing under every path it has.
            std::string target = child_of(rel, entry.name);
            bool followed = false;
            if (entry.type == fs::file_type::symlink) {
                auto inside = lands_in(entry.path, resolved_root_);
                if (!inside) {
                    // Left out by its own path: a link out of the repository to a device.
                    if (reaching_.contains(common::lossy_utf8(child_of(rel, entry.name)))) continue;
                    if (auto made = link(to, entry, dest, hops); !made) return made;
                    continue;
                }
                target = std::move(*inside);
                followed = true;
            }
            const std::string key = common::lossy_utf8(target);
            if (reaching_.contains(key)) continue;
            if (!holds(key) || (!followed && entry.type != fs::file_type::directory)) {
                if (auto made = link(to, entry, dest, hops); !made) return made;
                continue;
            }
            // Where a link leads is looked at beneath the root as any folder is: a file there is
            // linked as the link itself is.
            common::UniqueFd source;
            if (followed) {
                const fs::path shown = target.empty() ? root_ : root_ / target;
                if (moments_.before_listing) moments_.before_listing(shown);
                auto opened = common::open_dir_beneath(root_fd_, target);
                if (!opened && opened.error().value() == ENOTDIR) {
                    if (auto made = link(to, entry, dest, hops); !made) return made;
                    continue;
                }
                if (!opened)
                    return std::unexpected(fmt::format("讀取 {} 失敗：{}", common::path_text(shown),
                                                       common::beneath_error_text(opened.error())));
                source = std::move(*opened);
            }
            // A left-out file lies below: the directory is laid out, or, where a link cannot be
            // followed once more, missing.
            if (followed && (hops >= kMaxLinkHops || on_way_.contains(key))) continue;
            const bool copy = followed || hops > 0;
            if (copy && dirs_ >= kMaxDirs) continue;
            if (!source) {
                auto opened = open_source(root_fd_, target, root_ / target, moments_);
                if (!opened) return std::unexpected(std::move(opened.error()));
                source = std::move(*opened);
            }
            if (moments_.before_making) moments_.before_making(dest);
            auto made_dir = common::make_dir_at(to, entry.name);
            if (!made_dir) return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(dest), made_dir.error()));
            if (copy) {
                ++dirs_;
                ++linked_entries_;
            }
            on_way_.insert(key);
            auto made = mirror(target, std::move(source), made_dir->get(), dest, followed ? hops + 1 : hops);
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

    std::expected<void, std::string> link(int to, const common::ListedEntry& entry, const fs::path& at, int hops) {
        if (moments_.before_making) moments_.before_making(at);
        if (auto made = common::make_link_at(to, entry.name, entry.path); !made)
            return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(at), made.error()));
        if (hops > 0) ++linked_entries_;
        return {};
    }

    fs::path root_;
    const Moments& moments_;
    int root_fd_;
    fs::path resolved_root_;
    const std::set<std::string> reaching_;
    std::set<std::string> on_way_{""};  // the directories being laid out, outermost first
    std::size_t dirs_ = 0;
    std::size_t linked_entries_ = 0;
};

}  // namespace

Links::Links(fs::path root, Moments moments) : root_(std::move(root)), moments_(std::move(moments)) {}

const std::set<std::string>& Links::special() {
    walk();
    return special_;
}

void Links::walk() {
    if (by_target_) return;
    // One listing a directory, no link followed: a deep tree, links that lead back up and
    // links that lead out cost what the repository holds, once.
    by_target_.emplace();
    const fs::path resolved_root = common::resolve(root_);
    const common::UniqueFd root_fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> stack;
    if (root_fd) stack.emplace_back();
    while (!stack.empty()) {
        const std::string rel = std::move(stack.back());
        stack.pop_back();
        // A directory that cannot be listed cannot be read through a link either; one that
        // has become a link since its folder was listed is not listed through it.
        const fs::path shown = rel.empty() ? root_ : root_ / rel;
        auto dir = open_source(root_fd.get(), rel, shown, moments_);
        if (!dir) continue;
        auto listed = common::list_dir_at(dir->get(), shown);
        if (!listed) continue;
        ++dirs_listed_;
        for (const auto& entry : *listed) {
            if (rel.empty() && entry.name == ".tessary") continue;
            if (entry.type == fs::file_type::directory) {
                stack.push_back(child_of(rel, entry.name));
            } else if (entry.type == fs::file_type::symlink) {
                if (auto inside = lands_in(entry.path, resolved_root))
                    (*by_target_)[common::lossy_utf8(*inside)].push_back(common::lossy_utf8(child_of(rel, entry.name)));
                // Where it ends is looked at, never opened: a link that leads nowhere is
                // harmless, one that ends at a pipe or a device is not.
                struct stat st;
                if (::fstatat(dir->get(), entry.name.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode) &&
                    !S_ISDIR(st.st_mode))
                    special_.insert(common::lossy_utf8(child_of(rel, entry.name)));
            } else if (entry.type != fs::file_type::regular) {
                special_.insert(common::lossy_utf8(child_of(rel, entry.name)));
            }
        }
    }
}

std::set<std::string> Links::reaching(const std::set<std::string>& left_out) {
    if (left_out.empty()) return {};
    walk();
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

std::expected<void, std::string> make_at(Links& links, int parent, const fs::path& dest,
                                         const std::set<std::string>& left_out) {
    const std::string name = dest.filename().native();
    // Whatever a tree before this one left at the name goes, a link as a link, never what it
    // leads to.
    if (auto gone = common::remove_entry_at(parent, name, dest); !gone)
        return std::unexpected(fmt::format("清除 {} 失敗：{}", common::path_text(dest), gone.error()));
    // From here every folder and link of the tree is made relative to a descriptor of a folder
    // the tree made itself, and the repository is read relative to a descriptor of its root.
    const common::UniqueFd root_fd(::open(links.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return std::unexpected(fmt::format("開啟 {} 失敗：{}", common::path_text(links.root()), std::strerror(errno)));
    if (links.moments().before_making) links.moments().before_making(dest);
    auto top = common::make_dir_at(parent, name);
    if (!top) return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(dest), top.error()));
    Maker maker(links, left_out, root_fd.get());
    auto source = open_source(root_fd.get(), "", links.root(), links.moments());
    if (!source) return std::unexpected(std::move(source.error()));
    return maker.mirror("", std::move(*source), top->get(), dest, 0);
}

std::expected<void, std::string> make(Links& links, const fs::path& dest, const std::set<std::string>& left_out) {
    // The tree's folder is reached without following a link on the way.
    std::error_code ec;
    fs::path tree = fs::absolute(dest, ec).lexically_normal();
    if (!tree.has_filename()) tree = tree.parent_path();
    if (auto made = common::make_owned_dirs(tree.parent_path()); !made)
        return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(tree.parent_path()), made.error()));
    auto parent = common::open_owned_dir(tree.parent_path());
    if (!parent) return std::unexpected(fmt::format("開啟 {} 失敗：{}", common::path_text(tree.parent_path()), parent.error()));
    return make_at(links, parent->get(), dest.has_filename() ? dest : tree, left_out);
}

std::expected<void, std::string> make(const fs::path& root, const fs::path& dest, const std::set<std::string>& left_out) {
    Links links(root);
    return make(links, dest, left_out);
}

}  // namespace tessary::shadow_tree
