#include "syntax/call_aliases.h"

#include <vector>

#include "core/py_kinds.h"
#include "core/ts_grammars.h"

namespace tessary::call_aliases {

namespace {

// Every node below `root` whose kind is marked in `ids`, in source order.
template <class Visit>
void each_of_kind(TSNode root, const std::vector<bool>& ids, Visit&& visit) {
    common::for_each_node(root, [&](TSNode n) {
        if (common::is_kind(ids, n)) visit(n);
    });
}

// The last segment of a dotted name: `from a import b.c as d` cannot occur, but `import a.b as
// c` binds c to b's module.
std::string_view last_segment(std::string_view dotted) {
    const auto dot = dotted.rfind('.');
    return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

void add(Aliases& out, std::string_view local, std::string_view imported) {
    if (local.empty() || imported.empty() || local == imported) return;
    out.emplace(std::string(local), std::string(imported));
}

}  // namespace

Aliases python_aliases(TSNode root, std::string_view source) {
    const common::PyKinds& k = common::py_kinds();
    Aliases out;
    each_of_kind(root, k.aliased_import, [&](TSNode n) {
        const TSNode original = ts_node_child_by_field_id(n, k.name_field);
        const TSNode local = ts_node_child_by_field_id(n, k.alias_field);
        if (ts_node_is_null(original) || ts_node_is_null(local)) return;
        add(out, py_calls::node_text(local, source), last_segment(py_calls::node_text(original, source)));
    });
    return out;
}

void add_imported_names(py_calls::KeySet& keys, const Aliases& aliases) {
    if (aliases.empty()) return;
    std::vector<py_calls::Key> twins;
    for (const auto& k : keys) {
        auto [from, to] = aliases.equal_range(k.name);
        for (auto it = from; it != to; ++it) twins.push_back(py_calls::Key{k.path, k.line, k.column, it->second});
    }
    for (auto& t : twins) keys.insert(std::move(t));
}

}  // namespace tessary::call_aliases
