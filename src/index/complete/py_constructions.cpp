/*
 * Maps Python `__init__` symbols to their classes, then turns a class's reference rows that stand
 * at call sites into rows of its `__init__`. The map from classes_of_initializers drives
 * construction_rows, which first collects the rows of the classes through the callback and then
 * parses the Python files they name in a single batch. A row is kept when its path, line, column
 * and class name together match a parsed call, so a mention that is no call drops out.
 */
#include "index/complete/py_constructions.h"

#include <set>

#include "core/language.h"
#include "syntax/py_calls.h"

namespace tessary::py_constructions {

namespace fs = std::filesystem;

std::map<std::string, std::string, std::less<>> classes_of_initializers(const engine::SymbolSet& symbols) {
    std::map<std::string, std::string, std::less<>> out;
    constexpr std::string_view kInit = "__init__().";
    for (const auto& s : symbols) {
        if (!engine::python_face(s) || !s.ends_with("#" + std::string(kInit))) continue;
        // The cut leaves the `#` in place: "…/C#__init__()." gives "…/C#", the symbol of the
        // class.
        std::string cls = s.substr(0, s.size() - kInit.size());
        // The class's constructor is exactly this `__init__`: a class that defines none has no symbol of its own here.
        if (engine::constructor_symbol(cls) == s) out.emplace(s, std::move(cls));
    }
    return out;
}

std::vector<scip_edges::EdgeRow> construction_rows(
    const fs::path& root, const std::map<std::string, std::string, std::less<>>& classes,
    const std::function<std::vector<scip_edges::EdgeRow>(const std::string& class_symbol)>& rows_of) {
    std::vector<scip_edges::EdgeRow> out;
    std::vector<std::pair<std::string_view, std::vector<scip_edges::EdgeRow>>> found;
    std::set<std::string> paths;
    for (const auto& [init, cls] : classes) {
        auto rows = rows_of(cls);
        for (const auto& r : rows) {
            auto face = language::LanguageFace::from_path(fs::path(r.rel_path));
            if (face && *face == language::LanguageFace::Python) paths.insert(r.rel_path);
        }
        // The view points at a key of `classes`, which outlives `found`, so no copy of the symbol
        // is needed.
        found.emplace_back(init, std::move(rows));
    }
    if (paths.empty()) return out;
    const py_calls::CallSites sites = py_calls::call_sites(root, paths);
    for (const auto& [init, rows] : found) {
        const auto name = engine::class_tail_name(classes.find(init)->second);
        if (!name) continue;
        for (const auto& r : rows) {
            // A negative position would wrap to a huge number in the unsigned casts below.
            if (r.line < 0 || r.column < 0) continue;
            const py_calls::KeyView key{r.rel_path, static_cast<std::uint64_t>(r.line), static_cast<std::uint64_t>(r.column), *name};
            if (sites.keys.contains(key)) out.push_back(scip_edges::EdgeRow{std::string(init), r.rel_path, r.line, r.column});
        }
    }
    return out;
}

}  // namespace tessary::py_constructions
