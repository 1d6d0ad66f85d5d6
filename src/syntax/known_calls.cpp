/*
 * Shrinks one file's call-site keys to positions with optional names, holds them by path, and
 * rebuilds full keys once they are taken back.
 */
#include "syntax/known_calls.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace tessary::known_calls {

File compact(py_calls::CallSites sites, bool names) {
    File out;
    out.warnings = std::move(sites.warnings);
    out.sites.reserve(sites.keys.size());
    while (!sites.keys.empty()) {
        // Elements of a set are const in place; extracting the node makes the key mutable, so its
        // name can be moved out.
        auto node = sites.keys.extract(sites.keys.begin());
        py_calls::Key& k = node.value();
        out.sites.push_back({static_cast<std::uint32_t>(k.line), static_cast<std::uint32_t>(k.column),
                             names ? std::move(k.name) : std::string()});
    }
    // `super()` under `extends Base` gives two keys at one column, "constructor" and "Base";
    // nameless, they are equal. Sorting first matters because `unique` drops only adjacent
    // repeats.
    if (!names) {
        const auto at = [](const File::Site& s) { return std::tie(s.line, s.column); };
        std::sort(out.sites.begin(), out.sites.end(), [&](const File::Site& a, const File::Site& b) { return at(a) < at(b); });
        out.sites.erase(std::unique(out.sites.begin(), out.sites.end(),
                                    [&](const File::Site& a, const File::Site& b) { return at(a) == at(b); }),
                        out.sites.end());
    }
    out.sites.shrink_to_fit();
    return out;
}

// Names dropped by `compact` come back empty, so those keys carry only a position.
py_calls::CallSites expand(std::string_view path, File file) {
    py_calls::CallSites out;
    out.warnings = std::move(file.warnings);
    out.keys.reserve(file.sites.size());
    for (auto& s : file.sites) out.keys.insert(py_calls::Key{std::string(path), s.line, s.column, std::move(s.name)});
    return out;
}

void Store::put(std::string path, File file) { files_.insert_or_assign(std::move(path), std::move(file)); }

std::optional<File> Store::take(std::string_view path) {
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry; a second take of the path finds
    // nothing.
    std::optional<File> out(std::move(it->second));
    files_.erase(it);
    return out;
}

}  // namespace tessary::known_calls
