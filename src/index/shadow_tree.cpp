#include "index/shadow_tree.h"

#include <system_error>

#include <fmt/format.h>

#include "core/common.h"
#include "core/fsutil.h"
#include "core/repo_fs.h"

namespace tessary::shadow_tree {

namespace fs = std::filesystem;

namespace {

// Links of the repository followed one inside another on the way to a left-out file, and
// directories made in all: beyond these a link is kept whole, as links that lead back up or
// fan out at every level would have the tree grow without end.
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kMaxDirs = 4096;

class Maker {
public:
    Maker(const fs::path& root, const std::set<std::string>& left_out)
        : root_(root), resolved_root_(common::resolve(root)), left_out_(left_out) {}

    // Lays `to` out as the repository's directory `rel` ("" for the root).
    std::expected<void, std::string> mirror(const std::string& rel, const fs::path& to, int hops) {
        const fs::path from = rel.empty() ? root_ : root_ / rel;
        auto listed = common::list_dir(from);
        if (!listed)
            return std::unexpected(fmt::format("讀取 {} 失敗：{}", common::path_text(from), listed.error().message()));
        std::error_code ec;
        for (const auto& entry : *listed) {
            if (rel.empty() && entry.name == ".tessary") continue;
            const std::string child = rel.empty() ? entry.name : rel + "/" + entry.name;
            const fs::path dest = to / entry.name;
            // What the entry stands for in the repository: itself, or where a link of the
            // repository leads inside it. A file left out is missing under every path it has.
            std::string target = child;
            bool followed = false;
            if (entry.type == fs::file_type::symlink) {
                auto inside = common::repo_relative(common::resolve(entry.path), resolved_root_);
                if (!inside) {
                    if (auto made = link(entry.path, dest); !made) return made;
                    continue;
                }
                target = *inside;
                followed = true;
            }
            if (left_out_.contains(target)) continue;
            const bool is_dir = followed ? fs::is_directory(root_ / target, ec) : entry.type == fs::file_type::directory;
            const bool expand = is_dir && holds(target) && dirs_ < kMaxDirs &&
                                (!followed || (hops < kMaxLinkHops && !on_way_.contains(target)));
            if (expand) {
                fs::create_directory(dest, ec);
                if (ec) return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(dest), ec.message()));
                ++dirs_;
                on_way_.insert(target);
                auto made = mirror(target, dest, followed ? hops + 1 : hops);
                on_way_.erase(target);
                if (!made) return made;
                continue;
            }
            if (auto made = link(entry.path, dest); !made) return made;
        }
        return {};
    }

private:
    // Whether a left-out file lies below the repository's directory `rel`.
    bool holds(const std::string& rel) const {
        if (rel.empty()) return !left_out_.empty();
        const std::string below = rel + "/";
        auto it = left_out_.lower_bound(below);
        return it != left_out_.end() && it->starts_with(below);
    }

    static std::expected<void, std::string> link(const fs::path& target, const fs::path& at) {
        std::error_code ec;
        fs::create_symlink(target, at, ec);
        if (ec) return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(at), ec.message()));
        return {};
    }

    fs::path root_;
    fs::path resolved_root_;
    const std::set<std::string>& left_out_;
    std::set<std::string> on_way_{""};  // the directories being laid out, outermost first
    std::size_t dirs_ = 0;
};

}  // namespace

std::expected<void, std::string> make(const fs::path& root, const fs::path& dest, const std::set<std::string>& left_out) {
    std::error_code ec;
    // The tree lies in the repository's data folder: a link on the way there is removed or
    // refused, never followed.
    if (auto gone = common::remove_owned(dest); !gone)
        return std::unexpected(fmt::format("清除 {} 失敗：{}", common::path_text(dest), gone.error()));
    if (auto made = common::make_owned_dirs(dest); !made)
        return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(dest), made.error()));
    // Only directories of the repository are made anew (never written through a link, which
    // would write where the link leads): a link inside the repository is laid out as the
    // directory it leads to when a left-out file lies below that one.
    Maker maker(root, left_out);
    return maker.mirror("", dest, 0);
}

}  // namespace tessary::shadow_tree
