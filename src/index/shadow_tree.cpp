#include "index/shadow_tree.h"

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/common.h"
#include "core/fsutil.h"
#include "core/repo_fs.h"

namespace tessary::shadow_tree {

namespace fs = std::filesystem;

std::expected<void, std::string> make(const fs::path& root, const fs::path& dest, const std::set<std::string>& left_out) {
    // The directories made anew, repository-relative ("" for the root), each with the names of
    // its entries that are left out.
    std::map<std::string, std::set<std::string>> rebuilt;
    rebuilt[""].insert(".tessary");
    for (const auto& rel : left_out) {
        std::string dir;
        std::string_view rest(rel);
        for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
            rebuilt[dir];
            dir += (dir.empty() ? "" : "/") + std::string(rest.substr(0, slash));
            rest.remove_prefix(slash + 1);
        }
        rebuilt[dir].insert(std::string(rest));
    }
    std::error_code ec;
    // The tree lies in the repository's data folder: a link on the way there is removed or
    // refused, never followed.
    if (auto gone = common::remove_owned(dest); !gone)
        return std::unexpected(fmt::format("清除 {} 失敗：{}", common::path_text(dest), gone.error()));
    if (auto made = common::make_owned_dirs(dest); !made)
        return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(dest), made.error()));
    // Only a directory of the repository itself is made anew (never one through a link, which
    // would write where the link leads); parents come before their children in the map's order.
    std::set<std::string> made{""};
    for (const auto& [dir, missing] : rebuilt) {
        if (!made.contains(dir)) continue;
        const fs::path from = dir.empty() ? root : root / dir;
        const fs::path to = dir.empty() ? dest : dest / dir;
        auto listed = common::list_dir(from);
        if (!listed) return std::unexpected(fmt::format("讀取 {} 失敗：{}", common::path_text(from), listed.error().message()));
        for (const auto& entry : *listed) {
            if (missing.contains(entry.name)) continue;
            const std::string child = dir.empty() ? entry.name : dir + "/" + entry.name;
            if (rebuilt.contains(child) && entry.type == fs::file_type::directory) {
                fs::create_directory(to / entry.name, ec);
                if (ec)
                    return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(to / entry.name), ec.message()));
                made.insert(child);
                continue;
            }
            fs::create_symlink(entry.path, to / entry.name, ec);
            if (ec)
                return std::unexpected(fmt::format("建立 {} 失敗：{}", common::path_text(to / entry.name), ec.message()));
        }
    }
    return {};
}

}  // namespace tessary::shadow_tree
