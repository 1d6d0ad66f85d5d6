#include "syntax/call_aliases.h"

#include <vector>

#include "core/py_kinds.h"
#include "core/ts_grammars.h"

namespace tessary::call_aliases {

namespace {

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
    common::for_each_node(root, [&](TSNode n) {
        if (common::is_kind(k.aliased_import, n)) {
            const TSNode original = ts_node_child_by_field_id(n, k.name_field);
            const TSNode local = ts_node_child_by_field_id(n, k.alias_field);
            if (ts_node_is_null(original) || ts_node_is_null(local)) return;
            add(out, py_calls::node_text(local, source), last_segment(py_calls::node_text(original, source)));
            return;
        }
        // `pick = fast`, `(pick := fast)`: the index names a use of `pick` that reaches it by what
        // `fast` names.
        const bool walrus = common::is_kind(k.named_expression, n);
        if (!walrus && !common::is_kind(k.assignment, n)) return;
        const TSNode local = ts_node_child_by_field_id(n, walrus ? k.name_field : k.left_field);
        const TSNode value = ts_node_child_by_field_id(n, walrus ? k.value_field : k.right_field);
        if (ts_node_is_null(local) || ts_node_is_null(value) || !common::is_kind(k.identifier, local) ||
            !common::is_kind(k.identifier, value))
            return;
        add(out, py_calls::node_text(local, source), py_calls::node_text(value, source));
    });
    // Through assignments of assignments (`a = b`, `b = fast`), as far as a few steps go and no
    // further than a bounded table, whatever chains a file writes.
    constexpr int kSteps = 8;
    const std::size_t most = 4 * out.size() + 4096;
    for (int step = 0; step < kSteps && out.size() < most; ++step) {
        std::vector<std::pair<std::string, std::string>> more;
        for (const auto& [local, name] : out) {
            auto [from, to] = out.equal_range(name);
            for (auto it = from; it != to; ++it) {
                bool known = it->second == local;
                auto [f, t] = out.equal_range(local);
                for (auto j = f; j != t && !known; ++j) known = j->second == it->second;
                if (!known) more.emplace_back(local, it->second);
            }
        }
        if (more.empty()) break;
        for (auto& [local, name] : more) {
            auto [f, t] = out.equal_range(local);
            bool known = false;
            for (auto j = f; j != t && !known; ++j) known = j->second == name;
            if (!known && out.size() < most) out.emplace(std::move(local), std::move(name));
        }
    }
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
