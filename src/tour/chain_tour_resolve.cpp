// Finding the file a frame's reference means, and judging whether its identifier still stands there.

#include <algorithm>

#include "core/common.h"
#include "core/glob_walk.h"
#include "core/repo_fs.h"
#include "tour/chain_tour.h"

namespace tessary::chain_tour {

namespace fs = std::filesystem;

namespace {

// The reference's components below `base` ("." and empty ones dropped, as a path library joins);
// a reference beginning with "/" stands for itself.
fs::path join_reference(const fs::path& base, std::string_view reference) {
    fs::path out = reference.starts_with('/') ? fs::path("/") : base;
    std::size_t start = 0;
    while (start <= reference.size()) {
        std::size_t end = reference.find('/', start);
        if (end == std::string_view::npos) end = reference.size();
        const std::string_view part = reference.substr(start, end - start);
        if (!part.empty() && part != ".") out /= fs::path(part);
        start = end + 1;
    }
    return out;
}

std::string last_component(std::string_view reference) {
    std::string name;
    std::size_t start = 0;
    while (start <= reference.size()) {
        std::size_t end = reference.find('/', start);
        if (end == std::string_view::npos) end = reference.size();
        const std::string_view part = reference.substr(start, end - start);
        if (!part.empty() && part != ".") name = std::string(part);
        start = end + 1;
    }
    return name;
}

}  // namespace

std::expected<PathResolver, std::string> PathResolver::create(const fs::path& repo) {
    PathResolver r;
    r.root_ = common::resolve(repo);
    auto loaded = profile::load_profile(r.root_);
    if (!loaded) return std::unexpected(loaded.error());
    r.profile_ = std::move(*loaded);
    if (r.profile_) {
        for (const auto& rule : r.profile_->modules) {
            std::string_view prefix = rule.prefix;
            while (prefix.ends_with('/')) prefix.remove_suffix(1);
            r.roots_.push_back(prefix.empty() ? r.root_ : r.root_ / fs::path(prefix));
        }
    }
    if (r.roots_.empty()) r.roots_.push_back(r.root_);
    return r;
}

void PathResolver::bump_dir(const fs::path& path) {
    const std::string dir = tour::slash_text(path.parent_path());
    auto it = dir_counts_.find(dir);
    if (it == dir_counts_.end()) dir_counts_.emplace(dir, 1);
    else ++it->second;
}

Resolution PathResolver::resolve(std::string_view reference) {
    for (const fs::path& r : roots_) {
        fs::path joined = join_reference(r, reference);
        // A reference that climbs out of the repository ("../../x.py") names nothing in it.
        const auto rel = common::path_remainder(joined.lexically_normal(), root_);
        if (!rel || !common::lexically_beneath(*rel)) continue;
        if (tour::exists(joined)) {
            bump_dir(joined);
            return {std::move(joined), "direct"};
        }
    }

    // The search roots are walked literally: only the part below them is a pattern, so a
    // checkout under a folder named like "a[1]" or "x*y" is searched like any other.
    const std::string pattern = "**/" + last_component(reference);
    std::map<std::string, fs::path, std::less<>> candidates;
    for (const fs::path& r : roots_) {
        for (fs::path& p : glob_walk::expand(r, pattern, {.star_crosses_slash = true})) {
            const auto rel = common::path_remainder(p, root_);
            if (!rel) continue;
            const std::string rel_text = tour::slash_text(*rel);
            if (rel_text.starts_with(".venv/")) continue;
            if (profile_ && std::any_of(profile_->exclude.begin(), profile_->exclude.end(),
                                        [&](const std::string& ex) { return rel_text.starts_with(ex); }))
                continue;
            std::string key = tour::slash_text(p);
            candidates.try_emplace(std::move(key), std::move(p));
        }
    }

    std::vector<std::pair<std::string_view, const fs::path*>> kept;
    const std::string tail = "/" + std::string(reference);
    for (const auto& [key, p] : candidates)
        if (key == reference || std::string_view(key).ends_with(tail)) kept.emplace_back(key, &p);
    if (kept.empty())
        for (const auto& [key, p] : candidates) kept.emplace_back(key, &p);

    if (kept.empty()) return {std::nullopt, "none"};
    if (kept.size() == 1) {
        bump_dir(*kept.front().second);
        return {*kept.front().second, "suffix"};
    }
    auto count_of = [&](const fs::path& p) -> std::size_t {
        auto it = dir_counts_.find(tour::slash_text(p.parent_path()));
        return it == dir_counts_.end() ? 0 : it->second;
    };
    // Candidates arrive in key order, so a stable sort leaves ties in key order.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const auto& a, const auto& b) { return count_of(*a.second) > count_of(*b.second); });
    if (count_of(*kept.front().second) == 0) return {std::nullopt, "ambiguous"};
    bump_dir(*kept.front().second);
    return {*kept.front().second, "ctx"};
}

std::string check_anchor(const fs::path& root, const fs::path& path, std::int64_t line, std::string_view needle) {
    if (needle.empty() || !tour::exists(path)) return "nocheck";
    const std::string text = tour::read_repo_utf8(root, path).value_or(std::string());
    const auto lines = tour::split_lines(text);
    const auto n = static_cast<std::int64_t>(lines.size());
    auto has = [&](std::int64_t k) { return lines[static_cast<std::size_t>(k - 1)].find(needle) != std::string_view::npos; };
    if (line >= 1 && line <= n && has(line)) return "ok";
    // Clipped to the file without overflowing for any line a document can state.
    const std::int64_t lo = line < 9 ? 1 : line - 8;
    const std::int64_t hi = line >= n ? n : std::min<std::int64_t>(n, line + 8);
    for (std::int64_t k = lo; k <= hi; ++k)
        if (has(k)) return "drift";
    for (std::int64_t k = 1; k <= n; ++k)
        if (has(k)) return "drift-far";
    return "missing";
}

}  // namespace tessary::chain_tour
